// The notification-area icon: login state (blinking while a login runs),
// tooltip, context menu, and the popups every window reports through.
#ifndef SYSTEMTRAY_H
#define SYSTEMTRAY_H

#include <QIcon>
#include <QSystemTrayIcon>
#include <QWidget>

#include "event.h"
#include "serviceresp.h"
#include "uiroutes.h"

class Menu;
class QTimer;

class SystemTray : public QWidget {
    Q_OBJECT
public:
    // Time between two icon swaps; one online and offline cycle takes 400 ms.
    static constexpr int BLINK_MS = 200;

    static SystemTray* instance();

    void init();
    void notifyLoginState(int state, const QString& text);
    void setSystemTrayToolTips(const QString& tip);
    void showMessage(QWidget* parent, const QString& title, const QString& text, int kind);
    void notifyInfo(QWidget* parent, const QString& text, int kind);
    void notifyBubble(const QString& title, const QString& text);
    // Gives the login flag: 1 after login states 1 and 3, 0 after 0 and 2 or before the first
    // report.
    int getRange() const { return m_loginFlag; }
    void showSystrayIcon();

    QSystemTrayIcon* trayIcon() const { return m_trayIcon; }
    Menu* trayMenu() const { return m_menu; }
    QTimer* blinkTimer() const { return m_blinkTimer; }

public slots:
    // Fed by ServiceSession::stateChanged and by the menu's own signal.
    void onServiceStateChange(QString uid, Event event);
    void onRecvCmdResp(TcpResp resp);

private slots:
    void onTimeOut();

private:
    // Private, so that instance() is the one place that creates the object.
    SystemTray();
    void setIcon(const QString& path);

    QSystemTrayIcon* m_trayIcon;
    Menu* m_menu;
    QTimer* m_blinkTimer;
    QIcon m_onlineIcon;
    QIcon m_offlineIcon;
    // Written together with Menu::m_loginFlag in notifyLoginState(); the two must stay equal.
    int m_loginFlag = 0;
};

#endif
