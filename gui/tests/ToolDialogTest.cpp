// The tools dialog against the fake service: navigation, keys and reply
// routing; the certificate pages' requests, replies and files; the policy
// viewer's table and search; the diagnosis and repairs in a private
// installation root.
#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QPointer>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include "LoginRig.h"
#include "certrequestdialog.h"
#include "configfile.h"
#include "loginpage.h"
#include "outsidetools.h"
#include "pininputdlg.h"
#include "servermgr.h"
#include "tcpchannel.h"
#include "tooldialog.h"
#include "tooldialogform.h"

namespace tooldialogtest {

using guitest::CLoginRig;
using guitest::Rule;

// Path that the stubbed save prompt returns; while it is empty the stub behaves like a cancelled
// file dialog. NewDialog clears it, so a test has to set it after creating the dialog.
QString g_saveAnswer;
// Counts calls of the save prompt, including cancelled ones, so that a test can show that a slot
// gave up before asking for a file.
int g_saveAsked = 0;
QStringList g_questions;
// Reply of the stubbed question prompt: 1 lets the action go on, 0 declines it, as the P10 test
// does to stop before the save prompt.
int g_answer = 1;

// Stands in for the native save dialog, which would block the test. The parent and the texts are
// ignored; the call is counted before the answer goes back.
QString SaveAnswer(QWidget*, const QString&, const QString&, const QString&)
{
    ++g_saveAsked;
    return g_saveAnswer;
}

int Answer(QWidget*, const QString& text)
{
    g_questions << text;
    return g_answer;
}

// A dialog whose file and question prompts are answered by the test.
ToolDialog* NewDialog()
{
    // These answers live at namespace scope and outlast a test, so they are reset here, or the
    // path or refusal of one test would leak into the next.
    g_saveAnswer.clear();
    g_saveAsked = 0;
    g_questions.clear();
    g_answer = 1;
    // Created without a parent, so the caller owns the dialog and the tests delete it at their
    // end.
    auto* dialog = new ToolDialog(nullptr);
    dialog->m_saveFileName = SaveAnswer;
    dialog->m_ask = Answer;
    return dialog;
}

// Picks the requests sent under command 99 whose action matches, in the order the rig lists them.
// Command 99 is shared by several actions, so counting Requests(99) alone would mix policy and
// certificate traffic.
QList<QJsonObject> ActionBodies(const CLoginRig& rig, const char* action)
{
    QList<QJsonObject> out;
    for (const QJsonObject& r : rig.Requests(99)) {
        if (r["action"].toString() == QLatin1String(action)) {
            // The recorded body is a string that itself holds JSON, hence the second parse.
            // Comparing the resulting objects does not depend on the order of their keys.
            out << QJsonDocument::fromJson(r["body"].toString().toUtf8()).object();
        }
    }
    return out;
}

// Waits up to five seconds until no TcpChannel is left below the dialog, which the tests take as
// the end of its outstanding exchanges. With no channel open it returns true at once, so call it
// after the action that sends.
bool Settle(ToolDialog* dialog)
{
    return guitest::WaitFor(
        [dialog] {
            // Objects given to deleteLater go only when their deferred delete event is delivered;
            // sending these events here keeps a finished channel from lingering among the children
            // until the wait runs out.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return dialog->findChildren<TcpChannel*>().isEmpty();
        },
        5000);
}

// Imitates a mouse click on a top-level entry, counted from 0. Setting the current item does not
// emit itemClicked, so the signal is raised by hand after the selection has moved, as with a real
// click.
void Click(ToolDialog* dialog, int entry)
{
    QTreeWidget* tree = dialog->form()->treeWidget;
    tree->setCurrentItem(tree->topLevelItem(entry));
    emit tree->itemClicked(tree->topLevelItem(entry), 0);
}

// Hands a reply straight to the dialog's receive slot, with no socket or fake service between, so
// its effects can be checked on the next line without Settle. The err argument is separate from
// the errCode inside the body; the callers here leave it at 0.
void Reply(ToolDialog* dialog, int cmd, const QJsonObject& body, int err = 0)
{
    TcpResp resp;
    resp.cmd = cmd;
    resp.err = err;
    resp.buf = QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact));
    dialog->onRecvResponse(QString(), resp);
}

// Answers one PIN dialog. Call it before the slot that opens the dialog, because that slot may not
// return until the modal dialog is done; the timer then fires from the dialog's own event loop. It
// polls until a PIN dialog appears, so use it only where one is expected.
void PinAnswers(const QString& pin)
{
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, pin] {
        if (auto* dialog = qobject_cast<PinInputDlg*>(QApplication::activeModalWidget())) {
            // Stopped before the dialog is filled, so a further tick cannot answer it twice. The
            // timer is released with deleteLater because this code runs inside its own timeout
            // signal.
            timer->stop();
            timer->deleteLater();
            dialog->findChild<QLineEdit*>(QStringLiteral("pinEdit"))->setText(pin);
            QMetaObject::invokeMethod(dialog, "on_okButton_clicked");
        }
    });
    timer->start();
}

