// The desktop program's command menu: the tray icon's context menu, also
// popped up by the main panel's menu button.
#ifndef MENU_H
#define MENU_H

#include <QObject>
#include <QPointer>

#include "event.h"
#include "serviceresp.h"

class QAction;
class QMenu;
class QWidget;

class Menu : public QObject {
    Q_OBJECT
public:
    explicit Menu(QWidget* parent);
    ~Menu() override;

    QMenu* menu() const { return m_menu; }
    void regMenuAct(QMenu* menu, QAction* action, const QString& text, const QString& icon, void (Menu::*slot)());
    void onRecvResponse(TcpResp resp);
    void dealJsonActionResp(TcpResp& resp);

    QMenu* m_menu;
    QAction* m_mdfPwdAct;
    QAction* m_checkVerAct;
    QAction* m_aboutAct;
    QAction* m_exitAct;
    QAction* m_logoutAct;
    QAction* m_settingAct;
    QAction* m_toolAct;
    QWidget* m_confPage = nullptr;
    QWidget* m_aboutDlg = nullptr;
    QWidget* m_mdfPwdDlg = nullptr;
    QWidget* m_toolDlg = nullptr;
    int m_loginFlag = 0;
    // The window that popped the menu up, while it runs: the about box
    // opens beside it.
    QPointer<QWidget> m_anchor;

signals:
    void serviceStateChange(QString uid, Event event);

public slots:
    void showTrustCertFunc();
    void showLogActFunc();
    void showLocalCertFunc();
    void showPolicyFileFunc();
    void showSpiFunc();
    void showToolFunc();
    void mdfPwdActFunc();
    void checkVerActFunc();
    void aboutActFunc();
    void exitActFunc();
    void logoutActFunc();
    void openSettingFunc();
    void restartServiceFunc();

private:
    void runOutsideProgram(const QString& name);
};

#endif
