// The desktop classes against the installed service and the simulated
// gateway (testing/gui/real_service.py, under testing/nsrun --mount --net):
// an expired password changed through the change-password dialog, an SMS
// code login answered through command 104, the certificate request (for a
// gateway the service lacks, and issued online by the identity server); the
// tools dialog reading and exporting the key's certificates, making a
// PKCS#10 request on the key and listing the gateway's rules; the main panel
// through a login, traffic through the SOCKS proxy and the menu's logout; a
// settings change and a downloaded configuration merged by the service into
// its file; an engine change restarting the service with its notice.
// Each case that logs in by password has a user of its own, whose logins the
// gateway answers in their own order (see real_service.py); the download,
// engine-change and stop cases restart or end the service and come last.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QScrollArea>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMap>
#include <QPointer>
#include <QProcess>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include "notificationwatch.h"
#include "DownloadRig.h"
#include "LoginRig.h"
#include "certrequestdialog.h"
#include "gatewaywidget.h"
#include "gatewaywindow.h"
#include "homewindow.h"
#include "menu.h"
#include "panelpage.h"
#include "rateround.h"
#include "systemtray.h"
#include "homewindowform.h"
#include "configfile.h"
#include "confpage.h"
#include "confpageform.h"
#include "loginactivepage.h"
#include "loginpage.h"
#include "mdfpwddialog.h"
#include "messageauthdialog.h"
#include "pininputdlg.h"
#include "servicerequest.h"
#include "servermgr.h"
#include "serviceports.h"
#include "tooldialog.h"
#include "udpchannel.h"
#include "tooldialogform.h"
#include "ui_certrequestdialog.h"
#include "ui_loginpage.h"
#include "ui_mdfpwddialog.h"
#include "ui_messageauthdialog.h"
#include "rootsettings.h"
#include "qg_testing/TestPaths.h"

namespace realservicetest {

// The harness process of the run: started by the first case, stopped when
// the application ends (its standard input closes). A case that stopped it
// leaves the next case a harness of its own.
class CRealService {
public:
    static CRealService* Get()
    {
        static CRealService* one = nullptr;
        if (one && one->m_stopped) {
            delete one;
            one = nullptr;
        }
        if (!one) {
            one = new CRealService;
            static bool cleanupAdded = false;
            if (!cleanupAdded) {
                qAddPostRoutine(+[] { delete one; });
                cleanupAdded = true;
            }
        }
        return one->m_ready.isEmpty() ? nullptr : one;
    }
    QString Text(const char* key) const { return m_ready[QLatin1String(key)].toString(); }
    int Number(const char* key) const { return m_ready[QLatin1String(key)].toInt(); }

    // Every record file of a peer (the gateway's by default), in their order.
    QString Records(const char* folderKey = "records") const
    {
        QString out;
        QDir dir(Text(folderKey));
        for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
            QFile f(dir.filePath(name));
            if (f.open(QIODevice::ReadOnly)) {
                out += QString::fromUtf8(f.readAll());
            }
        }
        return out;
    }

    // The gateway's recorded messages of one kind.
    int Count(const QString& kind) const
    {
        return Records().count(QStringLiteral("\"kind\": \"%1\"").arg(kind));
    }

    // Stops the service and the gateway: true when the service stopped on
    // SIGTERM in time with no sanitizer report (the harness's exit status).
    bool Stop()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(90000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
            return false;
        }
        m_ready = QJsonObject();
        m_stopped = true;
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

    // The service's first configuration back and the service started anew
    // on it, its ended runs forgotten: for a case that changed its gateways
    // or its engine, so that no later case depends on running before it.
    bool Restore()
    {
        m_process.write("restore\n");
        const QByteArray line = ReadLine(240000);
        return QJsonDocument::fromJson(line).object()[QStringLiteral("restored")].toBool();
    }

private:
    CRealService()
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(QG_PYTHON), {(QString::fromUtf8(QG_SOURCE_DIR) + QStringLiteral("/testing/gui/real_service.py"))});
        // The installation and two service starts: minutes on a slow machine.
        m_ready = QJsonDocument::fromJson(ReadLine(240000)).object();
        if (m_ready.contains(QStringLiteral("error"))) {
            m_ready = QJsonObject();
        }
    }
    ~CRealService()
    {
        if (m_process.state() != QProcess::NotRunning) {
            Stop();
        }
    }

    // The harness's next line, or what came of it within ms.
    QByteArray ReadLine(int ms)
    {
        QByteArray line;
        QElapsedTimer t;
        t.start();
        while (!line.endsWith('\n') && t.elapsed() < ms && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(1000);
            line += m_process.readLine();
        }
        return line;
    }

    QProcess m_process;
    QJsonObject m_ready;
    bool m_stopped = false;
};

// Restores the service's first configuration when the case ends, however
// it ends.
class CRestoreWhenDone {
public:
    explicit CRestoreWhenDone(CRealService* svc) : m_svc(svc) {}
    ~CRestoreWhenDone() { EXPECT_TRUE(m_svc->Restore()) << "the service's first configuration not restored"; }

private:
    CRealService* m_svc;
};

// The service's gateways as it lists them (a window shown asks the service
// for them again), with a UAS gateway the service does not know in place of
// its own, and the service's real command port.
QJsonArray ServiceGateways()
{
    const TcpResp r = ServiceRequest::send(1, QString(), 30000);
    return QJsonDocument::fromJson(r.buf.toUtf8()).object()["svrconf"].toObject()["svrList"].toArray();
}

