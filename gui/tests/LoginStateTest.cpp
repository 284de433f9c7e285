// What a login leaves in the state file, the client state the service's
// notifications move, and the panel released only after its own calls.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "LoginRig.h"
#include "configfile.h"
#include "loginactivepage.h"
#include "loginpage.h"
#include "homewindow.h"
#include "panelpage.h"
#include "servermgr.h"
#include "systemtray.h"
#include "ui_loginpage.h"

namespace {

using guitest::CLoginRig;
using guitest::LoginReply;
using guitest::Rule;

// The rig with every login to s1 accepted and no identity-server login
// after it.
bool StartWithS1Accepting(CLoginRig& rig)
{
    guitest::LoginConf conf;
    // Only s1 loses its one-key flag; s2 and uas keep theirs.
    conf.selectedOneKey = false;
    return rig.Start({{"99:TAC_UI_LOGIN", Rule(0, LoginReply("s1"))}}, conf);
}

// Main panels alive, deleted ones excluded once their deferred delete ran.
int LoginStateLivePanels()
{
    // A panel released with deleteLater is still listed here until deferred deletes have been
    // sent, so callers flush them first.
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        n += qobject_cast<PanelPage*>(w) != nullptr ? 1 : 0;
    }
    return n;
}

// Gateway logins the panel turned into work-information requests (command
// 21 naming the gateway), once the count reached want or after 5 s.
int LoginStatePanelLogins(CLoginRig& rig, int want)
{
    int n = 0;
    guitest::WaitFor(
        [&] {
            // Every poll reads the complete request list again, so the count starts over; adding
            // to the old one would count the same request twice.
            n = 0;
            for (const QJsonObject& r : rig.Requests(21)) {
                n += r["body"].toString().contains(QStringLiteral("svrid")) ? 1 : 0;
            }
            return n >= want;
        },
        5000);
    return n;
}

QByteArray OpensslDecipher(const QString& sealed)
{
    // Deciphers with the openssl tool instead of the application's own code, so an error made
    // alike in sealing and reading cannot hide. Key and vector are 32 hex digits each, the 16
    // bytes AES-128-CBC takes; -a -A reads base64 on a single line.
    return guitest::Run(QStringLiteral("openssl"),
                        {QStringLiteral("enc"), QStringLiteral("-d"), QStringLiteral("-aes-128-cbc"),
                         QStringLiteral("-K"), QLatin1String(guitest::kLoginKeyHex), QStringLiteral("-iv"),
                         QLatin1String(guitest::kLoginIvHex), QStringLiteral("-a"), QStringLiteral("-A")},
                        sealed.toLatin1());
}

// Logs in on a page and waits until the success has been saved.
bool SavedLoginOn(CLoginRig& rig, int page, bool savePwd, const QString& user = QStringLiteral("alice"),
                  const QString& pwd = QStringLiteral("secret"))
{
    // The count is taken before the click and must rise by exactly one, so a save logged by an
    // earlier login in the same rig cannot end the wait. Settle then lets the remaining replies
    // finish before the state file is read.
    const int before = rig.log.Count(QStringLiteral("====== LoginPage::saveLoginInfo"));
    rig.TypeCredentials(page, user, pwd);
    rig.page->form()->savePwdButton->setChecked(savePwd);
    QMetaObject::invokeMethod(rig.page, "on_loginBtn_clicked");
    return guitest::WaitFor(
               [&] { return rig.log.Count(QStringLiteral("====== LoginPage::saveLoginInfo")) == before + 1; },
               5000) &&
           rig.Settle();
}

