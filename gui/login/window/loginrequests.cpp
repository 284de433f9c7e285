// The login window's requests to the service and its replies: logins, the
// group login of one-key gateways, the AD address and the key's user name.
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include "basefunc.h"
#include "configfile.h"
#include "inputfield.h"
#include "jsonhandler.h"
#include "loginpage.h"
#include "notificationwatch.h"
#include "quillgatelog.h"
#include "servermgr.h"
#include "servicesession.h"
#include "uiroutes.h"
#include "ui_loginpage.h"
#include "useroper.h"
#include "xmlhandler.h"

#define LPLOG(level, text) QGLOG(level, "loginpage", text)

namespace {

// dealLoginResp compares these codes with the reply's error number. They all lie below -99,
// because onRecvResponse takes -99 to -2 for itself as internal errors. A new code inside that
// range would not reach dealLoginResp.
enum LoginResult {
    E_CONNECT_GATEWAY_FAIL = -103,
    E_KEY_PIN_ERROR = -302,
    E_GATEWAY_PWD_ERROR = -505,
    E_GATEWAY_PWD_EXPIRED = -506,
    E_GATEWAY_DEFAULT_PWD = -507,
    E_NEED_MOBILE_MESSAGE_AUTH = -563,
};

const char kStars[] = "*******************************";
const char kLoginAction[] = "TAC_UI_LOGIN";

void StarLine()
{
    QGLOG(QG_LOG_INFO, "loginpage", QString::fromLatin1(kStars));
}

QString JsonText(const QJsonObject& body)
{
    return QString::fromUtf8(QJsonDocument(body).toJson());
}

}  // namespace

// The callback is onRecvResponse for logins and for the key's name query alike, so that method has
// to tell replies apart by command number, and login replies also by their Action field.
void LoginPage::sendRequest(int cmd, const QString& body)
{
    // A login is answered once the gateway is done with it, after the user's
    // own steps (a PIN, an SMS code): no deadline of its own.
    ServiceSession::instance()->ask(this, cmd, body, 0, &LoginPage::onRecvResponse);
}

void LoginPage::sendPushingRequest(int cmd, const QString& body)
{
    // The mark has to be taken before the request goes out. A push arriving ahead of the reply
    // then still counts as later than the mark when dealLoginResp hands it to expectSince. There
    // is one mark for the window, so when loginGroup sends several logins in a row, the last one's
    // mark is kept.
    m_pushMark = NotificationWatch::instance()->mark();
    sendRequest(cmd, body);
}

QString LoginPage::getCurrentServerUid()
{
    const QVariant data = ui->serverComBox->currentData();
    // With no entry selected the id is empty, so callers comparing it with a gateway's id find no
    // match.
    if (!data.isValid()) {
        return QString();
    }
    return data.value<ServerItem>().svr_id;
}

// Maps the page index to the number sent to the service, for example page 3 to 6. The page order
// is also relied on by getCurrentUserName, getCurrentPwd, dealGetADAddr (index 2) and
// onRecvCmdResp (index 1), so moving a page means changing them together.
int LoginPage::getCurrentAuthType()
{
    const int index = ui->loginStackedWidget->currentIndex();
    switch (index) {
    case 0:
        return AUTH_KEY;
    case 1:
        return AUTH_PWD;
    case 2:
        return AUTH_AD;
    case 3:
        return AUTH_FINGERPRINT;
    default:
        LPLOG(QG_LOG_ERROR, QStringLiteral("get authtype index error, index:%1!").arg(index));
        return AUTH_UNKNOWN;
    }
}

// The fingerprint page (index 3) has no name here and yields an empty string. For that type
// login() puts the fingerprint feature and the system user in the request instead.
QString LoginPage::getCurrentUserName()
{
    const int index = ui->loginStackedWidget->currentIndex();
    switch (index) {
    case 0:
        return ui->KeyNameEdit->text();
    case 1:
        return ui->UserNameEdit->text();
    case 2:
        return ui->AdNameEdit->text();
    default:
        LPLOG(QG_LOG_ERROR, QStringLiteral("get name index error, index:%1!").arg(index));
        return QString();
    }
}

QString LoginPage::getCurrentPwd()
{
    const int index = ui->loginStackedWidget->currentIndex();
    switch (index) {
    case 0:
        return ui->KeyPwdEdit->text();
    case 1:
        return ui->UserPwdEdit->text();
    case 2:
        return ui->AdPwdEdit->text();
    default:
        LPLOG(QG_LOG_ERROR, QStringLiteral("get pwd index error, index:%1!").arg(index));
        return QString();
    }
}

