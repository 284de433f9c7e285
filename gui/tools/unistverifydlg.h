// The uninstall verification dialog: shows a random four-digit serial and
// sends it with the code the user typed for the service to check.
#ifndef UNISTVERIFYDLG_H
#define UNISTVERIFYDLG_H

#include "basedialog.h"
#include "serviceresp.h"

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

class UnistVerifyDlg : public BaseDialog {
    Q_OBJECT
public:
    explicit UnistVerifyDlg(QWidget* parent = nullptr);
    ~UnistVerifyDlg() override;

    static QString GenerateSN();
    void onRecvResponse(TcpResp resp);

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
