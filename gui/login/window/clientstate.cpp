// The program's client state kept by the login window, and what the
// service's notifications change in it, in the tray and in the panel.

#include "ownedmodal.h"
#include "configfile.h"
#include "jsonhandler.h"
#include "loginpage.h"
#include "messageboxdialog.h"
#include "quillgatelog.h"
#include "servermgr.h"
#include "uiroutes.h"
#include "ui_loginpage.h"

#define LPLOG(level, text) QGLOG(level, "loginpage", text)

namespace {

// Numbers as they arrive in Event::event. dealServiceEvent ignores a number it has no case for,
// which includes EV_LOGOUTING; that one matters only to dealSvrState.
enum ServiceEvent {
    EV_IDLE = -1,
    EV_LOGIN_SUCCESS = 0,
    EV_KEY_REMOVED = 12,
    EV_KEY_INSERTED = 13,
    EV_LOGOUTING = 16,
    EV_TNFE_INIT_FAILED = 27,
    EV_SECOND_START = 28,
    EV_NEWS = 200,
    EV_MESSAGE_BOX = 202,
    EV_RAISE = 203,
};

}  // namespace

// Chooses which window is visible: 0 the login window, 1 the progress page, 2 the panel, 4 the SMS
// dialog. Other values change no window but are still stored in m_curServiceStatus, which decides
// what a tray click opens.
void LoginPage::updateClientStatus(int status, QString svrId)
{
    LPLOG(QG_LOG_INFO, QStringLiteral("====== LoginPage::updateClientStatus start ======"));
    LPLOG(QG_LOG_INFO, QStringLiteral("update client status to %1").arg(status));
    switch (status) {
    case 0:
        m_loginActivePage->hide();
        if (m_panelPage) {
            // State 0 is reached from inside the panel's own calls: it is
            // freed once they have returned.
            m_panelPage->hide();
            m_panelPage->deleteLater();
            // Cleared at once although deletion is deferred: the other methods take a null pointer
            // to mean no panel, and the next login then creates a new one.
            m_panelPage = nullptr;
        }
        setLoginPageState(true);
        show();
        break;
    case 1:
        hide();
        setLoginPageState(false);
        if (m_panelPage) {
            m_panelPage->hide();
        }
        m_loginActivePage->show();
        break;
    case 2:
        // One login can be reported twice. An event 0 with status 1 first gets here through
        // dealSvrState and again as EV_LOGIN_SUCCESS with an empty ID; the second call must not
        // show the panel again.
        if (m_curServiceStatus == 2) {
            return;
        }
        setLoginPageState(false);
        hide();
        m_loginActivePage->hide();
        // With the OpenPanel switch at anything but 1, no panel is made and only the tray shows
        // the login. The break, unlike a return, still lets state 2 be stored.
        if (ConfigFile::instance()->m_conf->switchMap.value(QStringLiteral("OpenPanel")).value.toInt() != 1) {
            trayLoginState(1);
            break;
        }
        if (!m_panelPage) {
            m_panelPage = newPanelWindow();
        }
        // Needs the panel created just above, because dealServerLoginSuccess does nothing without
        // one.
        dealServerLoginSuccess(svrId);
        m_panelPage->show();
        break;
    case 4:
        setLoginPageState(false);
        hide();
        m_loginActivePage->hide();
        if (m_panelPage) {
            m_panelPage->hide();
        }
        smsDialogShow(false);
        break;
    default:
        break;
    }
    m_curServiceStatus = status;
    LPLOG(QG_LOG_INFO, QStringLiteral("====== LoginPage::updateClientStatus end ======"));
}

void LoginPage::onServiceStateChange(QString uid, Event event)
{
    LPLOG(QG_LOG_DEBUG, QStringLiteral("====== LoginPage::onServiceStateChange ======"));
    LPLOG(QG_LOG_INFO, QStringLiteral("recv service state change, server:%1, event:%2, status:%3, info:%4")
                           .arg(uid)
                           .arg(event.event)
                           .arg(event.status)
                           .arg(event.info));
    // The server table is updated before the event is acted on, since EV_IDLE counts the
    // connections in that table to decide whether to return to the login window.
    dealSvrState(uid, event);
    dealServiceEvent(event);
}