bool PointAtService(guitest::CLoginRig& rig, const CRealService& svc, bool openPanel = false)
{
    setServicePorts(QG_DEFAULT_SVR_PORT, QG_DEFAULT_NOTIFY_PORT);
    QJsonArray list;
    for (const QJsonValue& g : ServiceGateways()) {
        if (g.toObject()["protocol"].toString().compare(QLatin1String("UAS"), Qt::CaseInsensitive) != 0) {
            list.append(g);
        }
    }
    list.append(QJsonObject{{"svr_id", "uas-unknown"}, {"alias", "uas-unknown"}, {"protocol", "UAS"}});
    const QJsonObject doc{{"OpenPanel", openPanel},
                          {"svrconf", QJsonObject{{"defaultSelect", svc.Text("pwd_gw")}, {"svrList", list}}}};
    if (list.size() < 3 || !ConfigFile::instance()->loadConfDocument(QJsonDocument(doc).toJson())) {
        return false;
    }
    rig.page->updateClientStatus(0, QString());
    rig.page->updateServerComBox();
    return true;
}

// The name the service's list gives a gateway.
QString ServiceAlias(const QString& id)
{
    for (const QJsonValue& g : ServiceGateways()) {
        if (g.toObject()["svr_id"].toString() == id) {
            return g.toObject()["alias"].toString();
        }
    }
    return QString();
}

QJsonObject ReadJsonFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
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

void LogIn(guitest::CLoginRig& rig, const QString& user, const QString& password)
{
    rig.TypeCredentials(1, user, password);
    rig.Invoke("on_loginBtn_clicked");
}

// The program's receiver of the service's state notifications, on its own
// thread as in the program, handing them to the login window, the tray and
// the watch for pushes that are due (whose notices it counts).
class CStateReceiver {
public:
    explicit CStateReceiver(LoginPage* page) : m_channel(new UdpChannel)
    {
        QObject::connect(m_channel, &UdpChannel::serviceStateChange, page, &LoginPage::onServiceStateChange);
        QObject::connect(m_channel, &UdpChannel::serviceStateChange, SystemTray::instance(),
                         &SystemTray::onServiceStateChange);
        NotificationWatch* watch = NotificationWatch::instance();
        watch->arrived();
        QObject::connect(m_channel, &UdpChannel::serviceStateChange, watch, [watch] { watch->arrived(); });
        m_told = QObject::connect(watch, &NotificationWatch::missing, [this] { ++m_notices; });
        QObject::connect(&m_thread, &QThread::started, m_channel, &UdpChannel::run);
        QObject::connect(&m_thread, &QThread::finished, m_channel, &QObject::deleteLater);
        m_channel->moveToThread(&m_thread);
        m_thread.start();
    }
    ~CStateReceiver()
    {
        QObject::disconnect(m_told);
        NotificationWatch::instance()->arrived();
        m_channel->stop();
        m_thread.quit();
        EXPECT_TRUE(m_thread.wait(10000)) << "the receiver's thread did not end";
    }

    // Notices that a due push did not come.
    int m_notices = 0;

private:
    UdpChannel* m_channel;
    QThread m_thread;
    QMetaObject::Connection m_told;
};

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
    LogIn(rig, QStringLiteral("alice"), oldPwd);
    ASSERT_TRUE(guitest::WaitFor([&] { return svc->Count(QStringLiteral("change_pwd")) == 1 && dialogs > 0; },
                                 60000))
        << "the gateway got no password change";
    EXPECT_TRUE(guitest::WaitFor([&] { return rig.page->isVisible() && rig.page->clientStatus() == 0; }, 10000));
    filler.stop();
    EXPECT_EQ(1, dialogs);
    EXPECT_TRUE(LoggedIn().isEmpty()) << "the expired password logged nobody in";
    guitest::CloseLoginTips();

    LogIn(rig, QStringLiteral("alice"), newPwd);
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
    LogIn(rig, QStringLiteral("bob"), svc->Text("new_password"));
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
    // The code reaches the gateway as its text ended by a NUL.
    EXPECT_TRUE(svc->Records().contains(QString::fromLatin1(svc->Text("sms_code").toLatin1().toHex() + "00")));
    EXPECT_TRUE(LogOut());
    EXPECT_EQ(0, rig.log.Count(svc->Text("sms_code")));

    // The next prompt abandoned ("Cmd" 0): back at the login window.
    LogIn(rig, QStringLiteral("bob"), svc->Text("new_password"));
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
    ASSERT_TRUE(guitest::WaitGone(dialog.data(), 30000)) << "the service's answer closes the dialog";
    // The service's own text; the key's certificate notice may stand beside it.
    EXPECT_TRUE(guitest::TipTexts().contains(QStringLiteral("不存在ID为[uas-unknown]的认证服务器")))
        << guitest::TipTexts().join('|').toStdString();
    guitest::CloseLoginTips();
}

}  // namespace realservicetest