TEST(SavedLoginState, KeysAfterEachKindOfLogin)
{
    // The saved login type is the page index plus one: page 1 saves type 2 under "user" keys, page
    // 0 type 1 under "key" and page 2 type 3 under "ad".
    const struct {
        const char* name;
        int page;
        int type;
        const char* prefix;
    } cases[] = {{"password", 1, 2, "user"}, {"key", 0, 1, "key"}, {"AD", 2, 3, "ad"}};
    const QRegularExpression when(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"));
    const QRegularExpression uuid(QStringLiteral("^[0-9a-f]{32}$"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLoginRig rig;
        ASSERT_TRUE(StartWithS1Accepting(rig));
        ASSERT_TRUE(SavedLoginOn(rig, c.page, true, QStringLiteral("alice"), QStringLiteral("pin 1234")));
        QJsonObject state = rig.State();
        QJsonObject server = state["s1"].toObject();
        const QString name = QString::fromLatin1(c.prefix);
        // Values that differ from run to run are taken out and checked by themselves, which leaves
        // an object that can be compared whole; an unexpected extra key then fails the test too.
        const QString sealed = server.take(name + "_pwd").toString();
        EXPECT_TRUE(when.match(server.take(name + "_datetime").toString()).hasMatch());
        EXPECT_EQ((QJsonObject{{"server_name", "网关一"}, {"login_type", c.type}, {name + "_name", "alice"}}), server);
        // The sealed text is the host name directly followed by the password, so on a host called
        // "box" it deciphers to "boxpin 1234".
        EXPECT_EQ(QHostInfo::localHostName().toUtf8() + "pin 1234", OpensslDecipher(sealed));
        const QJsonObject users = state.take("UserInfo").toObject();
        EXPECT_EQ(QStringList{"alice"}, users.keys());
        EXPECT_TRUE(uuid.match(users["alice"].toString()).hasMatch());
        state.remove("s1");
        // Dropped without a check of its value, so that the comparison below covers just the
        // remaining top-level keys.
        state.remove("SystemUser");
        EXPECT_EQ((QJsonObject{{"SavePass", true}, {"AutoLogin", false}, {"ServerId", "s1"}}), state);
        // Qt also reports the current user's own rights as separate User flags. The mask leaves
        // read and write for owner, group and others, of which only the owner's two may be set.
        const QFileDevice::Permissions modeBits = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                  QFileDevice::ReadOther | QFileDevice::WriteOther;
        EXPECT_EQ(QFileDevice::ReadOwner | QFileDevice::WriteOwner, QFile::permissions(rig.StatePath()) & modeBits);
    }
}

TEST(SavedLoginState, RememberBoxAndSwitch)
{
    CLoginRig rig;
    guitest::LoginConf conf;
    conf.selectedOneKey = false;
    const QJsonObject s1 = Rule(0, LoginReply("s1"));
    // The replies stand in the order of the logins below: three on s1, the direct login to s2,
    // then the last one on s1. Adding or moving a login means changing this array as well.
    ASSERT_TRUE(rig.Start({{"99:TAC_UI_LOGIN", QJsonArray{s1, s1, s1, Rule(0, LoginReply("s2")), s1}}}, conf));
    // Reads the state file anew on each call, so it reflects the latest login; a missing field
    // comes back as an empty string, the same as an erased one.
    auto saved = [&](const char* field) { return rig.State()["s1"].toObject()[field].toString(); };

    ASSERT_TRUE(SavedLoginOn(rig, 1, true));
    ASSERT_TRUE(SavedLoginOn(rig, 2, true));
    const QString firstId = rig.State()["UserInfo"].toObject()["alice"].toString();
    EXPECT_FALSE(saved("user_pwd").isEmpty());
    EXPECT_FALSE(saved("ad_pwd").isEmpty());

    // Both passwords are stored by now. Logging in on page 1 with the box clear must empty
    // user_pwd, leave ad_pwd alone and reuse alice's identifier.
    ASSERT_TRUE(SavedLoginOn(rig, 1, false));
    EXPECT_TRUE(saved("user_pwd").isEmpty()) << "the page used is erased";
    EXPECT_FALSE(saved("ad_pwd").isEmpty()) << "the other pages keep theirs";
    EXPECT_EQ(firstId, rig.State()["UserInfo"].toObject()["alice"].toString()) << "one identifier per user";
    // The password typed in all three logins must not have reached the log.
    EXPECT_EQ(0, rig.log.Count(QStringLiteral("secret")));

    // A group login of another server writes its object, not the selection.
    QString other = QStringLiteral("s2");
    rig.page->login(other);
    // This login does not go through SavedLoginOn, so the appearance of the s2 object in the file
    // is the sign that it has been saved.
    ASSERT_TRUE(guitest::WaitFor([&] { return rig.State().contains("s2"); }, 5000));
    ASSERT_TRUE(rig.Settle());
    EXPECT_EQ(QStringLiteral("s1"), rig.State()["ServerId"].toString());
    EXPECT_EQ(QStringLiteral("网关一"), rig.State()["s2"].toObject()["server_name"].toString());

    // With the switch off nothing is stored, whatever the box says.
    ConfigFile::instance()->m_conf->showSavePwd = false;
    ASSERT_TRUE(SavedLoginOn(rig, 2, true));
    EXPECT_TRUE(saved("ad_pwd").isEmpty());
    // The configuration object is shared by the whole process, so the switch is put back.
    ConfigFile::instance()->m_conf->showSavePwd = true;
}

// The installed settings hold no credential key: a ticked box makes the
// user's own key on first use, and the saved password is read back; when no
// key can be had the user is told that the password was not saved.
TEST(SavedLoginState, RememberedWithoutAnAdministratorKey)
{
    const struct {
        const char* name;
        bool keyBlocked;
    } cases[] = {{"first use makes the key", false}, {"no key can be had", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLoginRig rig;
        ASSERT_TRUE(StartWithS1Accepting(rig));
        QTemporaryDir etc;
        guitest::CSettingsFile installed(etc.path());
        // Written after the rig's own settings and without credential_key or credential_iv, which
        // is the situation of an installation where no administrator chose a key.
        installed.Write(QStringLiteral("sign_modulus=00c1\nsign_exponent=010001\n"));
        const QString keyPath = QFileInfo(rig.StatePath()).absolutePath() + QStringLiteral("/credential.key");
        if (c.keyBlocked) {
            // A directory in the place of the key file cannot be opened for writing as a file, and
            // this also holds when the tests run as root, where permission bits would not stop the
            // write.
            ASSERT_TRUE(QDir().mkpath(keyPath));
        }
        ASSERT_TRUE(SavedLoginOn(rig, 1, true));
        const QString sealed = rig.State()["s1"].toObject()["user_pwd"].toString();
        const QString told = guitest::TipTexts().join(QLatin1Char('|'));
        // The login itself has succeeded by now, as SavedLoginOn returned true; only the storing
        // of the password fails, and the user hears of it through a popup.
        if (c.keyBlocked) {
            EXPECT_TRUE(sealed.isEmpty());
            EXPECT_TRUE(told.contains(QStringLiteral("密码未能保存"))) << told.toStdString();
            continue;
        }
        EXPECT_FALSE(sealed.isEmpty()) << "no password saved";
        EXPECT_FALSE(sealed.contains(QStringLiteral("secret")));
        EXPECT_FALSE(told.contains(QStringLiteral("密码未能保存"))) << told.toStdString();
        EXPECT_EQ(64, guitest::ReadUserKey(keyPath).size());
        // Only the flags repeating the current user's rights are masked out, so group, other and
        // execute bits must all be clear.
        EXPECT_EQ(QFileDevice::ReadOwner | QFileDevice::WriteOwner,
                  QFile::permissions(keyPath) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser));
        // With the field emptied first, the text found after the page button is pressed can only
        // have come from the state file.
        rig.page->form()->UserPwdEdit->clear();
        QMetaObject::invokeMethod(rig.page, "on_pwdButton_clicked");
        EXPECT_EQ(QStringLiteral("secret"), rig.page->form()->UserPwdEdit->text());
    }
}

// Runs in its own UTS namespace (unshare -u): it renames the host.
TEST(UtsSandbox, PasswordSavedUnderAnotherHostNameReadsBackEmpty)
{
    // The variable is the caller's word that the process has its own UTS namespace; without it the
    // test would rename the real machine.
    if (qgetenv("QG_NS_UTS") != "1") {
        GTEST_SKIP() << "needs a UTS namespace of its own";
    }
    // The name is set before the login, since it becomes part of the sealed text. The length, 9,
    // leaves out the terminating zero.
    ASSERT_EQ(0, sethostname("qg-host-a", 9));
    CLoginRig rig;
    ASSERT_TRUE(StartWithS1Accepting(rig));
    ASSERT_TRUE(SavedLoginOn(rig, 1, true));
    QString s1 = QStringLiteral("s1");
    QString tag = QStringLiteral("user_pwd");
    // Reading back under the unchanged name shows that the password was saved properly, so the
    // empty result after the rename can be put down to the new name.
    EXPECT_EQ(QStringLiteral("secret"), rig.page->readDecryptPwd(s1, tag));
    ASSERT_EQ(0, sethostname("qg-host-b", 9));
    EXPECT_EQ(QString(), rig.page->readDecryptPwd(s1, tag));
    // The user name is stored unsealed and still fills its field, while the password field stays
    // empty instead of showing deciphered text that belongs to the other host.
    QMetaObject::invokeMethod(rig.page, "on_pwdButton_clicked");
    EXPECT_EQ(QStringLiteral("alice"), rig.page->form()->UserNameEdit->text());
    EXPECT_EQ(QString(), rig.page->form()->UserPwdEdit->text());
    EXPECT_GE(rig.log.Count(QStringLiteral("decrypt passwd fail")), 1);
}

Event Note(int code, int status = -1)
{
    Event e;
    e.event = code;
    e.status = status;
    return e;
}

TEST(ClientState, NotificationsMoveTheStateTrayAndPanel)
{
    // Builds the expected tray text, one line per gateway in configuration order. No step touches
    // uas or sub, so their lines are fixed.
    auto tip = [](const char* s1, const char* s2) {
        return QStringLiteral("网关一: %1\r\n网关二: %2\r\n身份认证: 未连接\r\n子网关: 未连接")
            .arg(QString::fromUtf8(s1), QString::fromUtf8(s2));
    };
    // The steps build on each other and must keep their order. State stays 2 while at least one
    // gateway is up: s1 going idle changes only the tooltip because s2 is still connected, and s2
    // going idle then closes the panel. panelLogins is the running total of requests, so the
    // repeated s2 report keeps it at 2; -1 skips that check.
    const struct {
        const char* name;
        const char* uid;
        int status;
        int state;
        bool panel;
        bool window;
        int trayFlag;
        bool blinking;
        QString tooltip;
        int panelLogins;
    } steps[] = {
        {"s1 authenticating", "s1", 2, 0, false, true, 1, true, tip("连接中...", "未连接"), 0},
        {"s1 authenticated", "s1", 1, 2, true, false, 1, false, tip("已连接", "未连接"), 1},
        {"s2 authenticated", "s2", 1, 2, true, false, 1, false, tip("已连接", "已连接"), 2},
        {"s2 repeated", "s2", 1, 2, true, false, 1, false, tip("已连接", "已连接"), 2},
        {"unknown server", "zz", 0, 2, true, false, 1, false, tip("已连接", "已连接"), 2},
        {"s1 idle, s2 still up", "s1", 0, 2, true, false, 1, false, tip("未连接", "已连接"), 2},
        {"s2 idle", "s2", 0, 0, false, true, 0, false, tip("未连接", "未连接"), -1},
    };
    CLoginRig rig;
    ASSERT_TRUE(rig.Start());
    rig.TypeCredentials(1, QStringLiteral("alice"), QStringLiteral("secret"));
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        rig.page->onServiceStateChange(QString::fromLatin1(s.uid), Note(15, s.status));
        // The last step releases the panel with a deferred delete, which has to run before live
        // panels are counted.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(s.state, rig.page->clientStatus());
        EXPECT_EQ(s.panel, rig.page->panelPage() != nullptr);
        EXPECT_EQ(s.panel ? 1 : 0, LoginStateLivePanels());
        EXPECT_EQ(s.window, rig.page->isVisible());
        EXPECT_EQ(s.trayFlag, SystemTray::instance()->getRange());
        EXPECT_EQ(s.blinking, SystemTray::instance()->blinkTimer()->isActive());
        EXPECT_EQ(s.tooltip, SystemTray::instance()->trayIcon()->toolTip());
        if (s.panelLogins >= 0) {
            // The first step has no panel and expects no requests, so it passes here and skips the
            // count; a step that expects requests must have a panel to send them.
            ASSERT_TRUE(rig.page->panelPage() || s.panelLogins == 0);
            if (rig.page->panelPage()) {
                EXPECT_EQ(s.panelLogins, LoginStatePanelLogins(rig, s.panelLogins));
            }
        }
    }
}

TEST(ClientState, WithoutPanelTheTrayAloneShowsTheLogin)
{
    CLoginRig rig;
    guitest::LoginConf conf;
    conf.openPanel = false;
    ASSERT_TRUE(rig.Start(QJsonObject(), conf));
    // The login is the same as in the panel case, yet only the tray flag may change: the window
    // hides and no panel is created.
    rig.page->onServiceStateChange(QStringLiteral("s1"), Note(15, 1));
    EXPECT_EQ(2, rig.page->clientStatus());
    EXPECT_EQ(nullptr, rig.page->panelPage());
    EXPECT_FALSE(rig.page->isVisible());
    EXPECT_EQ(1, SystemTray::instance()->getRange());
    rig.page->sysTrayIconActivated(QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(rig.page->isVisible()) << "logged in: the double click shows nothing";
    QString s1 = QStringLiteral("s1");
    // The server manager lives on after this rig, so s1 is set idle again rather than left
    // connected for the tests that follow.
    ServerMgr::instance()->UpdateServerState(s1, 0);
}

TEST(ClientState, PanelIsReleasedAfterTheCallThatLoggedOut)
{
    CLoginRig rig;
    ASSERT_TRUE(rig.Start());
    rig.page->onServiceStateChange(QStringLiteral("s1"), Note(15, 1));
    auto* panel = qobject_cast<PanelPage*>(rig.page->panelPage());
    ASSERT_NE(nullptr, panel);
    QString s1 = QStringLiteral("s1");
    // s1 has to be idle already, so that the report sent below finds no gateway connected and ends
    // the session.
    ServerMgr::instance()->UpdateServerState(s1, 0);
    // QPointer turns null when the object is destroyed, which tells a pending delete from a
    // finished one; a raw pointer would look the same in both cases.
    QPointer<PanelPage> alive(panel);
    // The home window reports the service gone from inside the panel.
    emit panel->m_homeWindow->serviceStateChange(QString(), Note(-1, 0));
    // The signal came from a child of the panel. Deleting the panel at once would destroy the
    // sender while its own call is still on the stack, so the window forgets the panel immediately
    // but leaves the delete to the event queue.
    EXPECT_FALSE(alive.isNull()) << "the panel outlived its own call";
    EXPECT_EQ(0, rig.page->clientStatus());
    EXPECT_EQ(nullptr, rig.page->panelPage());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());
    EXPECT_EQ(0, LoginStateLivePanels());
}

TEST(ClientState, ServiceEvents)
{
    CLoginRig rig;
    ASSERT_TRUE(rig.Start());
    Ui_LoginPage* f = rig.page->form();

    // A second start of the program raises the window of the current state.
    rig.page->hide();
    // In state 0 the event must bring back the login window; in state 1, set below, it must raise
    // the active-login page and leave the login window hidden.
    rig.page->onServiceStateChange(QString(), Note(28));
    EXPECT_TRUE(rig.page->isVisible());
    rig.page->updateClientStatus(1, QString());
    rig.page->loginActivePage()->hide();
    rig.page->onServiceStateChange(QString(), Note(28));
    EXPECT_TRUE(rig.page->loginActivePage()->isVisible());
    EXPECT_FALSE(rig.page->isVisible());

    // A removed key resets only the key page.
    rig.TypeCredentials(1, QStringLiteral("alice"), QStringLiteral("secret"));
    // The same event is sent twice. With page 1 in front, state 1 and the typed password survive;
    // with page 0 in front, the state falls to 0 and both key fields are emptied.
    rig.page->onServiceStateChange(QString(), Note(12));
    EXPECT_EQ(1, rig.page->clientStatus());
    EXPECT_EQ(QStringLiteral("secret"), f->UserPwdEdit->text());
    rig.TypeCredentials(0, QStringLiteral("CN=alice"), QStringLiteral("1234"));
    f->KeyNameEdit->show();
    rig.page->onServiceStateChange(QString(), Note(12));
    EXPECT_EQ(0, rig.page->clientStatus());
    EXPECT_EQ(QString(), f->KeyPwdEdit->text());
    EXPECT_EQ(QString(), f->KeyNameEdit->text());
    // isVisibleTo asks whether the label would show if the page did, so the result does not depend
    // on the page being on screen at that moment.
    EXPECT_TRUE(f->KeyNameLabel->isVisibleTo(rig.page));
    EXPECT_EQ(0, SystemTray::instance()->getRange());

    // Service texts are plain text; a message without id is not news.
    guitest::CloseLoginTips();
    Event failed = Note(27);
    failed.info = QStringLiteral("<i>过滤驱动初始化失败</i>");
    rig.page->onServiceStateChange(QString(), failed);
    EXPECT_EQ(QStringList{failed.info}, guitest::TipTexts());
    guitest::CloseLoginTips();
    Event news = Note(200);
    news.info = QStringLiteral("hello");
    rig.page->onServiceStateChange(QString(), news);
    // Hidden windows are listed as well, so the check also catches a news window that was created
    // but not yet shown.
    bool anyNews = false;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        anyNews |= w->objectName() == QLatin1String("NewsWidget");
    }
    EXPECT_FALSE(anyNews);
}

