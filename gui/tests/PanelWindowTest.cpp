// The main panel window: its placement and docking, page switching, the
// gateway data it asks for and merges, the gateway cards, the speed test,
// the menu and the about box, against the fake service.
#include <algorithm>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QTest>

#include "FakeService.h"
#include "LoginRig.h"
#include "PanelRig.h"
#include "aboutdlg.h"
#include "app.h"
#include "appitem.h"
#include "appmgr.h"
#include "portalwindow.h"
#include "configfile.h"
#include "downloadthread.h"
#include "gatewaylists.h"
#include "gatewaywidget.h"
#include "gatewaywindow.h"
#include "homewindow.h"
#include "homewindowform.h"
#include "jsonhandler.h"
#include "confpageform.h"
#include "confpage.h"
#include "loginpage.h"
#include "menu.h"
#include "panelpage.h"
#include "panelplace.h"
#include "screenmgr.h"
#include "serviceports.h"
#include "servermgr.h"
#include "systemtray.h"
#include "speedtestwindow.h"
#include "useroper.h"
#include "qg_testing/TestPaths.h"

namespace panelwintest {

using guitest::CFakeService;
using guitest::CPanelRig;
using guitest::MakeApp;

// Pairs protocols with the configured gateways by position and gives the i-th one the address
// 127.0.0.(i+1), so the first is 127.0.0.1. The shorter of the two lists ends the loop, and
// gateways past it stay as they were. Callers build their rig first and the panel or page after
// this call, so that the widgets meet the changed configuration.
void SetProtocols(const QStringList& protocols)
{
    // Held by reference: the loop must change the shared configuration itself, as a copy would
    // leave the gateways with their old protocol and address.
    QList<ServerItem>& list = ConfigFile::instance()->m_conf->svrList;
    for (int i = 0; i < list.size() && i < protocols.size(); ++i) {
        list[i].protocol = protocols[i];
        list[i].selIp = QStringLiteral("127.0.0.%1").arg(i + 1);
    }
}

// Filters the fake's request log down to the wanted command numbers. Log order and repeats are
// kept, so the size of the result counts requests, not distinct commands.
QList<int> CommandsOf(const CFakeService& fake, const QSet<int>& wanted)
{
    QList<int> out;
    for (const QJsonObject& r : fake.Requests()) {
        if (wanted.contains(r["cmd"].toInt())) {
            out << r["cmd"].toInt();
        }
    }
    return out;
}

// Lists a gateway's applications from the shared AppMgr in list order. The expired flag is folded
// into the text, so one list comparison checks names, order and flags together, as in
// "Old(expired)", "Mail".
QStringList NamesOf(const char* id)
{
    QString key = QLatin1String(id);
    QStringList out;
    for (AppItem* item : *AppMgr::instance()->getAppList(key)) {
        out << item->m_app->name + (item->m_app->expired ? QStringLiteral("(expired)") : QString());
    }
    return out;
}

// Hands the panel a response directly, without a connection or the fake service. Callers check the
// panel's state on the next line, with no wait, so the panel has to deal with the response inside
// this call.
void Reply(PanelPage& panel, int cmd, int status, const QString& body)
{
    TcpResp resp;
    resp.cmd = cmd;
    resp.err = status;
    resp.buf = body;
    panel.onRecvResponse(resp);
}

// Builds the body of a reply to command 21. The tests use it in both ways: as the canned answer of
// the fake service and as the text given to Reply.
QString WorkInfo(int mode, const QJsonArray& gateways)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("work_mode"), mode}, {QStringLiteral("gw_list"), gateways}}).toJson());
}

// The target of the slide the panel started last.
QPoint SlideTarget(PanelPage& panel)
{
    // Children are listed in the order they were added, so the last animation is the newest. With
    // no slide at all the result is (-1, -1), which the docking test uses as the expected value
    // for a panel that is not at an edge.
    const auto slides = panel.findChildren<QPropertyAnimation*>();
    return slides.isEmpty() ? QPoint(-1, -1) : slides.last()->endValue().toRect().topLeft();
}

// Ends the running slides without waiting. Call it before starting the next slide that is to be
// examined, otherwise the finished ones would still be among the children that SlideTarget looks
// through.
void FinishSlides(PanelPage& panel)
{
    for (QPropertyAnimation* slide : panel.findChildren<QPropertyAnimation*>()) {
        // Setting an animation's time to its full duration applies the end value and stops it.
        slide->setCurrentTime(slide->duration());
    }
    // Objects given to deleteLater are normally freed by a running event loop. The caller runs
    // none here, so the pending deletions are delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Closes every message box that opens and keeps its text.
class CBoxCloser : public QObject {
public:
    // Polls with a timer instead of waiting for a call to return: a modal box runs an event loop
    // of its own, and timers go on firing in it. Create the closer before the action that may open
    // a box, or the test would stand still in that box.
    CBoxCloser()
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                // The object name is what identifies a message box here, and the cast to QDialog
                // below rests on it. A window of another type with this name would break the cast.
                if (w->isVisible() && w->objectName() == QLatin1String("MessageBox")) {
                    // The text is read before the box is rejected, while the label surely still
                    // exists.
                    texts << w->findChild<QLabel*>(QStringLiteral("contentLabel"))->text();
                    static_cast<QDialog*>(w)->reject();
                }
            }
        });
        m_timer.start(10);
    }
    // One entry for each box closed, in the order they were closed. An empty list means that no
    // box was open at any poll.
    QStringList texts;

private:
    QTimer m_timer;
};

}  // namespace panelwintest

using namespace panelwintest;

// Gateway g1 is at 10.1.2.3; no other is known.
QString GatewayHostOf(const QString& serverId)
{
    // An empty result tells the parser that the gateway is unknown. The g9 row below relies on
    // this: an address that is fine for g1 is dropped when the list names g9.
    return serverId == QLatin1String("g1") ? QStringLiteral("10.1.2.3") : QString();
}

// An SSL gateway's icon addresses are fetched only over HTTP(S) from that
// gateway's own host.
TEST(PanelLists, DesktopListIconsStayOnTheGateway)
{
    const struct {
        const char* svrid;
        const char* icon;
        const char* expected;
    } cases[] = {
        {"g1", "http://10.1.2.3/img/a.png", "http://10.1.2.3/img/a.png"},
        {"g1", "https://10.1.2.3:8443/a.png", "https://10.1.2.3:8443/a.png"},
        {"g1", "HTTP://10.1.2.3/a.png", "HTTP://10.1.2.3/a.png"},
        {"g1", "http://evil.example/a.png", ""},
        {"g1", "http://10.1.2.3@evil.example/a.png", ""},
        {"g1", "http://user@10.1.2.3/a.png", ""},
        {"g1", "http://10.1.2.3.evil.example/a.png", ""},
        {"g1", "file:///etc/shadow", ""},
        {"g1", "ftp://10.1.2.3/a.png", ""},
        {"g1", "smb://10.1.2.3/share/a.png", ""},
        {"g1", "/img/a.png", ""},
        {"g1", "", ""},
        {"g9", "http://10.1.2.3/img/a.png", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.icon);
        // The icon text is escaped so that an address with & or < in it would still give
        // well-formed XML. Both values go into one arg call, so a percent sign inside the first is
        // not taken for a placeholder.
        const QString xml = QStringLiteral("<AuthTerminalUI><DesktopList svrid=\"%1\"><Item><SvcName>A</SvcName>"
                                           "<IconUrl>%2</IconUrl></Item></DesktopList></AuthTerminalUI>")
                                .arg(QLatin1String(c.svrid), QString(QLatin1String(c.icon)).toHtmlEscaped());
        QString id;
        QList<App> apps;
        ASSERT_TRUE(parseDesktopList(xml, GatewayHostOf, id, apps));
        // A refused icon must not cost the entry: the application stays in the list with an empty
        // icon address. The assertion also guards the index on the next line.
        ASSERT_EQ(1, apps.size());
        EXPECT_EQ(QLatin1String(c.expected), apps[0].iconUrl);
    }
}