// Sends a login for the given gateway with whatever the active page holds, even when the gateway
// is not the selected one. This is how the group login reuses one set of credentials for several
// gateways. The method returns once the request is handed over, and the result comes later through
// onRecvResponse.
void LoginPage::login(QString& svrId)
{
    LPLOG(QG_LOG_DEBUG, QStringLiteral("====== LoginPage::login ======"));
    // True only for the gateway chosen in the selector; members of a group login go out with
    // IsMaster false.
    const bool master = svrId == getCurrentServerUid();
    const int type = getCurrentAuthType();
    m_userName = getCurrentUserName();
    m_password = getCurrentPwd();
    LPLOG(QG_LOG_DEBUG, QStringLiteral("LoginPage::login userName: %1").arg(m_userName));
    QJsonObject body{{QStringLiteral("Action"), QString::fromLatin1(kLoginAction)},
                     {QStringLiteral("SvrId"), svrId},
                     {QStringLiteral("AuthType"), type},
                     {QStringLiteral("IsMaster"), master}};
    switch (type) {
    case AUTH_KEY:
        body.insert(QStringLiteral("PinCode"), m_password);
        break;
    case AUTH_PWD:
    case AUTH_AD:
        body.insert(QStringLiteral("UserName"), m_userName);
        body.insert(QStringLiteral("PassWord"), m_password);
        if (type == AUTH_AD) {
            // Filled by dealGetADAddr from an earlier reply, and empty until one has arrived.
            body.insert(QStringLiteral("ADServer"), m_adServerAddr);
        }
        break;
    case AUTH_FINGERPRINT:
        body.insert(QStringLiteral("FingerprintFeature"), m_fingerprintFeature);
        // The last part of the home path stands for the system user: /home/alice gives "alice".
        body.insert(QStringLiteral("SystemUserName"), QDir(QDir::homePath()).dirName());
        break;
    default:
        break;
    }
    sendPushingRequest(ServiceCmd::JSON_ACTION, JsonText(body));
}

// Logs in the remaining one-key gateways after svrId has had its result. A gateway is skipped if
// it is svrId itself, if its state is 1 or if the user has logged out, which is asked afresh for
// each entry. The id is copied because login() takes a non-const reference and the list items are
// const.
void LoginPage::loginGroup(QString& svrId)
{
    for (const ServerItem& item : ConfigFile::instance()->m_conf->svrList) {
        QString id = item.svr_id;
        if ((item.flags & SVR_FLAG_ONEKEYLOGIN) && ServerMgr::instance()->QueryStateById(id) != 1 &&
            !UserOper::instance()->isUserLogout() && id != svrId) {
            login(id);
        }
    }
}

// Starts the first one-key UAS gateway in the list. 0 means only that its login was requested, and
// dealLoginResp carries on from its reply. -1 means that none was found or the user has logged
// out, so the caller has to run the group login itself.
int LoginPage::loginUas()
{
    LPLOG(QG_LOG_DEBUG, QStringLiteral("====== LoginPage::loginUas ======"));
    for (const ServerItem& item : ConfigFile::instance()->m_conf->svrList) {
        if (UserOper::instance()->isUserLogout()) {
            return -1;
        }
        if (item.protocol == QLatin1String("UAS") && (item.flags & SVR_FLAG_ONEKEYLOGIN)) {
            StarLine();
            LPLOG(QG_LOG_INFO, QStringLiteral("begin login uas server %1").arg(item.alias));
            StarLine();
            QString id = item.svr_id;
            login(id);
            return 0;
        }
    }
    return -1;
}

// Logs in the other one-key gateways once a token is at hand. SSL gateways get the token, while
// IPSEC ones go through login() with the active page's credentials. Entries of any other protocol
// are passed over.
void LoginPage::loginGroupByUas(QString& token)
{
    const QString selected = getCurrentServerUid();
    for (const ServerItem& item : ConfigFile::instance()->m_conf->svrList) {
        QString id = item.svr_id;
        if (!(item.flags & SVR_FLAG_ONEKEYLOGIN) || id == selected ||
            ServerMgr::instance()->QueryStateById(id) == 1) {
            continue;
        }
        if (item.protocol == QLatin1String("SSL")) {
            QJsonObject body{{QStringLiteral("Action"), QString::fromLatin1(kLoginAction)},
                             {QStringLiteral("SvrId"), id},
                             {QStringLiteral("AuthType"), AUTH_UAS_TOKEN},
                             {QStringLiteral("UasToken"), token}};
            sendPushingRequest(ServiceCmd::JSON_ACTION, JsonText(body));
        } else if (item.protocol == QLatin1String("IPSEC")) {
            login(id);
        }
    }
}