void LoginPage::dealSvrState(QString& uid, Event& event)
{
    if (event.event == EV_LOGOUTING) {
        return;
    }
    ServerMgr* servers = ServerMgr::instance();
    // A server the configuration does not know changes no window.
    if (!uid.isEmpty() && servers->QueryStateById(uid) == ServerMgr::UNKNOWN_STATE) {
        return;
    }
    if (servers->UpdateServerState(uid, event.status) != 0) {
        return;
    }
    // These are the service's numbers for one server, not those of updateClientStatus. Here 1 is
    // connected and 2 is connecting, while there 1 is the progress page and 2 the logged-in state.
    switch (event.status) {
    case 1:
        ConfigFile::instance()->setSelectedIpBySvrUid(uid, event.svrIp);
        dealRecvServiceSuccessUdp(uid);
        break;
    case 2:
        dealRecvServiceAuthIngUdp(uid);
        break;
    case 0:
        dealRecvServiceIdelUdp(uid);
        break;
    default:
        break;
    }
    // Runs after the window changes, which may set the tray themselves, so the icon ends up
    // matching the counts over all servers.
    updateSystrayState();
}

// The first connected gateway opens the panel through state 2. With a panel already there, a
// further gateway is only reported to it and no window changes.
void LoginPage::dealRecvServiceSuccessUdp(QString& svrId)
{
    if (!m_panelPage) {
        updateClientStatus(2, svrId);
    } else {
        dealServerLoginSuccess(svrId);
    }
}

void LoginPage::dealRecvServiceAuthIngUdp(QString& svrId)
{
    if (m_panelPage) {
        panelGatewayLoggedOut(m_panelPage, svrId);
    }
}

void LoginPage::dealRecvServiceIdelUdp(QString& svrId)
{
    if (m_panelPage) {
        if (!svrId.isEmpty()) {
            panelGatewayLoggedOut(m_panelPage, svrId);
        } else {
            for (const ServerItem& item : ConfigFile::instance()->m_conf->svrList) {
                QString id = item.svr_id;
                panelGatewayLoggedOut(m_panelPage, id);
            }
        }
    }
    // While another gateway is still logged in the windows stay as they are, and only the panel
    // hears about the one that ended.
    if (ServerMgr::instance()->isLoginSuccess()) {
        return;
    }
    // Only the end of a login or session clears what was typed: a report
    // while the window was already idle (the answer to the start-up query,
    // late on a busy machine) finds the user choosing and typing.
    const bool wasIdle = m_curServiceStatus == 0;
    updateClientStatus(0, QString());
    if (wasIdle) {
        return;
    }
    JsonHandler json;
    if (!json.readBoolFromJson(ConfigFile::stateFilePath(), QStringLiteral("SavePass"), QString())) {
        if (ui->loginStackedWidget->currentIndex() == 0) {
            ui->KeyPwdEdit->clear();
        } else {
            ui->UserPwdEdit->clear();
        }
    }
    if (!ConfigFile::instance()->m_conf->showSavePwd) {
        ui->UserNameEdit->clear();
        ui->UserPwdEdit->clear();
    }
}

void LoginPage::dealServerLoginSuccess(QString& svrId)
{
    if (m_panelPage) {
        panelGatewayLoggedIn(m_panelPage, m_userName, svrId, ConfigFile::instance()->getServerTypeByUid(svrId));
    }
}

void LoginPage::dealRecvServiceKeyRemoved()
{
    // Page 0 is the certificate page. On the other pages the login does not depend on the key, so
    // its removal changes nothing.
    if (ui->loginStackedWidget->currentIndex() != 0) {
        return;
    }
    showNoKey();
    updateClientStatus(0, QString());
    trayLoginState(0);
}

