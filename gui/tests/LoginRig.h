// The login window against the fake service: a private data folder, the
// credential cipher's settings, a configuration of four gateways and the
// requests the window sent.
#ifndef LOGINRIG_H
#define LOGINRIG_H

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QTemporaryDir>

#include "FakeService.h"
#include "GuiTestSupport.h"

class LoginPage;
class TipDialog;

namespace guitest {

extern const char kLoginKeyHex[];
extern const char kLoginIvHex[];

struct LoginConf {
    bool openPanel = true;
    bool showSavePwd = true;
    bool showAutoLogin = true;
    bool selectedOneKey = true;
};

class CLoginRig {
public:
    CLoginRig();
    ~CLoginRig();

    // Loads the gateways s1 (SSL, one-key, selected), s2 (SSL, one-key),
    // uas (identity server, one-key) and sub (sub-gateway), then starts the
    // fake with the replies given over the defaults for commands 11, 17, 25.
    bool Start(const QJsonObject& replies = QJsonObject(), const LoginConf& conf = LoginConf());
    // Waits until every request of the window has had its reply handled.
    bool Settle(int ms = 5000);
    QList<QJsonObject> Requests(int cmd) const;
    QList<QJsonObject> LoginBodies() const;
    QJsonObject State() const;
    QString StatePath() const;

    void TypeCredentials(int page, const QString& user, const QString& pwd);
    void Invoke(const char* slot);

    LoginPage* page;
    CLogSink log;
    // One fake for every rig of the run: a new rig only gives it new replies.
    CFakeService& fake;

private:
    QTemporaryDir m_dir;
    CSettingsFile m_settings;
    QByteArray m_oldData;
};

QJsonObject LoginReply(const QString& svrId, const QString& errInfo = QString());
QJsonObject Rule(int status, const QJsonObject& body);
QList<TipDialog*> VisibleLoginTips();
QStringList TipTexts();
// True when every open popup shows its text as plain characters.
bool TipsArePlainText();
void CloseLoginTips();

}  // namespace guitest

#endif
