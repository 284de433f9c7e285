// What the login window remembers of the last successful login per server,
// in the user's state file; saved passwords are enciphered and tied to the
// host name.
#include <QCheckBox>
#include <QDateTime>
#include <QFile>
#include <QHostInfo>
#include <QUuid>

#include "cipher.h"
#include "configfile.h"
#include "jsonhandler.h"
#include "loginpage.h"
#include "quillgatelog.h"
#include "uiroutes.h"
#include "ui_loginpage.h"

#define LPLOG(level, text) QGLOG(level, "loginpage", text)

// The page shown in loginStackedWidget picks the three keys: page 1 gives user_name, user_pwd and
// user_datetime. An index without a case is logged and leaves the three strings as the caller
// passed them in.
void LoginPage::getCurTag(QString& name, QString& pwd, QString& datetime)
{
    const int index = ui->loginStackedWidget->currentIndex();
    switch (index) {
    case 0:
        name = QStringLiteral("key_name");
        pwd = QStringLiteral("key_pwd");
        datetime = QStringLiteral("key_datetime");
        break;
    case 1:
        name = QStringLiteral("user_name");
        pwd = QStringLiteral("user_pwd");
        datetime = QStringLiteral("user_datetime");
        break;
    case 2:
        name = QStringLiteral("ad_name");
        pwd = QStringLiteral("ad_pwd");
        datetime = QStringLiteral("ad_datetime");
        break;
    default:
        LPLOG(QG_LOG_ERROR, QStringLiteral("get tag index error, index:%1!").arg(index));
        break;
    }
}

void LoginPage::saveLoginInfo(QString& svrId, bool selected)
{
    LPLOG(QG_LOG_DEBUG, QStringLiteral("====== LoginPage::saveLoginInfo ======"));
    const QString path = ConfigFile::stateFilePath();
    // The file holds enciphered passwords: the owner's alone, even when it
    // was removed since start-up.
    if (!QFile::exists(path)) {
        // Opening for writing is enough to create an empty file. The permissions are narrowed
        // below before the first value goes in, so no password is written under a wider mode.
        QFile create(path);
        if (create.open(QIODevice::WriteOnly)) {
            create.close();
        }
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    JsonHandler json;
    json.saveValueToJson(path, QStringLiteral("SavePass"), ui->savePwdButton->isChecked());
    json.saveValueToJson(path, QStringLiteral("AutoLogin"), ui->autoLoginButton->isChecked());
    // An unselected server leaves the ServerId stored by an earlier login in place.
    if (selected) {
        json.saveValueToJson(path, QStringLiteral("ServerId"), svrId);
    }
    QString sealed;
    // sealed stays empty unless the box is ticked and the configuration allows saving. It is
    // written below either way, so a login without saving overwrites the password stored earlier
    // for this page.
    if (ui->savePwdButton->isChecked() && ConfigFile::instance()->m_conf->showSavePwd) {
        // The host name goes in front of the password before enciphering: host "pc1" and password
        // "abc" give "pc1abc". readDecryptPwd checks this prefix and cuts it off, so both must
        // build it the same way.
        const QString plain = QHostInfo::localHostName() + m_password;
        int outLen = 0;
        sealed = CCipher::instance()->Encrypt(plain, plain.size(), &outLen);
        if (outLen == 0) {
            LPLOG(QG_LOG_ERROR, QStringLiteral("success encrypt fail!"));
            sealed.clear();
            trayNotifyInfo(this, QStringLiteral("密码未能保存：没有可用的加密密钥，下次登录请重新输入密码"),
                           TIP_WARNING);
        }
    }
    json.saveValueToJson(path, svrId, QStringLiteral("server_name"), ui->serverComBox->currentText());
    json.saveValueToJson(path, svrId, QStringLiteral("login_type"), getCurrentAuthType());
    QString nameTag;
    QString pwdTag;
    QString timeTag;
    getCurTag(nameTag, pwdTag, timeTag);
    json.saveValueToJson(path, svrId, nameTag, m_userName);
    json.saveValueToJson(path, svrId, pwdTag, sealed);
    json.saveValueToJson(path, svrId, timeTag,
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
    // An identifier is made once per user name and kept by later logins. createUuid gives 38
    // characters in text form; without the braces and hyphens 32 hex digits remain.
    if (json.readStringFromJson(path, QStringLiteral("UserInfo"), m_userName).isEmpty()) {
        QString id = QUuid::createUuid().toString();
        id.remove(QLatin1Char('{')).remove(QLatin1Char('}')).remove(QLatin1Char('-'));
        json.saveValueToJson(path, QStringLiteral("UserInfo"), m_userName, id);
    }
}

// Returns the saved password of one server, or an empty string when nothing is stored, deciphering
// fails or the host name does not match. Callers cannot tell these cases apart except by the log.
QString LoginPage::readDecryptPwd(QString& svrId, QString& tag)
{
    LPLOG(QG_LOG_DEBUG, QStringLiteral("====== LoginPage::readDecryptPwd ======"));
    JsonHandler json;
    const QString sealed = json.readStringFromJson(ConfigFile::stateFilePath(), svrId, tag);
    int outLen = 0;
    // An empty stored value skips the cipher and leaves outLen at 0, so it takes the failure
    // branch below.
    const QString plain = sealed.isEmpty() ? QString() : CCipher::instance()->Decrypt(sealed, sealed.size(), &outLen);
    if (outLen == 0) {
        LPLOG(QG_LOG_ERROR, QStringLiteral("decrypt fail!"));
        return QString();
    }
    const QString host = QHostInfo::localHostName();
    // A state file copied from host "pc1" to host "pc2" fails here, as does one kept after the
    // host is renamed; the user then has to type the password again.
    if (!plain.startsWith(host)) {
        LPLOG(QG_LOG_ERROR, QStringLiteral("decrypt passwd fail"));
        return QString();
    }
    return plain.mid(host.size());
}