namespace realservicetest {

QString g_savePath;

QString SaveAs(QWidget*, const QString&, const QString&, const QString&)
{
    return g_savePath;
}

int Yes(QWidget*, const QString&)
{
    return 1;
}

// The tools dialog's page of the list's entry, as a click opens it.
void OpenToolPage(ToolDialog* dialog, int entry)
{
    QTreeWidget* tree = dialog->form()->treeWidget;
    tree->setCurrentItem(tree->topLevelItem(entry));
    emit tree->itemClicked(tree->topLevelItem(entry), 0);
}

// The text after "serial=" that openssl prints for a certificate file.
QString OpensslSerial(const QStringList& args)
{
    int rc = -1;
    const QByteArray out = guitest::Run(QStringLiteral("openssl"),
                                        QStringList{QStringLiteral("x509"), QStringLiteral("-noout"),
                                                    QStringLiteral("-serial")} + args,
                                        QByteArray(), &rc);
    return rc == 0 ? QString::fromLatin1(out.trimmed()).section(QLatin1Char('='), 1) : QString();
}

TEST(RealService, KeyCertificatesReadExportedAndRequestMade)
{
    REAL_SERVICE_OR_SKIP(svc);
    guitest::CLoginRig rig;
    ASSERT_TRUE(PointAtService(rig, *svc));
    const QString serial = OpensslSerial({QStringLiteral("-in"), svc->Text("sign_cert")});
    ASSERT_FALSE(serial.isEmpty());
    QTemporaryDir dir;
    auto* dialog = new ToolDialog(nullptr);
    dialog->m_saveFileName = SaveAs;
    dialog->m_ask = Yes;
    dialog->m_desktopDir = dir.path();
    Ui_ToolDialog* ui = dialog->form();
    dialog->show();

    // The certificate page reads the key's certificates.
    OpenToolPage(dialog, 2);
    ASSERT_TRUE(guitest::WaitFor([&] { return ui->certStackedWidget->currentIndex() == 1; }, 30000))
        << guitest::TipTexts().join('|').toStdString();
    EXPECT_EQ(serial.toUpper(), ui->signSerialInfo->text().remove(QLatin1Char('\n')).toUpper());

    // The signing certificate exported as the key holds it (the service hands
    // out its PEM text): the key's own certificate.
    g_savePath = dir.path() + QStringLiteral("/sign.cer");
    QMetaObject::invokeMethod(dialog, "on_exportSignCertButton_clicked");
    ASSERT_TRUE(guitest::WaitFor([&] { return guitest::TipTexts().contains(QStringLiteral("签名证书导出成功")); }, 30000))
        << guitest::TipTexts().join('|').toStdString();
    EXPECT_EQ(serial, OpensslSerial({QStringLiteral("-in"), g_savePath}));
    guitest::CloseLoginTips();

    // A PKCS#10 request made on the key, signed by it.
    QLineEdit* fields[] = {ui->countryEdit,    ui->provinceEdit, ui->cityEdit, ui->organizationEdit,
                           ui->departmentEdit, ui->userEdit,     ui->mailEdit};
    const char* values[] = {"CN", "Beijing", "Haidian", "Org", "Dev", "alice", "alice@example.com"};
    for (int i = 0; i < 7; ++i) {
        fields[i]->setText(QLatin1String(values[i]));
    }
    g_savePath = dir.path() + QStringLiteral("/req.p10");
    const QString pin = svc->Text("pin");
    QTimer pinAnswer;
    QObject::connect(&pinAnswer, &QTimer::timeout, [&pinAnswer, pin] {
        if (auto* d = qobject_cast<PinInputDlg*>(QApplication::activeModalWidget())) {
            pinAnswer.stop();
            d->findChild<QLineEdit*>(QStringLiteral("pinEdit"))->setText(pin);
            QMetaObject::invokeMethod(d, "on_okButton_clicked");
        }
    });
    pinAnswer.start(10);
    QMetaObject::invokeMethod(dialog, "on_applyP10Button_clicked");
    ASSERT_TRUE(guitest::WaitFor([&] { return !guitest::TipTexts().isEmpty(); }, 30000));
    EXPECT_EQ(QStringList{QStringLiteral("产生P10文件成功")}, guitest::TipTexts());
    int rc = -1;
    const QByteArray verified = guitest::Run(
        QStringLiteral("openssl"), {QStringLiteral("req"), QStringLiteral("-in"), g_savePath, QStringLiteral("-noout"),
                                    QStringLiteral("-verify"), QStringLiteral("-subject")},
        QByteArray(), &rc);
    EXPECT_EQ(0, rc) << verified.constData();
    EXPECT_TRUE(verified.contains("CN = alice")) << verified.constData();
    EXPECT_EQ(0, rig.log.Count(pin)) << "no PIN in the log";
    guitest::CloseLoginTips();
    delete dialog;
}

}  // namespace realservicetest

