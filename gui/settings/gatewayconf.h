// The gateway editor: protocol, address, port, name and four option flags of
// one configured gateway, checked when the user confirms.
#ifndef GATEWAYCONF_H
#define GATEWAYCONF_H

#include "basedialog.h"
#include "configdata.h"

class QCheckBox;
class QSpacerItem;
class Ui_GateWayConf;

class GateWayConf : public BaseDialog {
    Q_OBJECT
public:
    GateWayConf(const QString& alias, const QString& address, unsigned int port, const QString& protocol,
                bool oneKeyLogin, const QString& https, const QString& thirdAuth, const QString& subGateway,
                QWidget* parent = nullptr);
    ~GateWayConf() override;

    void setTittle(const QString& title);
    // The edited record, read after exec() returned 1.
    const ServerItem& server() const { return m_item; }
    Ui_GateWayConf* form() const { return ui; }

protected:
    void paintEvent(QPaintEvent* event) override;

private slots:
    void on_sslButton_clicked();
    void on_ipsecButton_clicked();
    void on_uasButton_clicked();
    void on_HttpsCheckBox_clicked(bool checked);
    void on_advButton_clicked();
    void on_advOptionButton_clicked();
    void on_serverOkButton_clicked();

private:
    void chooseProtocol(const QString& protocol, const char* port);
    void httpsShow();
    void httpsHide();
    void advInit();
    void advOptionExpande();
    void advOptionCollapse();
    void toggleAdvanced();
    // Shows or hides one option row; the dialog's height follows.
    void setRowShown(QCheckBox* row, QSpacerItem* spacer, bool shown);

    ServerItem m_item;
    Ui_GateWayConf* ui;
    bool m_advanced = false;
};

#endif
