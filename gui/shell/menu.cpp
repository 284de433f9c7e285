/*
 * Builds the command menu and carries out what its entries ask for. regMenuAct() ties each action
 * to a Menu slot, which opens a dialog, starts a separate program or sends a command through
 * ServiceSession. Replies to commands sent with ask() come back to onRecvResponse(), which turns a
 * failure into a popup and a successful logout into the serviceStateChange signal. The login flag
 * and the enabled state of the logout entry are set from outside, by
 * SystemTray::notifyLoginState().
 */
#include "menu.h"

#include <QAction>
#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QRect>

#include "jsonhandler.h"
#include "outsidetools.h"
#include "panelresources.h"
#include "processmanager.h"
#include "quillgatelog.h"
#include "screenmgr.h"
#include "servicesession.h"
#include "uiroutes.h"
#include "useroper.h"

#define MENULOG(level, text) QGLOG(level, "menu", text)

namespace {

QString programDir()
{
    return QCoreApplication::applicationDirPath();
}

// The dialog of a menu entry opened again replaces the one it opened before.
void renewDialog(QWidget*& slot, QWidget* (*make)())
{
    // Deleting null does nothing, so the first opening takes the same path. Until make() returns,
    // the slot still holds the deleted pointer, so make() must not reach the old dialog through
    // it.
    delete slot;
    slot = make();
}

}  // namespace

// The menu belongs to the parent widget and the actions to this object, since QMenu::addAction()
// does not take ownership of an action it is given. Entries appear in the order they are
// registered, and the separators cut them into three groups.
Menu::Menu(QWidget* parent)
    : QObject(parent), m_menu(new QMenu(parent)), m_mdfPwdAct(new QAction(this)), m_checkVerAct(new QAction(this)),
      m_aboutAct(new QAction(this)), m_exitAct(new QAction(this)), m_logoutAct(new QAction(this)),
      m_settingAct(new QAction(this)), m_toolAct(new QAction(this))
{
    initPanelResources();
    regMenuAct(m_menu, m_settingAct, QStringLiteral("打开设置"), QStringLiteral(":/res/menuicon/menu_setting.png"),
               &Menu::openSettingFunc);
    regMenuAct(m_menu, m_toolAct, QStringLiteral("辅助工具"), QStringLiteral(":/res/menuicon/menu_tool.png"),
               &Menu::showToolFunc);
    regMenuAct(m_menu, m_mdfPwdAct, QStringLiteral("修改口令"), QStringLiteral(":/res/menuicon/menu_modify.png"),
               &Menu::mdfPwdActFunc);
    regMenuAct(m_menu, m_logoutAct, QStringLiteral("退出登录"), QStringLiteral(":/res/menuicon/menu_logout.png"),
               &Menu::logoutActFunc);
    m_menu->addSeparator();
    regMenuAct(m_menu, m_checkVerAct, QStringLiteral("检查更新"), QStringLiteral(":/res/menuicon/menu_checkver.png"),
               &Menu::checkVerActFunc);
    regMenuAct(m_menu, m_aboutAct, QStringLiteral("关于软件"), QStringLiteral(":/res/menuicon/menu_about.png"),
               &Menu::aboutActFunc);
    m_menu->addSeparator();
    regMenuAct(m_menu, m_exitAct, QStringLiteral("退出"), QStringLiteral(":/res/menuicon/menu_exit.png"),
               &Menu::exitActFunc);
}

Menu::~Menu()
{
    // The settings windows from openSettingFunc() need no delete here: they free themselves on
    // close.
    delete m_confPage;
    delete m_aboutDlg;
    delete m_mdfPwdDlg;
    delete m_toolDlg;
}

void Menu::regMenuAct(QMenu* menu, QAction* action, const QString& text, const QString& icon, void (Menu::*slot)())
{
    action->setText(text);
    action->setIcon(QIcon(icon));
    menu->addAction(action);
    // The signal carries a checked flag that the slots do not take; Qt drops surplus signal
    // arguments.
    connect(action, &QAction::triggered, this, slot);
}

// The page gets the login flag and work mode as they stand at this moment. A later change of
// m_loginFlag is not passed on from here to a page already open.
void Menu::openSettingFunc()
{
    const int workMode = loginWindowWorkMode();
    // Each opening is a window of its own that closes itself.
    QWidget* page = newSettingsCentre(m_loginFlag, workMode);
    page->setAttribute(Qt::WA_DeleteOnClose);
    page->show();
}

void Menu::showToolFunc()
{
    renewDialog(m_toolDlg, newToolDialog);
    m_toolDlg->show();
}

void Menu::mdfPwdActFunc()
{
    renewDialog(m_mdfPwdDlg, newPasswordDialog);
    m_mdfPwdDlg->show();
}

void Menu::aboutActFunc()
{
    renewDialog(m_aboutDlg, newAboutBox);
    // Set before show(), because Qt applies a changed modality to a visible window only after it
    // is hidden and shown again.
    m_aboutDlg->setWindowModality(Qt::ApplicationModal);
    m_aboutDlg->show();
    // Beside the panel rather than over it (placed once shown: a parentless
    // box centres itself when it gets its size).
    QWidget* panel = m_anchor ? m_anchor.data() : loginWindowPanel();
    // With no visible panel the box keeps the place it got when shown. m_anchor becomes null by
    // itself when its window is destroyed, and the login window's panel is used instead.
    if (panel != nullptr && panel->isVisible()) {
        const QRect place = panel->frameGeometry();
        m_aboutDlg->move(
            ScreenMgr::besideOf(place, m_aboutDlg->frameGeometry().size(), ScreenMgr::availableAreaFor(panel, place)));
    }
}

