// The portal, the favourites manager, the home window against the fake
// service, the news popup and the work-mode page.
#include <gtest/gtest.h>

#include <cstdlib>

#include <QCheckBox>
#include <QDateTime>
#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include "EasyLibcurl.h"
#include "FakeService.h"
#include "PanelRig.h"
#include "app.h"
#include "appbutton.h"
#include "appitem.h"
#include "favouritesdialog.h"
#include "favouritesdialogform.h"
#include "appmgr.h"
#include "portalwindow.h"
#include "basefunc.h"
#include "configfile.h"
#include "servermgr.h"
#include "tcpchannel.h"
#include "homewindow.h"
#include "homewindowform.h"
#include "rateround.h"
#include "jsonhandler.h"
#include "workmodewindow.h"
#include "newswidget.h"
#include "newswidgetform.h"

namespace {

using guitest::CPanelRig;
using guitest::MakeApp;

// Reads the name label of each row's tile in list order. A row without a tile gives "?", so it
// still holds its place and a comparison shows which row lacks one.
QStringList PagesTileNames(QListWidget* list)
{
    QStringList out;
    for (int row = 0; row < list->count(); ++row) {
        AppButton* tile = appButtonOf(list->item(row));
        out << (tile ? tile->m_nameLabel->text() : QStringLiteral("?"));
    }
    return out;
}

// Finds the tab by server id, not by title, since two gateways may carry the same title. Gives
// null when the gateway has no tab, and callers that use the result at once count on having added
// the tab before.
QListWidget* PagesPortalList(PortalWindow& portal, const char* serverId)
{
    const int tab = portal.tabOfServer(QLatin1String(serverId));
    return tab < 0 ? nullptr : portal.m_tabWidget->widget(tab)->findChild<QListWidget*>();
}

// Clicks a tile and then delivers the pending deferred deletions. A click can remove tiles or
// rebuild a page, and widgets dropped with deleteLater would otherwise still be found by the next
// lookup. A failed ASSERT here leaves only this helper, so the calling test goes on.
void PagesClick(QListWidget* list, int row)
{
    AppButton* tile = appButtonOf(list->item(row));
    ASSERT_NE(nullptr, tile) << "no tile in row " << row;
    tile->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Fills three gateways differently (g1 with three applications, g2 with one whose name is markup,
// g3 with none), then checks the tabs as first built, after a favourites change and after a
// removal.
TEST(PanelPortal, TilesFollowTheListAndTabsTheServerId)
{
    CPanelRig rig({QStringLiteral("g1"), QStringLiteral("g2"), QStringLiteral("g3")});
    // g2 and g3 share one alias: each still gets its tab.
    ConfigFile::instance()->m_conf->svrList[2].alias = QStringLiteral("Gate g2");
    App expired = MakeApp(QStringLiteral("C"), QStringLiteral("c"));
    expired.expired = true;
    App fresh = MakeApp(QStringLiteral("B"), QStringLiteral("b"));
    fresh.isNew = true;
    rig.Load(QStringLiteral("g1"),
             {MakeApp(QStringLiteral("A"), QStringLiteral("a"), QString(), true), fresh, expired});
    rig.Load(QStringLiteral("g2"), {MakeApp(QStringLiteral("<b>X</b>"), QStringLiteral("x"))});
    PortalWindow portal;
    portal.resize(310, 480);
    portal.setUserInfo(rig.userKey, rig.userKey);
    // g1 comes twice on purpose: the second call must find the tab already there, so four calls
    // give three tabs.
    for (QString id : {QStringLiteral("g1"), QStringLiteral("g2"), QStringLiteral("g3"), QStringLiteral("g1")}) {
        portal.addAppByServerId(id);
    }
    ASSERT_EQ(3, portal.m_tabWidget->count());
    EXPECT_EQ(QStringLiteral("Gate g2"), portal.m_tabWidget->tabText(2));
    // The list order is kept as it was loaded: neither the favourite A, the new B nor the expired
    // C is moved or left out.
    EXPECT_EQ((QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}), PagesTileNames(PagesPortalList(portal, "g1")));
    AppButton* b = appButtonOf(PagesPortalList(portal, "g1")->item(1));
    // The application marked as new must carry a flag picture, and the expired one in row 2 must
    // be marked as such on its tile.
    EXPECT_FALSE(b->m_flagLabel->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_TRUE(appButtonOf(PagesPortalList(portal, "g1")->item(2))->m_isExpired);
    // A name comes from the server and may contain markup. As plain text "<b>X</b>" is shown
    // letter for letter instead of as a bold X.
    EXPECT_EQ(Qt::PlainText, appButtonOf(PagesPortalList(portal, "g2")->item(0))->m_nameLabel->textFormat());
    // g3 has no applications: the empty page.
    QWidget* empty = portal.m_tabWidget->widget(portal.tabOfServer(QStringLiteral("g3")));
    EXPECT_EQ(0, empty->findChild<QListWidget*>()->count());
    ASSERT_NE(nullptr, empty->findChild<QLabel*>(QStringLiteral("emptyTextLabel")));
    EXPECT_TRUE(empty->findChild<QLabel*>(QStringLiteral("emptyTextLabel"))->text().contains(QStringLiteral("这个管理员有点懒哟")));
    guitest::SaveShot(&portal, "portal");

    // A rebuild after a favourites change keeps the order and moves the tab last.
    QString g1 = QStringLiteral("g1");
    // The change list names a single item of g1, which is enough to have that gateway's whole tab
    // built anew. The tabs stood as g1, g2, g3 and stand as g2, g3, g1 afterwards, so g1 is looked
    // for at index 2.
    QList<AppItem*> changed{AppMgr::instance()->getAppList(g1)->at(0)};
    portal.on_appChangeUpdate(&changed);
    EXPECT_EQ(QStringLiteral("g1"), portal.m_tabWidget->tabBar()->tabData(2).toString());
    EXPECT_EQ((QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}), PagesTileNames(PagesPortalList(portal, "g1")));

    // Removing one of the two equally named tabs leaves the other.
    QString g3 = QStringLiteral("g3");
    // g3's tab has the same title as g2's, so a removal that went by title could take the wrong
    // one. The check below asks for g2 by its id.
    portal.rmDesktopListByServer(g3);
    EXPECT_EQ(2, portal.m_tabWidget->count());
    EXPECT_GE(portal.tabOfServer(QStringLiteral("g2")), 0);
}

// The item of a tile leaves the list while the tile's icon is held by the
// server; the download ends afterwards, before the removed tile is gone
// (its deletion waits for the event loop): the tile takes the late end
// without reaching for the item.
TEST(PanelPortal, TileWhoseItemLeftTakesItsLateIcon)
{
    CPanelRig rig;
    ASSERT_TRUE(rig.StartIcons());
    App* app = new App(MakeApp(QStringLiteral("Held"), QStringLiteral("h")));
    app->iconUrl = rig.IconUrl("held.png");
    auto* item = new AppItem(app, nullptr);
    // The icon must not be loaded yet, or the tile made below would have no download to wait for
    // and the test would prove nothing.
    ASSERT_FALSE(item->m_iconLoaded);
    QListWidget list;
    auto* entry = new QListWidgetItem(&list);
    // The guarded pointer turns null when the tile is destroyed, which lets the test tell a tile
    // that is only out of the list from one that is deleted.
    QPointer<AppButton> tile = new AppButton(item, entry, nullptr);
    list.setItemWidget(entry, tile);

    // The tiles go before the item does: the removal is given the item to find them by, so it has
    // to run while the item still exists.
    removeTilesOf(&list, item);
    delete item;
    EXPECT_EQ(0, list.count());
    ASSERT_FALSE(tile.isNull()) << "the removed tile is deleted later, not at once";
    // A second request tells the icon server to let the held picture go. It is made only after the
    // item is deleted, so the download cannot end before that.
    CEasyLibcurl release;
    ASSERT_TRUE(release.Get(rig.IconUrl("release").toUtf8().constData())) << release.GetError();
    // The log line of the tile's own handler is the sign that the late end was taken. The tile has
    // no other visible result by now, as its row is gone.
    const QString ended = QStringLiteral("====== AppButton::onDownLoadFinished ======");
    EXPECT_TRUE(guitest::WaitFor([&] { return rig.log.Count(ended) > 0; }, 30000))
        << "the tile's download never ended";
    EXPECT_FALSE(tile.isNull());
    // Only this call delivers the tile's deferred deletion. Until here the tile had to outlive the
    // waiting, and from here on it must be gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(tile.isNull());
}

// Follows one click on an expired application through all the places that know it: the portal's
// list, the saved file, the manager's list and the tile on the home page.
TEST(PanelPortal, ExpiredClickRemovesEverywhereAndSaves)
{
    CPanelRig rig;
    App expired = MakeApp(QStringLiteral("Old"), QStringLiteral("o"), QStringLiteral("http://old"), true);
    rig.Load(QStringLiteral("g1"), {MakeApp(QStringLiteral("Web"), QStringLiteral("w"), QStringLiteral("https://web/x")), expired,
                                    MakeApp(QStringLiteral("Bad"), QStringLiteral("f"), QStringLiteral("file:///etc/passwd"))});
    QString g1 = QStringLiteral("g1");
    // Saved once with "Old" in it, so that its absence from the file later shows that the click
    // wrote the file again.
    AppMgr::instance()->saveAppList(rig.userKey, g1);
    HomeWindow home;
    // The traffic timer is stopped so that no poll runs in the background. The tests that need a
    // poll trigger it themselves.
    home.m_flowTimer->stop();
    home.updateUserApp(g1);
    // Two rows: the tile of the one favourite, "Old", and the tile for adding applications.
    ASSERT_EQ(2, home.m_ui->listWidget->count());
    // The home tile exists before the portal learns the app expired.
    AppMgr::instance()->getAppList(g1)->at(1)->m_app->expired = true;
    PortalWindow portal;
    portal.setUserInfo(g1, rig.userKey);
    portal.addAppByServerId(g1);
    QListWidget* list = PagesPortalList(portal, "g1");

    // Rows 0 and 2 are clicked before the expired row 1, because removing row 1 would move "Bad"
    // up. "Web" is opened, while "Bad" has a file address and is refused with a message.
    PagesClick(list, 0);
    PagesClick(list, 2);
    EXPECT_EQ(QStringList{QStringLiteral("https://web/x")}, rig.urls.opened);
    EXPECT_EQ(QStringList{QStringLiteral("\"file:///etc/passwd\"不是网页地址，已拒绝打开")}, guitest::TakeToasts());

    PagesClick(list, 1);
    // The expired application is dropped instead of opened: it has no part in the opened
    // addresses, and the two others close up in their old order.
    EXPECT_EQ((QStringList{QStringLiteral("Web"), QStringLiteral("Bad")}), PagesTileNames(list));
    EXPECT_EQ(QStringList{QStringLiteral("\"Old\"应用已过期，已自动清除")}, guitest::TakeToasts());
    EXPECT_FALSE(rig.ReadFile().contains("Old"));
    EXPECT_EQ(2, AppMgr::instance()->getAppList(g1)->size());
    // Its home tile went too: nothing is left that points to the item.
    EXPECT_EQ(QStringList{APP_ADD_NAME}, PagesTileNames(home.m_ui->listWidget));
    // With no favourite left, the home page shows its hint again.
    EXPECT_TRUE(home.m_ui->tipsWidget->isVisibleTo(&home));
}

// Reads a second version of the list while both views are open. Neither view is told by the test:
// they have to follow the reload themselves. A disappears, B changes its address and becomes a
// favourite, and C is new.
TEST(PanelPortal, ReloadWhileShownRebuildsTheViews)
{
    CPanelRig rig;
    QString g1 = QStringLiteral("g1");
    rig.WriteFile(R"({"g1": [{"name": "A", "desktopId": "a", "url": "http://a", "regularUse": true},
                             {"name": "B", "desktopId": "b", "url": "http://b"}]})");
    AppMgr::instance()->readAppList(rig.userKey, g1);
    PortalWindow portal;
    portal.addAppByServerId(g1);
    HomeWindow home;
    home.m_flowTimer->stop();
    home.updateUserApp(g1);
    rig.WriteFile(R"({"g1": [{"name": "B", "desktopId": "b", "url": "http://b2", "regularUse": true},
                             {"name": "C", "desktopId": "c", "url": "http://c"}]})");
    AppMgr::instance()->readAppList(rig.userKey, g1);
    // The tiles and pages replaced by the reload wait for deferred deletion. They are cleared
    // first, so that the lookup below finds the current list and not an old one beside it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QListWidget* list = PagesPortalList(portal, "g1");
    ASSERT_NE(nullptr, list);
    EXPECT_EQ((QStringList{QStringLiteral("B"), QStringLiteral("C")}), PagesTileNames(list));
    EXPECT_EQ((QStringList{QStringLiteral("B"), APP_ADD_NAME}), PagesTileNames(home.m_ui->listWidget));
    // Clicks reach the fresh items (a stale tile would read freed memory).
    PagesClick(list, 0);
    PagesClick(home.m_ui->listWidget, 0);
    EXPECT_EQ((QStringList{QStringLiteral("http://b2"), QStringLiteral("http://b2")}), rig.urls.opened);
}

