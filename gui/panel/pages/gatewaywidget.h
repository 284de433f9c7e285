// One gateway's card on the gateway page: name and state icon, and when
// expanded its login time, addresses, traffic and a connect button.
#ifndef GATEWAYWIDGET_H
#define GATEWAYWIDGET_H

#include <QWidget>

#include "configdata.h"
#include "servermgr.h"
#include "serviceresp.h"

class QLabel;
class QPushButton;
class QTimer;

// Plain pointers without initial values: setupUi fills them, and the card passed to it owns the
// widgets.
class Ui_GatewayWidget {
public:
    void setupUi(QWidget* card);
    QLabel* iconLabel;
    QPushButton* titleButton;
    QPushButton* showButton;
    QLabel* loginTime;
    QLabel* loginTimeValue;
    QLabel* localAddr;
    QLabel* localAddrValue;
    QLabel* vnicAddr;
    QLabel* vnicAddrValue;
    QLabel* uploadLabel;
    QLabel* uploadLabelValue;
    QLabel* downLoadLabel;
    QLabel* downLoadLabelValue;
    QPushButton* connectButton;
};

// Call UpdateInfo whenever the gateway's state or details change; the card does not poll for them.
class GatewayWidget : public QWidget {
    Q_OBJECT
public:
    // Leaves room for the title button, which is 45 pixels high.
    static constexpr int COLLAPSED_HEIGHT = 50;
    static constexpr int EXPANDED_HEIGHT = 255;
    static constexpr int BLINK_MS = 300;

    GatewayWidget(int index, ServerItem& item, QWidget* parent = nullptr);
    ~GatewayWidget() override;
    void UpdateInfo();
    // Receives the answer to the logout request; the login goes through the login window instead.
    void onRecvResponse(TcpResp resp);

    Ui_GatewayWidget* m_ui;
    int m_expanded = 0;
    // A copy made at construction, not a view of the configured list.
    ServerItem m_item;
    // As of the last UpdateInfo: 0 disconnected, 1 connected, 2 connecting.
    int m_state = 0;
    QTimer* m_blinkTimer;
    int m_blinkPhase = 0;

signals:
    void sizeChange();

public slots:
    void onTimeOut();

private slots:
    // The names of these two slots are matched to the buttons' object names in setupUi.
    void on_showButton_clicked();
    void on_connectButton_clicked();

private:
    QList<QWidget*> detailWidgets() const;
    void itemExpande();
    void itemCollapse();
    void showDisconnected();
    void showConnecting(const ServerInfo& info);
    void showConnected(const ServerInfo& info);
    void setButtonLook(const QString& text, bool orange);
    QString iconPath(const char* phase) const;
    void setLabelImg(const QString& path, QLabel* label);
};

#endif