void LoginPage::onRecvResponse(TcpResp resp)
{
    LPLOG(QG_LOG_DEBUG, QStringLiteral("====== LoginPage::onRecvResponse ======"));
    // An error of -50 ends here and brings the window back, whichever command it answers. -103 or
    // -505 goes on to the handler of its command.
    if (resp.err >= -99 && resp.err <= -2) {
        LPLOG(QG_LOG_ERROR, QStringLiteral("QuillGateClient inner error, errno:%1").arg(resp.err));
        m_loginActivePage->hide();
        show();
        setLoginPageState(true);
        // Only state 1 is reset. A failed side request, such as the key's name query, must not
        // throw away a finished login (2) or a pending SMS code (4).
        if (clientStatus() == 1) {
            updateClientStatus(0, QString());  // the login that was under way has ended
        }
        trayLoginState(0);
        notify(resp.buf, TIP_ERROR);
        return;
    }
    switch (resp.cmd) {
    case ServiceCmd::GET_KEY_USER: dealGetKeyUserNameResp(resp); break;
    case ServiceCmd::JSON_ACTION: dealJsonActionResp(resp); break;
    case ServiceCmd::GET_AD_ADDR: dealGetADAddr(resp); break;
    default:
        break;
    }
}

void LoginPage::dealJsonActionResp(TcpResp& resp)
{
    JsonHandler json;
    const QString action = json.msgRespInfoParse(resp.buf.toUtf8(), QString(), QStringLiteral("Action"));
    if (action == QLatin1String(kLoginAction)) {
        dealLoginResp(resp);
    }
}

