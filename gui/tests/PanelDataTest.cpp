// The application registry and its list file, the icon cache against the
// icon server, and the rate gauge.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>

#include "PanelRig.h"
#include "app.h"
#include "appitem.h"
#include "appmgr.h"
#include "iconcache.h"
#include "rateround.h"
#include "uimanager.h"

namespace {

using guitest::CPanelRig;
using guitest::MakeApp;

// A file that cannot be opened or parsed gives an empty object, so a caller sees a failed
// comparison and not a crash.
QJsonObject PanelJsonOf(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Hands out the registry's own list by reference, not a copy. Tests append to it and edit its
// records to prepare a state, and a later save or merge sees those changes.
QList<AppItem*>& PanelListOf(const char* id)
{
    QString key = QLatin1String(id);
    return *AppMgr::instance()->getAppList(key);
}

QStringList PanelNamesOf(const char* id)
{
    QStringList out;
    for (AppItem* item : PanelListOf(id)) {
        out << item->m_app->name;
    }
    return out;
}

TEST(PanelRegistry, FileIsSortedIndentedAndPerServer)
{
    CPanelRig rig;
    App a = MakeApp(QStringLiteral("Mail"), QStringLiteral("d1"), QStringLiteral("http://mail"), true);
    a.iconUrl = QStringLiteral("http://icons/mail.png");
    a.isNew = true;
    rig.Load(QStringLiteral("g2"), {a});
    QString g2 = QStringLiteral("g2");
    QString g1 = QStringLiteral("g1");
    // g2 is saved before g1, yet g1 comes first in the expected bytes: the order in the file comes
    // from sorting the keys, not from the order of the saves. The g1 list has no records and is
    // still written, as an empty array.
    AppMgr::instance()->saveAppList(rig.userKey, g2);
    AppMgr::instance()->saveAppList(rig.userKey, g1);
    const QByteArray expected =
        "{\n"
        "    \"g1\": [\n"
        "    ],\n"
        "    \"g2\": [\n"
        "        {\n"
        "            \"desktopId\": \"d1\",\n"
        "            \"expired\": false,\n"
        "            \"iconUrl\": \"http://icons/mail.png\",\n"
        "            \"name\": \"Mail\",\n"
        "            \"new\": true,\n"
        "            \"regularUse\": true,\n"
        "            \"url\": \"http://mail\"\n"
        "        }\n"
        "    ]\n"
        "}\n";
    EXPECT_EQ(expected, rig.ReadFile());
    // The list file must not be readable by the group or by others, so both bits have to be clear.
    EXPECT_EQ(0, QFile::permissions(rig.ListPath()) & (QFileDevice::ReadGroup | QFileDevice::ReadOther));

    // Saving one server again leaves the other's array as it was.
    PanelListOf("g1").append(new AppItem(new App(MakeApp(QStringLiteral("Wiki"), QString())), nullptr));
    PanelListOf("g1").last()->m_app->serverId = g1;
    AppMgr::instance()->saveAppList(rig.userKey, g1);
    const QJsonObject doc = QJsonDocument::fromJson(rig.ReadFile()).object();
    EXPECT_EQ(1, doc.value(QStringLiteral("g1")).toArray().size());
    EXPECT_EQ(QStringLiteral("Mail"), doc.value(QStringLiteral("g2")).toArray().at(0).toObject().value(QStringLiteral("name")).toString());

    // Reading it back gives the same records.
    AppMgr::instance()->readAppList(rig.userKey, g2);
    // Guards the at(0) below, which needs an entry. The expected values come from the file, except
    // serverId, which is not stored in the record and must be filled in from the key that was
    // read.
    ASSERT_EQ(1, PanelListOf("g2").size());
    const App& back = *PanelListOf("g2").at(0)->m_app;
    EXPECT_EQ(QStringLiteral("g2"), back.serverId);
    EXPECT_TRUE(back.isNew && back.regularUse && !back.expired);
    EXPECT_EQ(QStringLiteral("http://icons/mail.png"), back.iconUrl);
}

TEST(PanelRegistry, ReadsOnlyArraysAndNeverOverwritesABrokenFile)
{
    CPanelRig rig;
    // hasList tells an empty array from no usable array, as both give a count of 0. The fourth row
    // shows that wrong types and extra keys do not cost a record: both entries are kept.
    struct Case {
        const char* file;
        bool hasList;
        int count;
    } cases[] = {
        {R"({"g1": []})", true, 0},
        {R"({"g1": {"name": "x"}})", false, 0},
        {R"({"g2": []})", false, 0},
        {R"({"g1": [{"name": 5, "expired": "yes"}, {"name": "B", "extra": 1}]})", true, 2},
        {"{broken", false, 0},
    };
    QString g1 = QStringLiteral("g1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The registry is not reset between rounds, so a read must also drop what the last one
        // left. The broken file follows a round with two records and still has to end with no
        // list.
        rig.WriteFile(c.file);
        AppMgr::instance()->readAppList(rig.userKey, g1);
        // The map is asked first, because PanelListOf() goes through getAppList(), which hands
        // back a list even for a server that has none in the map.
        EXPECT_EQ(c.hasList, AppMgr::instance()->m_appMap.contains(g1));
        EXPECT_EQ(c.count, PanelListOf("g1").size());
    }
    // Wrong types read as empty texts and clear marks.
    rig.WriteFile(R"({"g1": [{"name": 5, "expired": "yes"}]})");
    AppMgr::instance()->readAppList(rig.userKey, g1);
    ASSERT_EQ(1, PanelListOf("g1").size());
    EXPECT_EQ(QString(), PanelListOf("g1").at(0)->m_app->name);
    EXPECT_FALSE(PanelListOf("g1").at(0)->m_app->expired);

    // A save keeps the other servers' arrays, which it cannot do when the file does not parse.
    // Such a file must stay byte for byte as it was.
    rig.WriteFile("{broken");
    AppMgr::instance()->saveAppList(rig.userKey, g1);
    EXPECT_EQ(QByteArray("{broken"), rig.ReadFile());
}

TEST(PanelRegistry, MergeMarksNewAndExpiredAndKeepsFavourites)
{
    CPanelRig rig;
    QString g1 = QStringLiteral("g1");
    auto merge = [&](const QList<App>& apps) { AppMgr::instance()->mergeAppList(rig.userKey, g1, apps, true); };
    const App mail = MakeApp(QStringLiteral("Mail"), QStringLiteral("d1"));
    const App wiki = MakeApp(QStringLiteral("Wiki"), QString());
    const App chat = MakeApp(QStringLiteral("Chat"), QStringLiteral("d3"));

    // The first merge meets an empty list, and nothing is marked new: a mark is for what was added
    // since an earlier list, otherwise the whole first list would carry it.
    merge({mail, wiki});
    ASSERT_EQ((QStringList{QStringLiteral("Mail"), QStringLiteral("Wiki")}), PanelNamesOf("g1"));
    for (AppItem* item : PanelListOf("g1")) {
        EXPECT_FALSE(item->m_app->isNew) << item->m_app->name.toStdString();
        EXPECT_FALSE(item->m_app->expired);
    }
    PanelListOf("g1").at(0)->m_app->regularUse = true;
    AppMgr::instance()->saveAppList(rig.userKey, g1);

    // Mail gone, Wiki (no id) matched by name and renamed address, Chat added.
    App wikiAgain = wiki;
    wikiAgain.url = QStringLiteral("http://wiki2");
    // Mail is missing from the fresh list, so it stays but becomes expired and keeps its favourite
    // mark. Wiki is found by name and takes the new address. Chat matches nothing and is appended
    // as new.
    merge({wikiAgain, chat});
    struct Want {
        const char* name;
        bool expired;
        bool isNew;
        bool favourite;
    } want[] = {{"Mail", true, false, true}, {"Wiki", false, false, false}, {"Chat", false, true, false}};
    ASSERT_EQ(3, PanelListOf("g1").size());
    for (int i = 0; i < 3; ++i) {
        const App& app = *PanelListOf("g1").at(i)->m_app;
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(QLatin1String(want[i].name), app.name);
        EXPECT_EQ(want[i].expired, app.expired);
        EXPECT_EQ(want[i].isNew, app.isNew);
        EXPECT_EQ(want[i].favourite, app.regularUse);
    }
    EXPECT_EQ(QStringLiteral("http://wiki2"), PanelListOf("g1").at(1)->m_app->url);
}

TEST(PanelRegistry, RestoreSetsMarksFromTheFileOnly)
{
    CPanelRig rig;
    rig.WriteFile(R"({"g1": [
        {"name": "A", "desktopId": "", "regularUse": true, "expired": false},
        {"name": "B", "desktopId": "", "regularUse": false, "expired": true},
        {"name": "Renamed", "desktopId": "d9", "regularUse": true}]})");
    // A and B have no id and are matched by name; C matches the file's "Renamed" entry through d9.
    // B starts as a favourite and loses that to the file, while D is not in the file and must keep
    // its own mark.
    rig.Load(QStringLiteral("g1"), {MakeApp(QStringLiteral("A"), QString()), MakeApp(QStringLiteral("B"), QString(), QString(), true),
                                    MakeApp(QStringLiteral("C"), QStringLiteral("d9")), MakeApp(QStringLiteral("D"), QString(), QString(), true)});
    PanelListOf("g1").at(0)->m_app->isNew = true;
    QString g1 = QStringLiteral("g1");
    AppMgr::instance()->restoreAppList(rig.userKey, g1);
    struct Want {
        bool favourite;
        bool expired;
    } want[] = {{true, false}, {false, true}, {true, false}, {true, false}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(want[i].favourite, PanelListOf("g1").at(i)->m_app->regularUse);
        EXPECT_EQ(want[i].expired, PanelListOf("g1").at(i)->m_app->expired);
    }
    // The file says nothing about new for A, so the mark set above survives. The name stays C as
    // well: restoring copies marks, never names.
    EXPECT_TRUE(PanelListOf("g1").at(0)->m_app->isNew);
    EXPECT_EQ(QStringLiteral("C"), PanelListOf("g1").at(2)->m_app->name);
}

