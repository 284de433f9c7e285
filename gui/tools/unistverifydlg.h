// The uninstall verification dialog: shows a random four-digit serial and
// sends it with the code the user typed for the service to check.
#ifndef UNISTVERIFYDLG_H
#define UNISTVERIFYDLG_H

#include "basedialog.h"
#include "tcpchannel.h"

class QLabel;
class QLineEdit;
class QPushButton;

class Ui_UnistVerifyDlg {
public:
    void setupUi(QDialog* dialog);

    QLabel* logoLabel;
    QLabel* titleLabel;
    QPushButton* closeButton;
    QLabel* snLabel;
    QLineEdit* passwordEdit;
    QPushButton* cancelButton;
    QPushButton* unistallButton;
};

class UnistVerifyDlg : public BaseDialog, public RespHandler {
    Q_OBJECT
public:
    static constexpr int JSON_ACTION_CMD = 99;

    explicit UnistVerifyDlg(QWidget* parent = nullptr);
    ~UnistVerifyDlg() override;

    static QString GenerateSN();
    void onRecvResponse(TcpChannel* channel, TcpResp& resp) override;

    QString serial() const { return m_serial; }
    Ui_UnistVerifyDlg* form() const { return ui; }
    // How long the service has to answer.
    int m_timeoutMs = 5000;

private slots:
    void on_closeButton_clicked();
    void on_cancelButton_clicked();
    void on_unistallButton_clicked();

private:
    Ui_UnistVerifyDlg* ui;
    QString m_serial;
};

#endif