// Moves tiles between the two lists of the favourites manager up to the limit and one beyond it,
// watches the height of the upper list, and then cancels.
TEST(PanelManager, LimitHeightsAndCancel)
{
    CPanelRig rig({QStringLiteral("g1"), QStringLiteral("g2"), QStringLiteral("g3")});
    QString g3 = QStringLiteral("g3");
    // g3 is put in a state other than logged in, so its application "Hidden" must not be offered
    // in the manager.
    ServerMgr::instance()->UpdateServerState(g3, 2);
    QList<App> first;
    for (int i = 0; i < 4; ++i) {
        first << MakeApp(QStringLiteral("F%1").arg(i), QStringLiteral("f%1").arg(i), QString(), true);
    }
    App gone = MakeApp(QStringLiteral("Gone"), QStringLiteral("gone"), QString(), true);
    gone.expired = true;
    first << gone;
    rig.Load(QStringLiteral("g1"), first);
    QList<App> second;
    for (int i = 0; i < 4; ++i) {
        second << MakeApp(QStringLiteral("M%1").arg(i), QStringLiteral("m%1").arg(i));
    }
    rig.Load(QStringLiteral("g2"), second);
    rig.Load(QStringLiteral("g3"), {MakeApp(QStringLiteral("Hidden"), QStringLiteral("h"))});
    AppMgr::instance()->saveAppMap(rig.userKey);

    FavouritesDialog manager;
    manager.setUserId(rig.userKey);
    QListWidget* favourites = manager.ui->frdUseListWidget;
    QListWidget* others = manager.ui->allAppListWidget;
    // Five favourites were loaded, but the expired "Gone" is left out, which makes four. The other
    // list has M0 to M3 of g2 and nothing of g3.
    EXPECT_EQ(4, favourites->count());
    EXPECT_EQ(4, others->count());
    // Four tiles fit in one row, 80 high. The fifth opens a second row and the list grows to 154,
    // and taking it back shrinks the list again.
    EXPECT_EQ(80, favourites->height());
    guitest::SaveShot(&manager, "favourites_manager");

    PagesClick(others, 0);  // fifth favourite
    EXPECT_EQ(154, favourites->height());
    // Index 4 is the tile just added, as a new favourite goes to the end of the list.
    PagesClick(favourites, 4);  // and back
    EXPECT_EQ(80, favourites->height());
    // Each click takes the tile in row 0 out of this list and the next one moves up, so clicking
    // row 0 three times moves three different tiles: 4 + 3 = 7, the limit.
    for (int i = 0; i < 3; ++i) {
        PagesClick(others, 0);
    }
    EXPECT_EQ(7, favourites->count());
    // The names are kept before the eighth attempt, which has to leave both lists as they are and
    // only show a message.
    const QStringList before = PagesTileNames(others);
    PagesClick(others, 0);
    EXPECT_EQ(QStringList{QStringLiteral("常用应用最多只能配置7个")}, guitest::TakeToasts());
    EXPECT_EQ(before, PagesTileNames(others));
    EXPECT_EQ(7, favourites->count());
    EXPECT_EQ(4, manager.m_appChangeLst.size());

    // Cancelling must leave the applications untouched: none of g2's may be a favourite, though
    // several of its tiles stood in the upper list a moment ago.
    manager.ui->cancelButton->click();
    QString g2 = QStringLiteral("g2");
    for (AppItem* item : *AppMgr::instance()->getAppList(g2)) {
        EXPECT_FALSE(item->m_app->regularUse) << item->m_app->name.toStdString();
    }
}

