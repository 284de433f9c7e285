// Adds or changes one protected network of the peer: a subnet address and a
// prefix length, the address turned into the network address whenever the
// prefix length has been edited.
#ifndef IPSECNETCONF_H
#define IPSECNETCONF_H

#include "basedialog.h"

class QLabel;
class QLineEdit;
class QPushButton;

class Ui_IPSecNetConf {
public:
    void setupUi(QDialog* dialog);

    QLabel* logoLabel;
    QLabel* tittleLabel;
    QPushButton* serverCloseButton;
    QLabel* ipLabel;
    QLineEdit* addrEdit;
    QLabel* portLabel;
    QLineEdit* portEdit;
    QPushButton* serverCancelButton;
    QPushButton* serverOkButton;
};

class IPSecNetConf : public BaseDialog {
    Q_OBJECT
public:
    IPSecNetConf(const QString& network, QWidget* parent = nullptr);
    ~IPSecNetConf() override;

    void setTittle(const QString& title);
    // "address/prefix", read after exec() returned 1.
    QString resultText() const { return m_result; }
    Ui_IPSecNetConf* form() const { return ui; }

protected:
    void paintEvent(QPaintEvent* event) override;

private slots:
    void on_portEdit_editingFinished();
    void on_serverOkButton_clicked();

private:
    QString m_subnet;
    QString m_prefix;
    QString m_result;
    Ui_IPSecNetConf* ui;
};

#endif
