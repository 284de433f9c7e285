// The login dialogs against the installed service and the simulated
// gateway (testing/gui/real_service.py, under testing/nsrun --mount --net):
// an expired password changed through the change-password dialog, an SMS
// code login answered through command 104, and the certificate request.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include "LoginRig.h"
#include "certrequestdialog.h"
#include "configfile.h"
#include "loginactivepage.h"
#include "loginpage.h"
#include "mdfpwddialog.h"
#include "messageauthdialog.h"
#include "servicerequest.h"
#include "serviceports.h"
#include "ui_certrequestdialog.h"
#include "ui_mdfpwddialog.h"
#include "ui_messageauthdialog.h"

namespace realservicetest {

// The harness process of the run: started by the first case, stopped when
// the application ends (its standard input closes).
class CRealService {
public:
    static CRealService* Get()
    {
        static CRealService* one = nullptr;
        if (!one) {
            one = new CRealService;
            qAddPostRoutine(+[] { delete one; });
        }
        return one->m_ready.isEmpty() ? nullptr : one;
    }
    QString Text(const char* key) const { return m_ready[QLatin1String(key)].toString(); }

    // Every message the gateway recorded, in connection order.
    QJsonArray GatewayMessages() const
    {
        QJsonArray out;
        QDir dir(Text("records"));
        for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
            QFile f(dir.filePath(name));
            if (f.open(QIODevice::ReadOnly)) {
                for (const QJsonValue& m : QJsonDocument::fromJson(f.readAll()).object()["messages"].toArray()) {
                    out << m;
                }
            }
        }
        return out;
    }

    int Count(const QString& kind) const
    {
        int n = 0;
        for (const QJsonValue& m : GatewayMessages()) {
            n += m.toObject()["kind"].toString() == kind ? 1 : 0;
        }
        return n;
    }

private:
    CRealService()
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(QG_PYTHON), {QStringLiteral(QG_SOURCE_DIR "/testing/gui/real_service.py")});
        // The installation and two service starts: minutes on a slow machine.
        QByteArray line;
        QElapsedTimer t;
        t.start();
        while (!line.endsWith('\n') && t.elapsed() < 240000 && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(1000);
            line += m_process.readLine();
        }
        m_ready = QJsonDocument::fromJson(line).object();
        if (m_ready.contains(QStringLiteral("error"))) {
            m_ready = QJsonObject();
        }
    }
    ~CRealService()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(60000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QProcess m_process;
    QJsonObject m_ready;
};

// The login window's gateways as the service knows them, a UAS gateway the
// service does not know, and the service's real command port.
bool PointAtService(guitest::CLoginRig& rig, const CRealService& svc)
{
    auto server = [](const QString& id, const char* protocol) {
        return QJsonObject{{"svr_id", id}, {"alias", id}, {"protocol", protocol}, {"onekeylogin", false}};
    };
    const QJsonObject doc{
        {"OpenPanel", false},
        {"svrconf", QJsonObject{{"defaultSelect", svc.Text("pwd_gw")},
                                {"svrList", QJsonArray{server(svc.Text("pwd_gw"), "SSL"),
                                                       server(svc.Text("cert_gw"), "SSL"),
                                                       server(QStringLiteral("uas-unknown"), "UAS")}}}}};
    if (!ConfigFile::instance()->loadConfDocument(QJsonDocument(doc).toJson())) {
        return false;
    }
    setServicePorts(QG_DEFAULT_SVR_PORT, QG_DEFAULT_NOTIFY_PORT);
    rig.page->updateClientStatus(0, QString());
    rig.page->updateServerComBox();
    return true;
}

// The gateways the service holds logged in (command 21).
QStringList LoggedIn()
{
    const TcpResp r = ServiceRequest::send(21, QString());
    QStringList out;
    for (const QJsonValue& g : QJsonDocument::fromJson(r.buf.toUtf8()).object()["gw_list"].toArray()) {
        out << g.toObject()["svrid"].toString();
    }
    return out;
}

bool LogOut()
{
    return ServiceRequest::send(99, QStringLiteral(R"({"action":"TAC_UI_LOGOUT"})"), 30000).err == 0;
}

void LogIn(guitest::CLoginRig& rig, const QString& password)
{
    rig.TypeCredentials(1, QStringLiteral("alice"), password);
    rig.Invoke("on_loginBtn_clicked");
}

#define REAL_SERVICE_OR_SKIP(svc)                                                                   \
    if (qgetenv("QG_NS_MOUNT") != "1" || qgetenv("QG_NS_NET") != "1") {                           \
        GTEST_SKIP() << "needs testing/nsrun --mount --net";                                       \
    }                                                                                               \
    CRealService* svc = CRealService::Get();                                                        \
    ASSERT_NE(nullptr, svc) << "the installed service and the simulated gateway did not start"