namespace realservicetest {

// Logged in by password, the gateway's rules listed in the tools dialog.
TEST(RealService, GatewayPoliciesListed)
{
    REAL_SERVICE_OR_SKIP(svc);
    guitest::CLoginRig rig;
    ASSERT_TRUE(PointAtService(rig, *svc));
    const QString login = QString::fromUtf8(
        QJsonDocument(QJsonObject{{"action", "TAC_UI_LOGIN"}, {"SvrId", svc->Text("pwd_gw")}, {"AuthType", 2},
                                  {"UserName", "erin"}, {"PassWord", svc->Text("new_password")}})
            .toJson(QJsonDocument::Compact));
    ASSERT_EQ(0, ServiceRequest::send(99, login, 60000).err);
    auto* dialog = new ToolDialog(nullptr);
    Ui_ToolDialog* ui = dialog->form();
    dialog->show();
    OpenToolPage(dialog, 1);
    QTableWidget* table = ui->policyTableWidget;
    ASSERT_TRUE(guitest::WaitFor([&] { return table->rowCount() == 2; }, 30000)) << table->rowCount();
    const struct {
        const char* name;
        QStringList cells;  // address, mask, first and last port, mapped port, proxy type, protocol, gateway
    } rows[] = {
        {"intranet-web", {"10.66.1.10", "255.255.255.255", "80", "443"}},
        {"intranet-dns", {"10.66.2.0", "255.255.255.0", "53", "53"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const QList<QTableWidgetItem*> found = table->findItems(QLatin1String(r.name), Qt::MatchExactly);
        ASSERT_EQ(1, found.size());
        const int row = found[0]->row();
        for (int col = 0; col < r.cells.size(); ++col) {
            EXPECT_EQ(r.cells[col], table->item(row, col + 1)->text()) << col + 1;
        }
        EXPECT_EQ(QStringLiteral("代理模式"), table->item(row, 6)->text());
        EXPECT_EQ(ServiceAlias(svc->Text("pwd_gw")), table->item(row, 8)->text());
    }
    EXPECT_EQ(QStringLiteral("TCP"), table->item(table->findItems(QStringLiteral("intranet-web"), Qt::MatchExactly)[0]->row(), 7)->text());
    delete dialog;
    EXPECT_TRUE(LogOut());
}

// The certificate request opened from the tools dialog: refused before the
// identity-server login; after it, the service has the identity server issue
// a pair online for a request made on the key and imports it, so the key then
// holds the issued signing certificate (the key's first pair comes back
// after the case, with the service started anew: it seeds the key).
TEST(RealService, CertificateRequestIssuesAPairIntoTheKey)
{
    REAL_SERVICE_OR_SKIP(svc);
    CRestoreWhenDone restore(svc);
    guitest::CLoginRig rig;
    ASSERT_TRUE(PointAtService(rig, *svc));
    // The service's own gateways, the identity server's among them.
    ConfigFile::instance()->loadConfFile();
    const ServerItem* uas = ConfigFile::instance()->getUasServer();
    ASSERT_NE(nullptr, uas);
    ASSERT_EQ(svc->Text("uas_gw"), uas->svr_id);
    CStateReceiver states(rig.page);
    QPointer<ToolDialog> tools = new ToolDialog(nullptr);
    tools->show();
    const auto openDialog = [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* d = qobject_cast<CertRequestDialog*>(w)) {
                return d;
            }
        }
        return static_cast<CertRequestDialog*>(nullptr);
    };

    tools->on_certRequestBtn_clicked();
    EXPECT_EQ(nullptr, openDialog()) << "no dialog before the identity-server login";
    EXPECT_TRUE(guitest::TipTexts().contains(QStringLiteral("统一身份认证成功后才能申请证书，请先配置登录统一身份认证系统")))
        << guitest::TipTexts().join('|').toStdString();
    guitest::CloseLoginTips();

    const QString login = QString::fromUtf8(
        QJsonDocument(QJsonObject{{"action", "TAC_UI_LOGIN"}, {"SvrId", uas->svr_id}, {"AuthType", 2},
                                  {"UserName", "alice"}, {"PassWord", svc->Text("uas_password")}})
            .toJson(QJsonDocument::Compact));
    ASSERT_EQ(0, ServiceRequest::send(99, login, 60000).err);
    ASSERT_TRUE(guitest::WaitFor([&] { return ServerMgr::instance()->QueryStateById(uas->svr_id) == 1; }, 30000))
        << "the login's state notification did not arrive";
    guitest::CloseLoginTips();

    tools->on_certRequestBtn_clicked();
    QPointer<CertRequestDialog> dialog = openDialog();
    ASSERT_FALSE(dialog.isNull()) << guitest::TipTexts().join('|').toStdString();
    const QString pin = svc->Text("pin");
    dialog->form()->pwdEdit->setText(pin);
    dialog->form()->rePwdEdit->setText(pin);
    QMetaObject::invokeMethod(dialog, "on_requestBtn_clicked");
    // A key pair made on the key, the CA's signatures and the import.
    ASSERT_TRUE(guitest::WaitGone(dialog.data(), 120000)) << "the service's answer closes the dialog";
    EXPECT_TRUE(guitest::TipTexts().contains(QStringLiteral("证书申请成功")))
        << guitest::TipTexts().join('|').toStdString();
    EXPECT_TRUE(svc->Records("uas_records").contains(QStringLiteral("/webauth/applycert/newMakeCertByKoal")));
    guitest::CloseLoginTips();

    // The key now holds the signing certificate the identity server issued.
    const QString issued = OpensslSerial({QStringLiteral("-inform"), QStringLiteral("DER"), QStringLiteral("-in"),
                                          QFileInfo(svc->Text("issuing_ca")).dir().filePath(QStringLiteral("issued-sign.der"))});
    ASSERT_FALSE(issued.isEmpty());
    OpenToolPage(tools, 2);
    EXPECT_TRUE(guitest::WaitFor(
        [&] {
            return tools->form()->certStackedWidget->currentIndex() == 1 &&
                   tools->form()->signSerialInfo->text().remove(QLatin1Char('\n')).toUpper() == issued.toUpper();
        },
        30000))
        << tools->form()->signSerialInfo->text().toStdString() << " " << issued.toStdString();
    EXPECT_EQ(0, rig.log.Count(pin)) << "no PIN in the log";
    EXPECT_EQ(0, rig.log.Count(svc->Text("uas_password")));
    guitest::CloseLoginTips();
    delete tools;
    EXPECT_TRUE(LogOut());
}

// One change in the settings centre, closed: the service merges it into its
// file and keeps everything else.
// With "OpenPanel" on, a login opens the panel; its traffic figures and
// gauges move while curl sends through the service's SOCKS proxy; the
// gateway's card shows the gateway address, virtual address and login time
// that command 21 reports; logging out from the menu closes the panel.
TEST(RealService, PanelFollowsTheLoginItsTrafficAndTheMenusLogout)
{
    REAL_SERVICE_OR_SKIP(svc);
    guitest::CLoginRig rig;
    ASSERT_TRUE(PointAtService(rig, *svc, true));
    CStateReceiver states(rig.page);
    LogIn(rig, QStringLiteral("carol"), svc->Text("new_password"));
    ASSERT_TRUE(guitest::WaitFor([&] { return rig.page->panelPage() != nullptr; }, 60000)) << "no panel after the login";
    // The state the login made due came from the service.
    EXPECT_TRUE(guitest::WaitFor([&] { return !NotificationWatch::instance()->pending(); }, 10000));
    EXPECT_EQ(0, states.m_notices);
    QPointer<PanelPage> panel = qobject_cast<PanelPage*>(rig.page->panelPage());
    EXPECT_TRUE(panel->isVisible());

    // Two megabytes sent and echoed back by the gateway's web target, again
    // and again until the home page's figures and both gauges have moved.
    QTemporaryDir dir;
    const QString body = dir.path() + QStringLiteral("/body.bin");
    QFile bodyFile(body);
    ASSERT_TRUE(bodyFile.open(QIODevice::WriteOnly));
    bodyFile.write(QByteArray(2 << 20, 'p'));
    bodyFile.close();
    HomeWindow* home = panel->m_homeWindow;
    const QString sentBefore = home->m_ui->sendTotalValue->text();
    const QString receivedBefore = home->m_ui->recvTotalValue->text();
    float sendGauge = 0;
    float recvGauge = 0;
    int fetches = 0;
    // The proxy connects directly only to far hosts: a far address of this
    // namespace (out of a veth pair) is mapped to the loopback web target.
    const QString farHost = QStringLiteral("10.252.0.5");
    const QStringList dnat{QStringLiteral("-t"), QStringLiteral("nat"), QStringLiteral("OUTPUT"), QStringLiteral("-d"),
                           farHost, QStringLiteral("-p"), QStringLiteral("tcp"), QStringLiteral("-j"),
                           QStringLiteral("DNAT"), QStringLiteral("--to-destination"), QStringLiteral("127.0.0.1")};
    const QList<QStringList> mapFar{
        {QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("qgfar0"),
         QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"),
         QStringLiteral("qgfar1")},
        {QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("qgfar1"),
         QStringLiteral("up")},
        {QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("qgfar0"),
         QStringLiteral("up")},
        {QStringLiteral("ip"), QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("10.252.1.1/32"),
         QStringLiteral("dev"), QStringLiteral("qgfar0")},
        {QStringLiteral("ip"), QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("10.252.0.0/24"),
         QStringLiteral("dev"), QStringLiteral("qgfar0"), QStringLiteral("src"), QStringLiteral("10.252.1.1")},
        QStringList{QStringLiteral("iptables")} + dnat.mid(0, 2) + QStringList{QStringLiteral("-A")} + dnat.mid(2)};
    for (const QStringList& cmd : mapFar) {
        int code = -1;
        guitest::Run(cmd.first(), cmd.mid(1), QByteArray(), &code);
        ASSERT_EQ(0, code) << cmd.join(' ').toStdString();
    }
    QProcess curl;
    const QStringList curlArgs{QStringLiteral("-sS"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                               QStringLiteral("--max-time"), QStringLiteral("20"), QStringLiteral("--socks5-hostname"),
                               QStringLiteral("127.0.0.1:%1").arg(svc->Number("socks_port")),
                               QStringLiteral("--data-binary"), QLatin1Char('@') + body,
                               QStringLiteral("http://%1:%2/panel-traffic").arg(farHost).arg(svc->Number("http_target"))};
    const bool moved = guitest::WaitFor(
        [&] {
            if (curl.state() == QProcess::NotRunning) {
                fetches += curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0 ? 1 : 0;
                curl.start(QStringLiteral("curl"), curlArgs);
            }
            sendGauge = std::max(sendGauge, home->m_sendRound->m_curRate);
            recvGauge = std::max(recvGauge, home->m_recvRound->m_curRate);
            return sendGauge > 0 && recvGauge > 0 && home->m_ui->sendTotalValue->text() != sentBefore &&
                   home->m_ui->recvTotalValue->text() != receivedBefore;
        },
        90000);
    curl.waitForFinished(30000);
    guitest::Run(QStringLiteral("iptables"), dnat.mid(0, 2) + QStringList{QStringLiteral("-D")} + dnat.mid(2));
    guitest::Run(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("qgfar0")});
    EXPECT_TRUE(moved) << "gauges " << sendGauge << "/" << recvGauge << " after " << fetches << " fetches, totals "
                       << home->m_ui->sendTotalValue->text().toStdString() << "/"
                       << home->m_ui->recvTotalValue->text().toStdString();

    // The card against the service's own answer to command 21.
    QJsonObject gateway;
    for (const QJsonValue& g :
         QJsonDocument::fromJson(ServiceRequest::send(21, QString()).buf.toUtf8()).object()["gw_list"].toArray()) {
        gateway = g.toObject()["svrid"].toString() == svc->Text("pwd_gw") ? g.toObject() : gateway;
    }
    ASSERT_FALSE(gateway.isEmpty()) << "command 21 does not list the gateway";
    EXPECT_FALSE(gateway["gw_ip"].toString().isEmpty());
    EXPECT_GT(gateway["login_time"].toDouble(), 0);
    const QString loginTime = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(gateway["login_time"].toDouble()), Qt::UTC)
                                  .toLocalTime()
                                  .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    panel->on_gatewayInfoButtonClicked();
    GatewayWidget* card = nullptr;
    for (auto* c : panel->m_gatewayWindow->m_scrollArea->widget()->findChildren<GatewayWidget*>()) {
        card = c->m_item.svr_id == svc->Text("pwd_gw") ? c : card;
    }
    ASSERT_NE(nullptr, card);
    // An address the service has not given (its 0.0.0.0) shows as "-".
    auto shown = [](const QString& address) {
        return address.isEmpty() || address == QLatin1String("0.0.0.0") ? QStringLiteral("-") : address;
    };
    EXPECT_TRUE(guitest::WaitFor(
        [&] {
            return card->m_ui->localAddrValue->text() == shown(gateway["gw_ip"].toString()) &&
                   card->m_ui->vnicAddrValue->text() == shown(gateway["virtual_ip"].toString()) &&
                   card->m_ui->loginTimeValue->text() == loginTime;
        },
        30000))
        << card->m_ui->localAddrValue->text().toStdString() << " " << card->m_ui->vnicAddrValue->text().toStdString()
        << " " << card->m_ui->loginTimeValue->text().toStdString();
    // The record of how each page looks with the service's own figures.
    guitest::SaveShot(panel, "real_panel_gateways");
    const struct {
        const char* name;
        std::function<void()> open;
    } pages[] = {
        {"real_panel_home", [&] { panel->m_ui->homeButton->click(); }},
        {"real_panel_portal", [&] { panel->m_ui->appButton->click(); }},
        {"real_panel_speed_test", [&] { panel->m_ui->testButton->click(); }},
        {"real_panel_work_mode", [&] { panel->m_modeButton->click(); }},
    };
    for (const auto& p : pages) {
        p.open();
        QCoreApplication::processEvents();
        guitest::SaveShot(panel, p.name);
    }

