// The login window's requests and what their replies lead to: bodies per
// login kind, the reply table, reconnects, the group login and the key's
// certificate notices.
#include <gtest/gtest.h>

#include <functional>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QJsonArray>
#include <QLabel>
#include <QJsonDocument>
#include <QTimer>

#include "LoginRig.h"
#include "configfile.h"
#include "notificationwatch.h"
#include "event.h"
#include "loginactivepage.h"
#include "loginpage.h"
#include "mdfpwddialog.h"
#include "messageauthdialog.h"
#include "servermgr.h"
#include "servicesession.h"
#include "systemtray.h"
#include "tipdialog.h"
#include "ui_loginpage.h"
#include "useroper.h"

namespace {

// Whether a push became due while it lived: the watch waits for one or has
// told the user none came. It starts and ends with nothing due.
class CPushDue {
public:
    CPushDue()
    {
        NotificationWatch::instance()->arrived();
        m_link = QObject::connect(NotificationWatch::instance(), &NotificationWatch::missing, [this] { ++m_told; });
    }
    ~CPushDue()
    {
        QObject::disconnect(m_link);
        NotificationWatch::instance()->arrived();
    }
    bool Due() const { return NotificationWatch::instance()->pending() || m_told > 0; }

private:
    QMetaObject::Connection m_link;
    int m_told = 0;
};


using guitest::CLoginRig;
using guitest::LoginReply;
using guitest::Rule;

// Closes the modal change-password dialog once it is up.
class CModalCloser {
public:
    CModalCloser()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (qobject_cast<MdfPwdDialog*>(w) && w->isVisible()) {
                    ++m_closed;
                    w->close();
                }
            }
        });
        m_timer.start(50);
    }
    int m_closed = 0;

private:
    QTimer m_timer;
};