TEST(PanelLists, DesktopListReadsItemsWithEscapedText)
{
    // A list without items is a success with no applications, which keeps it apart from text that
    // cannot be parsed and returns false. The name of the root element does not matter, as the row
    // with Other shows, and an unknown element such as Extra is passed over.
    const struct {
        const char* name;
        const char* xml;
        bool ok;
        const char* id;
        QStringList names;
    } cases[] = {
        {"items", "<AuthTerminalUI><DesktopList svrid=\"g1\"><Item><SvcName>A&amp;B</SvcName><SvcUrl>http://a?x=1&amp;y=2"
                  "</SvcUrl><DesktopID>d1</DesktopID></Item><Item><SvcName>&lt;x&gt;</SvcName><Extra>1</Extra></Item>"
                  "</DesktopList></AuthTerminalUI>",
         true, "g1", {QStringLiteral("A&B"), QStringLiteral("<x>")}},
        {"no item", "<Other><DesktopList svrid=\"g2\"/></Other>", true, "g2", {}},
        {"no xml", "{\"svrid\":\"g1\"}", false, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString id;
        QList<App> apps;
        EXPECT_EQ(c.ok, parseDesktopList(QString::fromUtf8(c.xml), GatewayHostOf, id, apps));
        EXPECT_EQ(QLatin1String(c.id), id);
        QStringList names;
        for (const App& a : apps) {
            names << a.name;
            // Each application carries the id of the list it came in, which is how it can later be
            // found and removed by gateway.
            EXPECT_EQ(id, a.serverId);
        }
        EXPECT_EQ(c.names, names);
    }
    QString id;
    QList<App> apps;
    // Parses the first row again for the fields that the table has no columns for. The &amp; in
    // the address must come out as a plain &.
    parseDesktopList(QString::fromUtf8(cases[0].xml), GatewayHostOf, id, apps);
    EXPECT_EQ(QStringLiteral("http://a?x=1&y=2"), apps[0].url);
    EXPECT_EQ(QStringLiteral("d1"), apps[0].desktopId);
}

TEST(PanelLists, ResourceListIconsStayOnTheGateway)
{
    const struct {
        const char* icon;
        const char* expected;
    } cases[] = {
        {"/img/a.png", "http://10.1.2.3:8090/img/a.png"},
        {"//evil.example/a.png", ""},
        {"http://evil.example/a.png", ""},
        {"a.png", ""},
        {"@evil.example/a.png", ""},
        {"/a\\b.png", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.icon);
        const QJsonArray list{QJsonObject{{QStringLiteral("name"), QStringLiteral("Mail")},
                                          {QStringLiteral("desktopuuid"), QStringLiteral("u1")},
                                          {QStringLiteral("platform"),
                                           QJsonArray{QJsonObject{{QStringLiteral("url"), QStringLiteral("http://m")},
                                                                  {QStringLiteral("icon"), QLatin1String(c.icon)}}}}}};
        const QList<App> apps =
            parseResourceList(QJsonDocument(list).toJson(), QStringLiteral("10.1.2.3"), QStringLiteral("g1"));
        ASSERT_EQ(1, apps.size());
        EXPECT_EQ(QLatin1String(c.expected), apps[0].iconUrl);
        EXPECT_EQ(QStringLiteral("g1"), apps[0].serverId);
    }
    // None of these bodies yields an application. The last one is valid JSON whose entries have
    // the wrong types: a number, a string, and an object whose platform is not an array.
    for (const char* body : {"", "not json", "{}", "[]", "[1, \"x\", {\"platform\": 3}]"}) {
        SCOPED_TRACE(body);
        EXPECT_TRUE(parseResourceList(body, QStringLiteral("10.1.2.3"), QStringLiteral("g1")).isEmpty());
    }
}

// Logs in once per gateway type and looks at which commands reach the service. An SSL gateway is
// asked for its application list (14) and its work information (21), the other type just for the
// latter.
TEST(PanelData, LoginAsksForListAndWorkInformationByGatewayType)
{
    // The commands are listed in ascending order, because the received ones are sorted before the
    // comparison.
    const struct {
        const char* protocol;
        QList<int> commands;
    } cases[] = {
        {"SSL", {14, 21}},
        {"OTHER", {21}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        CPanelRig rig({QStringLiteral("g1")});
        SetProtocols({QLatin1String(c.protocol)});
        CFakeService fake;
        ASSERT_TRUE(fake.Start(QJsonObject{{QStringLiteral("*"), QJsonObject{{QStringLiteral("status"), 1}}}}));
        // Declared after the rig and the service, so it is destroyed before them: the panel never
        // outlives what it talks to.
        PanelPage panel;
        QString user = QStringLiteral("alice");
        QString id = QStringLiteral("g1");
        panel.dealServerLoginSuccess(user, id, ConfigFile::instance()->getServerTypeByUid(id));
        // Waits for the expected number of requests and leaves their kind to the comparison below.
        // The requests are sent asynchronously, so checking right after the login call would find
        // too few.
        ASSERT_TRUE(guitest::WaitFor([&] { return CommandsOf(fake, {14, 21}).size() >= c.commands.size(); }, 30000));
        // Each command has a connection of its own: they may reach the
        // service in either order.
        QList<int> got = CommandsOf(fake, {14, 21});
        std::sort(got.begin(), got.end());
        EXPECT_EQ(c.commands, got);
        for (const QJsonObject& r : fake.Requests()) {
            const QJsonObject body = QJsonDocument::fromJson(r["body"].toString().toUtf8()).object();
            if (r["cmd"].toInt() == 14) {
                EXPECT_EQ(QStringLiteral("TAC_UI_GET_DESKTOP_LIST"), body["action"].toString());
            }
            // Both commands must name the gateway that was logged in, so that the service can tell
            // which one is meant.
            if (r["cmd"].toInt() == 14 || r["cmd"].toInt() == 21) {
                EXPECT_EQ(QStringLiteral("g1"), body["svrid"].toString());
            }
        }
    }
}

// Follows a list the whole way: the login asks for it, the fake answers with XML, and the result
// must show up in AppMgr, as a tab of the portal window and in the saved file. One old application
// is loaded beforehand, so there is something to merge with.
TEST(PanelData, DesktopListIsMergedSavedAndShown)
{
    CPanelRig rig({QStringLiteral("g1")});
    SetProtocols({QStringLiteral("SSL")});
    CFakeService fake;
    const QString xml = QStringLiteral(
        "<AuthTerminalUI><DesktopList svrid=\"g1\"><Item><SvcName>A&amp;B</SvcName><SvcUrl>http://a</SvcUrl>"
        "<IconUrl>no-such-scheme://i</IconUrl><DesktopID>d1</DesktopID></Item></DesktopList></AuthTerminalUI>");
    ASSERT_TRUE(fake.Start(QJsonObject{{QStringLiteral("14"), QJsonObject{{QStringLiteral("body"), xml}}},
                                       {QStringLiteral("21"), QJsonObject{{QStringLiteral("body"), WorkInfo(0, {})}}}}));
    rig.Load(QStringLiteral("g1"), {MakeApp(QStringLiteral("Old"), QStringLiteral("d0"))});
    PanelPage panel;
    QString user = QStringLiteral("alice");
    QString id = QStringLiteral("g1");
    panel.dealServerLoginSuccess(user, id, 1);
    // The reply arrives through the event loop, so the test waits for its effect. The name appears
    // unescaped, A&B, although the XML carried A&amp;B.
    ASSERT_TRUE(guitest::WaitFor([&] { return NamesOf("g1").contains(QStringLiteral("A&B")); }, 5000));
    EXPECT_TRUE(panel.m_portalWindow->tabOfServer(id) >= 0);
    // The login made a key for this user. The rig needs the same key before it reads the file the
    // panel saved.
    rig.userKey = panel.m_userKey;
    EXPECT_TRUE(rig.ReadFile().contains("A&B"));
}

// Feeds a series of work information replies to one panel. The steps build on each other: what a
// reply does not set must still hold the value of the step before.
TEST(PanelData, WorkInformationSetsModeFiguresAndSpeedTestAddresses)
{
    CPanelRig rig({QStringLiteral("g1"), QStringLiteral("g2"), QStringLiteral("g3")});
    SetProtocols({QStringLiteral("SSL"), QStringLiteral("SSL"), QStringLiteral("IPSEC")});
    PanelPage panel;
    // Builds one gateway entry. The proxy traffic has no "recv" on purpose, so the sums checked at
    // the end also cover a missing figure.
    auto gw = [](const char* id, const char* direct, quint64 send) {
        return QJsonObject{{QStringLiteral("svrid"), QLatin1String(id)},
                           {QStringLiteral("gw_ip"), QStringLiteral("1.1.1.1")},
                           {QStringLiteral("virtual_ip"), QStringLiteral("10.0.0.9")},
                           {QStringLiteral("login_time"), 1700000000},
                           {QStringLiteral("speed_test_direct"), QLatin1String(direct)},
                           {QStringLiteral("speed_test_tunnel"), QStringLiteral("http://t/%1").arg(QLatin1String(id))},
                           {QStringLiteral("tunnel_traffic"), QJsonObject{{QStringLiteral("send"), double(send)},
                                                                           {QStringLiteral("recv"), 5}}},
                           {QStringLiteral("proxy_traffic"), QJsonObject{{QStringLiteral("send"), 1}}}};
    };
    // The first step must end with g2's address: g2 is the second of the two SSL gateways, and g3,
    // though it comes last, is IPsec and does not replace it. Later steps bring no known gateway,
    // so the address stays. A mode of 7 is stored but has no image, so "seal" remains. An array
    // instead of an object gives -1, while an object without the field gives 0.
    const struct {
        const char* name;
        QString body;
        int mode;
        const char* image;
        const char* direct;
    } steps[] = {
        {"isolated, two SSL and one IPsec", WorkInfo(2, {gw("g1", "http://d/g1", 100), gw("g2", "http://d/g2", 7),
                                                         gw("g3", "http://d/g3", 9)}),
         2, "seal", "http://d/g2"},
        {"unknown mode keeps the image", WorkInfo(7, {}), 7, "seal", "http://d/g2"},
        {"enhanced, unknown gateway", WorkInfo(1, {gw("zz", "http://d/zz", 50)}), 1, "enhance", "http://d/g2"},
        {"no JSON object", QStringLiteral("[1]"), -1, "enhance", "http://d/g2"},
        {"mode missing", QStringLiteral("{}"), 0, "normal", "http://d/g2"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        Reply(panel, 21, 0, s.body);
        EXPECT_EQ(s.mode, panel.m_workMode);
        EXPECT_TRUE(panel.m_modeButton->styleSheet().contains(QStringLiteral("/%1.png").arg(QLatin1String(s.image))));
        EXPECT_EQ(QLatin1String(s.direct), panel.m_speedTestWindow->m_directUrl);
    }
    ServerInfo info;
    QString g1 = QStringLiteral("g1");
    ServerMgr::instance()->QueryServerInfoById(g1, info);
    // Tunnel and proxy traffic are added up: g1 sent 100 + 1 = 101. It received 5, and the missing
    // proxy figure counts as 0.
    EXPECT_EQ(101u, info.sendFlow);
    EXPECT_EQ(5u, info.recvFlow);
    EXPECT_EQ(QStringLiteral("10.0.0.9"), info.vnicIp);
    EXPECT_EQ(1700000000u, info.loginTime);
    QString zz = QStringLiteral("zz");
    EXPECT_EQ(-1, ServerMgr::instance()->QueryServerInfoById(zz, info)) << "unknown ids get no figures";
    // A link failure is only logged.
    Reply(panel, 21, -2, WorkInfo(2, {}));
    // The reply carried mode 2 together with a failure status. The mode is still the 0 that the
    // last step left, so the body of a failed reply is not used.
    EXPECT_EQ(0, panel.m_workMode);
}

// Two gateways have applications and tabs, and the login of one ends. Its tab and its list must
// go, while the other's stay.
TEST(PanelData, EndOfOneLoginRemovesOnlyItsApplications)
{
    CPanelRig rig;
    rig.Load(QStringLiteral("g1"), {MakeApp(QStringLiteral("One"), QStringLiteral("d1"), QString(), true)});
    rig.Load(QStringLiteral("g2"), {MakeApp(QStringLiteral("Two"), QStringLiteral("d2"), QString(), true)});
    PanelPage panel;
    QString g1 = QStringLiteral("g1");
    QString g2 = QStringLiteral("g2");
    panel.m_portalWindow->addAppByServerId(g1);
    panel.m_portalWindow->addAppByServerId(g2);
    // Makes sure the tab was there to begin with, without which its absence below would prove
    // nothing. Tabs are tested by sign alone, since removing g1's may shift the index of g2's.
    ASSERT_GE(panel.m_portalWindow->tabOfServer(g1), 0);
    panel.rmDesktopListByServer(g1);
    EXPECT_LT(panel.m_portalWindow->tabOfServer(g1), 0);
    EXPECT_GE(panel.m_portalWindow->tabOfServer(g2), 0);
    EXPECT_TRUE(NamesOf("g1").isEmpty());
    EXPECT_EQ(QStringList{QStringLiteral("Two")}, NamesOf("g2"));
}

// Logs in as alice, bob and alice again on one panel. The key depends on the name alone: the same
// name gives the same key, and another name gives another one.
TEST(PanelData, EachUserNameKeepsItsOwnListKey)
{
    CPanelRig rig({QStringLiteral("g1")});
    SetProtocols({QStringLiteral("OTHER")});
    CFakeService fake;
    ASSERT_TRUE(fake.Start(QJsonObject()));
    PanelPage panel;
    QString id = QStringLiteral("g1");
    QStringList keys;
    for (const char* name : {"alice", "bob", "alice"}) {
        QString user = QLatin1String(name);
        panel.dealServerLoginSuccess(user, id, 3);
        keys << panel.m_userKey;
        // The key has a fixed form of 32 characters with no capitals.
        EXPECT_EQ(32, panel.m_userKey.size());
        EXPECT_EQ(panel.m_userKey.toLower(), panel.m_userKey);
    }
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_EQ(keys[0], keys[2]);
    JsonHandler json;
    // Bob's key is read after alice has logged in again, which shows that the state file holds an
    // entry per user name and that a later login does not overwrite another user's.
    EXPECT_EQ(keys[1], json.readStringFromJson(panelStateFile(), QStringLiteral("UserInfo"), QStringLiteral("bob")));
}

// A login the program did not make itself (it started after the login, or
// the tool logged in): the panel asks the service who is logged in, greets
// that user and takes that user's application list; an answer without a
// name greets nobody.
TEST(PanelData, LoginWithoutANameAsksTheServiceWhoIsLoggedIn)
{
    // The second reply is well formed but has no username, and the third case closes the
    // connection without an answer. Both must leave the greeting hidden.
    const struct {
        const char* name;
        QJsonObject reply;
        const char* greeting;  // nullptr: no greeting shown
    } cases[] = {
        {"named by the service",
         QJsonObject{{"body",
                      "{\"action\":\"UIGetUserInfo\",\"errCode\":0,\"data\":{\"authresult\":1,"
                      "\"userid\":\"u-1\",\"username\":\"alice\"}}"}},
         "Hi alice"},
        {"not logged in by then",
         QJsonObject{{"body",
                      "{\"action\":\"UIGetUserInfo\",\"errCode\":0,"
                      "\"data\":{\"authresult\":0}}"}},
         nullptr},
        {"no answer", QJsonObject{{"close", true}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPanelRig rig({QStringLiteral("g1")});
        SetProtocols({QStringLiteral("OTHER")});
        CFakeService fake;
        // The first rule matches command 99 for this one action, so the identity question gets the
        // reply of the case while other commands fall to the "*" rule.
        ASSERT_TRUE(fake.Start(QJsonObject{{"99:UIGetUserInfo", c.reply}, {"*", QJsonObject{{"status", 1}}}}));
        PanelPage panel;
        QString nobody;
        QString id = QStringLiteral("g1");
        panel.dealServerLoginSuccess(nobody, id, 3);
        // The key is the sign that the question has been settled. It gets set in all three cases,
        // also when no name came, so the wait ends without a greeting too.
        ASSERT_TRUE(guitest::WaitFor([&] { return !panel.m_userKey.isEmpty(); }, 30000));
        // Exactly one question was sent by then: an unusable or lost answer has not led to a
        // second one.
        ASSERT_EQ(1, CommandsOf(fake, {99}).size());
        QLabel* welcome = panel.m_homeWindow->m_ui->welcomeLabel;
        if (c.greeting) {
            EXPECT_EQ(QLatin1String(c.greeting), welcome->text());
            JsonHandler json;
            EXPECT_EQ(panel.m_userKey,
                      json.readStringFromJson(panelStateFile(), QStringLiteral("UserInfo"), QStringLiteral("alice")));
        } else {
            // The panel is not shown in this test, so isVisible would be false whatever the
            // label's state. isVisibleTo asks whether the label would appear if the home window
            // did.
            EXPECT_FALSE(welcome->isVisibleTo(panel.m_homeWindow)) << welcome->text().toStdString();
        }
    }
}

// The gateway's web service on its fixed port 8090: only in a network
// namespace of the test's own.
TEST(NetSandbox, PanelIpsecResourceListLeavesTheListAloneWhenUnusable)
{
    CPanelRig rig({QStringLiteral("g1")});
    SetProtocols({QStringLiteral("IPSEC")});
    QTemporaryDir web;
    guitest::CServer server;
    ASSERT_TRUE(server.Start(QStringLiteral(QG_PYTHON),
                             {(QString::fromUtf8(QG_SOURCE_DIR) + QStringLiteral("/testing/fakeservice/gatewayweb.py")), QStringLiteral("--port"),
                              QStringLiteral("8090"), QStringLiteral("--dir"), web.path()}));
    const QByteArray twoPlatforms =
        "[{\"name\":\"Mail\",\"desktopuuid\":\"u1\",\"platform\":[{\"url\":\"http://m1\",\"icon\":\"/i1.png\"},"
        "{\"url\":\"http://m2\",\"icon\":\"/i2.png\"}]}]";
    // Anything unusable must leave the old list as it is, not even marked as expired. A usable
    // list marks what it no longer contains and adds what is new. The oversized file is 2 << 20 =
    // 2097152 bytes of blanks between brackets, twice the limit of 1 MiB.
    const struct {
        const char* name;
        QByteArray file;  // empty: no file (404)
        QStringList names;
    } cases[] = {
        {"missing", QByteArray(), {QStringLiteral("Old")}},
        {"not json", "<html>", {QStringLiteral("Old")}},
        {"empty array", "[]", {QStringLiteral("Old")}},
        {"over 1 MiB", "[" + QByteArray(2 << 20, ' ') + "]", {QStringLiteral("Old")}},
        {"two platforms", twoPlatforms, {QStringLiteral("Old(expired)"), QStringLiteral("Mail")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString id = QStringLiteral("g1");
        // AppMgr is shared by the whole process, so each case clears the list and loads the one
        // old application again. Otherwise the outcome of one case would be the start of the next.
        AppMgr::instance()->clearAppListByServerId(id);
        rig.Load(id, {MakeApp(QStringLiteral("Old"), QStringLiteral("old"))});
        // Takes away the file of the case before, so that the case with no content really meets a
        // missing one.
        QFile::remove(web.path() + QStringLiteral("/platform.json"));
        if (!c.file.isEmpty()) {
            // The file object lives in this block alone: its destructor flushes and closes it
            // before the panel asks for the file below.
            QFile file(web.path() + QStringLiteral("/platform.json"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.file);
        }
        PanelPage panel;
        panel.ipsecRemoteResRequest(id);
        // The request runs in a download thread that is a child of the panel. When no such child
        // is left, the reply has been dealt with and the list can be compared.
        ASSERT_TRUE(guitest::WaitFor([&] { return panel.findChildren<DownLoadThread*>().isEmpty(); }, 15000));
        EXPECT_EQ(c.names, NamesOf("g1"));
    }
    QString id = QStringLiteral("g1");
    // Reads what the last case of the table left behind, so the one with two platforms must stay
    // last. Of an application's platforms the last one counts: the address is m2 and the icon
    // i2.png, completed with the gateway's host and port.
    AppItem* mail = AppMgr::instance()->getAppList(id)->last();
    EXPECT_EQ(QStringLiteral("http://m2"), mail->m_app->url);
    EXPECT_EQ(QStringLiteral("http://127.0.0.1:8090/i2.png"), mail->m_app->iconUrl);
}

TEST(PanelWindow, PlacementFromTheSavedPosition)
{
    CPanelRig rig;
    // QRect::right() and bottom() give the last pixel inside, so the expected values add 1 to get
    // the edge. On an area of 1920 by 1080 at the origin, the default place is 1920 - 320 - 6 =
    // 1594 and 1080 - 564 - 6 = 510.
    const QRect area = QApplication::primaryScreen()->availableGeometry();
    // A saved 0, 0 counts as nothing saved and gives the lower right corner with a margin of 6. A
    // position off the screen is moved to the nearest edge, without that margin. A position that
    // fits is taken as it is.
    const struct {
        const char* name;
        int savedX, savedY;
        QPoint expected;
    } cases[] = {
        {"nothing saved", 0, 0, QPoint(area.right() + 1 - 320 - 6, area.bottom() + 1 - 564 - 6)},
        {"far off screen", -5000, 99999, QPoint(area.left(), area.bottom() + 1 - 564)},
        {"inside", 40, 30, QPoint(40, 30)},
    };
    JsonHandler json;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json.saveValueToJson(panelStateFile(), QStringLiteral("PanelX"), c.savedX);
        json.saveValueToJson(panelStateFile(), QStringLiteral("PanelY"), c.savedY);
        // A new panel for each case, because init is where the saved position is applied.
        PanelPage panel;
        panel.init();
        EXPECT_EQ(c.expected, panel.pos());
        EXPECT_EQ(0, panel.m_ui->panelStack->currentIndex());
    }
}

// Moves the panel to each edge, then checks which edge it detects and where its show and hide
// slides would end. The end value of the animation is compared, so the test does not depend on
// timing.
TEST(PanelWindow, DockingEdgesAndSlides)
{
    CPanelRig rig;
    ScreenMgr* screens = ScreenMgr::instance();
    PanelPage panel;
    panel.resize(320, 564);
    const int right = screens->m_rightPos;
    const int top = screens->getCurScreenTopPos(&panel);
    // A hidden panel keeps a strip of 6 pixels on the screen. At the left edge that is x = 6 - 320
    // = -314, at the top y = top - 564 + 6. In the first row the panel is 3 pixels above the top.
    // In the middle no slide starts at all.
    const struct {
        const char* name;
        QPoint at;
        int edge;
        QPoint shown, hidden;
    } cases[] = {
        // Shown, a docked panel lies whole on the screen; hidden, a strip stays.
        {"top wins over a side", QPoint(right - 400, top - 3), PanelPage::EDGE_TOP, QPoint(right - 400, top),
         QPoint(right - 400, top - 564 + 6)},
        {"right", QPoint(right - 320, 100), PanelPage::EDGE_RIGHT, QPoint(right - 320, 100), QPoint(right - 6, 100)},
        {"left", QPoint(0, 100), PanelPage::EDGE_LEFT, QPoint(0, 100), QPoint(6 - 320, 100)},
        {"middle", QPoint(100, 100), PanelPage::EDGE_NONE, QPoint(-1, -1), QPoint(-1, -1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        panel.move(c.at);
        EXPECT_EQ(c.edge, panel.getEdgeDirect());
        panel.edgeShow();
        EXPECT_EQ(c.shown, SlideTarget(panel));
        FinishSlides(panel);
        // The finished slide has moved the panel, so it is put back: hiding has to start from the
        // same place as showing did.
        panel.move(c.at);
        panel.edgeHide();
        EXPECT_EQ(c.hidden, SlideTarget(panel));
        FinishSlides(panel);
        EXPECT_TRUE(panel.findChildren<QPropertyAnimation*>().isEmpty()) << "finished slides are released";
    }
}

// However it was left (hidden at an edge, moved off by the window manager),
// the panel shows whole inside the screen's available area, moved the least.
TEST(PanelWindow, ShowKeepsThePanelOnTheScreen)
{
    CPanelRig rig;
    PanelPage panel;
    panel.resize(320, 564);
    const QRect area = QApplication::primaryScreen()->availableGeometry();
    const int w = 320;
    const int h = 564;
    // Vertically centred, so that the rows using it need a correction in x at most.
    const int midY = area.top() + (area.height() - h) / 2;
    const struct {
        const char* name;
        QPoint at;
        QPoint shown;
    } cases[] = {
        {"hidden at the top-left", QPoint(area.left(), area.top() - h + 6), QPoint(area.left(), area.top())},
        {"half above the top", QPoint(area.left() + 200, area.top() - 6), QPoint(area.left() + 200, area.top())},
        {"hidden at the right", QPoint(area.right() + 1 - 6, midY), QPoint(area.right() + 1 - w, midY)},
        {"hidden at the left", QPoint(area.left() - w + 6, midY), QPoint(area.left(), midY)},
        {"below the bottom-right", QPoint(area.right() + 500, area.bottom() + 500),
         QPoint(area.right() + 1 - w, area.bottom() + 1 - h)},
        {"inside", QPoint(area.left() + 100, midY), QPoint(area.left() + 100, midY)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calling show on a visible window does nothing, so the panel is hidden first and moved
        // while hidden, as if it had been left there.
        panel.hide();
        panel.move(c.at);
        panel.show();
        FinishSlides(panel);
        EXPECT_EQ(c.shown, panel.pos());
        // Checks the whole frame, in addition to the corner compared above: no part of the panel
        // may lie outside the available area.
        EXPECT_TRUE(area.contains(panel.frameGeometry())) << "panel at " << panel.x() << "," << panel.y();
    }
    panel.hide();
}

// Plays a drag with hand-made mouse events and checks that the position is written once the button
// is released, and that a new panel starts there.
TEST(PanelWindow, DragSavesThePositionWhereItEnds)
{
    CPanelRig rig;
    PanelPage panel;
    panel.move(100, 20);
    JsonHandler json;
    const QString state = panelStateFile();
    // The panel stands at (100, 20), so the global point (105, 25) is (5, 5) inside it. The drag
    // has to keep this offset.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(105, 25), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&panel, &press);
    for (int step = 1; step <= 3; ++step) {
        // The pointer goes to x = 115, 125 and 135, which puts the panel at 110, 120 and 130. The
        // local point stays (5, 5) because the window follows the pointer. A move event has no
        // button of its own, the held one is in the buttons argument.
        QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(105 + 10 * step, 25), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(&panel, &move);
        // The rig starts without a saved position, and a value that is not there reads as 0. Any
        // other number would mean that a move had already been written.
        EXPECT_EQ(0, json.readIntFromJson(state, QStringLiteral("PanelX"), QString())) << "nothing written mid-drag";
    }
    EXPECT_EQ(QPoint(130, 20), panel.pos());
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(135, 25), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(&panel, &release);
    EXPECT_EQ(130, json.readIntFromJson(state, QStringLiteral("PanelX"), QString()));
    EXPECT_EQ(20, json.readIntFromJson(state, QStringLiteral("PanelY"), QString()));
    PanelPage next;
    next.init();
    EXPECT_EQ(QPoint(130, 20), next.pos());
}

TEST(PanelWindow, PageSwitching)
{
    CPanelRig rig;
    PanelPage panel;
    panel.init();
    Ui_PanelPage* f = panel.m_ui;
    // The steps run on one panel in this order, and each starts on the page the step before left.
    // This matters for the mode button: it opens page 3 from any other page used here, and goes
    // home when page 3 is already showing.
    const struct {
        const char* name;
        std::function<void()> act;
        int page;
        bool home, app, test;
    } steps[] = {
        {"portal", [&] { f->appButton->click(); }, 1, true, false, true},
        {"mode", [&] { panel.m_modeButton->click(); }, 3, true, true, true},
        {"mode again goes home", [&] { panel.m_modeButton->click(); }, 0, false, true, true},
        {"speed test", [&] { f->testButton->click(); }, 2, true, true, false},
        {"mode from the speed test", [&] { panel.m_modeButton->click(); }, 3, true, true, true},
        {"home", [&] { f->homeButton->click(); }, 0, false, true, true},
        {"gateway list", [&] { panel.on_gatewayInfoButtonClicked(); }, 4, true, true, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.act();
        EXPECT_EQ(s.page, f->panelStack->currentIndex());
        // The page shown is the one highlighted (the only button not to
        // click), and a page without a tab highlights none.
        const struct {
            QToolButton* button;
            bool enabled;
        } tabs[] = {{f->homeButton, s.home}, {f->appButton, s.app}, {f->testButton, s.test}};
        for (const auto& t : tabs) {
            SCOPED_TRACE(t.button->objectName().toStdString());
            EXPECT_EQ(t.enabled, t.button->isEnabled());
            EXPECT_EQ(!t.enabled, t.button->isChecked());
        }
    }
    panel.show();
    // Expands the first card by calling its slot by name, so that the saved picture shows an open
    // card.
    QMetaObject::invokeMethod(panel.m_gatewayWindow->m_scrollArea->widget()->findChild<GatewayWidget*>(
                                  QStringLiteral("widget0")),
                              "on_showButton_clicked");
    guitest::SaveShot(&panel, "panel_gateways");
    f->closeWindowsButton->click();
    EXPECT_FALSE(panel.isVisible());
    // All five pages are still in the stack after closing, so the panel can be shown again as it
    // was.
    EXPECT_EQ(5, f->panelStack->count()) << "closing only hides";
}

TEST(GatewayCards, LayoutExpandAndLooks)
{
    // The middle gateway gets the protocol UAS, an identity server, which the looks below need.
    // The other two just fill the list around it.
    CPanelRig rig({QStringLiteral("g1"), QStringLiteral("u1"), QStringLiteral("g3")});
    SetProtocols({QStringLiteral("SSL"), QStringLiteral("UAS"), QStringLiteral("IPSEC")});
    GatewayWindow page;
    QWidget* container = page.m_scrollArea->widget();
    auto card = [&](int i) { return container->findChild<GatewayWidget*>(QStringLiteral("widget%1").arg(i)); };
    EXPECT_EQ(0, card(0)->y());
    // A closed card is 50 high with a gap of 10 after it, hence steps of 60.
    EXPECT_EQ(60, card(1)->y());
    EXPECT_EQ(120, card(2)->y());
    QMetaObject::invokeMethod(card(0), "on_showButton_clicked");
    // An open card is 255 high instead of 50, which pushes the cards below it down by 205.
    EXPECT_EQ(60 + 205, card(1)->y());
    EXPECT_EQ(120 + 205, card(2)->y());
    // One open card, two closed ones and three gaps of 10 make 255 + 50 + 50 + 30 = 385. The
    // container is never lower than the visible scroll area.
    EXPECT_EQ(std::max(page.m_scrollArea->height(), 255 + 50 + 50 + 30), container->height());

    QString u1 = QStringLiteral("u1");
    ServerInfo info;
    info.svrIp = QStringLiteral("2.2.2.2");
    info.vnicIp = QStringLiteral("10.9.9.9");
    // The server is given an address on purpose. The check in the loop can then show that the card
    // leaves it out because of the gateway's type, not because the value is unknown.
    ServerMgr::instance()->UpdateServerInfo(u1, info);
    const struct {
        const char* name;
        int state;
        const char* button;
        const char* icon;
        bool blinking;
    } looks[] = {
        {"logged in", 1, "断开", ":/res/server/uas_online.png", false},
        {"logging in", 2, "连接中...", "", true},
        {"idle", 0, "连接", ":/res/server/uas_offline.png", false},
    };
    for (const auto& l : looks) {
        SCOPED_TRACE(l.name);
        ServerMgr::instance()->UpdateServerState(u1, l.state);
        page.UpdateGatewayInfo(u1);
        GatewayWidget* c = card(1);
        EXPECT_EQ(QString::fromUtf8(l.button), c->m_ui->connectButton->text());
        EXPECT_EQ(l.blinking, c->m_blinkTimer->isActive());
        // The row for a login in progress has no icon to compare, because the picture changes
        // while the card blinks. The phases are checked after the loop.
        if (*l.icon) {
            EXPECT_EQ(QLatin1String(l.icon), c->m_ui->iconLabel->property("image").toString());
        }
        EXPECT_EQ(QStringLiteral("-"), c->m_ui->vnicAddrValue->text()) << "an identity server has no address";
    }
    // The last row left the gateway idle, so it is put back into the logging-in state.
    ServerMgr::instance()->UpdateServerState(u1, 2);
    page.UpdateGatewayInfo(u1);
    QStringList phases;
    for (int i = 0; i < 3; ++i) {
        // Steps the blinking by hand. No event loop runs here, so the card's own timer cannot add
        // a phase in between.
        card(1)->onTimeOut();
        phases << card(1)->m_ui->iconLabel->property("image").toString();
    }
    EXPECT_EQ((QStringList{QStringLiteral(":/res/server/uas_offline.png"), QStringLiteral(":/res/server/uas_conn.png"),
                           QStringLiteral(":/res/server/uas_offline.png")}),
              phases);
}

// A value the service has not given yet shows "-", never a made-up address
// or 1970; traffic reads in the same units on every card and state.
TEST(GatewayCards, UnknownValuesShowADash)
{
    CPanelRig rig({QStringLiteral("g1")});
    SetProtocols({QStringLiteral("SSL")});
    GatewayWindow page;
    auto* card = page.m_scrollArea->widget()->findChild<GatewayWidget*>(QStringLiteral("widget0"));
    ASSERT_NE(nullptr, card);
    QString g1 = QStringLiteral("g1");
    ServerInfo unknown;
    ServerInfo known;
    known.svrIp = QStringLiteral("2.2.2.2");
    known.vnicIp = QStringLiteral("10.9.9.9");
    known.loginTime = 1700000000;  // 2023-11-14 22:13:20 UTC
    // 3 << 20 is 3145728 bytes, which is exactly 3 MB when counted in units of 1024.
    known.sendFlow = 3 << 20;
    // A null pointer means that the field is not compared with a fixed text. The last row uses the
    // known values again with the state set to idle: the card must go back to dashes and zero
    // traffic although the figures are still stored.
    const struct {
        const char* name;
        int state;
        const ServerInfo* info;
        const char *time, *gateway, *vnic, *up, *down;
    } cases[] = {
        {"idle", 0, &unknown, "-", nullptr, "-", "0KB", "0KB"},
        {"logging in", 2, &unknown, "-", "-", "-", "0KB", "0KB"},
        {"logged in, nothing known yet", 1, &unknown, "-", "-", "-", "0KB", "0KB"},
        {"logged in", 1, &known, nullptr, "2.2.2.2", "10.9.9.9", "3MB", "0KB"},
        {"idle again", 0, &known, "-", nullptr, "-", "0KB", "0KB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerInfo info = *c.info;
        ServerMgr::instance()->UpdateServerInfo(g1, info);
        // The traffic is set by a call of its own, next to the one for the other values, so both
        // are needed to bring a row's figures in.
        ServerMgr::instance()->UpdateServerFlow(g1, info.sendFlow, info.recvFlow);
        ServerMgr::instance()->UpdateServerState(g1, c.state);
        page.UpdateGatewayInfo(g1);
        Ui_GatewayWidget* f = card->m_ui;
        if (c.time) {
            EXPECT_EQ(QString::fromUtf8(c.time), f->loginTimeValue->text());
        } else {
            // The time is shown in local time. 22:13 UTC on the 14th is already the 15th further
            // east, so the comparison stops at the first digit of the day.
            EXPECT_TRUE(f->loginTimeValue->text().startsWith(QStringLiteral("2023-11-1"))) << "the time the service gave";
        }
        if (c.gateway) {
            EXPECT_EQ(QString::fromUtf8(c.gateway), f->localAddrValue->text());
        }
        EXPECT_EQ(QString::fromUtf8(c.vnic), f->vnicAddrValue->text());
        EXPECT_EQ(QString::fromUtf8(c.up), f->uploadLabelValue->text());
        EXPECT_EQ(QString::fromUtf8(c.down), f->downLoadLabelValue->text());
    }
}

// Clicks the button of a logged-in card and follows it to the service. The card must react at
// once, and exactly one logout for its own gateway must be sent.
TEST(GatewayCards, DisconnectSendsTheCardsLogout)
{
    CPanelRig rig({QStringLiteral("g1")});
    CFakeService fake;
    ASSERT_TRUE(fake.Start(QJsonObject{{QStringLiteral("99"), QJsonObject()}}));
    GatewayWindow page;
    auto* card = page.m_scrollArea->widget()->findChild<GatewayWidget*>(QStringLiteral("widget0"));
    card->m_ui->connectButton->click();
    EXPECT_EQ(QStringLiteral("断开中..."), card->m_ui->connectButton->text());
    // Locked while the logout is under way, so a second click cannot send another one.
    EXPECT_FALSE(card->m_ui->connectButton->isEnabled());
    ASSERT_TRUE(guitest::WaitFor([&] { return !fake.Requests(99).isEmpty(); }, 5000));
    ASSERT_EQ(1, fake.Requests(99).size());
    const QJsonObject body = QJsonDocument::fromJson(fake.Requests(99)[0]["body"].toString().toUtf8()).object();
    // This body spells its keys Action and SvrId, unlike the list request with action and svrid.
    // JSON keys are case-sensitive, so the two spellings cannot be mixed.
    EXPECT_EQ(QStringLiteral("TAC_UI_LOGOUT"), body["Action"].toString());
    EXPECT_EQ(QStringLiteral("g1"), body["SvrId"].toString());
}

TEST(SpeedTest, ResultInKilobytesOf1024)
{
    // A tick is a tenth of a second, so 100 ticks are ten seconds: 2560000 / 10 / 1024 = 250. From
    // 1024 KB on the unit is MB: 12000000 gives 1171.9 KB, which is 1.1 MB. One decimal is shown,
    // and 1000 bytes (0.098 KB/s) read as 0, not 0.1. Zero ticks give 0 instead of a division by
    // zero.
    const struct {
        quint64 bytes;
        int ticks;
        const char* text;
    } cases[] = {
        {2560000, 100, "250 KB/s"},
        {2500000, 100, "244.1 KB/s"},  // 250 in KB of 1000
        {256000000, 100, "24.4 MB/s"},
        {12000000, 100, "1.1 MB/s"},
        {102400, 100, "10 KB/s"},
        {1000, 100, "0 KB/s"},
        {0, 100, "0 KB/s"},
        {5000, 0, "0 KB/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(QLatin1String(c.text), SpeedTestWindow::rateText(c.bytes, c.ticks));
    }
}

// Runs tests that cannot complete and checks that each shows one message, unlocks the start button
// and stops the timer. Two fail in the direct phase, the third gets as far as the tunnel phase.
TEST(SpeedTest, FailedPhaseShowsItsMessageAndEndsTheTest)
{
    QTemporaryDir web;
    guitest::CServer server;
    ASSERT_TRUE(server.Start(QStringLiteral(QG_PYTHON),
                             {(QString::fromUtf8(QG_SOURCE_DIR) + QStringLiteral("/testing/fakeservice/gatewayweb.py")),
                              QStringLiteral("--dir"), web.path()}));
    const struct {
        const char* name;
        QString direct, tunnel;
        QStringList messages;
        int tunnelStarts;
    } cases[] = {
        {"no address", QString(), QString(), {QStringLiteral("网关不支持网络测速功能")}, 0},
        {"unreachable direct",
         QStringLiteral("http://127.0.0.1:1/x"),
         QStringLiteral("http://127.0.0.1:1/y"),
         {QStringLiteral("网关不支持网络测速功能")},
         0},
        // The direct phase measures; the tunnel phase has no address.
        {"no tunnel address",
         QStringLiteral("http://127.0.0.1:%1/blob").arg(server.Port()),
         QString(),
         {QStringLiteral("网关不支持隧道测速功能")},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpeedTestWindow page;
        QString direct = c.direct;
        QString tunnel = c.tunnel;
        // Type 2 must be ignored and type 1 accepted. The same addresses are used for both calls,
        // so the type alone makes the difference.
        page.setSpeedTestUrl(2, direct, tunnel);
        EXPECT_TRUE(page.m_directUrl.isEmpty()) << "only an SSL gateway gives addresses";
        page.setSpeedTestUrl(1, direct, tunnel);
        CBoxCloser boxes;
        page.m_ui->startTestButton->click();
        EXPECT_EQ(QStringLiteral("0 KB/s"), page.m_ui->externalSpeed->text());
        if (c.tunnelStarts > 0) {
            // An hour between ticks keeps the timer active, as in a real test, but out of the way.
            // The phase then advances just by the calls below and needs no real ten seconds.
            page.m_testTimer->setInterval(3600 * 1000);  // the test drives the ticks itself
            page.m_testTimer->start();
            // At least one transfer has to be complete before the ticks run out, or there would be
            // nothing measured to show.
            ASSERT_TRUE(guitest::WaitFor([&] { return page.m_finishCount >= 1; }, 10000));
            for (int i = 0; i < SpeedTestWindow::PHASE_TICKS; ++i) {
                QMetaObject::invokeMethod(&page, "onSpeedTestTimeout");
            }
            EXPECT_NE(QStringLiteral("0 KB/s"), page.m_ui->externalSpeed->text()) << "the direct result stays shown";
        }
        // The start button is locked during a test, so its return marks the end, after the message
        // has been closed.
        ASSERT_TRUE(guitest::WaitFor([&] { return page.m_ui->startTestButton->isEnabled(); }, 15000));
        ASSERT_EQ(c.messages.size(), boxes.texts.size());
        for (int i = 0; i < c.messages.size(); ++i) {
            EXPECT_TRUE(boxes.texts[i].contains(c.messages[i])) << boxes.texts[i].toStdString();
        }
        // The flag changes when the tunnel phase begins. After a failed direct phase it must still
        // be set, because the tunnel is not tried then.
        EXPECT_EQ(c.tunnelStarts == 0, page.m_isDirectTest) << "the tunnel phase follows only a measured direct one";
        EXPECT_FALSE(page.m_testTimer->isActive());
    }
}

// The result counts every byte of the phase, also those that came after the
// gauge's last reading (at most 0.9 s before the end), over its ten seconds.
TEST(SpeedTest, ResultCountsTheBytesAfterTheLastGaugeReading)
{
    SpeedTestWindow page;
    page.m_isDirectTest = false;  // the tunnel phase: its end ends the test
    page.m_testTimer->setInterval(3600 * 1000);  // the test drives the ticks itself
    page.m_testTimer->start();
    // (tick, bytes received so far) of one transfer of an unknown size.
    const QPair<int, qulonglong> progress[] = {{9, 1000000}, {95, 9000000}, {99, 10240000}};
    int next = 0;
    for (int tick = 1; tick <= SpeedTestWindow::PHASE_TICKS; ++tick) {
        QMetaObject::invokeMethod(&page, "onSpeedTestTimeout");
        if (next < 3 && progress[next].first == tick) {
            // The second argument is the total size, and 0 stands for a size that is not known.
            page.onDownLoadProgress(progress[next].second, 0);
            ++next;
        }
    }
    EXPECT_EQ(QStringLiteral("1000 KB/s"), page.m_ui->intranetSpeed->text());
}

// Runs both phases against the local server: the direct one with transfers that finish, the tunnel
// one with a transfer that is still open when the time is up.
TEST(SpeedTest, PhasesRunInOrderAndTheLastTransferEndsWithTheTest)
{
    QTemporaryDir web;
    guitest::CServer server;
    ASSERT_TRUE(server.Start(QStringLiteral(QG_PYTHON), {(QString::fromUtf8(QG_SOURCE_DIR) + QStringLiteral("/testing/fakeservice/gatewayweb.py")),
                                                         QStringLiteral("--dir"), web.path()}));
    SpeedTestWindow page;
    QString direct = QStringLiteral("http://127.0.0.1:%1/blob").arg(server.Port());
    QString tunnel = QStringLiteral("http://127.0.0.1:%1/hold").arg(server.Port());
    page.setSpeedTestUrl(1, direct, tunnel);
    CBoxCloser boxes;
    page.m_ui->startTestButton->click();
    page.m_testTimer->setInterval(3600 * 1000);  // the test drives the ticks itself
    page.m_testTimer->start();
    // Waiting for two finished transfers shows that the direct phase starts another one when the
    // first has ended, instead of idling until its time is over.
    ASSERT_TRUE(guitest::WaitFor([&] { return page.m_finishCount >= 2; }, 10000));
    for (int i = 0; i < SpeedTestWindow::PHASE_TICKS; ++i) {
        QMetaObject::invokeMethod(&page, "onSpeedTestTimeout");
    }
    EXPECT_FALSE(page.m_isDirectTest);
    // The second phase starts its own timing, so the long interval is set again before the ticks
    // are driven by hand.
    page.m_testTimer->setInterval(3600 * 1000);
    page.m_testTimer->start();
    for (int i = 0; i < SpeedTestWindow::PHASE_TICKS; ++i) {
        QMetaObject::invokeMethod(&page, "onSpeedTestTimeout");
    }
    EXPECT_TRUE(page.m_ui->startTestButton->isEnabled());
    // The tunnel transfer has not finished by itself, so the end of the test has to stop it and
    // clear the pointer.
    EXPECT_EQ(nullptr, page.m_downLoadThread) << "the transfer still running is stopped";
    EXPECT_TRUE(boxes.texts.isEmpty()) << "no message after the test is over";
}

TEST(TrayMenuEntries, EntriesInOrder)
{
    Menu* menu = SystemTray::instance()->trayMenu();
    QStringList texts;
    for (QAction* a : menu->menu()->actions()) {
        // A separator has no text, so it is written as a dash. That way the list also pins down
        // where the groups of the menu begin and end.
        texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
    }
    EXPECT_EQ((QStringList{QStringLiteral("打开设置"), QStringLiteral("辅助工具"), QStringLiteral("修改口令"),
                           QStringLiteral("退出登录"), QStringLiteral("-"), QStringLiteral("检查更新"),
                           QStringLiteral("关于软件"), QStringLiteral("-"), QStringLiteral("退出")}),
              texts);
}

// The tray menu's settings, tools and password entries open their windows;
// the settings centre takes the tray's login state, so a logged-in user
// meets the locked options and a logged-out one the open ones.
TEST(TrayMenuEntries, SettingsToolsAndPasswordOpenTheirWindows)
{
    guitest::CLoginRig rig;
    ASSERT_TRUE(rig.Start());
    Menu* menu = SystemTray::instance()->trayMenu();
    // Finds the visible top-level windows of a class by its name. Hidden ones are left out, so a
    // window that was merely closed and not yet deleted does not count.
    auto shown = [](const char* className) {
        QList<QWidget*> out;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->inherits(className)) {
                out << w;
            }
        }
        return out;
    };
    for (int state : {0, 1}) {
        SCOPED_TRACE(state);
        SystemTray::instance()->notifyLoginState(state, QString());
        menu->m_settingAct->trigger();
        const QList<QWidget*> pages = shown("ConfPage");
        ASSERT_EQ(1, pages.size());
        auto* page = static_cast<ConfPage*>(pages.first());
        EXPECT_EQ(state == 0, page->form()->autoRun->isEnabled()) << "the login state handed over";
        EXPECT_TRUE(page->testAttribute(Qt::WA_DeleteOnClose));
        // The guarded pointer becomes null when the page is deleted, so it can be watched without
        // touching a deleted object.
        QPointer<QWidget> closing = page;
        page->close();
        EXPECT_TRUE(guitest::WaitGone(closing.data(), 5000));
    }
    // The tray object is shared and was left in the logged-in state by the last round. It is set
    // back before the remaining entries are tried.
    SystemTray::instance()->notifyLoginState(0, QString());
    const struct {
        QAction* action;
        const char* window;
    } entries[] = {{menu->m_toolAct, "ToolDialog"}, {menu->m_mdfPwdAct, "MdfPwdDialog"}};
    for (const auto& e : entries) {
        SCOPED_TRACE(e.window);
        e.action->trigger();
        const QList<QWidget*> windows = shown(e.window);
        ASSERT_EQ(1, windows.size());
        // A second opening replaces the first window instead of stacking.
        QPointer<QWidget> first = windows.first();
        e.action->trigger();
        EXPECT_TRUE(guitest::WaitGone(first.data(), 5000));
        ASSERT_EQ(1, shown(e.window).size());
        // Leaves no visible window behind for what runs next.
        shown(e.window).first()->hide();
    }
}

// Triggers the logout entry and checks the three things it does: it marks the user as logged out
// at once, sends a single request, and reports one state change after the reply.
TEST(TrayMenuEntries, LogoutAsksForEveryGatewayAndMarksTheUser)
{
    CFakeService fake;
    ASSERT_TRUE(fake.Start(QJsonObject{{QStringLiteral("99"), QJsonObject{{QStringLiteral("body"),
                                                                           QStringLiteral("{\"Action\":\"TAC_UI_LOGOUT\"}")}}}}));
    Menu menu(nullptr);
    int events = 0;
    QObject::connect(&menu, &Menu::serviceStateChange, [&](QString uid, Event e) {
        // Counts just the change with an empty gateway id and event -1. Other signals the menu may
        // send leave the number alone.
        events += uid.isEmpty() && e.event == -1 ? 1 : 0;
    });
    menu.m_logoutAct->trigger();
    EXPECT_TRUE(UserOper::instance()->isUserLogout());
    ASSERT_TRUE(guitest::WaitFor([&] { return events == 1; }, 5000));
    ASSERT_EQ(1, fake.Requests(99).size());
    const QJsonObject body = QJsonDocument::fromJson(fake.Requests(99)[0]["body"].toString().toUtf8()).object();
    EXPECT_EQ(QStringLiteral("TAC_UI_LOGOUT"), body["Action"].toString());
    // The key must be present although its value is empty, since the empty id is what addresses
    // all gateways. The line below could not show this by itself, because a missing key also reads
    // as an empty string.
    EXPECT_TRUE(body.contains(QStringLiteral("SvrId")));
    EXPECT_EQ(QString(), body["SvrId"].toString());
}

TEST(TrayMenuEntries, ExitTellsTheServiceAndQuitsEvenWithoutIt)
{
    for (bool withService : {true, false}) {
        SCOPED_TRACE(withService);
        CFakeService fake;
        ASSERT_TRUE(fake.Start(QJsonObject{{QStringLiteral("9"), QJsonObject()}}));
        if (!withService) {
            // Points the program at a port on which nothing listens, so the exit command cannot be
            // delivered and the program has to quit all the same.
            setServicePorts(guitest::FreeTcpPort(), 10315);
        }
        Menu menu(nullptr);
        // The entry ends the application's own loop, as in the program.
        QTimer::singleShot(0, &menu, [&] { menu.m_exitAct->trigger(); });
        // A guard against a loop that does not end: exit code 7 tells it apart from the regular 0.
        // Both timers are tied to the menu, which dies at the end of the round, so the guard of
        // the first round cannot end the loop of the second.
        QTimer::singleShot(5000, &menu, [] { QCoreApplication::exit(7); });
        EXPECT_EQ(0, QCoreApplication::exec());
        if (withService) {
            ASSERT_TRUE(guitest::WaitFor([&] { return !fake.Requests(9).isEmpty(); }, 5000));
        }
    }
}

TEST(TrayMenuEntries, AboutPictureCoversTheBottom)
{
    // For a box of 300 by 450 the picture runs from 315 to 315 + 137 = 452, two pixels past the
    // lower edge, so no gap can show below it.
    EXPECT_EQ(QRect(0, 315, 300, 137), AboutDlg::pictureRect(300, 450));
    AboutDlg about;
    EXPECT_TRUE(about.m_ui->versionLabel->text().startsWith(QStringLiteral("V ")));
    EXPECT_EQ(QSize(300, 450), about.size());
}

// A logout chosen in the panel's own menu ends the last login: the login
// window deletes the panel while the menu still runs, and nothing of the
// panel is touched when the menu returns (the address sanitizer sees it).
TEST(PanelWindow, DeletedWhileItsMenuRuns)
{
    guitest::CLoginRig rig;
    ASSERT_TRUE(rig.Start(QJsonObject{{QStringLiteral("99:TAC_UI_LOGOUT"),
                                       guitest::Rule(0, QJsonObject{{QStringLiteral("Action"),
                                                                     QStringLiteral("TAC_UI_LOGOUT")}})}}));
    Event up;
    up.event = 15;
    up.status = 1;
    // The login is reported by hand as a state change of s1, after which the login page owns a
    // panel.
    rig.page->onServiceStateChange(QStringLiteral("s1"), up);
    // Guarded, because the deletion of the panel is the very thing observed: the pointer turns
    // null at that moment.
    QPointer<PanelPage> panel = qobject_cast<PanelPage*>(rig.page->panelPage());
    ASSERT_FALSE(panel.isNull());
    Menu* menu = SystemTray::instance()->trayMenu();
    // The tray's menu is shared, and the state it is in depends on what ran before. A disabled
    // entry would ignore the trigger.
    menu->m_logoutAct->setEnabled(true);
    // The entry is chosen while the menu runs; the reply to the logout and
    // the panel's deletion come before the menu's own loop returns.
    bool deletedInsideMenu = false;
    QTimer chooser;
    chooser.setSingleShot(true);
    QObject::connect(&chooser, &QTimer::timeout, menu, [&] {
        QString s1 = QStringLiteral("s1");
        // The gateway is marked as logged out before the entry is triggered, so this is the end of
        // the last login.
        ServerMgr::instance()->UpdateServerState(s1, 0);
        menu->m_logoutAct->trigger();
        // This wait runs inside the menu's loop, since the timer that called it fired there. If
        // the panel goes away now, it did so while the menu was still open.
        deletedInsideMenu = guitest::WaitFor([&] { return panel.isNull(); }, 5000);
        menu->menu()->close();
    });
    QTimer giveUp;
    giveUp.setSingleShot(true);
    // Ends the menu if the chooser does not, so that a failure shows as a failed check and not as
    // a hang. Eight seconds leave room for the 50 ms delay and the 5 s wait above.
    QObject::connect(&giveUp, &QTimer::timeout, menu, [&] { menu->menu()->close(); });
    // As in the program, the menu runs inside the application's loop.
    QEventLoop outer;
    QTimer::singleShot(0, &outer, [&] {
        chooser.start(50);
        giveUp.start(8000);
        // The click returns when the menu has closed, and by then the panel is gone. Nothing after
        // this line may use the panel, so the next one touches just the outer loop.
        panel->m_ui->menuButton->click();
        outer.quit();
    });
    outer.exec();
    EXPECT_TRUE(deletedInsideMenu) << "the panel was gone while its menu still ran";
    EXPECT_TRUE(panel.isNull());
    EXPECT_EQ(nullptr, rig.page->panelPage());
}

// The panel's menu and the about box it opens keep off the panel: its own
// buttons stay in sight, wherever on the screen the panel stands. On a
// desktop under X: the offscreen platform moves popups of its own accord.
TEST(XvfbDesktop, PanelMenuAndAboutBoxBesideThePanel)
{
    CPanelRig rig({QStringLiteral("g1")});
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const struct {
        const char* name;
        Qt::Alignment corner;
    } places[] = {
        {"lower right", Qt::AlignRight | Qt::AlignBottom},
        {"top left", Qt::AlignLeft | Qt::AlignTop},
        {"top right", Qt::AlignRight | Qt::AlignTop},
        {"in the middle", Qt::AlignHCenter | Qt::AlignVCenter},
    };
    // Each place gets a panel of its own, which is put there, opens the menu and from it the about
    // box. Both windows are then checked against the panel's frame.
    for (const auto& p : places) {
        SCOPED_TRACE(p.name);
        PanelPage panel;
        panel.show();
        // Right and bottom add 1, as QRect gives the last pixel inside. A corner without a right
        // or centre flag falls through to the left edge, and the same goes for the top below.
        const int x = (p.corner & Qt::AlignRight)     ? area.right() + 1 - panel.width()
                      : (p.corner & Qt::AlignHCenter) ? area.center().x() - panel.width() / 2
                                                      : area.left();
        const int y = (p.corner & Qt::AlignBottom)    ? area.bottom() + 1 - panel.height()
                      : (p.corner & Qt::AlignVCenter) ? area.center().y() - panel.height() / 2
                                                      : area.top();
        panel.move(x, y);
        // Under X the window manager carries out a move on its own time, so the test waits until
        // the panel really stands there.
        ASSERT_TRUE(guitest::WaitFor([&] { return panel.pos() == QPoint(x, y); }, 5000));
        // As a click on its menu button leaves it: the active window (a
        // popup takes the pointer only then).
        panel.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&panel, 5000));
        Menu* menu = SystemTray::instance()->trayMenu();
        // Starts out invalid and gets a value when the menu has been seen open. The retry loop
        // uses it as its sign of success.
        QRect menuPlace;
        // The entry is chosen once the menu shows.
        QTimer chooser;
        QObject::connect(&chooser, &QTimer::timeout, menu, [&] {
            if (!menu->menu()->isVisible()) {
                return;
            }
            // Stopped first, so that it cannot fire again and choose the entry a second time.
            chooser.stop();
            // The place is read while the menu is still open, before the entry is chosen and the
            // menu closes.
            menuPlace = menu->menu()->geometry();
            menu->m_aboutAct->trigger();
            menu->menu()->close();
        });
        QTimer giveUp;
        giveUp.setSingleShot(true);
        QObject::connect(&giveUp, &QTimer::timeout, menu, [&] { menu->menu()->close(); });
        // A popup that could not take the pointer closes at once (the
        // window manager busy with the box closed before): popped again, as
        // a user clicks again.
        for (int tries = 0; tries < 3 && !menuPlace.isValid(); ++tries) {
            QEventLoop outer;
            QTimer::singleShot(0, &outer, [&] {
                chooser.start(20);
                giveUp.start(10000);
                // Runs the panel's own slot, which places the menu and returns once it has closed.
                // Only then is the outer loop told to end.
                QMetaObject::invokeMethod(&panel, "onShowMenu");
                outer.quit();
            });
            outer.exec();
        }
        ASSERT_TRUE(menuPlace.isValid());
        EXPECT_FALSE(menuPlace.intersects(panel.frameGeometry()))
            << "menu at " << menuPlace.x() << "," << menuPlace.y() << " " << menuPlace.width() << "x"
            << menuPlace.height() << ", panel at " << panel.frameGeometry().x() << "," << panel.frameGeometry().y()
            << " " << panel.frameGeometry().width() << "x" << panel.frameGeometry().height();
        AboutDlg* about = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            // An about box from an earlier place may still exist hidden, so a match has to be
            // visible as well.
            if (auto* a = qobject_cast<AboutDlg*>(top); a && a->isVisible()) {
                about = a;
            }
        }
        ASSERT_NE(nullptr, about);
        // The window manager places it a moment after it shows.
        EXPECT_TRUE(guitest::WaitFor(
            [&] {
                // Both must hold at the same moment: clear of the panel, and whole on the screen.
                // A box pushed off the screen would satisfy the first alone.
                return !about->frameGeometry().intersects(panel.frameGeometry()) &&
                       area.contains(about->frameGeometry());
            },
            5000))
            << "about box at " << about->x() << "," << about->y();
        // The box is closed, and the wait below confirms it, so that the search at the next place
        // cannot find this one.
        about->close();
        ASSERT_TRUE(guitest::WaitFor([&] { return !about->isVisible(); }, 5000));
    }
}

// A card's connect logs its own gateway in with the login window's
// credentials, not as the master login, and marks the login as the card's.
TEST(GatewayCards, ConnectLogsTheCardsGatewayIn)
{
    guitest::CLoginRig rig;
    ASSERT_TRUE(rig.Start());
    rig.TypeCredentials(1, QStringLiteral("alice"), QStringLiteral("secret"));
    // Cleared first, so that finding it set after the click shows that the card did it.
    rig.page->m_cardLogin = false;
    GatewayWindow page;
    const QList<ServerItem>& servers = ConfigFile::instance()->m_conf->svrList;
    int index = -1;
    for (int i = 0; i < servers.size(); ++i) {
        // Cards are named after their position in the server list, so the index of s2 gives the
        // name of its card. Without a match the index stays -1 and the assertion below stops the
        // test.
        index = servers[i].svr_id == QLatin1String("s2") ? i : index;
    }
    ASSERT_GE(index, 0);
    auto* card = page.m_scrollArea->widget()->findChild<GatewayWidget*>(QStringLiteral("widget%1").arg(index));
    ASSERT_NE(nullptr, card);
    // The same button connects and disconnects, so the card must be idle for the click to mean a
    // login.
    ASSERT_EQ(0, card->m_state);
    card->m_ui->connectButton->click();
    EXPECT_EQ(QStringLiteral("连接中..."), card->m_ui->connectButton->text());
    EXPECT_FALSE(card->m_ui->connectButton->isEnabled());
    EXPECT_TRUE(rig.page->m_cardLogin);
    // The login is sent through the event loop. Exactly one is expected: the card logs in its own
    // gateway and no other.
    ASSERT_TRUE(guitest::WaitFor([&] { return rig.LoginBodies().size() == 1; }, 5000));
    const QJsonObject body = rig.LoginBodies().first();
    EXPECT_EQ(QStringLiteral("s2"), body["SvrId"].toString());
    EXPECT_FALSE(body["IsMaster"].toBool());
    // Put back to the value the test set before the click.
    rig.page->m_cardLogin = false;
}
