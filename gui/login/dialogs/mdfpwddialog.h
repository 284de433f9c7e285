// Changes the password of the current gateway account, or the USB key's PIN
// when the login window is set to key login; the service's reply goes on to
// the login window and the tray.
#ifndef MDFPWDDIALOG_H
#define MDFPWDDIALOG_H

#include <QJsonObject>
#include <QString>

#include "basedialog.h"
#include "serviceresp.h"

class Ui_MdfPwdDialog;

// True when pwd holds only ASCII letters, digits and "!@._-".
bool checkPwdForm(const QString& pwd);

// The fields of one change request.
struct LoginData {
    int loginType = 0;
    QString svrId;
    QString userName;
    QString oldPwd;
    QString newPwd;
};

class MdfPwdDialog : public BaseDialog {
    Q_OBJECT
public:
    // Every typed text must stay below this many UTF-8 bytes.
    static constexpr int FIELD_BYTES = 100;
    static constexpr int PIN_MIN = 8;
    static constexpr int PIN_MAX = 16;

    explicit MdfPwdDialog(QWidget* parent = nullptr);
    ~MdfPwdDialog() override;

    void onRecvResponse(TcpResp resp);
    Ui_MdfPwdDialog* form() const { return ui; }
    int mode() const { return m_authType; }

signals:
    void recvCmdResp(TcpResp resp);

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void on_mdfCloseButton_clicked();
    void on_okButton_clicked();

private:
    // The refusal text for the typed fields, empty when they may be sent.
    QString checkFields(const QByteArray& user, const QByteArray& oldPwd, const QByteArray& newPwd,
                        const QByteArray& confirm) const;
    static QJsonObject requestBody(const LoginData& data);
    void clearPasswords();

    Ui_MdfPwdDialog* ui;
    int m_authType;
};

#endif