// Decides what follows a login reply. An expired or default password and an SMS request leave
// early, before any retry or group login. Other errors may be retried, then reported, and a failed
// gateway of type SERVER_TYPE_OTHER still passes on to the group. A success saves the login and
// may start the next step of the one-key chain.
void LoginPage::dealLoginResp(TcpResp& resp)
{
    LPLOG(QG_LOG_DEBUG, QStringLiteral("====== LoginPage::dealLoginResp ======"));
    m_loginActivePage->hide();
    const int status = resp.err;
    if (status == E_GATEWAY_DEFAULT_PWD || status == E_GATEWAY_PWD_EXPIRED) {
        updateClientStatus(0, QString());
        runPasswordDialog();
        return;
    }
    if (status == E_NEED_MOBILE_MESSAGE_AUTH) {
        smsDialogStart(x(), y());
        updateClientStatus(4, QString());
        return;
    }
    ConfigFile* conf = ConfigFile::instance();
    QString selected = getCurrentServerUid();
    if (status == E_KEY_PIN_ERROR || status == E_GATEWAY_PWD_ERROR) {
        ui->KeyPwdEdit->clear();
        // The stored PIN goes along with the typed one. Otherwise dealGetKeyUserNameResp could
        // fill the rejected PIN in again and log in with it automatically.
        JsonHandler().saveValueToJson(ConfigFile::stateFilePath(), selected, QStringLiteral("key_pwd"), QString());
    }
    JsonHandler json;
    const QByteArray body = resp.buf.toUtf8();
    QString svrId = json.msgRespInfoParse(body, QString(), QStringLiteral("SvrId"));
    const QString errInfo = json.msgRespInfoParse(body, QString(), QStringLiteral("errInfo"));

    if (status != 0) {
        // Only a gateway other than the selected one is retried. The pauses grow by 2000 ms: 2, 4
        // and 6 seconds after the first three failures, and the fourth reaches MAX_RECONNECT and
        // is reported. The counter is static and shared by the gateways, so it is set back to 0 on
        // giving up and on any success.
        if (status == E_CONNECT_GATEWAY_FAIL && svrId != selected) {
            ++s_reConCnt;
            const bool loggedOut = UserOper::instance()->isUserLogout();
            if (loggedOut || s_reConCnt >= MAX_RECONNECT) {
                LPLOG(QG_LOG_ERROR, QStringLiteral("reconnect gateway exit, reConCnt:%1, isUserLogout:%2")
                                        .arg(s_reConCnt)
                                        .arg(loggedOut ? 1 : 0));
            } else {
                PauseInLoop(s_reConCnt * RECONNECT_STEP_MS);
                LPLOG(QG_LOG_INFO, QStringLiteral("connect gateway fail, reconnect cnt:%1").arg(s_reConCnt));
                login(svrId);
                return;
            }
        }
        s_reConCnt = 0;
        const QString alias = conf->getServerAliasByServerUid(svrId);
        notify(errInfo, TIP_ERROR);
        // One gateway's failure must not show the client as idle while another is logged in.
        if (!ServerMgr::instance()->isLoginSuccess()) {
            trayLoginState(0);
            updateClientStatus(0, QString());
        }
        if (m_panelPage) {
            panelGatewayLoggedOut(m_panelPage, svrId);
        }
        // Only this type goes on to the group login, because the chain was waiting for its result.
        // A failed SSL or IPSEC gateway ends here.
        if (conf->getServerTypeByUid(svrId) != SERVER_TYPE_OTHER) {
            return;
        }
        // The key page's PIN was cleared above, so a group login from that page would send an
        // empty one.
        if (status == E_KEY_PIN_ERROR) {
            LPLOG(QG_LOG_ERROR, QStringLiteral("login uas key pin error"));
            return;
        }
        StarLine();
        LPLOG(QG_LOG_ERROR,
              QStringLiteral("uas %1 login fail, begin login group by user info, error:%2").arg(alias, errInfo));
        StarLine();
        if (m_cardLogin) {
            return;
        }
        loginGroup(svrId);
        return;
    }

    s_reConCnt = 0;
    NotificationWatch::instance()->expectSince(m_pushMark, QStringLiteral("login"));
    hide();
    const ServerItem current = ui->serverComBox->currentData().value<ServerItem>();
    // The second argument tells whether this is the selected gateway or a member of its group.
    saveLoginInfo(svrId, svrId == current.svr_id);
    trayLoginState(1);
    switch (conf->getServerTypeByUid(svrId)) {
    case SERVER_TYPE_SSL:
    case SERVER_TYPE_IPSEC:
        // Only the selected gateway may start the chain. Group members also end up here on
        // success, and without the id check each would start it again.
        if (svrId == current.svr_id && (current.flags & SVR_FLAG_ONEKEYLOGIN)) {
            PauseInLoop(UAS_DELAY_MS);
            // With a UAS login under way, the group waits for its reply: success reaches the
            // SERVER_TYPE_OTHER case below, most failures the group login above. Calling
            // loginGroup here as well would request the same gateways twice.
            if (loginUas() == 0) {
                return;
            }
            StarLine();
            LPLOG(QG_LOG_INFO, QStringLiteral("not find uas server, begin login group by user info"));
            StarLine();
            loginGroup(svrId);
        }
        break;
    case SERVER_TYPE_OTHER:
        StarLine();
        LPLOG(QG_LOG_INFO, QStringLiteral("uas login success, begin login group by user info"));
        StarLine();
        if (!m_cardLogin) {
            loginGroup(svrId);
        }
        break;
    default:
        break;
    }
}

void LoginPage::dealGetADAddr(TcpResp& resp)
{
    LPLOG(QG_LOG_DEBUG, QStringLiteral("====== LoginPage::dealGetADAddr ======"));
    const bool pending = m_adAutoLoginPending;
    // Cleared before the error check, so a failed reply uses up the waiting automatic login and a
    // later address reply does not trigger it.
    m_adAutoLoginPending = false;
    if (resp.err != 0) {
        LPLOG(QG_LOG_ERROR, QStringLiteral("recv AD server addr error, errno:%1").arg(resp.err));
        return;
    }
    XmlHandler xml;
    QByteArray body = resp.buf.toUtf8();
    m_adServerAddr = xml.msgRespInfoParse(body, QString(), QStringLiteral("ADServerAddr"));
    // The user may have changed pages while the address was on its way, and the click would then
    // log in with another page's data.
    if (pending && !m_adServerAddr.isEmpty() && ui->loginStackedWidget->currentIndex() == 2) {
        on_loginBtn_clicked();
    }
}

