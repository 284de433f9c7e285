// The SMS second factor: asks the gateway for a code, sends the typed code,
// or gives the factor up, each as one command-104 request to the service.
#ifndef MESSAGEAUTHDIALOG_H
#define MESSAGEAUTHDIALOG_H

#include <QString>

#include "basedialog.h"
#include "event.h"
#include "serviceresp.h"

class Ui_MessageAuthDialog;

class MessageAuthDialog : public BaseDialog {
    Q_OBJECT
public:
    enum SmsCmd { SMS_CLOSE = 0, SMS_VERIFY = 1, SMS_REQUEST = 2 };
    static constexpr int CLOSE_TIMEOUT_MS = 2000;
    static constexpr int RESEND_SECONDS = 60;
    static constexpr int TICK_MS = 1000;
    static constexpr int CODE_LENGTH = 6;
    // The service keeps at most this many bytes of a code.
    static constexpr int CODE_MAX_BYTES = 63;

    static MessageAuthDialog* instance();
    ~MessageAuthDialog() override;

    void init();
    // A reply to the request of command `cmd` (SmsCmd).
    void dealGetMobileMessage(int cmd, TcpResp resp);
    // The reply to a request of SmsCmd smsCmd.
    void onRecvResponse(int smsCmd, TcpResp resp);

    // The XML body of one request; the code is escaped for XML.
    static QString requestBody(int cmd, const QString& code = QString());
    // The name shown for a user: an 11-digit mobile number is masked.
    static QString maskedUserName(const QString& name);

    Ui_MessageAuthDialog* form() const { return ui; }
    QWidget* activePage() const { return m_loginActivePage; }
    int countdownTimer() const { return m_timerId; }

public slots:
    // Reached from the session, on the GUI thread.
    void onServiceStateChange(QString uid, Event event);

protected:
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private slots:
    void on_closeButton_clicked();
    void on_backButton_clicked();
    void on_getCodeButton_clicked();
    void on_loginBtn_clicked();

private:
    MessageAuthDialog();
    void send(int cmd, const QString& body, int timeoutMs);
    void stopCountdown();

    Ui_MessageAuthDialog* ui;
    QWidget* m_loginActivePage;
    int m_timerId = 0;
    int m_count = 0;
};

#endif