    Menu* menu = SystemTray::instance()->trayMenu();
    menu->m_logoutAct->setEnabled(true);
    menu->m_logoutAct->trigger();
    EXPECT_TRUE(guitest::WaitFor([&] { return panel.isNull() && rig.page->panelPage() == nullptr; }, 60000))
        << "the panel outlived the logout";
    EXPECT_TRUE(LoggedIn().isEmpty());
}

// The installed tree's settings of the desktop program: root's file, closed
// to other writers, with the update key and no built-in credential key.
TEST(RealService, InstalledSettingsAreTheAdministrators)
{
    REAL_SERVICE_OR_SKIP(svc);
    const QString path = QStringLiteral("/opt/velmar/etc/QuillGateClient.conf");
    QFileInfo info(path);
    ASSERT_TRUE(info.exists());
    EXPECT_EQ(0u, info.ownerId());
    EXPECT_FALSE(info.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther));
    RootSettings::setPath(path);
    QMap<QString, QString> values;
    EXPECT_TRUE(RootSettings::load(values)) << "the program refuses its own installed settings";
    EXPECT_FALSE(values.value(QStringLiteral("sign_modulus")).isEmpty());
    EXPECT_EQ(QStringLiteral("010001"), values.value(QStringLiteral("sign_exponent")));
    EXPECT_FALSE(values.contains(QStringLiteral("credential_key"))) << "no key shared by every user of every machine";
    RootSettings::setPath(QString());
}