// Walks through the five pages in order with one dialog, so the later checks depend on the state
// left by the earlier clicks, such as the policy count and the certificate page still at 0.
TEST(ToolDialog, NavigationKeysAndRouting)
{
    CLoginRig rig;
    ASSERT_TRUE(rig.Start({{"99", Rule(0, QJsonObject{{"action", "UIGetPolicys"}, {"errCode", 0}, {"data", QJsonArray()}})},
                           {"6", QJsonObject{{"body", ""}}}}));
    ToolDialog* dialog = NewDialog();
    Ui_ToolDialog* ui = dialog->form();
    dialog->show();
    EXPECT_EQ(0, ui->stackedWidget->currentIndex());
    EXPECT_EQ(ui->treeWidget->topLevelItem(0), ui->treeWidget->currentItem());
    EXPECT_EQ(QStringLiteral("辅助工具"), dialog->windowTitle());
    guitest::SaveShot(dialog, "tooldialog-diagnose");

    // A plain QDialog rejects itself on Escape, so the dialog has to swallow the key. sendEvent
    // delivers it synchronously and the result can be checked at once.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(dialog, &escape);
    EXPECT_TRUE(dialog->isVisible()) << "Escape does not close";

    // The second click hits the page already shown and must not ask again: two clicks, one
    // request. The certificate entry below behaves differently, where two clicks give two
    // requests.
    Click(dialog, 1);
    Click(dialog, 1);
    EXPECT_EQ(1, ui->stackedWidget->currentIndex());
    ASSERT_TRUE(Settle(dialog));
    EXPECT_EQ(1, ActionBodies(rig, "UIGetPolicys").size()) << "one request per showing";
    EXPECT_EQ((QJsonObject{{"action", "UIGetPolicys"}, {"svrid", ""}}), ActionBodies(rig, "UIGetPolicys").first());
    EXPECT_EQ(QStringLiteral("当前策略数：0"), ui->policyCountLabel->text());

    Click(dialog, 2);
    Click(dialog, 2);
    ASSERT_TRUE(Settle(dialog));
    EXPECT_EQ(2, ActionBodies(rig, "UIGetCertInfo").size()) << "every click refreshes";
    EXPECT_EQ(0, ui->certStackedWidget->currentIndex());
    guitest::SaveShot(dialog, "tooldialog-cert-empty");

    // Another engine than the SKF one: a warning, the page still opens.
    Click(dialog, 3);
    EXPECT_EQ(3, ui->stackedWidget->currentIndex());
    EXPECT_EQ(QStringList{QStringLiteral("当前引擎非国密SKF引擎，不支持离线制证功能。")}, guitest::TipTexts());
    guitest::CloseLoginTips();
    guitest::SaveShot(dialog, "tooldialog-offline");

    // Return searches only on the policy page.
    Click(dialog, 4);
    EXPECT_EQ(4, ui->stackedWidget->currentIndex());
    // Runs the slot by name through the meta-object, directly, since the dialog lives in this
    // thread. The request it sends is command 6 with a length of 0, that is, without a payload.
    QMetaObject::invokeMethod(dialog, "on_restartServiceButton_clicked");
    ASSERT_TRUE(Settle(dialog));
    ASSERT_EQ(1, rig.Requests(6).size());
    EXPECT_EQ(0, rig.Requests(6).first()["length"].toInt());
    guitest::SaveShot(dialog, "tooldialog-other");

    // Replies naming no known action change nothing.
    const QString countBefore = ui->policyCountLabel->text();
    // Two ways to miss the routing: an action nobody handles, and no action at all although a data
    // array is present, which must not be taken for a policy list.
    Reply(dialog, 99, QJsonObject{{"action", "UIUnknown"}, {"errCode", 0}});
    Reply(dialog, 99, QJsonObject{{"errCode", 0}, {"data", QJsonArray()}});
    EXPECT_EQ(countBefore, ui->policyCountLabel->text());
    EXPECT_EQ(0, ui->certStackedWidget->currentIndex());
    delete dialog;
}

// The page list highlights the page shown, also when a page is opened
// directly (the policy page from the search, a test, another window).
TEST(ToolDialog, PageListHighlightsThePageShown)
{
    CLoginRig rig;
    ASSERT_TRUE(rig.Start({{"99", Rule(0, QJsonObject{{"action", "UIGetPolicys"}, {"errCode", 0}, {"data", QJsonArray()}})},
                           {"6", QJsonObject{{"body", ""}}}}));
    ToolDialog* dialog = NewDialog();
    Ui_ToolDialog* ui = dialog->form();
    dialog->show();
    // The page is set on the stacked widget, past the tree, so the highlight has to follow the
    // page change and not a click. Ending with 0 checks the first entry after a move, where its
    // initial highlight cannot make the test pass.
    for (int page : {1, 3, 4, 0}) {
        SCOPED_TRACE(page);
        ui->stackedWidget->setCurrentIndex(page);
        EXPECT_EQ(ui->treeWidget->topLevelItem(page), ui->treeWidget->currentItem());
    }
    // Makes the selection and the click disagree: entry 3 is current while entry 1 is reported as
    // clicked. The clicked entry must win, for the page as well as for the highlight.
    ui->treeWidget->setCurrentItem(ui->treeWidget->topLevelItem(3));
    emit ui->treeWidget->itemClicked(ui->treeWidget->topLevelItem(1), 0);
    EXPECT_EQ(1, ui->stackedWidget->currentIndex());
    EXPECT_EQ(ui->treeWidget->topLevelItem(1), ui->treeWidget->currentItem());
    delete dialog;
}

