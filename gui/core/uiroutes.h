// How the windows reach each other: a window includes this header, never
// another window's header. Each call is defined in the window that answers
// it (its file is named beside the call) and goes to that window's member;
// a window another one opens or keeps is handed back as a plain QWidget.
// A page may include the header of a child widget it creates itself
// (testing/build/gui_window_includes.py checks both).
#ifndef UIROUTES_H
#define UIROUTES_H

#include <functional>

#include <QList>
#include <QString>

#include "event.h"
#include "serviceresp.h"

class AppItem;
struct ServerItem;
class Menu;
class QDialog;
class QObject;
class QWidget;
class UdpChannel;

enum TipKind {
    TIP_INFO = 1,
    TIP_WARNING = 2,
    TIP_ERROR = 3,
    TIP_ERROR_WLAN = 4,
};

// systemtray.cpp. SystemTray::notifyInfo: a popup with the text.
void trayNotifyInfo(QWidget* parent, const QString& text, int kind);
// SystemTray::notifyLoginState.
void trayLoginState(int state);
// SystemTray::onRecvCmdResp: the tray reports the outcome of a command.
void trayCmdResp(TcpResp resp);
// SystemTray::setSystemTrayToolTips, showSystrayIcon.
void trayToolTip(const QString& tip);
void trayShowIcon();
// SystemTray::getRange: true while a gateway is logged in or logging in.
bool trayLoggedIn();
// The tray's command menu, which the panel's menu button pops up too.
Menu* trayMenu();
// Start-up: the icon shown with its menu, and the service's state changes
// the tray hears from the session.
void trayStart();
void trayListen();

// tipdialog.cpp: the popup at the bottom right with the text, once while
// one with the same text is open.
void showTipPopup(QWidget* parent, const QString& text, int kind);

// loginpage.cpp. LoginPage::loginBackClicked: the login window back to idle.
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
// The login window itself, the owner of the tray's widgets.
QWidget* loginWindow();
// The main panel while a login holds it, else null.
QWidget* loginWindowPanel();
// LoginPage::onServiceStateChange: a state change the window did not hear
// from the service itself (a logout from the menu or the panel).
void loginWindowServiceState(QString uid, Event event);
// LoginPage::sysTrayIconActivated with the tray icon's activation reason.
void loginWindowTrayActivated(int reason);
// LoginPage::updateServerComBox: the gateway list after a new configuration.
void loginWindowUpdateServers();
// LoginPage::login from a gateway card of the panel.
void loginWindowCardLogin(const QString& svrId);
// LoginPage::setServiceGone.
void loginWindowServiceGone(bool gone);
// Start-up: the login window shown and initialised, the service's state
// changes it hears from the session and the work mode from the receiver.
void loginWindowStart();
void loginWindowListen(UdpChannel* receiver);

// loginactivepage.cpp: the "logging in" window shown in place of the login
// window, with or without its back and cancel buttons.
QWidget* newLoginActivePage(bool withButtons);
// messageauthdialog.cpp: the one SMS code dialog, prepared for a new code
// at (x, y), or shown and raised.
void smsDialogStart(int x, int y);
void smsDialogShow(bool raise);
// Start-up: the state changes the dialog hears from the session.
void smsDialogListen();
// pininputdlg.cpp: the key's PIN dialog, a child of parent, whose answer
// (the PIN and the operation it was asked for) goes to closed while context
// lives; asked again for an operation, modal until it closes.
QDialog* newPinDialog(QWidget* parent, QObject* context, std::function<void(QString, int)> closed);
void runPinDialog(QDialog* dialog, int operType);
// certrequestdialog.cpp: a certificate request dialog that deletes itself
// when it closes, shown.
void openCertRequestDialog();
// mdfpwddialog.cpp: the password change dialog, modal until it closes, or
// a new one the caller owns and shows.
void runPasswordDialog();
QWidget* newPasswordDialog();

// panelpage.cpp: a new main panel, initialised; a gateway logged in or out
// (its portal tab, favourites and counts follow).
QWidget* newPanelWindow();
void panelGatewayLoggedIn(QWidget* panel, const QString& user, const QString& svrId, int type);
void panelGatewayLoggedOut(QWidget* panel, const QString& svrId);
// favouritesdialog.cpp: the favourites manager for a user, a child of the
// home page, and the applications whose favourite mark it changed (the
// dialog's own list, null for another object).
QDialog* newFavouritesDialog(QWidget* parent, const QString& userKey);
QList<AppItem*>* favouritesChanged(QObject* dialog);
// newswidget.cpp: a news popup with the item's id, title and text, shown
// for shownMs and then faded out.
void showNewsPopup(const QString& id, const QString& title, const QString& text, int shownMs);

// inputcenteraddrdlg.cpp: a new dialog asking for the configuration
// server's address, not yet shown.
QDialog* newCenterAddressDialog();
// gatewayconf.cpp: the gateway editor, modal to parent, showing shown's
// fields (its name, first address and port, protocol and switches); once
// accepted, true with the edited record in edited.
bool editGateway(QWidget* parent, const QString& title, const ServerItem& shown, ServerItem& edited);
// ipsecnetconf.cpp: the protected-network editor, modal to parent, showing
// network; once accepted, true with "address/prefix" in network.
bool editIpsecNetwork(QWidget* parent, const QString& title, QString& network);
// confpage.cpp, aboutdlg.cpp, tooldialog.cpp: a new settings centre, about
// box and tools dialog, not yet shown, which the caller owns.
QWidget* newSettingsCentre(int loginFlag, int workMode);
QWidget* newAboutBox();
QWidget* newToolDialog();

#endif