// "Remember password" with the installed settings (which hold no credential
// key): the ticked box saves the password enciphered under the user's own
// key, and a later start of the login window reads it back.
TEST(RealService, RememberedPasswordSavedAndReadBack)
{
    REAL_SERVICE_OR_SKIP(svc);
    guitest::CLoginRig rig;
    ASSERT_TRUE(PointAtService(rig, *svc));
    RootSettings::setPath(QStringLiteral("/opt/velmar/etc/QuillGateClient.conf"));
    const QString password = svc->Text("new_password");
    rig.page->form()->savePwdButton->setChecked(true);
    LogIn(rig, QStringLiteral("dave"), password);
    const QString pwdGw = svc->Text("pwd_gw");
    EXPECT_TRUE(guitest::WaitFor([&] { return LoggedIn().contains(pwdGw); }, 60000)) << "the login failed";
    EXPECT_TRUE(guitest::WaitFor([&] { return !rig.State()[pwdGw].toObject()["user_pwd"].toString().isEmpty(); }, 30000))
        << "no password saved: " << guitest::TipTexts().join('|').toStdString();
    rig.Settle(10000);
    EXPECT_TRUE(LogOut());
    const QString sealed = rig.State()[pwdGw].toObject()["user_pwd"].toString();
    EXPECT_FALSE(sealed.contains(password));
    EXPECT_TRUE(rig.State()["SavePass"].toBool());
    const QString keyPath = QFileInfo(rig.StatePath()).absolutePath() + QStringLiteral("/credential.key");
    EXPECT_EQ(64, guitest::ReadUserKey(keyPath).size());
    EXPECT_EQ(QFileDevice::ReadOwner | QFileDevice::WriteOwner,
              QFile::permissions(keyPath) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser));

    // The next start: the login window's password page filled from the file.
    rig.page->form()->UserNameEdit->clear();
    rig.page->form()->UserPwdEdit->clear();
    QMetaObject::invokeMethod(rig.page, "on_pwdButton_clicked");
    EXPECT_EQ(QStringLiteral("dave"), rig.page->form()->UserNameEdit->text());
    EXPECT_EQ(password, rig.page->form()->UserPwdEdit->text());
    rig.page->show();
    guitest::SaveShot(rig.page, "real_login_remembered");
    EXPECT_EQ(0, rig.log.Count(password)) << "no password in the log";
    RootSettings::setPath(QString());
    guitest::CloseLoginTips();
}

