/*
 * Runs the tray icon and sends the program's notices to the user. One SystemTray, created by the
 * first instance() call, holds the icon, the Menu and the blink timer; the free functions at the
 * end let other code reach it without naming the class. State changes from the service session and
 * from the menu's logout meet in onServiceStateChange(), while notifyLoginState() sets the icon,
 * the blinking and the logout entry together. init() must have run before clicks on the icon or
 * blink ticks have an effect.
 */
#include "systemtray.h"

#include <QAction>
#include <QMenu>
#include <QTimer>

#include "configfile.h"
#include "menu.h"
#include "quillgatelog.h"
#include "servicesession.h"
#include "xmlhandler.h"

#define TRAYLOG(level, text) QGLOG(level, "systemtray", text)

namespace {
const char kOnline[] = ":/res/systray_online.ico";
const char kOffline[] = ":/res/systray_offline.ico";
// onServiceStateChange() acts on these two codes only.
constexpr int MESSAGE_EVENT = 200;
constexpr int TOOLTIP_EVENT = 201;
}  // namespace

SystemTray* SystemTray::instance()
{
    // Built on first use, so the QApplication must exist by then. The constructor calls
    // loginWindow(), which UiManager has already called by the time it asks for trayMenu().
    static SystemTray* one = new SystemTray;
    return one;
}

SystemTray::SystemTray()
    : QWidget(loginWindow()),
      m_trayIcon(new QSystemTrayIcon),
      m_menu(new Menu(this)),
      m_blinkTimer(new QTimer),
      m_onlineIcon(QString::fromLatin1(kOnline)),
      m_offlineIcon(QString::fromLatin1(kOffline))
{
    // Only an owner for the icon, the menu and the notices: never shown, or
    // the login window's first show would put this empty child over its
    // gateway selector and take the selector's clicks and wheel.
    hide();
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The menu's logout result reaches the windows as an ordinary state change.
    connect(m_menu, &Menu::serviceStateChange, loginWindow(),
            [](QString uid, Event event) { loginWindowServiceState(uid, event); });
    // Connected after the login window, so on a menu logout that window's handler runs first: Qt
    // calls slots in connection order.
    connect(m_menu, &Menu::serviceStateChange, this, &SystemTray::onServiceStateChange);
}

// Meant to run once: a second call would repeat the connections, and each click on the icon would
// be delivered twice.
void SystemTray::init()
{
    TRAYLOG(QG_LOG_DEBUG, QStringLiteral("====== SystemTray::init ======"));
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    TRAYLOG(QG_LOG_INFO, QStringLiteral("systemtray state:%1").arg(available ? 1 : 0));
    m_trayIcon->setIcon(QIcon(QString::fromLatin1(kOffline)));
    // Done even when no tray is available, since Qt adds a visible icon by itself once a tray
    // appears.
    m_trayIcon->setVisible(true);
    m_trayIcon->setToolTip(QStringLiteral("QuillGate"));
    m_trayIcon->setContextMenu(m_menu->menu());
    if (!available) {
        TRAYLOG(QG_LOG_ERROR, QStringLiteral("systemtray is unavailable"));
    }
    connect(m_trayIcon, &QSystemTrayIcon::activated, loginWindow(),
            [](QSystemTrayIcon::ActivationReason reason) { loginWindowTrayActivated(reason); });
    connect(m_blinkTimer, &QTimer::timeout, this, &SystemTray::onTimeOut);
}

void SystemTray::setIcon(const QString& path)
{
    m_trayIcon->setIcon(QIcon(path));
    m_trayIcon->setVisible(true);
}

// States 0 and 2 mean logged out, 1 logged in with a steady icon, 3 blinking. Another state
// changes nothing, so blinking under way goes on. The flag is copied into Menu because
// openSettingFunc() reads it there.
void SystemTray::notifyLoginState(int state, const QString& /*text*/)
{
    switch (state) {
    case 0:
    case 2:
        m_loginFlag = 0;
        m_menu->m_loginFlag = 0;
        m_menu->m_logoutAct->setEnabled(false);
        // Left running, the timer would overwrite the icon at its next tick.
        m_blinkTimer->stop();
        setIcon(QString::fromLatin1(kOffline));
        break;
    case 1:
        m_loginFlag = 1;
        m_menu->m_loginFlag = 1;
        m_menu->m_logoutAct->setEnabled(true);
        m_blinkTimer->stop();
        setIcon(QString::fromLatin1(kOnline));
        break;
    case 3:
        // A blinking icon already counts as logged in: trayLoggedIn() is true and logout is
        // enabled. The icon first changes at the first tick.
        m_loginFlag = 1;
        m_menu->m_loginFlag = 1;
        m_menu->m_logoutAct->setEnabled(true);
        m_blinkTimer->start(BLINK_MS);
        break;
    default:
        break;
    }
}