// Opens the manager through the home page's add tile and takes a gateway's list away while it is
// open. Tiles and recorded changes of the vanished items must go, and accepting must work with
// what is left.
TEST(PanelManager, OpenedFromHomeAcceptsAndDropsClearedItems)
{
    CPanelRig rig;
    rig.Load(QStringLiteral("g1"), {MakeApp(QStringLiteral("A"), QStringLiteral("a"), QString(), true),
                                    MakeApp(QStringLiteral("B"), QStringLiteral("b"))});
    rig.Load(QStringLiteral("g2"), {MakeApp(QStringLiteral("Z"), QStringLiteral("z"))});
    QString g1 = QStringLiteral("g1");
    HomeWindow home;
    home.m_flowTimer->stop();
    home.setUserInfo(g1, rig.userKey);
    home.updateUserApp(g1);
    QSignalSpy changed(&home, &HomeWindow::appChangeUpdate);
    QStringList seen;
    // The click that opens the manager returns only once the dialog is closed. What happens inside
    // it is therefore queued beforehand and runs in the dialog's own event loop.
    QTimer::singleShot(0, [&]() {
        auto* manager = qobject_cast<FavouritesDialog*>(home.m_favouritesDialog);
        ASSERT_NE(nullptr, manager);
        QListWidget* others = manager->ui->allAppListWidget;
        seen = PagesTileNames(others);
        // The other list reads B, Z. Z in row 1 is taken first, so that B still stands in row 0
        // for the next click.
        PagesClick(others, 1);  // Z becomes a favourite, then its gateway's list goes
        PagesClick(others, 0);  // B becomes a favourite
        QString g2 = QStringLiteral("g2");
        // Deletes g2's items while the open dialog shows one of them as a new favourite and has it
        // among its changes. Two changes were recorded, and only B's may remain, as Z's would
        // point to a deleted item.
        AppMgr::instance()->clearAppListByServerId(g2);
        seen << PagesTileNames(manager->ui->frdUseListWidget);
        EXPECT_EQ(1, manager->m_appChangeLst.size());
        // Accepting closes the dialog, which lets the click on the add tile return.
        manager->ui->okButton->click();
    });
    PagesClick(home.m_ui->listWidget, home.m_ui->listWidget->count() - 1);
    // The first two names are the other list at opening, the last two the favourites after g2 was
    // cleared: Z was there only in between.
    EXPECT_EQ((QStringList{QStringLiteral("B"), QStringLiteral("Z"), QStringLiteral("A"), QStringLiteral("B")}), seen);
    EXPECT_EQ((QStringList{QStringLiteral("A"), QStringLiteral("B"), APP_ADD_NAME}), PagesTileNames(home.m_ui->listWidget));
    EXPECT_EQ(1, changed.count());
    // The file is read back to see that accepting also saved: entry 1 is B, which was loaded as no
    // favourite.
    const QJsonArray saved = QJsonDocument::fromJson(rig.ReadFile()).object().value(QStringLiteral("g1")).toArray();
    ASSERT_EQ(2, saved.size());
    EXPECT_TRUE(saved.at(1).toObject().value(QStringLiteral("regularUse")).toBool());
}

