/*
 * Keeps the one login window of the program and brings it forward, either on the event a second
 * start sends or on a click on the tray icon. Work mode, raises and hints are only recorded in
 * public fields.
 */
#include "loginpage.h"

#include "quillgatelog.h"

namespace {
constexpr int HANDOFF_EVENT = 28;
}

LoginPage* LoginPage::instance()
{
    // Created on the first call and not deleted here; being a widget, it needs the QApplication to
    // exist before that call.
    static LoginPage* one = new LoginPage;
    return one;
}

LoginPage::LoginPage()
{
    setObjectName(QStringLiteral("LoginPage"));
    setWindowTitle(QStringLiteral("QuillGate"));
    resize(360, 480);
}

void LoginPage::init()
{
    QGLOG(QG_LOG_DEBUG, "loginpage", QStringLiteral("====== LoginPage::init ======"));
}

void LoginPage::onServiceStateChange(QString uid, Event event)
{
    // A second start of the program asks the running one to come forward.
    if (uid.isEmpty() && event.event == HANDOFF_EVENT) {
        ++m_raised;
        QGLOG(QG_LOG_INFO, "loginpage", QStringLiteral("raise login window on request of a second start"));
        show();
        raise();
        activateWindow();
    }
}

void LoginPage::onRecvServiceWorkMode(int workMode)
{
    m_workMode = workMode;
}

void LoginPage::sysTrayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) {
        show();
        raise();
    }
}

void LoginPage::onTipWlanAuthButton()
{
    ++m_wlanHints;
}