// What the user chose and typed survives a report that nothing is logged
// in (the answer to the start-up query, late on a busy machine); the end of
// a session still clears an unsaved password.
TEST(ClientState, IdleStateEventKeepsTheUsersChoice)
{
    // The first three cases report an idle service without any session before it, and nothing
    // typed may be lost. In the last one s1 was logged in first, so the same report ends a
    // session: the user name stays and the password, whose remember box Start left clear, goes.
    const struct {
        const char* name;
        bool showSavePwd;
        bool sessionFirst;
        int page;
        const char* user;
        const char* secret;
        const char* userAfter;
        const char* secretAfter;
    } cases[] = {
        {"PIN typed on the certificate page", true, false, 0, "", "1234", "", "1234"},
        {"password typed", true, false, 1, "alice", "secret", "alice", "secret"},
        {"password typed, nothing remembered", false, false, 1, "alice", "secret", "alice", "secret"},
        {"session ended", true, true, 1, "alice", "secret", "alice", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLoginRig rig;
        guitest::LoginConf conf;
        conf.showSavePwd = c.showSavePwd;
        ASSERT_TRUE(rig.Start(QJsonObject(), conf));
        Ui_LoginPage* f = rig.page->form();
        if (c.sessionFirst) {
            rig.page->onServiceStateChange(QStringLiteral("s1"), Note(15, 1));
        }
        // Typed after the session began, so an emptied password can only be the work of the report
        // that follows, not of the login before it.
        rig.TypeCredentials(c.page, QString::fromUtf8(c.user), QString::fromUtf8(c.secret));
        rig.page->onServiceStateChange(QString(), Note(-1, 0));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_TRUE(rig.Settle());
        EXPECT_EQ(0, rig.page->clientStatus());
        EXPECT_TRUE(rig.page->isVisible());
        EXPECT_EQ(c.page, f->loginStackedWidget->currentIndex()) << "the method changed";
        // Both arrays cover pages 0 and 1 only, so a new case may not use page 2 without extending
        // them. Names are compared just for page 1.
        QLineEdit* names[] = {f->KeyNameEdit, f->UserNameEdit};
        QLineEdit* secrets[] = {f->KeyPwdEdit, f->UserPwdEdit};
        EXPECT_EQ(QString::fromUtf8(c.secretAfter), secrets[c.page]->text());
        if (c.page == 1) {
            EXPECT_EQ(QString::fromUtf8(c.userAfter), names[c.page]->text());
        }
    }
}

// The window shows before the start-up reads the saved method: a method
// the user clicked meanwhile stays, with what was typed into it; without a
// click the saved method is shown.
TEST(ClientState, StartUpKeepsAMethodClickedBeforeIt)
{
    // A saved type is one more than its page: type 1 shows page 0 and type 2 page 1. In the second
    // case type 1 asks for page 0, but the click on page 1 wins; in the last, with no click, type
    // 2 must move the window from page 0 to page 1.
    const struct {
        const char* name;
        int saved;  // the saved method, 0 none
        int clicked;  // the page whose method button is clicked, -1 none
        int shown;
    } cases[] = {
        {"nothing saved, certificate clicked", 0, 0, 0},
        {"certificate saved, password clicked", 1, 1, 1},
        {"certificate saved, nothing clicked", 1, -1, 0},
        {"password saved, nothing clicked", 2, -1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLoginRig rig;
        ASSERT_TRUE(rig.Start());
        Ui_LoginPage* f = rig.page->form();
        QJsonObject saved{{"ServerId", "s1"}};
        if (c.saved != 0) {
            saved["s1"] = QJsonObject{{"server_name", QStringLiteral("网关一")}, {"login_type", c.saved}};
        }
        // Start has already run, so the file is overwritten here and closed before init reads it;
        // an unclosed file could still hold the text in its buffer.
        QFile file(rig.StatePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(saved).toJson());
        file.close();
        // Starts on the other page than the one clicked.
        rig.TypeCredentials(c.clicked == 0 ? 1 : 0, QString(), QString());
        QString typed;
        if (c.clicked >= 0) {
            QPushButton* buttons[] = {f->keyButton, f->pwdButton};
            ASSERT_TRUE(buttons[c.clicked]->isVisibleTo(rig.page));
            // Sends real mouse events instead of calling the slot, so the click takes the same way
            // as a user's.
            QTest::mouseClick(buttons[c.clicked], Qt::LeftButton);
            ASSERT_EQ(c.clicked, f->loginStackedWidget->currentIndex());
            // Requests set off by the click finish first, so that a late reply cannot touch the
            // text typed next and any loss must come from init.
            ASSERT_TRUE(rig.Settle());
            typed = QStringLiteral("4321");
            (c.clicked == 0 ? f->KeyPwdEdit : f->UserPwdEdit)->setText(typed);
        }
        // Plays the late start-up, which reads the saved method after the user may already have
        // clicked and typed.
        rig.page->init();
        ASSERT_TRUE(rig.Settle());
        EXPECT_EQ(c.shown, f->loginStackedWidget->currentIndex());
        if (c.clicked >= 0) {
            EXPECT_EQ(typed, (c.clicked == 0 ? f->KeyPwdEdit : f->UserPwdEdit)->text());
        }
    }
}

}  // namespace
