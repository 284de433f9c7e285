// What the dialogs and pages ask of the tray and of the login window,
// declared apart from both: a window includes this header and the windows it
// shows, not the tray or the login window and everything they include.
// Each call goes to the named member of the one instance (defined in
// systemtray.cpp and loginpage.cpp).
#ifndef UIROUTES_H
#define UIROUTES_H

#include <QString>

#include "serviceresp.h"

class QWidget;

enum TipKind {
    TIP_INFO = 1,
    TIP_WARNING = 2,
    TIP_ERROR = 3,
    TIP_ERROR_WLAN = 4,
};

// SystemTray::notifyInfo: a popup with the text.
void trayNotifyInfo(QWidget* parent, const QString& text, int kind);
// SystemTray::notifyLoginState.
void trayLoginState(int state);
// SystemTray::onRecvCmdResp: the tray reports the outcome of a command.
void trayCmdResp(TcpResp resp);

// LoginPage::loginBackClicked: the login window back to idle.
void loginWindowBack();
// LoginPage::getCurrentAuthType, getCurrentUserName, getCurrentServerUid,
// getServiceWorkMode.
int loginWindowAuthType();
QString loginWindowUserName();
QString loginWindowServerUid();
int loginWindowWorkMode();
// LoginPage::onRecvCmdResp and onTipWlanAuthButton.
void loginWindowCmdResp(TcpResp resp);
void loginWindowWlanHint();

#endif
