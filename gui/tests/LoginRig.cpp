/*
 * Drives the application's single login window against one fake service shared by the whole run,
 * so that each test gets a fresh data folder, settings and replies without a new window.
 * Constructing a rig redirects XDG_DATA_HOME and writes the cipher settings; Start must come next,
 * as it loads the gateways, gives the fake its scenario and resets the window. Tests then type
 * credentials, trigger slots and call Settle before reading back requests, the state file or
 * popups. Because window, configuration and fake outlive each rig, the destructor drains pending
 * work and puts the window and environment back.
 */
#include "LoginRig.h"

#include <QApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>

#include "basefunc.h"
#include "configfile.h"
#include "loginactivepage.h"
#include "loginpage.h"
#include "servermgr.h"
#include "serviceports.h"
#include "servicesession.h"
#include "tipdialog.h"
#include "ui_loginpage.h"
#include "useroper.h"

namespace guitest {

const char kLoginKeyHex[] = "00112233445566778899aabbccddeeff";
const char kLoginIvHex[] = "f0e0d0c0b0a090807060504030201000";

namespace {

CFakeService* g_sharedFake = nullptr;

// Runs as a Qt post routine, while the application object is being destroyed, so the fake does not
// linger until static destruction. Clearing the pointer lets SharedFake build and register a new
// one.
void StopSharedFake()
{
    delete g_sharedFake;
    g_sharedFake = nullptr;
}

CFakeService& SharedFake()
{
    if (!g_sharedFake) {
        g_sharedFake = new CFakeService;
        qAddPostRoutine(StopSharedFake);
    }
    return *g_sharedFake;
}

}  // namespace

CLoginRig::CLoginRig() : page(LoginPage::instance()), fake(SharedFake()), m_settings(m_dir.path())
{
    // A null array means the variable was unset, an empty one that it was set to nothing; the
    // destructor needs the difference to restore it exactly.
    m_oldData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", m_dir.path().toUtf8());
    m_settings.Write(QStringLiteral("credential_key=%1\ncredential_iv=%2\n")
                         .arg(QLatin1String(kLoginKeyHex), QLatin1String(kLoginIvHex)));
}

CLoginRig::~CLoginRig()
{
    // Replies still under way are handled while XDG_DATA_HOME points at the temporary folder;
    // restoring it earlier could send a late write elsewhere.
    Settle();
    CloseLoginTips();
    page->m_cardLogin = false;
    page->updateClientStatus(0, QString());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (m_oldData.isNull()) {
        qunsetenv("XDG_DATA_HOME");
    } else {
        qputenv("XDG_DATA_HOME", m_oldData);
    }
}

bool CLoginRig::Start(const QJsonObject& replies, const LoginConf& conf)
{
    // A failure stays until closed: one left by an earlier case is not this
    // case's.
    CloseLoginTips();
    auto server = [](const char* id, const char* alias, const char* protocol, bool onekey, bool sub) {
        return QJsonObject{{"svr_id", id}, {"alias", QString::fromUtf8(alias)}, {"protocol", protocol},
                           {"onekeylogin", onekey}, {"subgw", sub}};
    };
    const QJsonObject doc{
        {"OpenPanel", conf.openPanel},
        {"VelMarModule", QJsonObject{{"showSavePwd", conf.showSavePwd}, {"showAutoLogin", conf.showAutoLogin}}},
        {"svrconf", QJsonObject{{"defaultSelect", "s1"},
                                {"svrList", QJsonArray{server("s1", "网关一", "SSL", conf.selectedOneKey, false),
                                                       server("s2", "网关二", "SSL", true, false),
                                                       server("uas", "身份认证", "UAS", true, false),
                                                       server("sub", "子网关", "SSL", false, true)}}}}};
    if (!ConfigFile::instance()->loadConfDocument(QJsonDocument(doc).toJson())) {
        return false;
    }
    QJsonObject scenario{
        {"11", QJsonObject{{"body", "<Reply><ADServerAddr>10.1.1.1</ADServerAddr></Reply>"}}},
        {"17", QJsonObject{{"body", ""}}},
        {"25", QJsonObject{{"status", -1}, {"body", ""}}},
    };
    // A given reply replaces the whole default under its key: passing "25" drops both the default
    // status -1 and its empty body.
    for (auto it = replies.begin(); it != replies.end(); ++it) {
        scenario[it.key()] = it.value();
    }
    // Port 0 means the fake has not been started yet; later rigs keep the running one and only
    // swap its scenario. Either branch yields true on failure.
    if (fake.Port() == 0 ? !fake.Start(scenario) : !fake.Reload(scenario)) {
        return false;
    }
    setServicePorts(fake.Port(), 10315);
    UserOper::instance()->setUserLogin();
    // The window still carries what the previous case left, so state, buttons and ticks are reset
    // before the gateway list is rebuilt from the configuration just loaded.
    page->m_cardLogin = false;
    page->updateClientStatus(0, QString());
    page->form()->savePwdButton->show();
    page->form()->autoLoginButton->show();
    page->form()->savePwdButton->setChecked(false);
    page->form()->autoLoginButton->setChecked(false);
    page->updateServerComBox();
    // A deadline only: the start-up requests normally settle at once, but a
    // loaded machine (sanitized trees side by side) can hold the fake's
    // answers for seconds.
    return Settle(30000);
}

bool CLoginRig::Settle(int ms)
{
    return WaitFor(
        [this] {
            // A handled reply may only be waiting for its deferred delete; without this flush it
            // would still count as a child and the wait would run to its deadline.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return page->findChildren<ServiceReply*>(QString(), Qt::FindDirectChildrenOnly).isEmpty();
        },
        ms);
}

QList<QJsonObject> CLoginRig::Requests(int cmd) const
{
    QList<QJsonObject> out;
    for (const QJsonObject& r : fake.Requests()) {
        if (r["cmd"].toInt() == cmd) {
            out << r;
        }
    }
    return out;
}

QList<QJsonObject> CLoginRig::LoginBodies() const
{
    QList<QJsonObject> out;
    for (const QJsonObject& r : Requests(99)) {
        // The recorded body is JSON held as text, so it is parsed again; text that does not parse
        // gives an empty object, which is kept.
        const QJsonObject body = QJsonDocument::fromJson(r["body"].toString().toUtf8()).object();
        // The window's state query goes the same way.
        if (body["action"].toString() != QLatin1String("TAC_UI_QUERY_STATUS")) {
            out << body;
        }
    }
    return out;
}

QString CLoginRig::StatePath() const
{
    return getAppDataLocation() + QStringLiteral("/QuillGateClient.json");
}

QJsonObject CLoginRig::State() const
{
    return QJsonDocument::fromJson(readFile(StatePath()).toUtf8()).object();
}

void CLoginRig::TypeCredentials(int index, const QString& user, const QString& pwd)
{
    // The index is both the stack page and the array position: 0 key, 1 user name, 2 AD. Other
    // values are not allowed.
    Ui_LoginPage* f = page->form();
    f->loginStackedWidget->setCurrentIndex(index);
    QLineEdit* name[] = {f->KeyNameEdit, f->UserNameEdit, f->AdNameEdit};
    QLineEdit* secret[] = {f->KeyPwdEdit, f->UserPwdEdit, f->AdPwdEdit};
    name[index]->setText(user);
    secret[index]->setText(pwd);
}

void CLoginRig::Invoke(const char* slot)
{
    QMetaObject::invokeMethod(page, slot);
}

QJsonObject LoginReply(const QString& svrId, const QString& errInfo)
{
    return QJsonObject{{"Action", "TAC_UI_LOGIN"}, {"SvrId", svrId}, {"errCode", 0}, {"errInfo", errInfo}};
}

QJsonObject Rule(int status, const QJsonObject& body)
{
    return QJsonObject{{"status", status}, {"body", body}};
}

QList<TipDialog*> VisibleLoginTips()
{
    QList<TipDialog*> out;
    for (QWidget* w : QApplication::allWidgets()) {
        if (auto* tip = qobject_cast<TipDialog*>(w)) {
            if (tip->isVisible()) {
                out << tip;
            }
        }
    }
    return out;
}

QStringList TipTexts()
{
    QStringList out;
    for (TipDialog* tip : VisibleLoginTips()) {
        // Line breaks are removed so that expected texts need not know where the popup wraps.
        out << tip->findChild<QLabel*>(QStringLiteral("TipMessageLabel"))->text().remove(QLatin1Char('\n'));
    }
    return out;
}

bool TipsArePlainText()
{
    // With no popup open the result is true, so a caller must check separately that one is there.
    for (TipDialog* tip : VisibleLoginTips()) {
        if (tip->findChild<QLabel*>(QStringLiteral("TipMessageLabel"))->textFormat() != Qt::PlainText) {
            return false;
        }
    }
    return true;
}

void CloseLoginTips()
{
    for (TipDialog* tip : VisibleLoginTips()) {
        tip->on_tipCloseButton_clicked();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace guitest
