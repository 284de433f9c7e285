// Stand-in of the login window with the calls the start-up, the receiver and
// the tray make; the login window's own work replaces it.
#ifndef LOGINPAGE_H
#define LOGINPAGE_H

#include <QSystemTrayIcon>
#include <QWidget>

#include "event.h"

class LoginPage : public QWidget {
    Q_OBJECT
public:
    static LoginPage* instance();
    void init();

    int m_clientState = 0;  // 0 idle, 1 logging in, 2 logged in, 4 SMS code awaited
    int m_workMode = -1;
    int m_raised = 0;
    int m_wlanHints = 0;

public slots:
    void onServiceStateChange(QString uid, Event event);
    void onRecvServiceWorkMode(int workMode);
    void sysTrayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void onTipWlanAuthButton();

private:
    LoginPage();
};

#endif
