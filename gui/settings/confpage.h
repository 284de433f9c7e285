// The settings centre: general, advanced and IPsec pages over the
// configuration model, locked while a gateway is logged in. Changes reach
// the service as one configuration text (command 3) when it is closed.
#ifndef CONFPAGE_H
#define CONFPAGE_H

#include <QList>
#include <QString>

#include "basedialog.h"
#include "configdata.h"
#include "serviceresp.h"

class QPushButton;
class QTableWidget;
class QTableWidgetItem;
class QTreeWidgetItem;
class Toast;
class Ui_ConfPage;

class ConfPage : public BaseDialog {
    Q_OBJECT
public:
    // The service reads a configuration text of at most this many bytes.
    static constexpr int MAX_CONF_TEXT = 16383;

    ConfPage(int loginState, int workMode, QWidget* parent = nullptr);
    ~ConfPage() override;

    bool eventFilter(QObject* watched, QEvent* event) override;
    void onRecvResponse(TcpResp resp);

    QString constructSendBuf();
    Ui_ConfPage* form() const { return ui; }
    QTableWidget* serverTable() const { return m_serverTable; }
    QTableWidget* netTable() const { return m_netTable; }
    const QList<ServerItem>& workingServers() const { return m_svrList; }
    Toast* hintToast() const { return m_toast; }
    // How long the service has to acknowledge the configuration text.
    int m_sendTimeoutMs = 10000;

signals:
    void recvCmdResp(TcpResp resp);

protected:
    void paintEvent(QPaintEvent* event) override;

private slots:
    void on_treeWidgetItemClicked(QTreeWidgetItem* item, int column);
    void on_closeWindowsButton_clicked();
    void on_clickedAddServer();
    void on_clickedEditServer();
    void on_clickedDelServer();
    void on_tableDoubleClicked(QTableWidgetItem* item);
    void on_tableNetDoubleClicked(QTableWidgetItem* item);
    void on_ipsecNetAddBnt_clicked();
    void on_ipsecNetDelBnt_clicked();
    void on_updateConfButton_clicked();
    void on_openModeConfigFlag_clicked(bool checked);

private:
    void initNormalConf(int loginState);
    void initAdvConf(int loginState);
    void initIPSecConf(int loginState);
    void setVnicWidgetsVisible(bool visible);
    bool checkVnicConf();
    QString ipsecNetGetItemStr(int row);
    void ipsecNetSetItem(int row, const QString& network);
    bool isSameNetItemConf(QString& network);
    bool isSameNetItemUI(QString& network);
    void dealOnlineWidgetEvent(QObject* watched, QEvent* event);
    void dealOfflineWidgetEvent(QObject* watched, QEvent* event);
    void warn(const QString& text);

    // Gateway table and working list.
    void buildServerTable(int loginState);
    void addServer(const ServerItem& item);
    void updateTable();
    void fitServerTableHeight();
    bool isServerConflict(const ServerItem& item);
    ServerItem rowServer(int row) const;
    int addressIndexOfRow(int row) const;
    void updateSvrByUuid(const QString& id, const ServerItem& item, int addrIndex);
    void deleteSvrByUuid(const QString& id);
    bool refuseInWorkMode(const QString& text);

    // Close sequence.
    bool applyChangesToModel();
    static bool isSameServerList(const QList<ServerItem>& a, const QList<ServerItem>& b);
    // Whether the service holds the gateway as it is (the model's list).
    static bool isSavedServer(const ServerItem& item);
    bool applyIpsecChanges();
    void closeEx();

    Ui_ConfPage* ui;
    QTableWidget* m_serverTable = nullptr;
    QTableWidget* m_netTable = nullptr;
    QList<ServerItem> m_svrList;
    QPushButton* m_addSvrBtn = nullptr;
    QPushButton* m_editSvrBtn = nullptr;
    QPushButton* m_delSvrBtn = nullptr;
    QPushButton* m_addNetBtn = nullptr;
    QPushButton* m_delNetBtn = nullptr;
    int m_workMode;
    int m_loginState;
    Toast* m_toast;
    // The model as the update in flight would leave it: taken once the
    // service has confirmed.
    ConfigData m_unsent;
    bool m_unsentServers = false;
};

#endif