// One item per icon address of the server; settled within the deadline.
TEST(PanelIcons, DownloadsAreCheckedBeforeDecoding)
{
    CPanelRig rig;
    ASSERT_TRUE(rig.StartIcons());
    // A short deadline lets the slow download be given up well within the 15 second wait below.
    // The setting is not tied to this rig, so the last line of the test sets 60000 for whatever
    // runs next.
    iconcache::setDeadlineMs(3000);
    struct Case {
        const char* route;
        bool pixmap;
    } cases[] = {{"good.png", true},  {"broken.png", false}, {"missing", false},
                 {"big.png", false},  {"huge.png", false},   {"slow.png", false}};
    QList<AppItem*> items;
    for (const Case& c : cases) {
        App* app = new App(MakeApp(QLatin1String(c.route), QString()));
        app->iconUrl = rig.IconUrl(c.route);
        items << new AppItem(app, nullptr);
    }
    // m_iconLoaded means that the download is settled, not that it succeeded: refused and failed
    // icons set it too. Only m_pixmap tells the two apart.
    const bool settled = guitest::WaitFor(
        [&]() {
            for (AppItem* item : items) {
                if (!item->m_iconLoaded) {
                    return false;
                }
            }
            return true;
        },
        15000);
    EXPECT_TRUE(settled);
    for (int i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(cases[i].route);
        EXPECT_EQ(cases[i].pixmap, items[i]->m_pixmap != nullptr);
        EXPECT_EQ(cases[i].pixmap, g_imageMap.contains(items[i]->m_app->iconUrl));
    }
    // The index maps an address to the name of its icon file, so only the one icon that was
    // accepted may appear in it.
    const QJsonObject index = PanelJsonOf(iconcache::indexPath());
    EXPECT_EQ(QStringList{rig.IconUrl("good.png")}, index.keys());
    for (const QString& path : {iconcache::indexPath(), iconcache::filePath(items[0]->m_iconName)}) {
        EXPECT_EQ(0, QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther)) << path.toStdString();
    }
    // A later item of a cached address is settled at once, without download.
    App* again = new App(MakeApp(QStringLiteral("again"), QString()));
    again->iconUrl = rig.IconUrl("good.png");
    AppItem cached(again, nullptr);
    EXPECT_TRUE(cached.m_iconLoaded);
    // The pointers are compared, not the images: the later item shares the cached pixmap. It also
    // gets no icon name, having no file of its own to write.
    EXPECT_EQ(items[0]->m_pixmap, cached.m_pixmap);
    EXPECT_TRUE(cached.m_iconName.isEmpty());
    qDeleteAll(items);
    iconcache::setDeadlineMs(60000);
}