TEST(RealService, SettingsChangeMergedIntoTheServiceFile)
{
    REAL_SERVICE_OR_SKIP(svc);
    const struct {
        const char* name;
        std::function<void(Ui_ConfPage*)> change;
        const char* section;  // the one top-level key that may change
        std::function<bool(const QJsonObject& before, const QJsonObject& after)> changed;
    } cases[] = {
        {"debug log", [](Ui_ConfPage* ui) { ui->openDebugLog->setChecked(!ui->openDebugLog->isChecked()); },
         "OpenDebugLog",
         [](const QJsonObject& before, const QJsonObject& after) {
             return after["OpenDebugLog"].toBool() == !before["OpenDebugLog"].toBool();
         }},
        // The window sends the whole IPsec section, as it holds it.
        {"the IPsec DNS", [](Ui_ConfPage* ui) { ui->dnsEdit->setText(QStringLiteral("10.77.0.53")); }, "IPSecConf",
         [](const QJsonObject&, const QJsonObject& after) {
             return after["IPSecConf"].toObject()["ManualConf"].toObject()["Vnic"].toObject()["dns"].toString() ==
                    QLatin1String("10.77.0.53");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        guitest::CLoginRig rig;
        ASSERT_TRUE(PointAtService(rig, *svc));
        const QJsonObject before = ReadJsonFile(svc->Text("config"));
        ASSERT_FALSE(before.isEmpty());
        QPointer<ConfPage> page = new ConfPage(0, 0, nullptr);
        page->show();
        rig.Settle(10000);
        c.change(page->form());
        guitest::SaveShot(page, "real_settings");
        QMetaObject::invokeMethod(page, "on_closeWindowsButton_clicked");
        ASSERT_TRUE(guitest::WaitGone(page.data(), 30000)) << guitest::TipTexts().join('|').toStdString();
        QJsonObject after;
        EXPECT_TRUE(guitest::WaitFor(
            [&] {
                after = ReadJsonFile(svc->Text("config"));
                return c.changed(before, after);
            },
            10000))
            << QJsonDocument(after).toJson().constData();
        QJsonObject rest = before;
        rest.remove(QLatin1String(c.section));
        after.remove(QLatin1String(c.section));
        EXPECT_EQ(rest, after) << "everything else kept";
        guitest::CloseLoginTips();
    }
}

// The ended runs of the service the harness recorded, one object a line.
QList<QJsonObject> ServiceRuns(const CRealService& svc)
{
    QList<QJsonObject> out;
    QFile f(svc.Text("runs"));
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (!line.trimmed().isEmpty()) {
                out << QJsonDocument::fromJson(line).object();
            }
        }
    }
    return out;
}

// After a configuration with "engineConf": the run that took it ends by
// itself with status 0 and no sanitizer report, and the harness's new run
// answers.
void ExpectRestarted(const CRealService& svc, int runsBefore)
{
    if (!guitest::WaitFor([&] { return ServiceRuns(svc).size() > runsBefore; }, 60000)) {
        ADD_FAILURE() << "the service kept running";
        return;
    }
    const QJsonObject ended = ServiceRuns(svc).value(runsBefore);
    EXPECT_EQ(runsBefore + 1, ServiceRuns(svc).size());
    EXPECT_EQ(0, ended["code"].toInt(-1)) << QJsonDocument(ended).toJson().constData();
    EXPECT_TRUE(ended["clean"].toBool()) << QJsonDocument(ended).toJson().constData();
    EXPECT_TRUE(guitest::WaitFor([] { return ServiceRequest::send(1, QString(), 5000).err == 0; }, 240000))
        << "not started again: " << QJsonDocument(ServiceRuns(svc).last()).toJson().constData();
}

// The downloaded gateway list replaces the service's (the other cases' own
// comes back after the case).
TEST(RealService, DownloadedConfigurationMergedByTheService)
{
    REAL_SERVICE_OR_SKIP(svc);
    CRestoreWhenDone restore(svc);
    const QJsonObject before = ReadJsonFile(svc->Text("config"));
    ASSERT_FALSE(before.isEmpty());
    const QJsonObject gateway{{"svr_id", "zc-gw"},
                              {"alias", "零配置网关"},
                              {"protocol", "ssl"},
                              {"addrList", QJsonArray{QJsonObject{{"ip", "127.0.0.1"}, {"port", 4433}}}}};
    const QJsonObject served{
        {"tid", "T-real"},
        {"authtype", 2},
        {"engineconf", QJsonArray{guitest::Platform("x86_64", {{"defaultSelectEngine", "Tvn234SKFEngine"}})}},
        {"svrconf", QJsonObject{{"defaultSelect", "zc-gw"}, {"svrList", QJsonArray{gateway}}}}};
    guitest::CDownloadRig d;
    ASSERT_TRUE(PointAtService(d.rig, *svc));
    ASSERT_TRUE(d.StartSettings());
    ConfigFile::instance()->m_conf->arch = QStringLiteral("x86_64");
    ASSERT_TRUE(d.StartServer("good", served));
    ASSERT_TRUE(d.RunAttempt());
    // The attempt's own popup (the key's validity notice may come too).
    const auto attemptTip = [] {
        for (const QString& t : guitest::TipTexts()) {
            if (!t.startsWith(QStringLiteral("证书剩余有效时间"))) {
                return t;
            }
        }
        return QString();
    };
    ASSERT_TRUE(guitest::WaitFor([&] { return !attemptTip().isEmpty(); }, 30000)) << d.rig.log.Text().toStdString();
    // The service's digest is the one the configuration server computes.
    const QList<QJsonObject> record = d.ServerRecord();
    ASSERT_EQ(1, record.size());
    EXPECT_TRUE(record[0]["digest_ok"].toBool()) << record[0]["h1"].toString().toStdString();
    EXPECT_EQ(QStringLiteral("配置信息已更新！"), attemptTip());

    // Merged into the service's file: the gateways replaced, the rest kept.
    const QJsonObject after = ReadJsonFile(svc->Text("config"));
    const QJsonArray list = after["svrconf"].toObject()["svrList"].toArray();
    ASSERT_EQ(1, list.size()) << QJsonDocument(after["svrconf"].toObject()).toJson().constData();
    EXPECT_EQ(QStringLiteral("zc-gw"), list[0].toObject()["svr_id"].toString());
    EXPECT_EQ(QStringLiteral("零配置网关"), list[0].toObject()["alias"].toString());
    EXPECT_EQ(QStringLiteral("zc-gw"), after["svrconf"].toObject()["defaultSelect"].toString());
    EXPECT_EQ(before["localproxy"], after["localproxy"]);
    EXPECT_EQ(QStringLiteral("Tvn234SKFEngine"), after["engineConf"].toObject()["defaultSelect"].toString());
    EXPECT_EQ(QStringLiteral("T-real"), d.rig.State()["tid"].toString());
    // The login window's selector refilled from the applied configuration.
    EXPECT_EQ(QStringLiteral("零配置网关"), d.rig.page->form()->serverComBox->currentText());
    guitest::CloseLoginTips();
    // The configuration's engine section restarts the service.
    ExpectRestarted(*svc, 0);
}