// Starts from an empty temporary directory, so neither the log nor the SPI tool can be found, then
// creates the log alone to reach the next failure, that of finding a viewer for it.
TEST(ToolDialog, OtherToolsMissing)
{
    CLoginRig rig;
    ASSERT_TRUE(rig.Start());
    QTemporaryDir dir;
    ToolDialog* dialog = NewDialog();
    // The log lies beside the program's folder: both inside the test's own.
    dialog->m_programDir = dir.path() + QStringLiteral("/bin");
    // Each slot must raise exactly one tip with this text. The tips are closed after each case,
    // since TipTexts would otherwise still hold the previous one.
    const std::pair<const char*, const char*> cases[] = {
        {"on_logButton_clicked", "运行日志不存在，无法查看"},
        {"on_spiToolButton_clicked", "SPI管理工具不存在,请确认是否已安装."},
    };
    for (const auto& c : cases) {
        QMetaObject::invokeMethod(dialog, c.first);
        EXPECT_EQ(QStringList{QString::fromUtf8(c.second)}, guitest::TipTexts());
        guitest::CloseLoginTips();
    }
    // The log is there but no program can show it: the user is told where
    // it is instead of nothing happening.
    const QString log = QDir::cleanPath(QStringLiteral("%1/%2").arg(dialog->m_programDir, SERVICE_LOG_PATH));
    // The program directory is created too: a path that climbs out of it with a parent step
    // resolves on disk only when that directory exists.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(log).path()) && QDir().mkpath(dialog->m_programDir));
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // With PATH naming an empty directory, a lookup of a viewer by its bare name finds nothing,
    // whatever is installed on the machine.
    QTemporaryDir emptyBin;
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", emptyBin.path().toLocal8Bit());
    QMetaObject::invokeMethod(dialog, "on_logButton_clicked");
    // Restored before the assertions, because a failing ASSERT leaves the test at once and would
    // pass the empty PATH on to the tests after it.
    qputenv("PATH", oldPath);
    ASSERT_EQ(1, guitest::TipTexts().size());
    EXPECT_TRUE(guitest::TipTexts().first().contains(QStringLiteral("无法打开运行日志"))) << guitest::TipTexts().first().toStdString();
    EXPECT_TRUE(guitest::TipTexts().first().contains(QFileInfo(log).fileName()));
    guitest::CloseLoginTips();
    delete dialog;
}

// The online certificate request opens only while the identity server's
// gateway is logged in; otherwise the login window comes up with a warning.
TEST(ToolDialog, CertificateRequestNeedsTheIdentityGatewayLoggedIn)
{
    // The gateway must be both configured and in state 1. The first row has state 1 without a
    // configured gateway, and so shows that the state alone does not open the dialog; 0 and 2
    // stand for idle and still logging in.
    const struct {
        const char* name;
        bool uasConfigured;
        int uasState;
        bool opens;
    } cases[] = {
        {"no identity gateway", false, 1, false},
        {"identity gateway idle", true, 0, false},
        {"identity gateway logging in", true, 2, false},
        {"identity gateway logged in", true, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLoginRig rig;
        ASSERT_TRUE(rig.Start());
        if (!c.uasConfigured) {
            // Replaces the configuration with one that lists just the SSL server s1, so the
            // identity gateway is absent although its state is set below.
            ConfigFile::instance()->loadConfDocument(
                R"({"svrconf": {"svrList": [{"svr_id": "s1", "alias": "a", "protocol": "SSL"}]}})");
        }
        QString uas = QStringLiteral("uas");
        ServerMgr::instance()->UpdateServerState(uas, c.uasState);
        // Hidden first, so that its being visible afterwards can only come from the refused
        // request.
        rig.page->hide();
        ToolDialog* dialog = NewDialog();
        // Called twice on purpose: where the request is allowed, two separate dialogs are
        // expected, not one that is raised again.
        dialog->on_certRequestBtn_clicked();
        dialog->on_certRequestBtn_clicked();
        // A QPointer turns null once its object is destroyed, which lets the wait at the end see
        // that the closed dialogs were really deleted and not just hidden.
        QList<QPointer<CertRequestDialog>> opened;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* d = qobject_cast<CertRequestDialog*>(w)) {
                opened << d;
            }
        }
        if (c.opens) {
            ASSERT_EQ(2, opened.size()) << "one dialog per opening";
            for (const QPointer<CertRequestDialog>& d : opened) {
                EXPECT_TRUE(d->isVisible());
                // Without a parent, a request dialog is not tied to the life of the tools dialog
                // that opened it.
                EXPECT_EQ(nullptr, d->parentWidget());
                d->close();
            }
            EXPECT_TRUE(guitest::TipTexts().isEmpty());
            EXPECT_FALSE(rig.page->isVisible());
        } else {
            EXPECT_TRUE(opened.isEmpty());
            EXPECT_TRUE(rig.page->isVisible()) << "the login window comes up";
            EXPECT_TRUE(guitest::TipTexts().contains(
                QStringLiteral("统一身份认证成功后才能申请证书，请先配置登录统一身份认证系统")))
                << guitest::TipTexts().join('|').toStdString();
        }
        // Deletion after close is deferred, hence the flush inside the wait. For the refused rows
        // the list is empty and all_of holds at once.
        EXPECT_TRUE(guitest::WaitFor(
            [&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return std::all_of(opened.begin(), opened.end(),
                                   [](const QPointer<CertRequestDialog>& d) { return d.isNull(); });
            },
            5000))
            << "closed dialogs go";
        guitest::CloseLoginTips();
        delete dialog;
    }
}