// Fills the key page from the reply and may log in at once. An error or an empty reply is treated
// as no key. The saved PIN is filled in first, since the automatic login below checks whether the
// field is empty.
void LoginPage::dealGetKeyUserNameResp(TcpResp& resp)
{
    if (resp.buf.isEmpty() || resp.err != 0) {
        showNoKey();
        return;
    }
    QString selected = getCurrentServerUid();
    if (ui->savePwdButton->isChecked()) {
        QString tag = QStringLiteral("key_pwd");
        ui->KeyPwdEdit->setText(readDecryptPwd(selected, tag));
    }
    XmlHandler xml;
    QByteArray body = resp.buf.toUtf8();
    const QString dn = xml.msgRespInfoParse(body, QString(), QStringLiteral("DNInfoValue"));
    const QString share = xml.msgRespInfoParse(body, QStringLiteral("0"), QStringLiteral("GetSharePwdOK"));
    const QString validDays = xml.msgRespInfoParse(body, QString(), QStringLiteral("CertValidDays"));
    m_sharePwdOk = share.toInt() == 1;
    ui->KeyNameLabel->hide();
    ui->KeyNameEdit->show();
    ui->KeyNameEdit->setText(dn);
    ui->KeyPwdEdit->setPlaceholderText(m_sharePwdOk ? QStringLiteral("一Key通已开启,请直接登录")
                                                    : QStringLiteral("请输入PIN码"));
    fitInputFieldHint(ui->KeyPwdEdit);
    // A reply that says nothing of the certificate's validity shows nothing.
    if (!validDays.isEmpty()) {
        // 30 days or fewer brings a notice, 31 or more brings none. Text that is not a number
        // converts to 0 and so reads as 0 days left.
        const int days = validDays.toInt();
        if (days == -1) {
            notify(QStringLiteral("证书已过期，请颁发新证书"), TIP_WARNING);
        } else if (days == -2) {
            notify(QStringLiteral("证书尚未开始生效"), TIP_WARNING);
        } else if (days >= 0 && days <= 30) {
            notify(QStringLiteral("证书剩余有效时间%1天").arg(days), TIP_INFO);
        }
    }
    JsonHandler json;
    // m_keyReady is tested before it is set below. After showNoKey the first good reply therefore
    // only arms the automatic login, unless dealRecvServiceKeyInsert has already set the flag.
    // Setting it earlier would make that first reply log in. A PIN is also needed, unless the key
    // shares its own.
    if (json.readBoolFromJson(ConfigFile::stateFilePath(), QStringLiteral("AutoLogin"), QString()) &&
        getCurrentAuthType() == AUTH_KEY && m_keyReady && (m_sharePwdOk || !ui->KeyPwdEdit->text().isEmpty())) {
        on_loginBtn_clicked();
    }
    m_keyReady = true;
}

void LoginPage::showNoKey()
{
    ui->KeyNameEdit->clear();
    ui->KeyNameEdit->hide();
    ui->KeyNameLabel->show();
    // Disarms the automatic login in dealGetKeyUserNameResp until a key is reported again.
    m_keyReady = false;
    ui->KeyPwdEdit->clear();
    // The shared PIN was the pulled key's: the next key says its own.
    m_sharePwdOk = false;
    ui->KeyPwdEdit->setPlaceholderText(QStringLiteral("请输入PIN码"));
    fitInputFieldHint(ui->KeyPwdEdit);
}

void LoginPage::dealRecvServiceKeyInsert()
{
    if (getCurrentAuthType() != AUTH_KEY) {
        return;
    }
    // Set before the request, so that the reply to an insertion may log in straight away.
    m_keyReady = true;
    sendRequest(ServiceCmd::GET_KEY_USER, QString());
}

// Acts only on a successful password change and brings the login window back. The field name here
// is "action" in lower case, unlike the "Action" of login replies.
void LoginPage::onRecvCmdResp(TcpResp resp)
{
    JsonHandler json;
    const QString action = json.msgRespInfoParse(resp.buf.toUtf8(), QString(), QStringLiteral("action"));
    if (resp.cmd != ServiceCmd::JSON_ACTION || action != QLatin1String("UIChangePwd") || resp.err != 0) {
        return;
    }
    show();
    if (ui->loginStackedWidget->currentIndex() == 1) {
        // The field still holds the old password, so it is emptied and focused for the new one.
        ui->UserPwdEdit->clear();
        ui->UserPwdEdit->setFocus(Qt::OtherFocusReason);
    }
}