// Another engine chosen in the settings centre is merged into the service's
// file; the service shows its notice and ends, to be started again (as its
// unit restarts it) with the new engine (the first engine comes back after
// the case).
TEST(RealService, EngineChangeRestartsTheServiceWithItsNotice)
{
    REAL_SERVICE_OR_SKIP(svc);
    CRestoreWhenDone restore(svc);
    guitest::CLoginRig rig;
    ASSERT_TRUE(PointAtService(rig, *svc));
    CStateReceiver states(rig.page);
    guitest::CloseLoginTips();
    const int runsBefore = ServiceRuns(*svc).size();
    const QJsonObject before = ReadJsonFile(svc->Text("config"));
    const QString engineBefore = before["engineConf"].toObject()["defaultSelect"].toString();
    ASSERT_FALSE(engineBefore.isEmpty());
    QPointer<ConfPage> page = new ConfPage(0, 0, nullptr);
    page->show();
    QComboBox* engines = page->form()->engineComboBox;
    int other = -1;
    for (int i = 0; i < engines->count() && other < 0; ++i) {
        other = engines->itemData(i).toString() != engineBefore ? i : -1;
    }
    ASSERT_GE(other, 0) << "the service offers one engine only";
    const QString engineAfter = engines->itemData(other).toString();
    engines->setCurrentIndex(other);
    QMetaObject::invokeMethod(page, "on_closeWindowsButton_clicked");
    ASSERT_TRUE(guitest::WaitGone(page.data(), 30000)) << guitest::TipTexts().join('|').toStdString();
    EXPECT_TRUE(guitest::WaitFor(
        [] { return guitest::TipTexts().contains(QStringLiteral("QuillGate服务已更新配置，服务将重新启动！")); }, 30000))
        << guitest::TipTexts().join('|').toStdString();
    ExpectRestarted(*svc, runsBefore);

    // The change merged, everything else kept; the new run has the engine.
    const QJsonObject after = ReadJsonFile(svc->Text("config"));
    EXPECT_EQ(engineAfter, after["engineConf"].toObject()["defaultSelect"].toString());
    QJsonObject rest = before;
    rest.remove(QStringLiteral("engineConf"));
    QJsonObject restAfter = after;
    restAfter.remove(QStringLiteral("engineConf"));
    EXPECT_EQ(rest, restAfter) << "everything else kept";
    ConfigFile::instance()->loadConfFile();
    EXPECT_EQ(engineAfter, ConfigFile::instance()->m_conf->engineSelect);
    guitest::CloseLoginTips();
}

// The tools dialog's diagnosis finds the installed service running, started
// as the service manager starts it (its pid file, its program name), and the
// network filter in it.
TEST(RealService, DiagnosisFindsTheInstalledService)
{
    REAL_SERVICE_OR_SKIP(svc);
    guitest::CLoginRig rig;
    ASSERT_TRUE(PointAtService(rig, *svc));
    QPointer<ToolDialog> dialog = new ToolDialog(nullptr);
    Ui_ToolDialog* ui = dialog->form();
    dialog->show();
    OpenToolPage(dialog, 0);
    ui->diagnoseButton->click();
    ASSERT_TRUE(guitest::WaitFor([&] { return ui->diagnoseButton->isEnabled(); }, 30000));
    EXPECT_EQ(QStringLiteral("正常"), ui->tableWidget->item(0, 1)->text()) << ui->textLabel->text().toStdString();
    // The network filter runs in that service, with the machine's iptables.
    EXPECT_EQ(QStringLiteral("正常"), ui->tableWidget->item(1, 1)->text()) << ui->textLabel->text().toStdString();
    guitest::SaveShot(dialog, "tools_diagnosis_real_service");
    dialog->close();
    delete dialog.data();
}

// The service stops on SIGTERM, with no sanitizer report (a later case gets
// a harness of its own).
TEST(RealService, ServiceStopsCleanly)
{
    REAL_SERVICE_OR_SKIP(svc);
    EXPECT_TRUE(svc->Stop());
}

}  // namespace realservicetest