// Runs one traffic poll to its end. The slot is called by name through the meta-object, and each
// poll has a channel that is a child of the window, so the poll is over when no such child is
// left. Finished channels go by deferred deletion, which has to be delivered in each round of the
// wait. False when a channel is still there after 8 s.
bool PagesPollOnce(HomeWindow& home)
{
    QMetaObject::invokeMethod(&home, "onTimeout");
    return guitest::WaitFor(
        [&home]() {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return home.findChildren<TcpChannel*>().isEmpty();
        },
        8000);
}

// Feeds the window a series of counter readings and compares the total and both gauges after each.
// Then it looks at how failed polls add up until the service is reported gone, first with closed
// connections and then with requests that are never answered.
TEST(PanelHome, PollsTotalsAndReportsAGoneService)
{
    CPanelRig rig;
    guitest::CFakeService fake;
    // The first and third figures add up to the bytes sent, the second and fourth to those
    // received. They are passed as text, because a JSON number is a double in Qt and could not
    // hold 2^64 - 1 exactly.
    auto totals = [](const char* ts, const char* tr, const char* ps, const char* pr) {
        return QJsonObject{{"totals", QJsonArray{ts, tr, ps, pr}}};
    };
    QJsonArray replies{totals("2048", "1024", "1024", "0"), totals("0", "0", "0", "0"),
                       totals("4096", "1024", "1024", "0"), totals("5120", "1024", "10240", "2048"),
                       totals("1024", "0", "0", "0"),  // counters restarted
                       QJsonObject{{"status", -5}}, totals("18446744073709551615", "0", "0", "0")};
    ASSERT_TRUE(fake.Start(QJsonObject{{"18", replies}}));
    HomeWindow home;
    home.m_flowTimer->stop();
    QSignalSpy gone(&home, &HomeWindow::serviceStateChange);
    struct Step {
        const char* sendTotal;
        const char* sendRate;
        // A gauge shows the growth since the last reading. For the fourth step, 5120 + 10240 =
        // 15360 bytes sent is 15KB, 10KB more than the 5KB before, and the received 3072 less 1024
        // gives 2. The first reading has nothing to compare with and a smaller total than before
        // gives no negative rate, so both show 0. The reply with an error status keeps the last
        // total and sets the gauges to 0.
        const char* recvRate;
    } steps[] = {{"3KB", "0", "0"},   {"0KB", "0", "0"},
                 {"5KB", "5", "1"},  // the first bytes after a zero total move the gauges too
                 {"15KB", "10", "2"}, {"1KB", "0", "0"},
                 {"1KB", "0", "0"},   {"15.9EB", "16", "0"}};  // 2^64 - 1 bytes, then 16 EB/s
    for (const Step& step : steps) {
        SCOPED_TRACE(step.sendTotal);
        ASSERT_TRUE(PagesPollOnce(home));
        EXPECT_EQ(QLatin1String(step.sendTotal), home.m_ui->sendTotalValue->text());
        EXPECT_EQ(QLatin1String(step.sendRate), home.m_sendRound->m_valueLabel->text());
        EXPECT_EQ(QLatin1String(step.recvRate), home.m_recvRound->m_valueLabel->text());
    }
    EXPECT_EQ(QStringLiteral("EB/s"), home.m_sendRound->m_unitLabel->text()) << "readable units, no exponent";
    EXPECT_EQ(QStringLiteral("total_traffic_statistics"),
              QJsonDocument::fromJson(fake.Requests(18).last().value(QStringLiteral("body")).toString().toUtf8())
                  .object()
                  .value(QStringLiteral("type"))
                  .toString());
    // None of the polls so far counts as a lost service, the one answered with an error status
    // included.
    EXPECT_EQ(0, gone.count());

    // The service closes without answering: the fourth and fifth failures
    // report it gone; a good reply starts the count again.
    ASSERT_TRUE(fake.Reload(QJsonObject{{"18", QJsonArray{QJsonObject{{"close", true}}, QJsonObject{{"close", true}},
                                                         QJsonObject{{"close", true}}, QJsonObject{{"close", true}},
                                                         QJsonObject{{"close", true}}, totals("1", "1", "0", "0"),
                                                         QJsonObject{{"close", true}}}}}));
    // Three closed connections are let pass, the fourth and fifth are each reported. The sixth
    // poll is answered and sets the count back, so the failure after it is again a first one and
    // adds no report.
    const int wantAfter[] = {0, 0, 0, 1, 2, 2, 2};
    for (int want : wantAfter) {
        ASSERT_TRUE(PagesPollOnce(home));
        EXPECT_EQ(want, gone.count());
    }
    ASSERT_FALSE(gone.isEmpty());
    EXPECT_EQ(-1, gone.last().at(1).value<Event>().event);

    // A service that takes the request and never answers: each poll ends at
    // its deadline as a link failure, so the channels do not pile up; of
    // five such polls the fourth and fifth report the service gone.
    ASSERT_TRUE(fake.Reload(QJsonObject{{"18", QJsonArray{totals("1", "1", "0", "0"), QJsonObject{{"hold_ms", 30000}}}}}));
    // One answered poll first: the failure that ended the series before would otherwise count as
    // the first of the new one, and the fourth would be reached a poll too early.
    ASSERT_TRUE(PagesPollOnce(home));
    const int goneBefore = gone.count();
    // All five are started without waiting, so five channels are open at once. The service holds
    // its answer for 30 s but the wait below lasts only 20 s, so the channels can only end by the
    // client's own deadline.
    for (int i = 0; i < 5; ++i) {
        QMetaObject::invokeMethod(&home, "onTimeout");
    }
    EXPECT_TRUE(guitest::WaitFor(
        [&home]() {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return home.findChildren<TcpChannel*>().isEmpty();
        },
        20000))
        << "a poll that is never answered still ends";
    EXPECT_EQ(2, gone.count() - goneBefore);
    ASSERT_TRUE(fake.Reload(QJsonObject{{"18", totals("1", "1", "0", "0")}}));

    guitest::SaveShot(&home, "home_window");
}

