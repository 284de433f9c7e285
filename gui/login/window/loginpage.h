// The login window: server selector, the four login pages, the two check
// boxes and the login button; it talks to the service for the logins and
// keeps the program's client state (0 idle, 1 logging in, 2 logged in,
// 4 SMS code awaited).
#ifndef LOGINPAGE_H
#define LOGINPAGE_H

#include <QSystemTrayIcon>

#include "basewidget.h"
#include "configdata.h"
#include "event.h"
#include "serviceresp.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPixmap;
class SetAsideNotice;
class Ui_LoginPage;

class LoginPage : public BaseWidget {
    Q_OBJECT
public:
    static constexpr int RECONNECT_STEP_MS = 2000;
    static constexpr int MAX_RECONNECT = 4;
    static constexpr int UAS_DELAY_MS = 1000;
    static constexpr int NEWS_SHOW_MS = 5000;

    enum AuthType {
        AUTH_KEY = 1,
        AUTH_PWD = 2,
        AUTH_AD = 3,
        AUTH_FINGERPRINT = 6,
        AUTH_UAS_TOKEN = 8,
        AUTH_UNKNOWN = 10,
    };

    static LoginPage* instance();
    ~LoginPage() override;

    void init();
    void show();
    void hide();
    void updateServerComBox();
    void initAuthType(QString& svrId);
    void setLoginPageState(bool enabled);
    int getServiceWorkMode() const { return m_workMode; }

    // Requests and replies.
    void login(QString& svrId);
    void loginGroup(QString& svrId);
    int loginUas();
    void loginGroupByUas(QString& token);
    void onRecvResponse(TcpResp resp);
    QString getCurrentServerUid();
    int getCurrentAuthType();
    QString getCurrentUserName();
    QString getCurrentPwd();
    void dealRecvServiceKeyInsert();

    // Saved login state.
    void saveLoginInfo(QString& svrId, bool selected);
    QString readDecryptPwd(QString& svrId, QString& tag);
    void getCurTag(QString& name, QString& pwd, QString& datetime);

    // Client state.
    void updateClientStatus(int status, QString svrId);
    void dealSvrState(QString& uid, Event& event);
    void dealServiceEvent(Event& event);
    void dealRecvServiceSuccessUdp(QString& svrId);
    void dealRecvServiceAuthIngUdp(QString& svrId);
    void dealRecvServiceIdelUdp(QString& svrId);
    void dealServerLoginSuccess(QString& svrId);
    void dealRecvServiceKeyRemoved();
    void updateSystrayState();
    void loginBackClicked();
    int clientStatus() const { return m_curServiceStatus; }
    // The service stopped (or answers again): the window says so under the
    // login button and takes no login until it is back; once back, the
    // state is asked for again.
    void setServiceGone(bool gone);
    bool serviceGone() const { return m_serviceGone; }

    // Style helpers of the form.
    void setLineEditStyle(QLineEdit* edit, QPixmap& pixmap, QString placeholder);
    void setLineEditPixmap(QLineEdit* edit, QPixmap pixmap);
    void setCheckBoxStyle(QCheckBox* box);

    Ui_LoginPage* form() const { return ui; }
    QWidget* loginActivePage() const { return m_loginActivePage; }
    QWidget* panelPage() const { return m_panelPage; }

    // Set by a gateway card before it logs its gateway in: the identity
    // server's reply then starts no group login.
    bool m_cardLogin = false;

public slots:
    void onServiceStateChange(QString uid, Event event);
    void onRecvCmdResp(TcpResp resp);
    void sysTrayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void onGetFingerprintFeature(QString featureData, int featureSize, int pressTimes, int featureNum, int gType);
    void onRecvServiceWorkMode(int workMode);
    void onTipWlanAuthButton();

private slots:
    void on_cfgButton_clicked();
    void on_loginBtn_clicked();
    void on_closeButton_clicked();
    void on_serverComBox_activated(int index);
    void on_savePwdButton_clicked(bool checked);
    void on_autoLoginButton_clicked(bool checked);
    void on_minButton_clicked();
    void on_pwdButton_clicked();
    void on_adButton_clicked();
    void on_keyButton_clicked();
    void on_fingerprintButton_clicked();
    void on_loginStackedWidget_currentChanged(int index);
    void on_updateButton_clicked();
    void on_wlanAuthButton_clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    // Shown or made active again: the gateway list is asked for anew.
    bool event(QEvent* event) override;

private:
    LoginPage();
    void updateLoginButton();
    void setLoginButtonLook(bool on);
    void fillServerComBox();
    // Fills the selector again, keeping the entry shown when it is still there.
    void refillServerComBox();
    void applyStyles();
    void selectPage(int index);
    void sendRequest(int cmd, const QString& body);
    // A request after which the service owes a push (the state query, a
    // login): its answer is watched for that push.
    void sendPushingRequest(int cmd, const QString& body);
    // Every gateway's state and the service's notices, in the status
    // action's reply (statequery.cpp).
    void askServiceState();
    void onStateReply(TcpResp resp);
    void dealLoginResp(TcpResp& resp);
    void dealJsonActionResp(TcpResp& resp);
    void dealGetADAddr(TcpResp& resp);
    void dealGetKeyUserNameResp(TcpResp& resp);
    // The key page without a key: "未检测到 USBKEY", no name, no PIN.
    void showNoKey();
    void showLoginWindowAfterFailure();
    void notify(const QString& text, int kind);

    bool initFingerprintfApi() { return true; }
    bool initFingerprintDevice() { return true; }
    bool startGetFingerprintFeature() { return true; }
    void uninitFingerprintDevice() {}

    Ui_LoginPage* ui;
    QWidget* m_loginActivePage;
    QWidget* m_panelPage = nullptr;
    bool m_loginPageEnabled = false;
    int m_loginButtonLook = -1;  // the style sheet last set: -1 none, 0 off, 1 on
    bool m_keyReady = false;
    // A method button clicked by the user before the start-up read the saved one.
    bool m_methodClicked = false;
    bool m_sharePwdOk = false;
    // An automatic login of the AD page waits for the AD address.
    bool m_adAutoLoginPending = false;
    QString m_adServerAddr;
    int m_curServiceStatus = 0;
    bool m_serviceGone = false;
    QLabel* m_serviceStateLabel = nullptr;
    SetAsideNotice* m_setAsideNotice = nullptr;
    QString m_fingerprintFeature;
    int m_workMode = 0;
    QString m_userName;
    QString m_password;
    // The pushes counted when the last request that makes the service push
    // (the state query, a login) was sent.
    quint64 m_pushMark = 0;

    static int s_reConCnt;
};

#endif