void SystemTray::onTimeOut()
{
    // The very first tick makes the index 1 and shows the offline icon, the next makes it 0 and
    // shows the online one. The index outlives a stop, so later blinking resumes from where it
    // ended.
    static int index = 0;
    index = (index + 1) % 2;
    m_trayIcon->setIcon(index == 0 ? m_onlineIcon : m_offlineIcon);
    m_trayIcon->setVisible(true);
}

void SystemTray::setSystemTrayToolTips(const QString& tip)
{
    // An empty tip leaves the present tooltip standing, whereas a TOOLTIP_EVENT sets its text as
    // it comes.
    if (!tip.isEmpty()) {
        // One log line per tooltip: its line breaks shown as "|".
        QString line = tip;
        TRAYLOG(QG_LOG_INFO, QStringLiteral("tray tooltip: %1").arg(line.replace(QStringLiteral("\r\n"), QStringLiteral("|"))));
        m_trayIcon->setToolTip(tip);
    }
}

// The title is not used: the popup picks its heading from kind. showTipPopup() drops an empty text
// and one that an open popup already shows.
void SystemTray::showMessage(QWidget* parent, const QString& /*title*/, const QString& text, int kind)
{
    showTipPopup(parent, text, kind);
}

void SystemTray::notifyInfo(QWidget* parent, const QString& text, int kind)
{
    showMessage(parent, QStringLiteral("消息提示"), text, kind);
}

void SystemTray::notifyBubble(const QString& title, const QString& text)
{
    // The 10000 ms is a hint that the platform may ignore.
    m_trayIcon->showMessage(title, text, QSystemTrayIcon::Information, 10000);
}

void SystemTray::showSystrayIcon()
{
    m_trayIcon->setVisible(true);
}

void SystemTray::onServiceStateChange(QString uid, Event event)
{
    if (event.event == TOOLTIP_EVENT) {
        m_trayIcon->setToolTip(event.info);
        return;
    }
    if (event.event != MESSAGE_EVENT || !event.msgId.isEmpty()) {
        return;
    }
    const QString alias = uid.isEmpty() ? QString() : ConfigFile::instance()->getServerAliasByServerUid(uid);
    // A type outside the range is shown as information.
    const int kind = (event.type >= TIP_INFO && event.type <= TIP_ERROR) ? event.type : TIP_INFO;
    // Both values go into one arg() call, so a "%2" inside an alias stays as text. Alias "Office"
    // and info "connected" give "Office connected".
    const QString text = alias.isEmpty() ? event.info : QStringLiteral("%1 %2").arg(alias, event.info);
    showMessage(this, QStringLiteral("消息提示"), text, kind);
}

void SystemTray::onRecvCmdResp(TcpResp resp)
{
    TRAYLOG(QG_LOG_DEBUG, QStringLiteral("====== SystemTray::onRecvCmdResp ======"));
    // For these codes buf is shown as it is, not parsed: -2 and -99 end here, -1 and -100 go on.
    if (resp.err >= -99 && resp.err <= -2) {
        TRAYLOG(QG_LOG_ERROR, QStringLiteral("QuillGateClient inner error, errno:%1").arg(resp.err));
        showMessage(this, QStringLiteral("消息提示"), resp.buf, TIP_ERROR);
        return;
    }
    XmlHandler xml;
    QByteArray body = resp.buf.toUtf8();
    const QString text = xml.msgRespInfoParse(body, QString(), QStringLiteral("ErrorInfo"));
    if (resp.cmd == ServiceCmd::SAVE_CONFIG) {
        showMessage(this, QStringLiteral("消息提示"), text, TIP_INFO);
    } else if (resp.cmd == ServiceCmd::JSON_ACTION && resp.err == 0) {
        showMessage(this, QStringLiteral("消息提示"), text, TIP_INFO);
        // State 0 also stops any blinking and disables the logout entry.
        notifyLoginState(0, QString());
    }
}

void trayNotifyInfo(QWidget* parent, const QString& text, int kind)
{
    SystemTray::instance()->notifyInfo(parent, text, kind);
}

void trayLoginState(int state)
{
    SystemTray::instance()->notifyLoginState(state, QString());
}

void trayCmdResp(TcpResp resp)
{
    SystemTray::instance()->onRecvCmdResp(resp);
}

void trayToolTip(const QString& tip) { SystemTray::instance()->setSystemTrayToolTips(tip); }

void trayShowIcon() { SystemTray::instance()->showSystrayIcon(); }

bool trayLoggedIn() { return SystemTray::instance()->getRange() != 0; }

Menu* trayMenu() { return SystemTray::instance()->trayMenu(); }

void trayStart() { SystemTray::instance()->init(); }

// Meant to run once: each further call adds a connection, and a state change would be handled once
// more.
void trayListen()
{
    QObject::connect(ServiceSession::instance(), &ServiceSession::stateChanged, SystemTray::instance(),
                     &SystemTray::onServiceStateChange);
}