// The running time is the session's, from the earliest login the service
// reports for a logged-in gateway (a program started after the login shows
// the whole of it); hours are not wrapped. No such login known: no time.
TEST(PanelHome, RunningTimeOfTheSession)
{
    CPanelRig rig({QStringLiteral("g1"), QStringLiteral("g2"), QStringLiteral("g3")});
    guitest::CFakeService fake;
    // Every traffic request is answered with an error status. The running time must be right all
    // the same, as it comes from the gateways' login times and not from this reply.
    ASSERT_TRUE(fake.Start(QJsonObject{{"18", QJsonObject{{"status", -5}}}}));
    HomeWindow home;
    home.m_flowTimer->stop();
    // State 1 is logged in, 0 and 2 are not. 359999 s is 99:59:59, so a clock that wrapped after a
    // day would fail, and one second more already needs three digits for the hours.
    const struct {
        const char* name;
        int states[3];
        qint64 agoSeconds[3];  // 0: no login time known
        qint64 shown;          // -1: no time shown
    } cases[] = {
        {"one gateway an hour in", {1, 0, 0}, {3599, 0, 0}, 3599},
        {"the earliest logged-in gateway counts", {1, 1, 0}, {60, 359999, 0}, 359999},
        {"an idle gateway's old login does not", {1, 0, 0}, {5, 9000, 0}, 5},
        {"logged in, its login time not yet known", {1, 0, 0}, {0, 0, 0}, -1},
        {"nobody logged in", {0, 0, 2}, {100, 0, 0}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The login times are set back from this reading, so the time shown can exceed the
        // expected one only by the seconds that pass until the label is read.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        for (int i = 0; i < 3; ++i) {
            QString id = QStringLiteral("g%1").arg(i + 1);
            ServerMgr::instance()->UpdateServerState(id, c.states[i]);
            ServerInfo info;
            info.loginTime = c.agoSeconds[i] == 0 ? 0 : static_cast<quint64>(before - c.agoSeconds[i]);
            ServerMgr::instance()->UpdateServerInfo(id, info);
        }
        ASSERT_TRUE(PagesPollOnce(home));
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        const QString text = home.m_ui->onlineLabel->text();
        // Without a usable login time both the text and the clock picture are hidden, and there is
        // no figure to compare.
        if (c.shown < 0) {
            EXPECT_FALSE(home.m_ui->onlineLabel->isVisibleTo(&home)) << text.toStdString();
            EXPECT_FALSE(home.m_ui->clockLabel->isVisibleTo(&home));
            continue;
        }
        EXPECT_TRUE(home.m_ui->onlineLabel->isVisibleTo(&home));
        // Two or more digits for the hours, exactly two for minutes and seconds.
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^(\\d{2,}):(\\d{2}):(\\d{2})$")).match(text);
        ASSERT_TRUE(m.hasMatch()) << text.toStdString();
        const qint64 seconds =
            m.captured(1).toLongLong() * 3600 + m.captured(2).toLongLong() * 60 + m.captured(3).toLongLong();
        // Read between two clock readings: the time shown lies between them.
        EXPECT_GE(seconds, c.shown) << text.toStdString();
        EXPECT_LE(seconds, c.shown + (after - before)) << text.toStdString();
    }
}