// Asks the service to log out and calls setUserLogout() without looking at the result. The reply,
// good or bad, is handled in onRecvResponse().
void Menu::logoutActFunc()
{
    const QJsonObject body{{QStringLiteral("Action"), QStringLiteral("TAC_UI_LOGOUT")}, {QStringLiteral("SvrId"), QString()}};
    ServiceSession::instance()->ask(this, ServiceCmd::JSON_ACTION, QString::fromUtf8(QJsonDocument(body).toJson()),
                                    ServiceSession::requestDeadlineMs(), &Menu::onRecvResponse);
    UserOper::instance()->setUserLogout();
}

void Menu::checkVerActFunc()
{
    // A check from the menu passes "0"; UiManager::startUpgrade() passes "1" for the checks it
    // runs at start-up and on its timer.
    runUpgradeTool(programDir(), QStringLiteral("0"));
}

// The service is told before the program leaves, and tell() is given no handler for a reply.
// exit(0) only makes the event loop end, so this function still returns to its caller.
void Menu::exitActFunc()
{
    MENULOG(QG_LOG_INFO, QStringLiteral("exit requested from the menu"));
    ServiceSession::instance()->tell(ServiceCmd::EXIT, QString());
    QCoreApplication::exit(0);
}

void Menu::restartServiceFunc()
{
    ServiceSession::instance()->ask(this, ServiceCmd::RESTART_SERVICE, QString(), ServiceSession::requestDeadlineMs(),
                                    &Menu::onRecvResponse);
}

// Starts a program from the application's own folder, without arguments. With the folder C:/App
// and the name PolicyFileExamine.exe, the path checked is C:/App/PolicyFileExamine.exe; if it is
// absent, only the log says so.
void Menu::runOutsideProgram(const QString& name)
{
    // Programs the system does not ship: a missing one starts nothing.
    const QString path = QStringLiteral("%1/%2").arg(programDir(), name);
    if (!QFileInfo::exists(path)) {
        MENULOG(QG_LOG_ERROR, QStringLiteral("%1 file is not exist.").arg(path));
        return;
    }
    ProcessManager::instance()->startProcess(path, QStringList());
}

void Menu::showTrustCertFunc()
{
    runOutsideProgram(QStringLiteral("TrustedCertManager.exe"));
}

void Menu::showLocalCertFunc()
{
    runOutsideProgram(QStringLiteral("LocalUserCertLookup.exe"));
}

void Menu::showPolicyFileFunc()
{
    runOutsideProgram(QStringLiteral("PolicyFileExamine.exe"));
}

void Menu::showLogActFunc()
{
    MENULOG(QG_LOG_DEBUG, QStringLiteral("====== Menu::showLogActFunc ======"));
    // A returned text is shown to the user, an empty one means no popup. Kind 3 gives the popup
    // the error image and heading.
    const QString notice = openServiceLog(programDir());
    if (!notice.isEmpty()) {
        trayNotifyInfo(nullptr, notice, 3);
    }
}

void Menu::showSpiFunc()
{
    MENULOG(QG_LOG_DEBUG, QStringLiteral("====== Menu::showSpiFunc ======"));
    const QString notice = runSpiTool(programDir());
    if (!notice.isEmpty()) {
        trayNotifyInfo(nullptr, notice, 3);
    }
}

// A failed logout or restart ends in a popup naming the operation. JSON_ACTION can be named as
// logout because that is the one JSON action this class sends. Other commands reach the switch
// without a look at err, so an EXIT reply quits the program even if it carries an error.
void Menu::onRecvResponse(TcpResp resp)
{
    MENULOG(QG_LOG_DEBUG, QStringLiteral("====== Menu::onRecvResponse ======"));
    if (resp.err != 0 && (resp.cmd == ServiceCmd::RESTART_SERVICE || resp.cmd == ServiceCmd::JSON_ACTION)) {
        MENULOG(QG_LOG_ERROR, QStringLiteral("cmd %1 failed, err:%2").arg(resp.cmd).arg(resp.err));
        const QString what =
            resp.cmd == ServiceCmd::RESTART_SERVICE ? QStringLiteral("重启服务") : QStringLiteral("退出登录");
        trayNotifyInfo(nullptr, RequestFailureText(what, resp), TIP_ERROR);
        return;
    }
    switch (resp.cmd) {
    case ServiceCmd::EXIT:
        MENULOG(QG_LOG_INFO, QStringLiteral("recv exit response"));
        QCoreApplication::exit(0);
        break;
    case ServiceCmd::RESTART_SERVICE: MENULOG(QG_LOG_INFO, QStringLiteral("recv restart response")); break;
    case ServiceCmd::JSON_ACTION: dealJsonActionResp(resp); break;
    default:
        MENULOG(QG_LOG_ERROR, QStringLiteral("recv cmd err, cmd:%1").arg(resp.cmd));
        break;
    }
}

void Menu::dealJsonActionResp(TcpResp& resp)
{
    JsonHandler json;
    const QString action = json.msgRespInfoParse(resp.buf.toUtf8(), QString(), QStringLiteral("Action"));
    // Only the logout reply becomes a state change; a reply with another action is dropped without
    // a log line.
    if (action != QLatin1String("TAC_UI_LOGOUT")) {
        return;
    }
    MENULOG(QG_LOG_INFO, QStringLiteral("recv logout response"));
    Event event;
    // -1 is not a code that SystemTray::onServiceStateChange() acts on, so the tray shows nothing
    // for it. The login window receives the same event.
    event.event = -1;
    emit serviceStateChange(QString(), event);
}