// Feeds certificate replies by hand and checks the wording of the validity line, plain text
// display of foreign strings, wrapping of a long serial and the layout, then an error reply.
TEST(ToolDialog, CertificateInformationReplies)
{
    CLoginRig rig;
    ASSERT_TRUE(rig.Start());
    ToolDialog* dialog = NewDialog();
    Ui_ToolDialog* ui = dialog->form();
    dialog->show();
    Click(dialog, 2);
    // 64 equal letters without a space: too wide for the label, and with no natural place for a
    // line break.
    const QString serial = QString(64, QLatin1Char('A'));
    // Builds a good reply in which only the remaining days vary. The issuer carries markup so that
    // a label which interprets rich text would show up in the check of its text format.
    auto info = [&serial](int days) {
        return QJsonObject{{"action", "UIGetCertInfo"},
                           {"errCode", 0},
                           {"data", QJsonObject{{"SignCertSerial", serial},
                                                {"EncCertSerial", "0A1B"},
                                                {"IssuerDisName", "<b>Test CA</b>"},
                                                {"DisName", "CN=alice"},
                                                {"BeginTime", "2026-01-01 00:00:00"},
                                                {"EndTime", "2027-01-01 00:00:00"},
                                                {"ValidDays", days}}}};
    };
    // The order of the rows matters. -3 has no text of its own and expects what -2 left behind; 30
    // comes last to show that a normal value still replaces it, and its text is the one measured
    // in the layout check below.
    const struct {
        int days;
        QString text;
    } cases[] = {
        {0, QStringLiteral("您的证书剩余有效期：0天")},
        {-1, QStringLiteral("您的证书已经过期！")},
        {-2, QStringLiteral("您的证书尚未生效！")},
        {-3, QStringLiteral("您的证书尚未生效！")},  // the text before stays
        {30, QStringLiteral("您的证书剩余有效期：30天")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.days);
        Reply(dialog, 99, info(c.days));
        EXPECT_EQ(c.text, ui->validityLabel->text());
        EXPECT_EQ(1, ui->certStackedWidget->currentIndex());
    }
    EXPECT_EQ(QStringLiteral("<b>Test CA</b>"), ui->signIssuerInfo->text());
    EXPECT_EQ(Qt::PlainText, ui->signIssuerInfo->textFormat());
    EXPECT_EQ(QStringLiteral("0A1B"), ui->encSerialInfo->text());
    const QStringList lines = ui->signSerialInfo->text().split(QLatin1Char('\n'));
    EXPECT_GT(lines.size(), 1) << "a wide serial is wrapped";
    // Wrapping may insert line breaks and nothing else: joined without them, the lines must give
    // the serial back, with no letter lost or doubled.
    EXPECT_EQ(serial, lines.join(QString()));
    const QFontMetrics metrics(ui->signSerialInfo->font());
    for (const QString& line : lines) {
        EXPECT_LE(metrics.horizontalAdvance(line), ui->signSerialInfo->width());
    }
    // The validity line as the user meets it once the window has laid it
    // out: whole, and not under the renewal button beside it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Takes the width of the text itself, not of the label, and maps it into dialog coordinates so
    // that it shares an origin with the button's rectangle; the two widgets may have different
    // parents.
    const QRect textRect(ui->validityLabel->mapTo(dialog, QPoint(0, 0)),
                         QSize(ui->validityLabel->fontMetrics().horizontalAdvance(ui->validityLabel->text()),
                               ui->validityLabel->height()));
    const QRect button(ui->certRenewButton->mapTo(dialog, QPoint(0, 0)), ui->certRenewButton->size());
    EXPECT_FALSE(textRect.intersects(button)) << "the renewal button covers the validity text";
    EXPECT_LE(textRect.width(), ui->validityLabel->contentsRect().width());
    guitest::SaveShot(dialog, "tooldialog-cert");

    // Goes back to the empty page first, because the replies above left page 1 showing and the
    // failed reply could not be told apart from a good one.
    ui->certStackedWidget->setCurrentIndex(0);
    Reply(dialog, 99, QJsonObject{{"action", "UIGetCertInfo"}, {"errCode", -311}, {"errInfo", "<i>无法打开设备</i>"}});
    EXPECT_EQ(QStringList{QStringLiteral("<i>无法打开设备</i>")}, guitest::TipTexts());
    EXPECT_TRUE(guitest::TipsArePlainText());
    EXPECT_EQ(0, ui->certStackedWidget->currentIndex());
    guitest::CloseLoginTips();
    delete dialog;
}

