// The main panel's first page: greeting, gateway counts, live traffic from
// the service (command 18 every second), running time and favourites.
#ifndef HOMEWINDOW_H
#define HOMEWINDOW_H

#include <QList>
#include <QSet>
#include <QWidget>

#include "appmgr.h"
#include "event.h"
#include "serviceresp.h"

class AppItem;
class QDialog;
class QLabel;
class QListWidgetItem;
class QTimer;
class RateRound;
class Ui_HomeWindow;

class HomeWindow : public QWidget, public IAppListView {
    Q_OBJECT
public:
    static constexpr int MAX_LIST_ITEMS = 8;  // seven favourites and the add tile
    static constexpr int POLL_MS = 1000;

    explicit HomeWindow(QWidget* parent = nullptr);
    ~HomeWindow() override;

    void dealServerSuccess(QString& userName, QString& userKey, QString& serverId);
    void dealServerIdle(QString& serverId);
    void updateUserApp(QString& serverId);
    void setUserInfo(QString& userName, QString& userKey);
    // The running time of the session, or none while its login is unknown.
    void showRunningTime();
    void onRecvResponse(TcpResp resp);

    void updateTotalFlow(quint64 send, quint64 recv);
    void dealGetFlow(TcpResp& resp);
    void dealConnectError(TcpResp& resp);
    void updateGateConCnt();
    void updateTips();
    void initUserApp();
    void addItemToListWidget(AppItem* item);
    void rmDesktopListByServer(QString& serverId);
    void setShadow(QWidget* w);
    void setLabelImg(const QString& path, QLabel* label);

    void appListCleared(const QString& serverId) override;
    void appListLoaded(const QString& serverId) override;
    void appItemRemoved(AppItem* item) override;

    // How long one poll may wait for its reply; a link failure after it.
    static int s_pollTimeoutMs;

    Ui_HomeWindow* m_ui;
    RateRound* m_sendRound;
    RateRound* m_recvRound;
    quint64 m_lastSendTotal = 0;
    quint64 m_lastRecvTotal = 0;
    // A reply with totals came (they may be 0): the next one gives rates.
    bool m_haveTotals = false;
    QTimer* m_flowTimer;
    QString m_userId;
    QDialog* m_favouritesDialog = nullptr;
    int m_getFlowFailCount = 0;

signals:
    void gatewayInfoButtonClicked();
    void appChangeUpdate(QList<AppItem*>* appChangeLst);
    void serviceStateChange(QString uid, Event event);

public slots:
    void on_appMgrAccept();
    void on_appButtonClicked(QListWidgetItem* item);

private slots:
    void onLeftButtonClicked();
    void onRightButtonClicked();
    void onTimeout();
    void on_gatewayInfo_clicked();

private:
    void removeRow(int row);
    bool isShown(AppItem* item) const;

    AppItem* m_addItem = nullptr;
    QSet<QString> m_reloading;
};

#endif
