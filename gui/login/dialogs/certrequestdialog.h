// Asks the service to have a new certificate issued online through the
// identity-authentication (UAS) gateway the user is logged in to.
#ifndef CERTREQUESTDIALOG_H
#define CERTREQUESTDIALOG_H

#include <QJsonObject>
#include <QPixmap>

#include "basedialog.h"

class QLineEdit;
class Ui_CertRequestDialog;

class CertRequestDialog : public BaseDialog {
    Q_OBJECT
public:
    explicit CertRequestDialog(QWidget* parent = nullptr);
    ~CertRequestDialog() override;

    void setLineEditStyle(QLineEdit* edit, QPixmap& icon, const QString& placeholder);
    void setLineEditPixmap(QLineEdit* edit, QPixmap icon);

    Ui_CertRequestDialog* form() const { return ui; }
    // The request button takes no press while a request runs.
    void setRequestRunning(bool running);

protected:
    void paintEvent(QPaintEvent* event) override;

private slots:
    void on_requestBtn_clicked();
    void on_closeButton_clicked();
    void on_backButton_clicked();

private:
    Ui_CertRequestDialog* ui;
};

#endif