TEST(RealService, ExpiredPasswordChangedThenNewOneLogsIn)
{
    REAL_SERVICE_OR_SKIP(svc);
    guitest::CLoginRig rig;
    ASSERT_TRUE(PointAtService(rig, *svc));
    const QString oldPwd = svc->Text("old_password");
    const QString newPwd = svc->Text("new_password");
    // The modal dialog that the -506 answer opens is filled in and confirmed.
    int dialogs = 0;
    QTimer filler;
    QObject::connect(&filler, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* d = qobject_cast<MdfPwdDialog*>(w);
            if (d && d->isVisible() && d->form()->newPwdEdit->text().isEmpty()) {
                ++dialogs;
                d->form()->oldPwdEdit->setText(oldPwd);
                d->form()->newPwdEdit->setText(newPwd);
                d->form()->confirmPwdEdit->setText(newPwd);
                QMetaObject::invokeMethod(d, "on_okButton_clicked");
            }
        }
    });
    filler.start(50);
    LogIn(rig, oldPwd);
    ASSERT_TRUE(guitest::WaitFor([&] { return svc->Count(QStringLiteral("change_pwd")) == 1 && dialogs > 0; },
                                 60000))
        << "the gateway got no password change";
    EXPECT_TRUE(guitest::WaitFor([&] { return rig.page->isVisible() && rig.page->clientStatus() == 0; }, 10000));
    filler.stop();
    EXPECT_EQ(1, dialogs);
    EXPECT_TRUE(LoggedIn().isEmpty()) << "the expired password logged nobody in";
    guitest::CloseLoginTips();

    LogIn(rig, newPwd);
    EXPECT_TRUE(guitest::WaitFor([&] { return LoggedIn().contains(svc->Text("pwd_gw")); }, 60000))
        << "the new password did not log in";
    rig.Settle(10000);
    EXPECT_TRUE(LogOut());
    EXPECT_EQ(0, rig.log.Count(oldPwd)) << "no password in the log";
    EXPECT_EQ(0, rig.log.Count(newPwd));
}

TEST(RealService, SmsCodeLoginAndAbandonedOne)
{
    REAL_SERVICE_OR_SKIP(svc);
    guitest::CLoginRig rig;
    ASSERT_TRUE(PointAtService(rig, *svc));
    MessageAuthDialog* dialog = MessageAuthDialog::instance();

    // A code asked again ("Cmd" 2) and then sent ("Cmd" 1): the login's final
    // answer reaches the dialog, which closes.
    LogIn(rig, svc->Text("new_password"));
    ASSERT_TRUE(guitest::WaitFor([&] { return rig.page->clientStatus() == 4; }, 60000)) << "no SMS prompt";
    dialog->show();
    QMetaObject::invokeMethod(dialog, "on_getCodeButton_clicked");
    ASSERT_TRUE(guitest::WaitFor([&] { return dialog->countdownTimer() != 0; }, 30000))
        << guitest::TipTexts().join('|').toStdString();
    EXPECT_FALSE(dialog->form()->getCodeButton->isEnabled());
    dialog->form()->codeEdit->setText(svc->Text("sms_code"));
    QMetaObject::invokeMethod(dialog, "on_loginBtn_clicked");
    EXPECT_TRUE(guitest::WaitFor([&] { return LoggedIn().contains(svc->Text("pwd_gw")); }, 60000))
        << "the code did not complete the login";
    EXPECT_TRUE(guitest::WaitFor([&] { return !dialog->isVisible() && !dialog->activePage()->isVisible(); }, 10000));
    EXPECT_EQ(1, svc->Count(QStringLiteral("sms_interval_reply")));
    EXPECT_TRUE(LogOut());
    EXPECT_EQ(0, rig.log.Count(svc->Text("sms_code")));

    // The next prompt abandoned ("Cmd" 0): back at the login window.
    LogIn(rig, svc->Text("new_password"));
    ASSERT_TRUE(guitest::WaitFor([&] { return rig.page->clientStatus() == 4; }, 60000)) << "no second SMS prompt";
    dialog->show();
    QMetaObject::invokeMethod(dialog, "on_closeButton_clicked");
    EXPECT_TRUE(guitest::WaitFor([&] { return !dialog->isVisible(); }, 10000));
    EXPECT_EQ(0, rig.page->clientStatus());
    EXPECT_TRUE(rig.page->isVisible());
    EXPECT_TRUE(LoggedIn().isEmpty());
    guitest::CloseLoginTips();
}

TEST(RealService, CertificateRequestForAGatewayTheServiceLacks)
{
    REAL_SERVICE_OR_SKIP(svc);
    guitest::CLoginRig rig;
    ASSERT_TRUE(PointAtService(rig, *svc));
    QPointer<CertRequestDialog> dialog = new CertRequestDialog(nullptr);
    dialog->show();
    dialog->form()->pwdEdit->setText(QStringLiteral("12345678"));
    dialog->form()->rePwdEdit->setText(QStringLiteral("12345678"));
    QMetaObject::invokeMethod(dialog, "on_requestBtn_clicked");
    ASSERT_TRUE(guitest::WaitFor(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return dialog.isNull();
        },
        30000))
        << "the service's answer closes the dialog";
    EXPECT_EQ(QStringList{QStringLiteral("不存在ID为[uas-unknown]的认证服务器")}, guitest::TipTexts());
    guitest::CloseLoginTips();
}

}  // namespace realservicetest