// Fills the home page's favourites from two gateways: repeated calls, the upper limit with the add
// tile in it, the hint, and what a click does with different kinds of address.
TEST(PanelHome, FavouritesLimitHintAndAddresses)
{
    CPanelRig rig;
    QList<App> apps;
    const char* urls[] = {"intranet.local/app", "https://secure", "file:///etc/shadow", "", "httpx://odd", "http://plain",
                          "http://six", "http://seven", "http://eight"};
    for (int i = 0; i < 9; ++i) {
        apps << MakeApp(QStringLiteral("F%1").arg(i), QStringLiteral("f%1").arg(i), QLatin1String(urls[i]), true);
    }
    rig.Load(QStringLiteral("g1"), apps);
    // T has no desktop id, so the repeated call below also shows that an application without one
    // is recognised as already there.
    rig.Load(QStringLiteral("g2"), {MakeApp(QStringLiteral("S"), QStringLiteral("s"), QString(), true),
                                    MakeApp(QStringLiteral("T"), QString(), QString(), true)});
    HomeWindow home;
    home.m_flowTimer->stop();
    QListWidget* list = home.m_ui->listWidget;
    EXPECT_TRUE(home.m_ui->tipsWidget->isVisibleTo(&home));
    EXPECT_EQ(QStringLiteral("点击此处添加常用应用"), home.m_ui->tipsLabel->text());
    // A second call for a gateway adds nothing already shown.
    QString g2 = QStringLiteral("g2");
    home.updateUserApp(g2);
    home.updateUserApp(g2);
    EXPECT_EQ((QStringList{QStringLiteral("S"), QStringLiteral("T"), APP_ADD_NAME}), PagesTileNames(list));
    // g2's tiles are taken off first, so that the nine favourites of g1 start at row 0 and have
    // the whole list to themselves.
    home.dealServerIdle(g2);
    QString g1 = QStringLiteral("g1");
    home.updateUserApp(g1);
    // The limit counts the add tile too, which keeps its place at the end when the list is full.
    ASSERT_EQ(HomeWindow::MAX_LIST_ITEMS, list->count());
    EXPECT_EQ(APP_ADD_NAME, PagesTileNames(list).last());
    EXPECT_EQ(QStringLiteral("F0"), PagesTileNames(list).first());
    EXPECT_FALSE(home.m_ui->tipsWidget->isVisibleTo(&home));
    for (int row = 0; row < 5; ++row) {
        PagesClick(list, row);
    }
    EXPECT_EQ((QStringList{QStringLiteral("http://intranet.local/app"), QStringLiteral("https://secure")}), rig.urls.opened);
    EXPECT_EQ((QStringList{QStringLiteral("\"file:///etc/shadow\"不是网页地址，已拒绝打开"),
                           QStringLiteral("\"httpx://odd\"不是网页地址，已拒绝打开")}),
              guitest::TakeToasts());
    // The gateway going idle takes its favourites; the add tile stays.
    home.dealServerIdle(g1);
    EXPECT_EQ(QStringList{APP_ADD_NAME}, PagesTileNames(list));
}