// Exports both certificates through the fake service and compares the files byte by byte. A real
// certificate shows that the result is usable, while arbitrary bytes show that nothing on the way
// treats the content as text.
TEST(ToolDialog, ExportWritesTheDecodedBytes)
{
    QTemporaryDir dir;
    const QString pem = dir.path() + QStringLiteral("/c.pem");
    const QString der = dir.path() + QStringLiteral("/c.der");
    // Makes a throwaway self-signed P-256 certificate in DER form; its subject, export, is looked
    // for again in the exported file.
    guitest::Run(QStringLiteral("openssl"), {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                                             QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                             QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                                             QStringLiteral("-keyout"), dir.path() + QStringLiteral("/k.pem"),
                                             QStringLiteral("-subj"), QStringLiteral("/CN=export"),
                                             QStringLiteral("-outform"), QStringLiteral("DER"), QStringLiteral("-out"),
                                             der});
    QFile derFile(der);
    ASSERT_TRUE(derFile.open(QIODevice::ReadOnly));
    const QByteArray signBytes = derFile.readAll();
    // The length is given because a plain C string would end at the zero byte: 4 raw bytes and 10
    // characters make 14. The bytes are not valid UTF-8, so a detour through a text string would
    // change them.
    const QByteArray encBytes = QByteArray("\xff\xfe\x00\x80 not UTF-8", 14);
    auto reply = [](int type, const QByteArray& bytes) {
        return Rule(0, QJsonObject{{"action", "UIGetUserCert"},
                                   {"errCode", 0},
                                   {"certType", type},
                                   {"data", QJsonObject{{"userCert", QString::fromLatin1(bytes.toBase64())}}}});
    };
    CLoginRig rig;
    ASSERT_TRUE(rig.Start({{"99:UIGetUserCert", QJsonArray{reply(1, signBytes), reply(0, encBytes)}}}));
    ToolDialog* dialog = NewDialog();
    dialog->m_desktopDir = dir.path();

    // NewDialog left the save answer empty, so this first click meets a cancelled prompt: asked
    // once, nothing sent.
    QMetaObject::invokeMethod(dialog, "on_exportSignCertButton_clicked");
    EXPECT_EQ(1, g_saveAsked);
    EXPECT_TRUE(ActionBodies(rig, "UIGetUserCert").isEmpty()) << "a cancelled file dialog sends nothing";

    g_saveAnswer = dir.path() + QStringLiteral("/sign.cer");
    QMetaObject::invokeMethod(dialog, "on_exportSignCertButton_clicked");
    // Each request on its own connection: the second goes once the first has
    // arrived, so that the fake's replies come in the order of the requests.
    ASSERT_TRUE(guitest::WaitFor([&] { return ActionBodies(rig, "UIGetUserCert").size() == 1; }, 10000));
    // The first reply may still be under way when the answer changes, so the file checks below
    // also show that each path stays with its own request.
    g_saveAnswer = dir.path() + QStringLiteral("/enc.cer");
    QMetaObject::invokeMethod(dialog, "on_exportEncCertButton_clicked");
    ASSERT_TRUE(Settle(dialog));
    const QList<QJsonObject> sent = ActionBodies(rig, "UIGetUserCert");
    ASSERT_EQ(2, sent.size());
    EXPECT_EQ((QJsonObject{{"action", "UIGetUserCert"}, {"certType", 1}}), sent.at(0));
    EXPECT_EQ((QJsonObject{{"action", "UIGetUserCert"}, {"certType", 0}}), sent.at(1));
    QFile sign(dir.path() + QStringLiteral("/sign.cer"));
    QFile enc(dir.path() + QStringLiteral("/enc.cer"));
    ASSERT_TRUE(sign.open(QIODevice::ReadOnly) && enc.open(QIODevice::ReadOnly));
    EXPECT_EQ(signBytes, sign.readAll());
    EXPECT_EQ(encBytes, enc.readAll());
    // Starts at -1, so the check for 0 passes only if the run reports a successful exit.
    int code = -1;
    const QByteArray subject =
        guitest::Run(QStringLiteral("openssl"), {QStringLiteral("x509"), QStringLiteral("-inform"), QStringLiteral("DER"),
                                                 QStringLiteral("-in"), sign.fileName(), QStringLiteral("-noout"),
                                                 QStringLiteral("-subject")},
                     QByteArray(), &code);
    EXPECT_EQ(0, code);
    EXPECT_TRUE(subject.contains("export")) << subject.constData();
    EXPECT_TRUE(guitest::TipTexts().contains(QStringLiteral("签名证书导出成功")));
    EXPECT_TRUE(guitest::TipTexts().contains(QStringLiteral("加密证书导出成功")));
    guitest::CloseLoginTips();
    delete dialog;
}