TEST(PanelIcons, TwoItemsOfOneAddressLeaveOneFile)
{
    CPanelRig rig;
    ASSERT_TRUE(rig.StartIcons());
    // The query makes this a different address from the plain good.png, so an entry cached for
    // that one cannot settle these items without a download.
    const QString url = rig.IconUrl("good.png?shared");
    QList<AppItem*> items;
    for (const char* name : {"first", "second"}) {
        App* app = new App(MakeApp(QLatin1String(name), QString()));
        app->iconUrl = url;
        items << new AppItem(app, nullptr);
    }
    // Each item picks its own file name when it is created, before it is known which download will
    // be kept.
    EXPECT_NE(items[0]->m_iconName, items[1]->m_iconName);
    ASSERT_TRUE(guitest::WaitFor([&]() { return items[0]->m_iconLoaded && items[1]->m_iconLoaded; }, 10000));
    const QString named = PanelJsonOf(iconcache::indexPath()).value(url).toString();
    // Either download may win, so the index is asked which file it names. If that is not the first
    // item's, it must be the second's, which the next line checks; the loser's file must be gone.
    const int kept = named == items[0]->m_iconName ? 0 : 1;
    EXPECT_EQ(items[kept]->m_iconName, named);
    EXPECT_TRUE(QFileInfo::exists(iconcache::filePath(items[kept]->m_iconName)));
    EXPECT_FALSE(QFileInfo::exists(iconcache::filePath(items[1 - kept]->m_iconName)));
    // The "add" record fetches nothing.
    App* add = new App;
    add->name = APP_ADD_NAME;
    AppItem placeholder(add, nullptr);
    EXPECT_FALSE(placeholder.m_iconLoaded);
    EXPECT_TRUE(placeholder.m_iconName.isEmpty());
    qDeleteAll(items);
}