TEST(LoginRequests, BodyOfEachLoginKind)
{
    const struct {
        const char* name;
        int page;
        bool card;  // sent for s2 (not selected) as a gateway card does
        QJsonObject expected;
    } cases[] = {
        {"password", 1, false,
         QJsonObject{{"Action", "TAC_UI_LOGIN"}, {"SvrId", "s1"}, {"AuthType", 2}, {"IsMaster", true},
                     {"UserName", "alice"}, {"PassWord", "p@ss word"}}},
        {"key", 0, false,
         QJsonObject{{"Action", "TAC_UI_LOGIN"}, {"SvrId", "s1"}, {"AuthType", 1}, {"IsMaster", true},
                     {"PinCode", "p@ss word"}}},
        {"AD", 2, false,
         QJsonObject{{"Action", "TAC_UI_LOGIN"}, {"SvrId", "s1"}, {"AuthType", 3}, {"IsMaster", true},
                     {"UserName", "alice"}, {"PassWord", "p@ss word"}, {"ADServer", "10.1.1.1"}}},
        {"card login of a server not selected", 1, true,
         QJsonObject{{"Action", "TAC_UI_LOGIN"}, {"SvrId", "s2"}, {"AuthType", 2}, {"IsMaster", false},
                     {"UserName", "alice"}, {"PassWord", "p@ss word"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLoginRig rig;
        ASSERT_TRUE(rig.Start({{"99:TAC_UI_LOGIN", QJsonObject{{"hold_ms", 0}}}}));
        if (c.page == 2) {
            rig.Invoke("on_adButton_clicked");
            ASSERT_TRUE(rig.Settle());
        }
        rig.TypeCredentials(c.page, QStringLiteral("alice"), QStringLiteral("p@ss word"));
        if (c.card) {
            rig.page->m_cardLogin = true;
            QString id = QStringLiteral("s2");
            rig.page->login(id);
        } else {
            rig.Invoke("on_loginBtn_clicked");
        }
        ASSERT_TRUE(guitest::WaitFor([&] { return rig.LoginBodies().size() == 1; }, 5000)) << "no login request";
        EXPECT_EQ(c.expected, rig.LoginBodies().first());
        EXPECT_EQ(1, rig.log.Count(QStringLiteral("LoginPage::login userName: ")));
        EXPECT_EQ(0, rig.log.Count(QStringLiteral("p@ss word"))) << "the password never reaches the log";
    }
}

TEST(LoginRequests, ReplyTable)
{
    const QString err = QStringLiteral("<b>口令错误</b>");
    const struct {
        const char* name;
        QJsonObject rule;
        int clientState;
        bool windowShown;
        int trayFlag;
        QString tip;         // empty: no popup
        bool pinCleared;     // key page PIN emptied and saved empty
        bool smsShown;
        bool pwdDialog;
        bool pushDue;        // the service owes the new state on the notification port
    } cases[] = {
        {"success", Rule(0, LoginReply("s1")), 1, false, 1, QString(), false, false, false, true},
        {"wrong password", Rule(-505, LoginReply("s1", err)), 0, true, 0, err, true, false, false, false},
        {"wrong PIN", Rule(-302, LoginReply("s1", err)), 0, true, 0, err, true, false, false, false},
        // The tray keeps showing the login under way while the password is changed.
        {"expired password", Rule(-506, LoginReply("s1", err)), 0, true, 1, QString(), false, false, true, false},
        {"default password", Rule(-507, LoginReply("s1", err)), 0, true, 1, QString(), false, false, true, false},
        {"SMS code", Rule(-563, LoginReply("s1")), 4, false, 1, QString(), false, true, false, false},
        {"gateway unreachable, selected server", Rule(-103, LoginReply("s1", err)), 0, true, 0, err, false, false,
         false, false},
        {"other failure", Rule(-1000, LoginReply("s1", err)), 0, true, 0, err, false, false, false, false},
        // The login has ended: the window is back and no longer "logging in".
        {"link failure", QJsonObject{{"close", true}}, 0, true, 0, QStringLiteral("*"), false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPushDue due;
        CLoginRig rig;
        guitest::LoginConf conf;
        conf.selectedOneKey = false;  // no identity-server login after a success
        ASSERT_TRUE(rig.Start({{"99:TAC_UI_LOGIN", c.rule}}, conf))
            << "requests still open:" << rig.log.Text().right(2000).toStdString();
        rig.TypeCredentials(1, QStringLiteral("alice"), QStringLiteral("secret"));
        rig.page->form()->KeyPwdEdit->setText(QStringLiteral("123456"));
        CModalCloser closer;
        rig.Invoke("on_loginBtn_clicked");
        EXPECT_EQ(1, rig.page->clientStatus());
        EXPECT_TRUE(rig.page->loginActivePage()->isVisible());
        // A deadline only: a loaded machine (the sanitized trees in parallel)
        // can take seconds to answer.
        // The login's own reply: a handler line after the login request.
        const auto replyHandled = [&rig] {
            const QString text = rig.log.Text();
            const int sent = text.indexOf(QStringLiteral("LoginPage::login userName"));
            return sent >= 0 && text.indexOf(QStringLiteral("onRecvResponse"), sent) > sent;
        };
        ASSERT_TRUE(guitest::WaitFor(replyHandled, 30000))
            << "no reply handled" << rig.log.Text().toStdString();
        ASSERT_TRUE(rig.Settle());
        EXPECT_EQ(c.clientState, rig.page->clientStatus());
        EXPECT_EQ(c.windowShown, rig.page->isVisible());
        EXPECT_FALSE(rig.page->loginActivePage()->isVisible());
        EXPECT_EQ(c.trayFlag, SystemTray::instance()->getRange());
        const QStringList tips = guitest::TipTexts();
        if (c.tip.isEmpty()) {
            EXPECT_TRUE(tips.isEmpty()) << tips.join(QLatin1Char('|')).toStdString();
        } else if (c.tip == QStringLiteral("*")) {
            EXPECT_EQ(1, tips.size()) << "the channel's own text";
        } else {
            EXPECT_EQ(QStringList{c.tip}, tips);
            EXPECT_TRUE(guitest::TipsArePlainText()) << "the service's text is never rich text";
        }
        EXPECT_EQ(c.pinCleared, rig.page->form()->KeyPwdEdit->text().isEmpty());
        if (c.pinCleared) {
            EXPECT_EQ(QString(), rig.State()["s1"].toObject()["key_pwd"].toString());
            EXPECT_TRUE(rig.State()["s1"].toObject().contains("key_pwd"));
        }
        EXPECT_EQ(c.smsShown, MessageAuthDialog::instance()->isVisible());
        EXPECT_EQ(c.pwdDialog, closer.m_closed > 0);
        EXPECT_EQ(c.pushDue, due.Due());
        MessageAuthDialog::instance()->hide();
    }
}

// The state query is the status action: its reply holds every gateway's
// state (a list far longer than one datagram or the channel's ordinary
// cap), and the service's notice of a configuration it set aside. A refusal
// is said, not taken for an empty list; no push is owed either way.
TEST(LoginRequests, StateQueryReadsEveryGatewayFromItsReply)
{
    // s2 last, behind filler gateways the window does not know; none is
    // authenticated, so the service's summary says 0.
    auto list = [](int filler, int s2State) {
        QJsonArray out;
        for (int i = 0; i < filler; ++i) {
            out.append(QJsonObject{{"svrid", QStringLiteral("gw-%1").arg(i, 4, 10, QLatin1Char('0'))},
                                   {"authevent", "-1"},
                                   {"svr_status", 0},
                                   {"info", "idle gateway"}});
        }
        out.append(QJsonObject{{"svrid", "s2"}, {"authevent", "1"}, {"svr_status", s2State}, {"info", ""}});
        return out;
    };
    auto reply = [](const QJsonArray& svrlist, const QJsonObject& extra) {
        QJsonObject body{
            {"Action", "TAC_UI_QUERY_STATUS"},
            {"errCode", 0},
            {"data", QJsonObject{{"workMode", 0}, {"g_authevent", -1}, {"g_authstatus", 0}, {"svrlist", svrlist}}}};
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            body.insert(it.key(), it.value());
        }
        return QJsonObject{{"body", body}};
    };
    const QString kept = QStringLiteral("/opt/velmar/etc/qg_config.json.bad-20261216-203000");
    const QString why = QStringLiteral("is not valid JSON (missing object key at byte 41)");
    const QJsonObject aside{{"configSetAside", QJsonObject{{"path", kept}, {"reason", why}}}};
    const struct {
        const char* name;
        QJsonObject rule;
        int s2State;       // in the registry afterwards
        QString notice;    // the login window's line, empty: hidden
        QStringList tips;  // what the user is told in a popup
    } cases[] = {
        {"file set aside",
         reply(list(0, 2), aside),
         2,
         QStringLiteral("配置文件无法使用，服务已将其移至 %1\n原因：%2").arg(kept, why),
         {}},
        {"short list, the file fine again", reply(list(0, 2), {}), 2, QString(), {}},
        {"1,000 gateways", reply(list(999, 2), {}), 2, QString(), {}},
        {"refused",
         QJsonObject{
             {"status", -7},
             {"body", QJsonObject{{"Action", "TAC_UI_QUERY_STATUS"}, {"errCode", -7}, {"errInfo", "缓冲区不足"}}}},
         0,
         QString(),
         {QStringLiteral("查询网关状态失败：缓冲区不足")}},
        {"no service", QJsonObject{{"close", true}}, 0, QString(), {}},
    };
    // The states reach the window as the program routes them.
    const QMetaObject::Connection routed = QObject::connect(ServiceSession::instance(), &ServiceSession::stateChanged,
                                                            LoginPage::instance(), &LoginPage::onServiceStateChange);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLoginRig rig;
        guitest::LoginConf conf;
        conf.selectedOneKey = false;
        ASSERT_TRUE(rig.Start({{"99:TAC_UI_QUERY_STATUS", c.rule}}, conf));
        ServerMgr::instance()->init(&ConfigFile::instance()->m_conf->svrList);
        CPushDue due;
        rig.page->init();
        ASSERT_TRUE(guitest::WaitFor([&] { return rig.Requests(99).size() == 1; }, 5000));
        ASSERT_TRUE(rig.Settle());
        EXPECT_EQ(0, rig.Requests(17).size()) << "the one-datagram push is not asked for";
        EXPECT_EQ(c.s2State, ServerMgr::instance()->QueryStateById(QStringLiteral("s2")));
        const QLabel* notice = rig.page->findChild<QLabel*>(QStringLiteral("setAsideNotice"));
        const bool shown = notice && notice->isVisibleTo(rig.page);
        EXPECT_EQ(!c.notice.isEmpty(), shown);
        if (shown) {
            EXPECT_EQ(c.notice, notice->toolTip());
            EXPECT_TRUE(notice->text().remove(QChar(0x200B)).contains(kept)) << "the whole path, breakable";
            EXPECT_EQ(
                1, rig.log.Count(QStringLiteral("configuration set aside: 配置文件无法使用，服务已将其移至 ") + kept));
            // The line takes its room from the stretch below the form, never
            // from the fields above it.
            const QStackedWidget* form = rig.page->findChild<QStackedWidget*>(QStringLiteral("loginStackedWidget"));
            ASSERT_NE(nullptr, form);
            form->parentWidget()->layout()->activate();
            EXPECT_GE(form->height(), form->currentWidget()->childrenRect().bottom() + 1) << "the fields are cut";
        }
        EXPECT_EQ(c.tips, guitest::TipTexts());
        guitest::CloseLoginTips();
        EXPECT_FALSE(due.Due());
    }
    QObject::disconnect(routed);
}

TEST(LoginRequests, UnreachableOtherServerIsRetriedAfterTwoFourAndSixSeconds)
{
    CLoginRig rig;
    const QString err = QStringLiteral("连接网关失败");
    ASSERT_TRUE(rig.Start({{"99:TAC_UI_LOGIN", Rule(-103, LoginReply("s2", err))}}));
    rig.TypeCredentials(1, QStringLiteral("alice"), QStringLiteral("secret"));
    QString other = QStringLiteral("s2");
    rig.page->login(other);
    // Pauses of 2, 4 and 6 s: all four requests well within twice their sum.
    ASSERT_TRUE(guitest::WaitFor([&] { return rig.log.Count(QStringLiteral("reconnect gateway exit")) == 1; },
                                 24000))
        << "the reconnect chain did not end; requests: " << rig.Requests(99).size();
    const QList<QJsonObject> sent = rig.Requests(99);
    ASSERT_EQ(4, sent.size());
    for (int i = 1; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(sent[i]["t"].toDouble() - sent[i - 1]["t"].toDouble(), 2.0 * i - 0.05);
        EXPECT_EQ(QStringLiteral("s2"), rig.LoginBodies()[i]["SvrId"].toString());
    }
    EXPECT_EQ(QStringList{err}, guitest::TipTexts()) << "the fourth reply is shown";
    guitest::CloseLoginTips();

    // The counter went back to 0: a new failure is retried again.
    rig.page->login(other);
    ASSERT_TRUE(guitest::WaitFor([&] { return rig.Requests(99).size() == 6; }, 6000));
    EXPECT_EQ(2, rig.log.Count(QStringLiteral("connect gateway fail, reconnect cnt:1")));
    UserOper::instance()->setUserLogout();
    ASSERT_TRUE(guitest::WaitFor([&] { return rig.log.Count(QStringLiteral("reconnect gateway exit")) == 2; },
                                 10000));
    EXPECT_EQ(1, rig.log.Count(QStringLiteral("isUserLogout:1"))) << "a logout ends the chain";
}

TEST(LoginRequests, GroupLoginFollowsTheIdentityServer)
{
    const struct {
        const char* name;
        bool card;
        int uasStatus;
        QStringList expected;  // SvrId and IsMaster of each login in order
    } cases[] = {
        {"selected server, identity server logs in", false, 0,
         {"s1:true", "uas:false", "s2:false"}},
        {"identity server fails", false, -505, {"s1:true", "uas:false", "s2:false"}},
        {"identity server PIN error", false, -302, {"s1:true", "uas:false"}},
        {"card login, identity server logs in", true, 0, {"uas:false"}},
        {"card login, identity server fails", true, -505, {"uas:false"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLoginRig rig;
        QJsonArray replies;
        if (!c.card) {
            replies.append(Rule(0, LoginReply("s1")));
        }
        replies.append(Rule(c.uasStatus, LoginReply("uas", QStringLiteral("x"))));
        replies.append(Rule(0, LoginReply("s2")));
        ASSERT_TRUE(rig.Start({{"99:TAC_UI_LOGIN", replies}}));
        rig.TypeCredentials(1, QStringLiteral("alice"), QStringLiteral("secret"));
        if (c.card) {
            rig.page->m_cardLogin = true;
            QString id = QStringLiteral("uas");
            rig.page->login(id);
        } else {
            rig.Invoke("on_loginBtn_clicked");
            ASSERT_TRUE(guitest::WaitFor([&] { return rig.Requests(99).size() == 1; }, 5000));
            QString s1 = QStringLiteral("s1");
            ServerMgr::instance()->UpdateServerState(s1, 1);  // its notification
        }
        const int replies_ = c.expected.size();
        ASSERT_TRUE(guitest::WaitFor(
            [&] { return rig.log.Count(QStringLiteral("====== LoginPage::dealLoginResp")) == replies_; }, 8000));
        guitest::WaitFor([] { return false; }, 300);
        ASSERT_TRUE(rig.Settle());
        QStringList got;
        for (const QJsonObject& b : rig.LoginBodies()) {
            got << QStringLiteral("%1:%2").arg(b["SvrId"].toString(), b["IsMaster"].toBool() ? "true" : "false");
        }
        EXPECT_EQ(c.expected, got);
    }
}

// The identity token's group login: only the other one-key SSL gateways
// that are not logged in get a token login; the selected one, the identity
// server and gateways without one-key login get nothing.
TEST(LoginRequests, TokenGroupLoginReachesOnlyTheOtherOneKeyGateways)
{
    const struct {
        const char* name;
        int s2State;
        QStringList expected;  // SvrId, AuthType and UasToken of each request
    } cases[] = {
        {"other gateway idle", 0, {"s2:8:tok-1"}},
        {"other gateway logged in", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLoginRig rig;
        ASSERT_TRUE(rig.Start({{"99:TAC_UI_LOGIN", Rule(-1000, LoginReply("s2"))}}));
        QString s2 = QStringLiteral("s2");
        ServerMgr::instance()->UpdateServerState(s2, c.s2State);
        QString token = QStringLiteral("tok-1");
        rig.page->loginGroupByUas(token);
        if (!c.expected.isEmpty()) {
            ASSERT_TRUE(guitest::WaitFor([&] { return rig.Requests(99).size() == c.expected.size(); }, 5000));
        }
        ASSERT_TRUE(rig.Settle());
        QStringList got;
        for (const QJsonObject& b : rig.LoginBodies()) {
            got << QStringLiteral("%1:%2:%3")
                       .arg(b["SvrId"].toString())
                       .arg(b["AuthType"].toInt())
                       .arg(b["UasToken"].toString());
        }
        EXPECT_EQ(c.expected, got);
        ServerMgr::instance()->UpdateServerState(s2, 0);
    }
}

TEST(LoginRequests, AutomaticLoginOnTheAdPageWaitsForTheAddress)
{
    CLoginRig rig;
    guitest::LoginConf conf;
    conf.selectedOneKey = false;
    ASSERT_TRUE(rig.Start({{"11", QJsonObject{{"delay_ms", 300},
                                              {"body", "<Reply><ADServerAddr>10.9.9.9</ADServerAddr></Reply>"}}},
                           {"99:TAC_UI_LOGIN", QJsonArray{Rule(0, LoginReply("s1")), QJsonObject{{"body", ""}}}}},
                          conf));
    // A successful AD login with both boxes checked is saved...
    rig.Invoke("on_adButton_clicked");
    ASSERT_TRUE(rig.Settle());
    rig.TypeCredentials(2, QStringLiteral("bob"), QStringLiteral("adpass"));
    rig.page->form()->autoLoginButton->setChecked(true);
    rig.page->form()->savePwdButton->setChecked(true);
    rig.Invoke("on_loginBtn_clicked");
    ASSERT_TRUE(guitest::WaitFor([&] { return rig.State().contains("ServerId"); }, 5000));
    ASSERT_TRUE(rig.Settle());
    // ...and the next start logs in by itself, once the AD address is known.
    rig.page->updateClientStatus(0, QString());
    rig.TypeCredentials(2, QString(), QString());
    rig.page->init();
    ASSERT_TRUE(guitest::WaitFor([&] { return rig.LoginBodies().size() == 2; }, 5000)) << "no automatic login";
    const QJsonObject automatic = rig.LoginBodies().last();
    EXPECT_EQ(QStringLiteral("s1"), automatic["SvrId"].toString());
    EXPECT_EQ(QStringLiteral("10.9.9.9"), automatic["ADServer"].toString());
    EXPECT_EQ(QStringLiteral("bob"), automatic["UserName"].toString());
    EXPECT_EQ(QStringLiteral("adpass"), automatic["PassWord"].toString());
}

TEST(LoginRequests, KeyUserNameReplyAndCertificateNotices)
{
    const struct {
        const char* name;
        QString days;  // empty: element missing
        QString tip;
    } cases[] = {
        {"no validity in the reply", QString(), QString()},
        {"expires today", QStringLiteral("0"), QStringLiteral("证书剩余有效时间0天")},
        {"thirty days", QStringLiteral("30"), QStringLiteral("证书剩余有效时间30天")},
        {"thirty-one days", QStringLiteral("31"), QString()},
        {"expired", QStringLiteral("-1"), QStringLiteral("证书已过期，请颁发新证书")},
        {"not yet valid", QStringLiteral("-2"), QStringLiteral("证书尚未开始生效")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLoginRig rig;
        QString xml = QStringLiteral("<Reply><DNInfoValue>&lt;i&gt;CN=alice</DNInfoValue>"
                                     "<GetSharePwdOK>1</GetSharePwdOK>");
        if (!c.days.isEmpty()) {
            xml += QStringLiteral("<CertValidDays>%1</CertValidDays>").arg(c.days);
        }
        xml += QStringLiteral("</Reply>");
        ASSERT_TRUE(rig.Start({{"25", QJsonObject{{"body", xml}}}}));
        guitest::CloseLoginTips();
        rig.Invoke("on_keyButton_clicked");
        ASSERT_TRUE(rig.Settle());
        Ui_LoginPage* f = rig.page->form();
        EXPECT_EQ(QStringLiteral("<i>CN=alice"), f->KeyNameEdit->text());
        EXPECT_FALSE(f->KeyNameLabel->isVisibleTo(rig.page));
        EXPECT_EQ(QStringLiteral("一Key通已开启,请直接登录"), f->KeyPwdEdit->placeholderText());
        // The hint whole in the field, beside its icon (the line edit keeps 2
        // pixels on each side of its text).
        const QMargins margins = f->KeyPwdEdit->textMargins();
        EXPECT_LE(f->KeyPwdEdit->fontMetrics().horizontalAdvance(f->KeyPwdEdit->placeholderText()),
                  f->KeyPwdEdit->contentsRect().width() - margins.left() - margins.right() - 4);
        if (c.days.isEmpty()) {
            guitest::SaveShot(rig.page, "login-key-shared-pin");
        }
        EXPECT_EQ(c.tip.isEmpty() ? QStringList() : QStringList{c.tip}, guitest::TipTexts());
        rig.page->repaint();
        EXPECT_TRUE(f->loginBtn->isEnabled()) << "a shared PIN needs none typed";
    }
}

// "请直接登录" belongs to a key that is there: once the page says
// "未检测到 USBKEY" (the key pulled, a failed reply, the page opened again),
// the PIN field asks for a PIN and a shared PIN no longer lets the button go.
TEST(LoginRequests, NoKeyTakesBackTheSharedPinHint)
{
    const QString shared = QStringLiteral(
        "<Reply><DNInfoValue>CN=alice</DNInfoValue>"
        "<GetSharePwdOK>1</GetSharePwdOK></Reply>");
    const struct {
        const char* name;
        std::function<void(CLoginRig&)> lose;
    } cases[] = {
        {"key pulled",
         [](CLoginRig& rig) {
             Event pulled;
             pulled.event = 12;
             pulled.status = -1;
             rig.page->onServiceStateChange(QString(), pulled);
         }},
        {"page opened again", [](CLoginRig& rig) { rig.Invoke("on_keyButton_clicked"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLoginRig rig;
        // The first reply finds the key; later ones find none.
        ASSERT_TRUE(rig.Start({{"25", QJsonObject{{"body", shared}}}}));
        guitest::CloseLoginTips();
        rig.Invoke("on_keyButton_clicked");
        ASSERT_TRUE(rig.Settle());
        Ui_LoginPage* f = rig.page->form();
        ASSERT_EQ(QStringLiteral("一Key通已开启,请直接登录"), f->KeyPwdEdit->placeholderText());
        ASSERT_TRUE(rig.fake.Reload(QJsonObject{{"25", Rule(-311, QJsonObject())}}));
        c.lose(rig);
        ASSERT_TRUE(rig.Settle());
        EXPECT_TRUE(f->KeyNameLabel->isVisibleTo(rig.page));
        EXPECT_EQ(QStringLiteral("请输入PIN码"), f->KeyPwdEdit->placeholderText());
        rig.page->repaint();
        EXPECT_FALSE(f->loginBtn->isEnabled()) << "no key, no login";
        if (QLatin1String(c.name) == QLatin1String("key pulled")) {
            guitest::SaveShot(rig.page, "login-key-absent");
        }
    }
}

// A wrong PIN as the service tells it: the state pushes of the failed
// login, then the reply. The popup breaks a long text into lines; what the
// accessibility tree reads of it is the service's text unbroken, so the
// tries left can be read (and found) whole.
TEST(LoginRequests, WrongPinShowsTheTriesLeft)
{
    const QString told = QStringLiteral("总部数据中心证书网关:登录口令不正确,剩余尝试次数:4");
    CLoginRig rig;
    guitest::LoginConf conf;
    conf.selectedOneKey = false;
    ASSERT_TRUE(rig.Start({{"99:TAC_UI_LOGIN", Rule(-302, LoginReply("s1", told))}}, conf));
    guitest::CloseLoginTips();
    rig.TypeCredentials(0, QStringLiteral("CN=alice"), QStringLiteral("1234x"));
    rig.Invoke("on_loginBtn_clicked");
    const struct {
        int event;
        int status;
        QString info;
    } pushes[] = {
        {5, 2, QStringLiteral("开始登录")},
        {7, 0, QStringLiteral("登录口令不正确,剩余尝试次数:4")},
        {-1, 0, told},
    };
    for (const auto& p : pushes) {
        Event e;
        e.event = p.event;
        e.status = p.status;
        e.info = p.info;
        rig.page->onServiceStateChange(QStringLiteral("s1"), e);
    }
    ASSERT_TRUE(guitest::WaitFor(
        [&rig] { return rig.log.Text().contains(QStringLiteral("====== LoginPage::dealLoginResp")); }, 30000))
        << rig.log.Text().right(2000).toStdString();
    ASSERT_TRUE(rig.Settle());
    EXPECT_EQ(QString(), rig.page->form()->KeyPwdEdit->text());
    EXPECT_TRUE(rig.page->isVisible());
    const QList<TipDialog*> tips = guitest::VisibleLoginTips();
    ASSERT_EQ(1, tips.size());
    auto* label = tips[0]->findChild<QLabel*>(QStringLiteral("TipMessageLabel"));
    ASSERT_TRUE(label->text().contains(QLatin1Char('\n'))) << "the text is broken into lines on screen";
    EXPECT_EQ(told.toStdString(), QString(label->text()).remove(QLatin1Char('\n')).toStdString());
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(label);
    ASSERT_NE(nullptr, read);
    EXPECT_EQ(told.toStdString(), read->text(QAccessible::Name).toStdString());
}

}  // namespace
