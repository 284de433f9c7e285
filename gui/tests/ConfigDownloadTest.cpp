// The zero-configuration start against the Python configuration server and
// the fake service: the address dialog, the pass rules around each attempt,
// the digest, every reply check with its popup, and the applied configuration.
#include <gtest/gtest.h>

#include <functional>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QIntValidator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest/QTest>

#include "DownloadRig.h"
#include "LoginRig.h"
#include "basefunc.h"
#include "configfile.h"
#include "inputcenteraddrdlg.h"
#include "jsonhandler.h"
#include "loginpage.h"
#include "systemtray.h"
#include "ui_inputcenteraddrdlg.h"
#include "ui_loginpage.h"

namespace {

using guitest::CDownloadRig;
using guitest::CLoginRig;
using guitest::GoodConfig;
using guitest::Platform;
using guitest::Rule;

// Every row is a full attempt on a fresh rig, from the digest to the popup. The rows break the
// chain at different points, and the checks after the attempt are the same for all, so a new
// failure needs just a row.
TEST(ConfigDownload, ReplyChecksAndPopups)
{
    const struct {
        const char* name;
        const char* mode;  // nullptr: no server listens
        bool otherCa;
        QJsonObject digestRule;  // empty: Python's digest
        QString popup;
        bool applied;
    } cases[] = {
        {"good configuration", "good", false, {}, QStringLiteral("配置信息已更新！"), true},
        {"no ret_code: the signature decides", "nocode", false, {}, QStringLiteral("配置信息已更新！"), true},
        {"ret_code 5 with its text", "retcode", false, {}, QStringLiteral("bad"), false},
        {"not JSON", "notjson", false, {}, QStringLiteral("下载配置信息失败：数据格式错误！"), false},
        {"signing certificate set", "signcert", false, {}, QStringLiteral("下载配置信息失败：签名证书读取失败！"), false},
        {"changed after signing", "tampered", false, {}, QStringLiteral("下载配置信息失败：配置信息签名验签失败！"), false},
        {"empty body", "empty", false, {}, QStringLiteral("下载配置信息失败：数据为空！"), false},
        {"stalled server", "stall", false, {}, QStringLiteral("下载配置信息失败：中心端无响应！"), false},
        {"trickling server: the whole download's deadline", "trickle", false, {},
         QStringLiteral("下载配置信息失败：中心端无响应！"), false},
        {"oversized reply", "huge", false, {}, QStringLiteral("下载配置信息失败：中心端无响应！"), false},
        {"certificate of another CA", "good", true, {}, QStringLiteral("下载配置信息失败：中心端无响应！"), false},
        {"nobody listens", nullptr, false, {}, QStringLiteral("下载配置信息失败：中心端连接失败！请检测网络是否畅通或网关是否支持零配置。"), false},
        {"digest failed", "good", false, Rule(-1, QJsonObject{{"Action", "TAC_UI_ALG"}, {"errInfo", "no engine"}}),
         QStringLiteral("下载配置信息失败：SM3计算失败，请请检查算法引擎是否为国密引擎！"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CDownloadRig d;
        QJsonObject replies;
        // A row without a rule leaves the digest to the Python side, so the digest the server
        // checks is a real one.
        if (!c.digestRule.isEmpty()) {
            replies["99:TAC_UI_ALG"] = c.digestRule;
        }
        ASSERT_TRUE(d.Start(replies, c.otherCa ? guitest::ConfServerPki().tls.otherCaCert : QString()));
        if (c.mode) {
            ASSERT_TRUE(d.StartServer(c.mode));
        } else {
            // StartServer is not called in this row, so the address is set by hand, with a free
            // port where the connection is refused.
            ConfigFile::instance()->m_confSvrIp = QStringLiteral("127.0.0.1");
            ConfigFile::instance()->m_confSvrPort = guitest::FreeTcpPort();
        }
        // Taken after the rig has started and before the attempt, so the comparison further down
        // sees only what the attempt did.
        const int serversBefore = ConfigFile::instance()->m_conf->svrList.size();
        ASSERT_TRUE(d.RunAttempt());
        ASSERT_TRUE(guitest::WaitFor([] { return !guitest::TipTexts().isEmpty(); }, 5000));
        // Gives a second popup or a late request time to show up; without the pause the exact
        // counts below could pass too early.
        d.rig.Settle(300);
        // The withdrawal goes out as the attempt winds down: wait for it.
        guitest::WaitFor([&d] { return d.PassFlags().size() >= 2; }, 5000);
        EXPECT_EQ(QStringList{c.popup}, guitest::TipTexts());
        // Holds for every row, including those where the digest fails or no server listens:
        // whatever ends the attempt, the pass must not stay granted.
        EXPECT_EQ((QList<bool>{true, false}), d.PassFlags()) << "granted once, withdrawn once";
        // Request 3 carries the new configuration to the service, so a rejected reply must not
        // cause one.
        EXPECT_EQ(c.applied ? 1 : 0, d.rig.Requests(3).size());
        if (!c.applied) {
            EXPECT_EQ(serversBefore, ConfigFile::instance()->m_conf->svrList.size()) << "model untouched";
        }
        // Only in these rows does the request get through to the server with a real digest. A
        // failed digest ends the attempt earlier, and a certificate of another CA ends it in the
        // TLS handshake.
        if (c.mode && c.digestRule.isEmpty() && !c.otherCa) {
            const QList<QJsonObject> seen = d.ServerRecord();
            ASSERT_EQ(1, seen.size());
            EXPECT_TRUE(seen[0]["digest_ok"].toBool()) << "tid and h1 as the server computes them";
            EXPECT_EQ(QString(), seen[0]["tid"].toString());
        }
        // Popups are windows of the whole application. One left open would turn up in the next
        // row's list, which is compared exactly.
        guitest::CloseLoginTips();
    }
}

TEST(ConfigDownload, DigestReachesTheUrlEncoded)
{
    // Works on the shared ConfigFile without a rig, which is why the address is cleared again at
    // the end.
    ConfigFile* conf = ConfigFile::instance();
    conf->m_confSvrIp = QStringLiteral("cfg.example");
    conf->m_confSvrPort = 8443;
    conf->m_tid.clear();
    // The line end is dropped and the rest percent-encoded: + becomes %2B, / becomes %2F and =
    // becomes %3D. A bare + in a query is commonly read as a space, which would change the digest
    // on its way.
    EXPECT_EQ(QStringLiteral("https://cfg.example:8443/api/clientAuth/cfg?tid=&h1=ab%2Bc%2Fd%3D%3D"),
              conf->downloadUrl(QStringLiteral("ab+c/d==\r\n")));
    conf->m_confSvrIp.clear();
    conf->m_confSvrPort = 0;
}

TEST(ConfigDownload, GoodConfigurationApplied)
{
    CDownloadRig d;
    ASSERT_TRUE(d.Start({}));
    ASSERT_TRUE(d.StartServer("good"));
    ASSERT_TRUE(d.RunAttempt());
    ASSERT_TRUE(guitest::WaitFor([] { return !guitest::TipTexts().isEmpty(); }, 5000));
    // Lets a repeated request 3 arrive before the count below asks for exactly one.
    d.rig.Settle(300);

    // The service gets the aarch64 entry, its module wrapped into a list.
    ASSERT_EQ(1, d.rig.Requests(3).size());
    // The recorded request holds its body as text, so it is parsed again and compared as JSON,
    // where the order of keys does not matter.
    const QJsonObject sent = QJsonDocument::fromJson(d.rig.Requests(3)[0]["body"].toString().toUtf8()).object();
    // The expected document is made from the served one by the same steps the program has to take.
    // Comparing the whole object also catches fields that got lost or were added.
    QJsonObject expected = GoodConfig();
    QJsonObject arm = expected["engineconf"].toArray()[1].toObject();
    QJsonObject skf = arm["skfModuleConf"].toObject();
    // The served module list is a single object here; the service expects an array, so the object
    // becomes its one element.
    skf["skfModuleList"] = QJsonArray{skf["skfModuleList"]};
    arm["skfModuleConf"] = skf;
    // The array of platforms is replaced by the one matching entry, an object and no longer a
    // list.
    expected["engineconf"] = arm;
    expected["editorType"] = 1;
    EXPECT_EQ(expected, sent) << QJsonDocument(sent).toJson(QJsonDocument::Compact).left(2000).toStdString();

    const ConfigData& c = *ConfigFile::instance()->m_conf;
    EXPECT_EQ(QStringLiteral("T-9"), c.tid);
    EXPECT_EQ(2, c.authType);
    EXPECT_EQ(QStringLiteral("e-arm"), c.engineSelect);
    EXPECT_EQ(QStringLiteral("m1"), c.skfSelect);
    // ASSERT and not EXPECT, since indexing an empty list below would crash the test program.
    ASSERT_EQ(1, c.engineList.size());
    ASSERT_EQ(1, c.skfModuleList.size());
    EXPECT_EQ(QStringLiteral("Key1"), c.skfModuleList[0].ProductName);
    ASSERT_EQ(1, c.svrList.size());
    EXPECT_EQ(QStringLiteral("z1"), c.svrList[0].svr_id);

    // The tid and the login type must reach the state file too, and not just the model in memory.
    EXPECT_EQ(QStringLiteral("T-9"), d.rig.State()["tid"].toString());
    EXPECT_EQ(2, d.rig.State()["authtype"].toInt());
    // The selector refilled with the downloaded gateway, the password login chosen.
    EXPECT_EQ(1, d.rig.page->form()->serverComBox->count());
    EXPECT_EQ(QStringLiteral("零配置网关"), d.rig.page->form()->serverComBox->currentText());
    EXPECT_EQ(1, d.rig.page->form()->loginStackedWidget->currentIndex());
    // The gateway's name occurs in the downloaded document, so finding it in the log would mean
    // the content was written there. The qg_conf: line is still expected once.
    EXPECT_EQ(0, d.rig.log.Count(QStringLiteral("零配置网关"))) << "the configuration is not logged";
    EXPECT_EQ(1, d.rig.log.Count(QStringLiteral("qg_conf:")));
}

// With the data folder's "temp" in place the answer also goes into its
// file; a configuration of many TLS records is still read whole.
TEST(ConfigDownload, LongConfigurationThroughTheTargetFile)
{
    CDownloadRig d;
    ASSERT_TRUE(d.Start({}));
    ASSERT_TRUE(QDir().mkpath(getAppDataLocation() + QStringLiteral("/temp")));
    QJsonObject served = GoodConfig();
    // Qt's JSON containers are values: servers and first are copies, so every level changed has to
    // be written back into the one above, up to served. Changing first alone would leave the
    // served document as it was.
    QJsonArray servers = served["svrconf"].toObject()["svrList"].toArray();
    QJsonObject first = servers[0].toObject();
    // A TLS record carries at most 16384 bytes, so 200000 characters need at least 13 of them and
    // cannot arrive in a single read.
    first["remark"] = QString(200000, QLatin1Char('r'));
    servers[0] = first;
    QJsonObject svrconf = served["svrconf"].toObject();
    svrconf["svrList"] = servers;
    served["svrconf"] = svrconf;
    ASSERT_TRUE(d.StartServer("good", served));
    ASSERT_TRUE(d.RunAttempt());
    ASSERT_TRUE(guitest::WaitFor([] { return !guitest::TipTexts().isEmpty(); }, 5000));
    // The success popup stands for a complete read: a shortened document would fail as JSON or at
    // the signature check.
    EXPECT_EQ(QStringList{QStringLiteral("配置信息已更新！")}, guitest::TipTexts());
    ASSERT_EQ(1, d.rig.Requests(3).size());
    guitest::CloseLoginTips();
}

TEST(ConfigDownload, ServiceAcknowledgement)
{
    // The service answers request 3 by each row's rule. An error status and a closed connection
    // must look the same to the user.
    const struct {
        const char* name;
        QJsonObject rule;
        QString popup;
        bool refilled;
    } cases[] = {
        {"status 0", Rule(0, QJsonObject()), QStringLiteral("配置信息已更新！"), true},
        {"other status", Rule(-1, QJsonObject()), QStringLiteral("下载配置信息失败：配置信息保存失败！"), false},
        {"closed without reply", QJsonObject{{"close", true}}, QStringLiteral("下载配置信息失败：配置信息保存失败！"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CDownloadRig d;
        ASSERT_TRUE(d.Start({{"3", c.rule}}));
        QString text = QString::fromUtf8(QJsonDocument(GoodConfig()).toJson());
        // Applies a document directly, without download or signature, so the service's answer is
        // the one thing that varies.
        ConfigFile::instance()->updateConfigFileByDownload(text);
        ASSERT_TRUE(guitest::WaitFor([] { return !guitest::TipTexts().isEmpty(); }, 5000));
        EXPECT_EQ(QStringList{c.popup}, guitest::TipTexts());
        // The selector shows the new gateway only after the service has accepted the
        // configuration; in the other rows its first entry must be a different one.
        EXPECT_EQ(c.refilled, d.rig.page->form()->serverComBox->itemText(0) == QStringLiteral("零配置网关"));
        guitest::CloseLoginTips();
    }
}

TEST(ConfigDownload, ApplyEdgeCases)
{
    // The ids end in 9 while the model's own entries end in 0, so old and new entries cannot be
    // confused.
    const QJsonObject engine{{"EngineID", "e9"}, {"EngineShowName", "E9"}};
    const QJsonObject module{{"ModuleID", "m9"}, {"ProductName", "K9"}};
    const struct {
        const char* name;
        QJsonObject doc;
        int engines, modules;  // list sizes after; the model starts with 1 and 1
        const char* engineSelect;
        const char* skfSelect;
        QJsonValue sentEngineconf;  // undefined: not checked
    } cases[] = {
        {"no entry for aarch64", {{"engineconf", QJsonArray{Platform("x86_64", {{"defaultSelectEngine", "e"}})}}}, 1,
         1, "", "", QJsonArray{Platform("x86_64", {{"defaultSelectEngine", "e"}})}},
        {"engines without modules",
         {{"engineconf", QJsonArray{Platform("aarch64", {{"defaultSelectEngine", "e9"}, {"engineList", QJsonArray{engine}}})}}},
         1, 0, "e9", "", QJsonValue::Undefined},
        {"modules without engines are appended",
         {{"engineconf", QJsonArray{Platform("aarch64", {{"skfModuleConf", QJsonObject{{"defaultSelectID", "m9"},
                                                                                       {"skfModuleList", QJsonArray{module}}}}})}}},
         1, 2, "", "m9", QJsonValue::Undefined},
        {"a module list stays a list",
         {{"engineconf",
           QJsonArray{Platform("aarch64", {{"skfModuleList", 1},
                                           {"skfModuleConf", QJsonObject{{"skfModuleList", QJsonArray{module, module}}}}})}}},
         1, 3, "", "",
         Platform("aarch64", {{"skfModuleList", 1}, {"skfModuleConf", QJsonObject{{"skfModuleList", QJsonArray{module, module}}}}})},
    };
    // Without an entry for this platform both lists stay, the selections are cleared and the
    // document is sent as it came. New engines replace the old ones, and without modules beside
    // them the module list is emptied. Modules on their own are appended: 1 + 1 gives 2, and the
    // list of two gives 1 + 2 = 3. A list that is already an array is not wrapped again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CDownloadRig d;
        ASSERT_TRUE(d.Start({}));
        // The reference is read again after the update, so this test relies on the update changing
        // the model in place instead of putting a new object there.
        ConfigData& m = *ConfigFile::instance()->m_conf;
        // One known engine and one known module, both selected, make it visible whether a row
        // keeps, replaces, empties or extends them.
        m.engineList = {{QStringLiteral("e0"), QStringLiteral("E0")}};
        m.skfModuleList = {{QStringLiteral("m0"), QStringLiteral("K0")}};
        m.engineSelect = QStringLiteral("e0");
        m.skfSelect = QStringLiteral("m0");
        QString text = QString::fromUtf8(QJsonDocument(c.doc).toJson());
        ConfigFile::instance()->updateConfigFileByDownload(text);
        ASSERT_TRUE(guitest::WaitFor([&] { return !d.rig.Requests(3).isEmpty(); }, 5000));
        EXPECT_EQ(c.engines, m.engineList.size());
        EXPECT_EQ(c.modules, m.skfModuleList.size());
        EXPECT_EQ(QLatin1String(c.engineSelect), m.engineSelect);
        EXPECT_EQ(QLatin1String(c.skfSelect), m.skfSelect);
        const QJsonObject sent = QJsonDocument::fromJson(d.rig.Requests(3)[0]["body"].toString().toUtf8()).object();
        // Undefined marks a row that leaves this open. It differs from a JSON null, which a
        // document could really contain.
        if (!c.sentEngineconf.isUndefined()) {
            EXPECT_EQ(c.sentEngineconf, sent["engineconf"]);
        }
        EXPECT_EQ(1, sent["editorType"].toInt());
        // The service's answer ends the apply with its popup: closed here,
        // not shown in a later case.
        EXPECT_TRUE(guitest::WaitFor(
            [] { return guitest::TipTexts().contains(QStringLiteral("配置信息已更新！")); }, 5000))
            << guitest::TipTexts().join('|').toStdString();
        guitest::CloseLoginTips();
    }
}

TEST(ConfigDownload, ApplyStateFileAndSections)
{
    CDownloadRig d;
    ASSERT_TRUE(d.Start({}));
    ConfigData& m = *ConfigFile::instance()->m_conf;
    // Values that a document without these fields either keeps or resets; the two are treated
    // differently below.
    m.tid = QStringLiteral("kept");
    m.modeConf = 1;
    // A document with nothing but the manual IPSec section. The 7 in the network list is no text:
    // it becomes an empty string and keeps its place in the list.
    const QJsonObject doc{{"IPSecConf", QJsonObject{{"ManualConf", QJsonObject{{"Vnic", QJsonObject{{"virtualIp", "10.9.0.2"}}},
                                                                            {"remote-net-list", QJsonArray{"10.0.0.0/8", 7}}}}}}};
    QString text = QString::fromUtf8(QJsonDocument(doc).toJson());
    ConfigFile::instance()->updateConfigFileByDownload(text);
    ASSERT_TRUE(guitest::WaitFor([&] { return d.rig.Requests(3).size() == 1; }, 5000));
    EXPECT_EQ(QStringLiteral("kept"), m.tid) << "no tid: the model keeps its own";
    // Model and state file part ways here: the model keeps its tid, while the file gets an empty
    // one. The login type is not written at all.
    EXPECT_TRUE(d.rig.State().contains("tid"));
    EXPECT_EQ(QString(), d.rig.State()["tid"].toString());
    EXPECT_FALSE(d.rig.State().contains("authtype"));
    EXPECT_EQ(0, m.modeConf) << "no modeConf reads as 0 here";
    EXPECT_EQ(QStringLiteral("10.9.0.2"), m.vnicIp);
    EXPECT_EQ((QStringList{QStringLiteral("10.0.0.0/8"), QString()}), m.remoteNetList);

    // An empty text counts as an empty document and not as an error, so a request goes out with
    // nothing but editorType.
    QString empty;
    ConfigFile::instance()->updateConfigFileByDownload(empty);
    ASSERT_TRUE(guitest::WaitFor([&] { return d.rig.Requests(3).size() == 2; }, 5000));
    EXPECT_EQ((QJsonObject{{"editorType", 1}}),
              QJsonDocument::fromJson(d.rig.Requests(3)[1]["body"].toString().toUtf8()).object());

    // Both applied documents end in a popup. They are closed here so that the last check sees only
    // the one for the broken text.
    d.rig.Settle(300);
    guitest::CloseLoginTips();
    // The closing brace is missing, but the text does contain a tid. The state file must still
    // show the empty one afterwards, so nothing is taken from a text that does not parse.
    QString broken = QStringLiteral("{\"tid\": \"x\"");
    ConfigFile::instance()->updateConfigFileByDownload(broken);
    d.rig.Settle(300);
    EXPECT_EQ(2, d.rig.Requests(3).size()) << "nothing sent for a text that is not JSON";
    EXPECT_EQ(QString(), d.rig.State()["tid"].toString());
    EXPECT_EQ(QStringList{QStringLiteral("下载配置信息失败：数据格式错误！")}, guitest::TipTexts());
    guitest::CloseLoginTips();
}

// Runs body once the address dialog is up, then closes it as the user would.
void WithAddressDialog(const std::function<void(InputCenterAddrDlg*)>& body)
{
    // Queued before the dialog exists, because the call that opens it blocks until it is closed;
    // the timer then fires inside the dialog's own event loop. body is copied since this function
    // returns first, but whatever it captured by reference must still be alive when it runs.
    QTimer::singleShot(0, [body] {
        // The timer can fire before the dialog is registered, so wait for the pointer first and
        // for the window after it. A failed ASSERT leaves just this lambda.
        ASSERT_TRUE(guitest::WaitFor([] { return ConfigFile::instance()->m_addrDlg != nullptr; }, 5000));
        auto* dlg = qobject_cast<InputCenterAddrDlg*>(ConfigFile::instance()->m_addrDlg);
        ASSERT_TRUE(guitest::WaitFor([dlg] { return dlg->isVisible(); }, 5000));
        // body itself has to end the dialog, by a button or reject(). Otherwise the call that
        // opened it does not return.
        body(dlg);
    });
}

TEST(ConfigDownload, AddressDialog)
{
    // The rows cover the ways out of the dialog: accepted, refused with a hint, closed and
    // skipped. storedAddr and storedPort are compared in accepted rows alone; the other rows
    // expect the earlier address to survive.
    const struct {
        const char* name;
        QString addr, port;
        const char* button;  // the way the dialog ends
        bool accepted;
        // An address the dialog refuses: the hint it gives, and the dialog
        // stays open for another try (left here with its cancel button).
        const char* refusal;
        QString storedAddr;
        int storedPort;
    } cases[] = {
        {"spaces removed", " 10. 0.0.1 ", "8443", "okButton", true, nullptr, "10.0.0.1", 8443},
        {"empty port stored as 0", "cfg", "", "okButton", true, nullptr, "cfg", 0},
        {"a name", "conf-1.example.test", "443", "okButton", true, nullptr, "conf-1.example.test", 443},
        {"empty address", "", "443", "okButton", false, "请输入配置服务器地址！", "", 0},
        {"only spaces", "   ", "443", "okButton", false, "请输入配置服务器地址！", "", 0},
        {"a URL", "https://cfg", "443", "okButton", false, "配置服务器地址格式不正确！", "", 0},
        {"a port in the address", "cfg:8443", "", "okButton", false, "配置服务器地址格式不正确！", "", 0},
        {"a dot too many", "cfg..test", "", "okButton", false, "配置服务器地址格式不正确！", "", 0},
        {"close button", "x", "1", "closeButton", false, nullptr, "", 0},
        {"skip", "x", "1", "cancelButton", false, nullptr, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CDownloadRig d;
        // The digest fails: the typed addresses are never contacted.
        ASSERT_TRUE(d.Start({{"99:TAC_UI_ALG", Rule(-1, QJsonObject())}}));
        ConfigFile* conf = ConfigFile::instance();
        // The known address serves two checks: the dialog must open with it, a port of 0 showing
        // as an empty field, and it must still be there after a row that is not accepted.
        conf->m_confSvrIp = QStringLiteral("1.2.3.4");
        conf->m_confSvrPort = 0;
        // Filled in while the dialog is open and checked after it has gone. Capturing them by
        // reference works because getQGConf returns only once the dialog has closed.
        bool prefilled = false;
        bool stayed = false;
        QStringList hints;
        WithAddressDialog([&](InputCenterAddrDlg* dlg) {
            prefilled = dlg->form()->centerIpEdit->text() == QStringLiteral("1.2.3.4") &&
                        dlg->form()->centerPortEdit->text().isEmpty();
            guitest::SaveShot(dlg, "inputcenteraddrdlg");
            dlg->form()->centerIpEdit->setText(c.addr);
            dlg->form()->centerPortEdit->setText(c.port);
            // The button is looked up by its object name, so one line serves all three ways out.
            dlg->findChild<QPushButton*>(QLatin1String(c.button))->click();
            if (c.refusal) {
                // Read at once, while dialog and hint are still there. The hint is closed next,
                // and cancel then ends the dialog, since the refused OK left it open.
                stayed = dlg->isVisible();
                hints = guitest::TipTexts();
                guitest::CloseLoginTips();
                dlg->form()->cancelButton->click();
            }
        });
        // Blocks while the dialog is shown; the lambda queued above runs meanwhile.
        const bool sent = conf->getQGConf(true);
        EXPECT_TRUE(prefilled);
        EXPECT_EQ(c.accepted, sent);
        EXPECT_EQ(nullptr, conf->m_addrDlg);
        if (c.accepted) {
            EXPECT_EQ(c.storedAddr, conf->m_confSvrIp);
            EXPECT_EQ(c.storedPort, conf->m_confSvrPort);
            EXPECT_EQ(c.storedAddr, d.rig.State()["ConfSvrIp"].toString());
            // toInt() also gives 0 for a missing value or a string, so the row that stores port 0
            // would pass without this check of the type.
            EXPECT_TRUE(d.rig.State()["ConfSvrPort"].isDouble());
            EXPECT_EQ(c.storedPort, d.rig.State()["ConfSvrPort"].toInt());
            // An accepted address starts an attempt that goes on after getQGConf has returned. It
            // has to be over, with its pass withdrawn, before the next row sets up a new rig.
            ASSERT_TRUE(guitest::WaitFor([conf] { return !conf->attemptRunning(); }, 15000));
            EXPECT_TRUE(d.WaitPassesWithdrawn());
        } else {
            if (c.refusal) {
                EXPECT_TRUE(stayed) << "the dialog closed on a wrong address";
                EXPECT_EQ(QStringList{QString::fromUtf8(c.refusal)}, hints);
            }
            EXPECT_EQ(QStringLiteral("1.2.3.4"), conf->m_confSvrIp);
            // Giving up must leave no trace: neither the model, the state file nor the service may
            // see what was typed.
            EXPECT_FALSE(d.rig.State().contains("ConfSvrIp"));
            EXPECT_TRUE(d.PassFlags().isEmpty()) << "nothing asked of the service";
        }
        d.rig.Settle(300);
        guitest::CloseLoginTips();
    }
}

TEST(ConfigDownload, AddressDialogPortField)
{
    CDownloadRig d;
    ASSERT_TRUE(d.Start({}));
    // A port other than 0, so that the field has something to show; the dialog test above covers 0
    // as an empty field.
    ConfigFile::instance()->m_confSvrPort = 443;
    // Built directly and not through ConfigFile, so closing it cannot start an attempt.
    InputCenterAddrDlg dlg(nullptr);
    EXPECT_EQ(QStringLiteral("443"), dlg.form()->centerPortEdit->text());
    const QValidator* v = dlg.form()->centerPortEdit->validator();
    ASSERT_NE(nullptr, v);
    // 70000 is above the range and cannot be typed at all. 0 is below it and merely Intermediate:
    // the field lets it stand during typing but does not count it as a finished port.
    const struct {
        QString text;
        QValidator::State state;
    } inputs[] = {{"abc", QValidator::Invalid},
                  {"70000", QValidator::Invalid},
                  {"0", QValidator::Intermediate},
                  {"65535", QValidator::Acceptable}};
    for (const auto& in : inputs) {
        // validate() takes its text and position by reference and may change them, hence the
        // copies.
        QString t = in.text;
        int pos = 0;
        EXPECT_EQ(in.state, v->validate(t, pos)) << in.text.toStdString();
    }
    dlg.show();
    dlg.activateWindow();
    // The window must be active before the key is sent, so that the dialog handles it as real
    // keyboard input.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg, 2000));
    QTest::keyClick(&dlg, Qt::Key_Escape);
    EXPECT_EQ(QDialog::Rejected, dlg.result());
    // Escape must act like cancel: the port shown in the field is not saved.
    EXPECT_FALSE(d.rig.State().contains("ConfSvrPort"));
}

TEST(ConfigDownload, TriggersWhileBusyOrLoggedIn)
{
    {
        SCOPED_TRACE("a second trigger while the address dialog is shown");
        CDownloadRig d;
        ASSERT_TRUE(d.Start({}));
        ConfigFile* conf = ConfigFile::instance();
        conf->m_confSvrIp = QStringLiteral("1.2.3.4");
        bool sameDialog = false;
        int shown = 0;
        // Armed before the outer getQGConf call further down, which opens the dialog. Both
        // triggers inside therefore arrive while that first call is still waiting.
        WithAddressDialog([&](InputCenterAddrDlg* dlg) {
            conf->onDownLoadConfig(QStringLiteral("5.6.7.8"), 9);
            EXPECT_FALSE(conf->getQGConf(true)) << "the settings button is refused too";
            sameDialog = conf->m_addrDlg == dlg && dlg->isVisible();
            // Counts the visible address dialogs of the whole application, so a second one would
            // show even if m_addrDlg still pointed to the first.
            for (QWidget* w : QApplication::topLevelWidgets()) {
                shown += qobject_cast<InputCenterAddrDlg*>(w) && w->isVisible() ? 1 : 0;
            }
            // Ends the outer call, which then returns false because no address was accepted.
            dlg->reject();
        });
        EXPECT_FALSE(conf->getQGConf(true));
        EXPECT_TRUE(sameDialog);
        EXPECT_EQ(1, shown);
        EXPECT_EQ(QStringLiteral("1.2.3.4"), conf->m_confSvrIp) << "the refused trigger changed nothing";
        // Both triggers are refused; the notice, still open, is not stacked twice.
        EXPECT_EQ(1, guitest::TipTexts().count(QStringLiteral("下载配置信息失败：正在下载配置信息，请稍后再试！")));
        guitest::CloseLoginTips();
    }
    {
        SCOPED_TRACE("notification while logged in");
        CDownloadRig d;
        ASSERT_TRUE(d.Start({}));
        // The login state belongs to the shared tray object. It is set back right after the
        // trigger, before any check, so that a failing check cannot leave later tests logged in.
        SystemTray::instance()->notifyLoginState(1, QString());
        ConfigFile::instance()->onDownLoadConfig(QStringLiteral("5.6.7.8"), 9);
        SystemTray::instance()->notifyLoginState(0, QString());
        // Unlike the trigger during an open dialog, this one is refused after the address has been
        // taken over; the download alone is withheld.
        EXPECT_EQ(QStringLiteral("5.6.7.8"), ConfigFile::instance()->m_confSvrIp);
        EXPECT_EQ(9, ConfigFile::instance()->m_confSvrPort);
        EXPECT_EQ(QStringList{QStringLiteral("下载配置信息失败：已登录状态不可下载配置信息！")}, guitest::TipTexts());
        // Waits a moment, so that a request sent late would still be caught by the check that
        // there are none.
        d.rig.Settle(300);
        EXPECT_TRUE(d.rig.Requests(99).isEmpty());
        guitest::CloseLoginTips();
    }
}

TEST(ConfigDownload, StartUp)
{
    // ip and port are what the dialog must be filled with, and stay empty where no dialog is
    // expected. The last row shows that a link opens the dialog even though servers are
    // configured, with 18080 standing in for the port that is given nowhere.
    const struct {
        const char* name;
        bool requested;
        bool servers;
        QJsonObject state;
        bool dialog;
        QString ip;
        QString port;
    } cases[] = {
        {"servers configured, no link", false, true, {}, false, "", ""},
        {"no servers: the state file's address", false, false, {{"ConfSvrIp", "9.9.9.9"}, {"ConfSvrPort", 7443}}, true,
         "9.9.9.9", "7443"},
        {"no port anywhere: 18080", false, false, {{"ConfSvrIp", "9.9.9.9"}}, true, "9.9.9.9", "18080"},
        {"link given", true, true, {}, true, "", "18080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CDownloadRig d;
        ASSERT_TRUE(d.Start({}));
        // Written to the state file before start-up runs, since that is where the address has to
        // be read from.
        for (auto it = c.state.begin(); it != c.state.end(); ++it) {
            JsonHandler().saveValueToJson(d.rig.StatePath(), it.key(), it.value());
        }
        // An empty document removes the servers the rig brought along, which is the condition for
        // asking without a link.
        if (!c.servers) {
            ConfigFile::instance()->loadConfDocument("{}");
        }
        bool opened = false;
        QString ip, port;
        // Armed only where a dialog is expected. In the other rows the helper would wait out its 5
        // s and then fail.
        if (c.dialog) {
            WithAddressDialog([&](InputCenterAddrDlg* dlg) {
                opened = true;
                ip = dlg->form()->centerIpEdit->text();
                port = dlg->form()->centerPortEdit->text();
                dlg->reject();
            });
        }
        // Blocks in the rows with a dialog until the lambda rejects it, so the values compared
        // below have been filled in by then.
        ConfigFile::instance()->initDonwloadConfig(c.requested);
        EXPECT_EQ(c.dialog, opened);
        EXPECT_EQ(c.ip, ip);
        EXPECT_EQ(c.port, port);
        d.rig.Settle(300);
        // The dialog was rejected or did not appear, so start-up alone must not ask the service
        // for anything.
        EXPECT_TRUE(d.rig.Requests(99).isEmpty());
    }
}

}  // namespace