// The connection-status card: its figures and the details button stand in
// the middle of the card, not in its right half with the left one empty.
TEST(PanelHome, StatusCardContentCentred)
{
    CPanelRig rig({QStringLiteral("g1")});
    HomeWindow home;
    home.m_flowTimer->stop();
    const Ui_HomeWindow* ui = home.m_ui;
    QRect content;
    // The smallest rectangle round the five widgets. Their geometry is relative to the parent, so
    // the union and the comparison with the card's width need them to share the card's
    // coordinates.
    for (QWidget* w : std::initializer_list<QWidget*>{ui->conLabel, ui->unconLabel, ui->conCntLabel, ui->unconCntLabel,
                                                      ui->gatewayInfo}) {
        content = content.united(w->geometry());
    }
    const int card = ui->gatewayback->width();
    // Up to 4 pixels from the middle are allowed, for rounding in the layout.
    EXPECT_LE(std::abs(content.center().x() - card / 2), 4)
        << "content from " << content.left() << " to " << content.right() << " in a card " << card << " wide";
    EXPECT_GE(content.top(), ui->titleLabel->geometry().bottom()) << "below the card's title";
}

TEST(PanelHome, CountsGreetingAndPaging)
{
    CPanelRig rig({QStringLiteral("g1"), QStringLiteral("g2"), QStringLiteral("g3")});
    HomeWindow home;
    home.m_flowTimer->stop();
    struct Case {
        int states[3];
        const char* connected;
        const char* others;
        const char* colour;
    } cases[] = {{{1, 1, 1}, "3", "0", "rgba(80,120,191,1)"},
                 {{1, 2, 0}, "1", "2", "rgba(227,69,36,1)"},
                 {{0, 0, 0}, "0", "3", "rgba(227,69,36,1)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connected);
        for (int i = 0; i < 3; ++i) {
            QString id = QStringLiteral("g%1").arg(i + 1);
            ServerMgr::instance()->UpdateServerState(id, c.states[i]);
        }
        // A user name with markup in it: the greeting must show the characters themselves.
        QString user = QStringLiteral("<i>alice</i>");
        QString g1 = QStringLiteral("g1");
        home.dealServerSuccess(user, rig.userKey, g1);
        EXPECT_EQ(QLatin1String(c.connected), home.m_ui->conCntLabel->text());
        EXPECT_EQ(QLatin1String(c.others), home.m_ui->unconCntLabel->text());
        EXPECT_TRUE(home.m_ui->unconCntLabel->styleSheet().contains(QLatin1String(c.colour)));
    }
    EXPECT_EQ(QStringLiteral("Hi <i>alice</i>"), home.m_ui->welcomeLabel->text());
    EXPECT_EQ(Qt::PlainText, home.m_ui->welcomeLabel->textFormat());
    EXPECT_TRUE(home.m_ui->welcomeLabel->isVisibleTo(&home));
    // A user nobody could name is not greeted with a bare "Hi".
    QString nobody;
    QString g1 = QStringLiteral("g1");
    home.dealServerSuccess(nobody, rig.userKey, g1);
    EXPECT_FALSE(home.m_ui->welcomeLabel->isVisibleTo(&home)) << home.m_ui->welcomeLabel->text().toStdString();
    // The missing name hides only the greeting; the user id of the same call is still taken over.
    EXPECT_EQ(rig.userKey, home.m_userId);
    // The paging buttons wrap both ways over the two cards.
    auto* left = home.findChild<QPushButton*>(QStringLiteral("leftPageButton"));
    auto* right = home.findChild<QPushButton*>(QStringLiteral("rightPageButton"));
    // From page 0 to the left wraps to page 1, from there to the right wraps back to 0, and one
    // more step to the right is the plain one to 1.
    left->click();
    EXPECT_EQ(1, home.m_ui->stackwidget->currentIndex());
    right->click();
    EXPECT_EQ(0, home.m_ui->stackwidget->currentIndex());
    right->click();
    EXPECT_EQ(1, home.m_ui->stackwidget->currentIndex());
}

// Takes three messages through the whole life of the popup, from its text to its deletion after
// the fade, and then checks the size limits and the links on a fourth popup.
TEST(PanelNews, ParagraphsSizeFadeAndStoredId)
{
    CPanelRig rig;
    const QString state = QStringLiteral("%1/%2").arg(getAppDataLocation(), QStringLiteral("./QuillGateClient.json"));
    struct Case {
        const char* text;
        int paragraphs;
        bool tick;
    } cases[] = {{"one line", 1, false}, {"a\n\nb", 3, true}, {"ends\n", 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The file goes before each case, so that an id stored by the case before cannot be taken
        // for this one's.
        QFile::remove(state);
        // Made on the heap, because the popup deletes itself when its fade is over. The guarded
        // pointer shows whether it did.
        auto* news = new NewsWidget;
        QPointer<NewsWidget> alive(news);
        QString id = QStringLiteral("n-%1").arg(c.paragraphs);
        QString title = QStringLiteral("<b>Title</b> & more");
        QString text = QString::fromUtf8(c.text);
        news->showNews(id, title, text);
        const QString html = news->m_ui->contentLabel->text();
        EXPECT_EQ(c.paragraphs, html.count(QStringLiteral("<p ")));
        // The title goes into rich text, so its own markup and the ampersand have to be escaped,
        // and escaped once only.
        EXPECT_TRUE(news->m_ui->titleLabel->text().contains(QStringLiteral("&lt;b&gt;Title&lt;/b&gt; &amp; more")));
        news->m_ui->NoTipsCheckBox->setChecked(c.tick);
        news->show();
        news->hide();
        // Pointer over it: the fade stops at full opacity; leaving restarts it.
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(news, &enter);
        ASSERT_NE(nullptr, news->m_hideAnimation);
        EXPECT_EQ(QAbstractAnimation::Stopped, news->m_hideAnimation->state());
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(news, &leave);
        EXPECT_EQ(QAbstractAnimation::Running, news->m_hideAnimation->state());
        // Jumps to the end of the fade instead of waiting for it. That finishes the animation, and
        // the popup's deletion is then delivered by the next line.
        news->m_hideAnimation->setCurrentTime(NewsWidget::FADE_MS);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(alive.isNull());
        JsonHandler json;
        // The id is stored only when the box was ticked; otherwise nothing may be found under the
        // key.
        EXPECT_EQ(c.tick ? id : QString(), json.readStringFromJson(state, QStringLiteral("NewsId"), QString()));
    }

    NewsWidget sized;
    struct Size {
        int label;
        int area;
        int popup;
    } sizes[] = {{100, 120, 355}, {480, 500, 735}, {481, 500, 735}};
    for (const Size& s : sizes) {
        sized.m_ui->contentLabel->setFixedHeight(s.label);
        sized.fitToContent();
        EXPECT_EQ(s.area, sized.m_ui->scrollArea->height());
        EXPECT_EQ(s.popup, sized.height());
        // The check box moves with the lower edge and stays 30 pixels above it at each size.
        EXPECT_EQ(s.popup - 30, sized.m_ui->NoTipsCheckBox->y());
    }
    guitest::SaveShot(&sized, "news_popup");
    // Links open only over the web.
    for (const char* link : {"file:///etc/passwd", "https://news.example/item", "javascript:alert(1)"}) {
        // Sends the label's own signal, as a click on a link in the text would, so the popup's
        // handler decides about each address.
        QMetaObject::invokeMethod(sized.m_ui->contentLabel, "linkActivated", Q_ARG(QString, QLatin1String(link)));
    }
    EXPECT_EQ(QStringList{QStringLiteral("https://news.example/item")}, rig.urls.opened);
}

// Sets each mode in turn and checks the sizes, the names and that the current mode has a picture.
// An unknown mode is shown as mode 0 and logged.
TEST(PanelMode, PicturesFollowTheMode)
{
    WorkModeWindow page;
    // Each picture names its mode: colours alone cannot be read.
    struct Case {
        int mode;
        int current;
        int first;
        const char* names[3];  // current, then the two others
    } cases[] = {{1, 80, 70, {"增强模式", "普通模式", "封闭模式"}},
                 {2, 80, 70, {"封闭模式", "普通模式", "增强模式"}},
                 {0, 70, 80, {"普通模式", "增强模式", "封闭模式"}},
                 {5, 70, 80, {"普通模式", "增强模式", "封闭模式"}}};
    guitest::CLogSink log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        page.setWorkMode(c.mode);
        EXPECT_EQ(c.current, page.m_ui->curModeLabel->height());
        EXPECT_EQ(c.first, page.m_ui->otherModeLabel1->height());
        EXPECT_FALSE(page.m_ui->curModeLabel->pixmap(Qt::ReturnByValue).isNull());
        const QLabel* labels[] = {page.m_ui->curModeLabel, page.m_ui->otherModeLabel1, page.m_ui->otherModeLabel2};
        for (int i = 0; i < 3; ++i) {
            // The name is given both to screen readers and as a tool tip, and the two must agree
            // with the picture's place.
            EXPECT_EQ(QString::fromUtf8(c.names[i]), labels[i]->accessibleName()) << i;
            EXPECT_EQ(QString::fromUtf8(c.names[i]), labels[i]->toolTip()) << i;
        }
    }
    // Exactly one entry: the unknown mode 5 is logged once, and the three valid modes are not
    // reported.
    EXPECT_EQ(1, log.Count(QStringLiteral("recv work mode error, mode:5")));
    guitest::SaveShot(&page, "work_mode");
}

}  // namespace
