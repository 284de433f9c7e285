// The main panel: a narrow frameless tool window docked at a screen edge
// with the home, portal, speed-test, work-mode and gateway pages; it also
// turns each gateway's login into application lists and work information.
#ifndef PANELPAGE_H
#define PANELPAGE_H

#include <QPoint>
#include <QWidget>

#include "serviceresp.h"
#include "windowdrag.h"

class PortalWindow;
class GatewayWindow;
class HomeWindow;
class Menu;
class WorkModeWindow;
class QLabel;
class QPushButton;
class QSpacerItem;
class QStackedWidget;
class QToolButton;
class SpeedTestWindow;

class Ui_PanelPage {
public:
    void setupUi(QWidget* window);
    QLabel* logoLabel;
    QLabel* tittleLabel;
    QToolButton* menuButton;
    QPushButton* minWindowsButton;
    QSpacerItem* minSpacer;
    QPushButton* closeWindowsButton;
    QToolButton* homeButton;
    QToolButton* appButton;
    QToolButton* testButton;
    QStackedWidget* panelStack;
};

class PanelPage : public QWidget {
    Q_OBJECT
public:
    enum Edge { EDGE_TOP = 0, EDGE_RIGHT = 1, EDGE_LEFT = 2, EDGE_NONE = 3 };
    static constexpr int SLIDE_MS = 200;
    static constexpr int EDGE_STRIP = 6;
    // Largest IPsec resource list accepted from a gateway.
    static constexpr int MAX_RESOURCE_LIST = 1 << 20;

    explicit PanelPage(QWidget* parent = nullptr);
    ~PanelPage() override;

    void init();
    void show();
    void setToolButtonsEnable(bool homeEnabled, bool appEnabled, bool testEnabled);
    void edgeShow();
    // Shows the page of the stack and highlights its tab.
    void showPage(int index);
    void edgeHide();
    int getEdgeDirect();
    void setLabelImg(const QString& path, QLabel* label);

    void dealServerLoginSuccess(QString& userName, QString& serverId, int serverType);
    void rmDesktopListByServer(QString& serverId);
    void GetServerAppList(QString& serverId, int serverType);
    void ipsecRemoteResRequest(QString& serverId);
    void onRecvResponse(TcpResp resp);

    Ui_PanelPage* m_ui;
    int m_edgeDirect = EDGE_NONE;
    int m_returnPage = 0;
    QString m_userKey;
    Menu* m_menu;
    bool m_justShown = true;
    int m_workMode = 0;
    QPushButton* m_modeButton;
    HomeWindow* m_homeWindow;
    PortalWindow* m_portalWindow;
    SpeedTestWindow* m_speedTestWindow;
    WorkModeWindow* m_workModeWindow;
    GatewayWindow* m_gatewayWindow;

public slots:
    void dealGetResourceListIPSec(QString hostUrl);
    void dealGetResourceListError();
    void on_gatewayInfoButtonClicked();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private slots:
    void on_closeWindowsButton_clicked();
    void onShowMenu();
    void on_minWindowsButton_clicked();
    void on_homeButton_clicked();
    void on_appButton_clicked();
    void on_testButton_clicked();
    void on_modeButtonClicked();

private:
    void slideTo(const QPoint& to);
    void sendCommand(int cmd, const QJsonObject& body);
    void dealWorkInfo(TcpResp& resp);
    // The panel's part of a login once the user's name is known (or known
    // to be unknown).
    void takeLogin(QString& userName, QString& serverId, int serverType);
    static QString loggedInUserOf(const TcpResp& resp);
    void dealDesktopList(TcpResp& resp);
    void savePosition();

    WindowDrag m_drag{this};
    bool m_dragging = false;
    // Where the X server has this window, as the last press on the menu
    // button showed it: the window's own idea may still be 0,0 after the
    // window manager mapped it.
    QPoint m_menuClickOrigin;
    bool m_menuClicked = false;
};

#endif