// Tries the refusals first and then one full request. Because the whole request object is
// compared, an extra key such as the target path would make the test fail.
TEST(ToolDialog, PkcsRequestCarriesNoPathAndWritesTheReply)
{
    // Not a decodable request, just text in that shape: the dialog has to write what it receives
    // unchanged, line breaks included.
    const QString p10 = QStringLiteral("-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n");
    CLoginRig rig;
    ASSERT_TRUE(rig.Start({{"99:UIMakeP10", Rule(0, QJsonObject{{"action", "UIMakeP10"},
                                                                   {"errCode", 0},
                                                                   {"data", QJsonObject{{"p10", p10}}}})}}));
    QTemporaryDir dir;
    ToolDialog* dialog = NewDialog();
    Ui_ToolDialog* ui = dialog->form();
    // Runs parallel to the values below, seven entries each; a new field needs an entry in both, a
    // new loop bound and a key in the expected subject.
    QLineEdit* fields[] = {ui->countryEdit,    ui->provinceEdit, ui->cityEdit, ui->organizationEdit,
                           ui->departmentEdit, ui->userEdit,     ui->mailEdit};
    const char* values[] = {"CN", "Beijing", "Haidian", "Org", "Dev", "alice", "a@example.com"};
    for (int i = 0; i < 7; ++i) {
        fields[i]->setText(QLatin1String(values[i]));
    }
    {
        SCOPED_TRACE("declined");
        g_answer = 0;
        QMetaObject::invokeMethod(dialog, "on_applyP10Button_clicked");
        EXPECT_EQ(0, g_saveAsked);
        g_answer = 1;
    }
    {
        SCOPED_TRACE("one field empty");
        // A single empty field is enough for the refusal. It is filled again afterwards, since the
        // successful request below uses the same dialog.
        ui->departmentEdit->clear();
        QMetaObject::invokeMethod(dialog, "on_applyP10Button_clicked");
        EXPECT_EQ(QStringList{QStringLiteral("输入信息不完善，请完善申请信息！")}, guitest::TipTexts());
        EXPECT_EQ(0, g_saveAsked) << "before any file dialog";
        guitest::CloseLoginTips();
        ui->departmentEdit->setText(QStringLiteral("Dev"));
    }
    // Both answers must be ready before the slot runs: the path for the save prompt, and the timer
    // for the PIN dialog that opens during the call.
    g_saveAnswer = dir.path() + QStringLiteral("/req.p10");
    PinAnswers(QStringLiteral("12345678"));
    QMetaObject::invokeMethod(dialog, "on_applyP10Button_clicked");
    ASSERT_TRUE(Settle(dialog));
    const QList<QJsonObject> sent = ActionBodies(rig, "UIMakeP10");
    ASSERT_EQ(1, sent.size());
    const QJsonObject subj{{"Country", "CN"}, {"Province", "Beijing"}, {"City", "Haidian"}, {"Organize", "Org"},
                           {"Common", "alice"}, {"Depart", "Dev"},        {"Email", "a@example.com"}};
    EXPECT_EQ((QJsonObject{{"action", "UIMakeP10"}, {"params", QJsonObject{{"subj", subj}, {"pinCode", "12345678"}}}}),
              sent.first());
    QFile file(g_saveAnswer);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(p10.toUtf8(), file.readAll());
    EXPECT_EQ(QStringList{QStringLiteral("产生P10文件成功")}, guitest::TipTexts());
    guitest::CloseLoginTips();
    delete dialog;
}

