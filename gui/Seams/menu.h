// Stand-in of the tray's context menu: its entries, the logout action the
// tray enables, the login flag, and the exit that tells the service.
#ifndef MENU_H
#define MENU_H

#include <QObject>

#include "event.h"
#include "tcpchannel.h"

class QAction;
class QMenu;
class QWidget;

class Menu : public QObject, public RespHandler {
    Q_OBJECT
public:
    static constexpr int EXIT_CMD = 9;
    static constexpr int JSON_ACTION_CMD = 99;

    explicit Menu(QWidget* parent);
    ~Menu() override;

    QMenu* menu() const { return m_menu; }
    void onRecvResponse(TcpChannel* channel, TcpResp& resp) override;

    QAction* m_logoutAct;
    QAction* m_exitAct;
    int m_loginFlag = 0;

signals:
    void serviceStateChange(QString uid, Event event);

public slots:
    void logoutActFunc();
    void exitActFunc();

private:
    QMenu* m_menu;
};

#endif