void LoginPage::dealServiceEvent(Event& event)
{
    LPLOG(QG_LOG_DEBUG, QStringLiteral("====== LoginPage::dealServiceEvent ======"));
    LPLOG(QG_LOG_INFO, QStringLiteral("LoginPage::dealServiceEvent event.nEvent = %1").arg(event.event));
    switch (event.event) {
    case EV_IDLE: {
        int connected = 0;
        int connecting = 0;
        int idle = 0;
        ServerMgr::instance()->GetSvrConStateCnt(connected, connecting, idle);
        // A session still connected or connecting keeps the current window; with counts of 1 and
        // 0, for example, nothing happens.
        if (connected == 0 && connecting == 0) {
            LPLOG(QG_LOG_INFO, QStringLiteral("LoginPage::dealServiceEvent nConEdCnt = 0, logout"));
            updateClientStatus(0, QString());
        }
        break;
    }
    case EV_LOGIN_SUCCESS:
        updateClientStatus(2, QString());
        break;
    case EV_KEY_REMOVED:
        dealRecvServiceKeyRemoved();
        break;
    case EV_KEY_INSERTED:
        dealRecvServiceKeyInsert();
        break;
    case EV_TNFE_INIT_FAILED: trayNotifyInfo(this, event.info, TIP_WARNING); break;
    case EV_SECOND_START:
    case EV_RAISE:
        trayShowIcon();
        // Acts as a double click on the tray icon, so the window raised is the one that belongs to
        // the current state.
        sysTrayIconActivated(QSystemTrayIcon::DoubleClick);
        break;
    case EV_NEWS: {
        JsonHandler json;
        // News without an ID, or with the ID stored under NewsId in the state file, is not shown.
        if (event.msgId.isEmpty() ||
            event.msgId == json.readStringFromJson(ConfigFile::stateFilePath(), QStringLiteral("NewsId"), QString())) {
            break;
        }
        showNewsPopup(event.msgId, event.title, event.info, NEWS_SHOW_MS);
        break;
    }
    case EV_MESSAGE_BOX: {
        COwnedModal<MessageBoxDialog> box(new MessageBoxDialog(0, 250, 180, this));
        box->setMessage(event.info);
        box.exec();
        break;
    }
    default:
        break;
    }
}

void LoginPage::updateSystrayState()
{
    LPLOG(QG_LOG_DEBUG, QStringLiteral("====== LoginPage::updateSystrayState ======"));
    ServerMgr* servers = ServerMgr::instance();
    int connected = 0;
    int connecting = 0;
    int idle = 0;
    servers->GetSvrConStateCnt(connected, connecting, idle);
    LPLOG(QG_LOG_INFO,
          QStringLiteral("connected:%1, connecting:%2, disconnect:%3").arg(connected).arg(connecting).arg(idle));
    // Connecting outranks connected: two connected and one connecting give 3, two connected alone
    // give 1, and neither gives 0.
    trayLoginState(connecting > 0 ? 3 : (connected > 0 ? 1 : 0));
    QStringList lines;
    for (const ServerItem& item : ConfigFile::instance()->m_conf->svrList) {
        switch (servers->QueryStateById(item.svr_id)) {
        case 0:
            lines << QStringLiteral("%1: 未连接").arg(item.alias);
            break;
        case 1:
            lines << QStringLiteral("%1: 已连接").arg(item.alias);
            break;
        case 2:
            lines << QStringLiteral("%1: 连接中...").arg(item.alias);
            break;
        default:
            lines << QString();
            break;
        }
    }
    trayToolTip(lines.join(QStringLiteral("\r\n")));
}

void LoginPage::sysTrayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    LPLOG(QG_LOG_DEBUG, QStringLiteral("====== LoginPage::sysTrayIconActivated ======"));
    LPLOG(QG_LOG_INFO, QStringLiteral("LoginPage::sysTrayIconActivated m_curServiceStatus = %1").arg(m_curServiceStatus));
    if (reason != QSystemTrayIcon::DoubleClick && reason != QSystemTrayIcon::Trigger) {
        return;
    }
    switch (m_curServiceStatus) {
    case 0:
        show();
        break;
    case 1:
        hide();
        m_loginActivePage->show();
        m_loginActivePage->activateWindow();
        break;
    case 2:
        // There is no panel when the OpenPanel switch kept it from being made; the click then does
        // nothing.
        if (m_panelPage) {
            m_panelPage->show();
        }
        break;
    case 4: smsDialogShow(true); break;
    default:
        break;
    }
}

void LoginPage::onRecvServiceWorkMode(int workMode)
{
    m_workMode = workMode;
}

void LoginPage::loginBackClicked()
{
    LPLOG(QG_LOG_INFO, QStringLiteral("===== LoginPage::loginBackClicked ====="));
    updateClientStatus(0, QString());
    trayLoginState(0);
}