// Runs the refusals and the accepted import against one rig, and checks that the files travel as
// base64 contents and not as paths.
TEST(ToolDialog, ImportSendsContents)
{
    CLoginRig rig;
    ASSERT_TRUE(rig.Start({{"99:UIImportCert", Rule(0, QJsonObject{{"action", "UIImportCert"}, {"errCode", 0}})}}));
    QTemporaryDir dir;
    // Two entries contain zero bytes and therefore need explicit lengths: 4 raw bytes plus sign
    // make 8, 2 raw bytes plus key make 5.
    const std::pair<const char*, QByteArray> files[] = {
        {"sign.cer", QByteArray("\x30\x82\x01\x00sign", 8)}, {"enc.cer", QByteArray("enc-cert")}, {"enc.key", QByteArray("\x00\x01key", 5)}};
    for (const auto& f : files) {
        QFile out(dir.path() + QLatin1Char('/') + QLatin1String(f.first));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(f.second);
    }
    // A null refusal marks the row that must succeed. A zip path on its own gets its own message,
    // not the one about missing files.
    const struct {
        const char* name;
        bool sign, enc, key;
        const char* zip;
        const char* refusal;
    } cases[] = {
        {"all empty", false, false, false, "", "导入文件存在缺失，请完善！"},
        {"key missing", true, true, false, "", "导入文件存在缺失，请完善！"},
        {"zip path only", false, false, false, "/tmp/certs.zip", "暂不支持该方式导入证书"},
        {"three files", true, true, true, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolDialog* dialog = NewDialog();
        Ui_ToolDialog* ui = dialog->form();
        ui->signPathEdit->setText(c.sign ? dir.path() + QStringLiteral("/sign.cer") : QString());
        ui->encPathEdit->setText(c.enc ? dir.path() + QStringLiteral("/enc.cer") : QString());
        ui->encKeyPathEdit->setText(c.key ? dir.path() + QStringLiteral("/enc.key") : QString());
        ui->certZipPathEdit->setText(QLatin1String(c.zip));
        // Armed just for the accepted row. In a refused row no PIN dialog opens, and the timer
        // would go on polling and could answer the dialog of a later row.
        if (!c.refusal) {
            PinAnswers(QStringLiteral("87654321"));
        }
        QMetaObject::invokeMethod(dialog, "on_importCertButton_clicked");
        if (c.refusal) {
            EXPECT_EQ(QStringList{QString::fromUtf8(c.refusal)}, guitest::TipTexts());
            guitest::CloseLoginTips();
            delete dialog;
            continue;
        }
        ASSERT_TRUE(Settle(dialog));
        const QList<QJsonObject> sent = ActionBodies(rig, "UIImportCert");
        // The rig is shared by the rows, so a total of one request also covers the three refusals
        // before it, which must not have sent any.
        ASSERT_EQ(1, sent.size());
        EXPECT_EQ((QJsonObject{{"action", "UIImportCert"},
                               {"pinCode", "87654321"},
                               {"sigCert", QString::fromLatin1(files[0].second.toBase64())},
                               {"encCert", QString::fromLatin1(files[1].second.toBase64())},
                               {"encKey", QString::fromLatin1(files[2].second.toBase64())}}),
                  sent.first());
        EXPECT_EQ(QStringList{QStringLiteral("导入证书成功")}, guitest::TipTexts());
        guitest::CloseLoginTips();
        delete dialog;
    }
}

QJsonObject PolicyObject(int i, int transProtocol, int protocol, qint64 startPort, qint64 endPort)
{
    return QJsonObject{{"id", QStringLiteral("pid%1").arg(i)},
                       {"name", QStringLiteral("app%1").arg(i)},
                       {"destNet", QStringLiteral("10.%1.%2.0").arg(i / 250).arg(i % 250)},
                       {"destMask", "255.255.255.0"},
                       {"startPort", startPort},
                       {"endPort", endPort},
                       {"localProxyPort", 20000 + (i % 1000)},
                       {"transProtocol", transProtocol},
                       {"protocol", protocol}};
}

// Loads seven policies of two gateways by hand, then checks the column mapping, the search and the
// column widths on the same table.
TEST(ToolDialog, PolicyTableMappingAndSearch)
{
    CLoginRig rig;
    ASSERT_TRUE(rig.Start());
    ToolDialog* dialog = NewDialog();
    Ui_ToolDialog* ui = dialog->form();
    QJsonArray first;
    first.append(PolicyObject(0, 0, 6, 80, 443));
    first.append(PolicyObject(1, 5, 2, 70000, 22));
    // Out of the ordinary on purpose: transProtocol 5 lies past the known modes and is shown like
    // 0, protocol 2 has no name of its own, and the start port does not fit in 16 bits.
    first.append(PolicyObject(2, 1, 1, 1, 2));
    first.append(PolicyObject(3, 2, 17, 53, 53));
    first.append(PolicyObject(4, 3, 255, 0, 0));
    first.append(PolicyObject(5, 4, 6, 8080, 8080));
    QJsonArray unknown;
    unknown.append(PolicyObject(6, 1, 6, 22, 22));
    const QJsonArray data{QJsonObject{{"svrID", "s1"}, {"appPolicyList", first}},
                          QJsonObject{{"svrID", "nowhere"}, {"appPolicyList", unknown}}};
    Reply(dialog, 99, QJsonObject{{"action", "UIGetPolicys"}, {"errCode", 0}, {"data", data}});
    QTableWidget* table = ui->policyTableWidget;
    ASSERT_EQ(7, table->rowCount());
    EXPECT_EQ(QStringLiteral("当前策略数：7"), ui->policyCountLabel->text());
    const struct {
        int row;
        const char* proxy;
        const char* protocol;
    } mapped[] = {{0, "反向代理", "TCP"}, {1, "反向代理", "UNKOWN"}, {2, "代理模式", "ICMP"},
                  {3, "SSL", "UDP"},     {4, "隧道模式", "IP"},     {5, "IPSEC", "TCP"}};
    for (const auto& m : mapped) {
        SCOPED_TRACE(m.row);
        EXPECT_EQ(QString::fromUtf8(m.proxy), table->item(m.row, 6)->text());
        EXPECT_EQ(QString::fromUtf8(m.protocol), table->item(m.row, 7)->text());
        // The start port cell also carries the policy id in its user data, which ties a row to its
        // policy independently of the text shown.
        EXPECT_EQ(QStringLiteral("pid%1").arg(m.row), table->item(m.row, 3)->data(Qt::UserRole).toString());
    }
    // 70000 - 65536 = 4464.
    EXPECT_EQ(QStringLiteral("4464"), table->item(1, 3)->text()) << "70000 keeps its low 16 bits";
    EXPECT_EQ(QStringLiteral("网关一"), table->item(0, 8)->text());
    EXPECT_EQ(QString(), table->item(6, 8)->text()) << "unknown gateway id";
    dialog->show();
    ui->stackedWidget->setCurrentIndex(1);
    // The cases show that case is ignored, that a port range is matched as start and end joined by
    // an underscore, and that the id is not searched. The empty text comes last and brings all
    // seven rows back, so that the width check below sees every one.
    const struct {
        const char* text;
        QStringList names;
    } searches[] = {
        {"tcp", {"app0", "app5", "app6"}},
        {"80_443", {"app0"}},
        {"pid3", {}},
        {"", {"app0", "app1", "app2", "app3", "app4", "app5", "app6"}},
    };
    for (const auto& s : searches) {
        SCOPED_TRACE(s.text);
        ui->policyLineEdit->setText(QLatin1String(s.text));
        QKeyEvent ret(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(dialog, &ret);
        QStringList names;
        for (int row = 0; row < table->rowCount(); ++row) {
            names << table->item(row, 0)->text();
        }
        EXPECT_EQ(s.names, names);
        // The label counts the policies loaded, not the rows that match, so it stays at 7 during a
        // search.
        EXPECT_EQ(QStringLiteral("当前策略数：7"), ui->policyCountLabel->text());
    }
    // Every column, the last one too, within the window: nothing to scroll
    // sideways for, and each header whole.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QTableWidget* policies = ui->policyTableWidget;
    QHeaderView* header = policies->horizontalHeader();
    const int last = policies->columnCount() - 1;
    // Position plus size gives the right edge of the last column, in the same viewport coordinates
    // as the width it is compared with.
    EXPECT_LE(header->sectionViewportPosition(last) + header->sectionSize(last), policies->viewport()->width())
        << "the last column ends past the table";
    for (int col = 0; col < policies->columnCount(); ++col) {
        const QString title = policies->horizontalHeaderItem(col)->text();
        EXPECT_LE(header->fontMetrics().horizontalAdvance(title), header->sectionSize(col)) << title.toStdString();
        for (int row = 0; row < policies->rowCount(); ++row) {
            // Null for a cell that was never filled, which then has no text to measure. An item
            // without a font of its own is drawn in the view's font, so that one is measured in
            // its place.
            const QTableWidgetItem* cell = policies->item(row, col);
            if (cell) {
                // The item's own margin, 3 pixels on each side: less, and
                // the text is elided.
                const QFontMetrics metrics(cell->data(Qt::FontRole).isValid() ? cell->font()
                                                                              : policies->viewport()->font());
                EXPECT_LE(metrics.horizontalAdvance(cell->text()) + 6, header->sectionSize(col))
                    << cell->text().toStdString();
            }
        }
    }
    guitest::SaveShot(dialog, "tooldialog-policy");
    // Carries an error and no data array; the handler must not read that as an empty list and drop
    // the policies already loaded.
    Reply(dialog, 99, QJsonObject{{"action", "UIGetPolicys"}, {"errCode", -805}});
    EXPECT_EQ(7, dialog->policies().size()) << "a failed reply keeps the list";
    delete dialog;
}

// Puts a large list through a single reply and one search. The dialog is not shown and no time
// limit is asserted; the counts are what is checked.
TEST(ToolDialog, TenThousandPolicies)
{
    CLoginRig rig;
    ASSERT_TRUE(rig.Start());
    ToolDialog* dialog = NewDialog();
    QJsonArray list;
    for (int i = 0; i < 10000; ++i) {
        // Every third policy is TCP and the others UDP, while the modes run through 0 to 4, so the
        // search has to pick its rows from a mixed table.
        list.append(PolicyObject(i, i % 5, i % 3 == 0 ? 6 : 17, 80 + i % 7, 443));
    }
    Reply(dialog, 99,
          QJsonObject{{"action", "UIGetPolicys"},
                      {"errCode", 0},
                      {"data", QJsonArray{QJsonObject{{"svrID", "s2"}, {"appPolicyList", list}}}}});
    Ui_ToolDialog* ui = dialog->form();
    EXPECT_EQ(10000, ui->policyTableWidget->rowCount());
    EXPECT_EQ(QStringLiteral("当前策略数：10000"), ui->policyCountLabel->text());
    ui->policyLineEdit->setText(QStringLiteral("TCP"));
    QMetaObject::invokeMethod(dialog, "on_searchPolicyButton_clicked");
    // The multiples of 3 from 0 to 9999 are the TCP rows: 9999 / 3 + 1 = 3334.
    EXPECT_EQ(3334, ui->policyTableWidget->rowCount());
    delete dialog;
}

}  // namespace tooldialogtest