TEST(PanelGauge, ScaleStaysOnTheDial)
{
    struct Case {
        float value;
        bool test;
        float want;
    } cases[] = {{0, false, 0},         {2560, false, 0.125F}, {7680, false, 0.375F}, {30720, false, 1},
                 {40000, false, 1},     {250, true, 0.125F},   {409600, true, 0.95F}, {500000, true, 1},
                 {-1, true, 0},         {-5, false, 0}};
    // The dial is not proportional to the rate: 7680 gives 0.375, but four times that, 30720,
    // gives 1 and not 1.5. Rates beyond the end stay at 1, and negative ones at 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const float got = c.test ? RateRound::getScale(c.value, TEST_TABLE, 8) : RateRound::getScale(c.value, RATE_TABLE, 4);
        EXPECT_NEAR(c.want, got, 1e-5);
        EXPECT_GE(got, 0.0F);
        EXPECT_LE(got, 1.0F);
    }
}

TEST(PanelGauge, TextsAndArcColours)
{
    RateRound gauge(DIRECTION_SEND, 120, 120);
    // With the same colour at both ends the gradient is plain red, so the pixel checked below does
    // not depend on its place along the arc.
    gauge.setGradientColorRange(QColor(255, 0, 0), QColor(255, 0, 0));
    struct Case {
        float rate;
        const char* value;
        const char* unit;
    } cases[] = {{0.05F, "0", "KB/s"}, {1023.97F, "1023.9", "KB/s"}, {1536, "1.5", "MB/s"}, {12.56F, "12.5", "KB/s"}};
    // Values are cut to one decimal, not rounded: 1023.97 shows as 1023.9 and 12.56 as 12.5, while
    // 0.05 becomes a plain 0. From 1024 the unit changes, so 1536 / 1024 shows as 1.5 MB/s.
    for (const Case& c : cases) {
        gauge.setCurRate(c.rate);
        EXPECT_EQ(QLatin1String(c.value), gauge.m_valueLabel->text());
        EXPECT_EQ(QLatin1String(c.unit), gauge.m_unitLabel->text());
    }
    // On the ring, left of the centre (about 180 degrees): track at scale 0,
    // gradient at full scale.
    auto ringColour = [&gauge](float rate) {
        gauge.setCurRate(rate);
        // grab() paints at once, so the pixel already shows the rate just set, without the event
        // loop running. Row 60 is the middle of the 120 pixel gauge.
        return gauge.grab().toImage().pixelColor(17, 60);
    };
    EXPECT_EQ(QColor(218, 226, 233), ringColour(0));
    EXPECT_EQ(QColor(255, 0, 0), ringColour(40000));
    guitest::SaveShot(&gauge, "rate_gauge_full");
}

// Paint events a widget receives.
class CPaintCounter : public QObject {
public:
    int paints = 0;
    // Counts for whatever object it is installed on, and returns false so that the gauge is still
    // painted.
    bool eventFilter(QObject*, QEvent* e) override
    {
        paints += e->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
};

// The idle panel's poll hands the gauges the same rate every second: only a
// change repaints them.
TEST(PanelGauge, OnlyAChangedRateRepaints)
{
    RateRound gauge(DIRECTION_RECV, 120, 120);
    gauge.show();
    gauge.setCurRate(12.5F);
    // Flushes the paints caused by showing the gauge and setting its first rate, so they are not
    // counted. The counter is declared after the gauge and is therefore destroyed before it.
    QCoreApplication::processEvents();
    CPaintCounter counter;
    gauge.installEventFilter(&counter);
    const struct {
        float rate;
        bool repaints;
    } steps[] = {{12.5F, false}, {12.5F, false}, {0, true}, {0, false}, {3000, true}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.rate);
        counter.paints = 0;
        gauge.setCurRate(step.rate);
        // A repaint request is only queued, so the events must run before the count is read. Just
        // zero or more is checked, since several requests can merge into one paint.
        QCoreApplication::processEvents();
        EXPECT_EQ(step.repaints, counter.paints > 0);
    }
}

}  // namespace
