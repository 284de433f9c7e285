// The component check and the repairs in a private installation root: a
// process named as the service with its pid in the pid file, or none; the
// iptables program the network filter runs, or none; a process named as a
// browser, or none; a stub repair tool that records its arguments.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStringList>
#include <QTableWidget>
#include <QTemporaryDir>

#include "GuiTestSupport.h"
#include "tooldialog.h"
#include "tooldialogform.h"

namespace tooldiagnosetest {

// The table row that names a component.
int RowOf(const ToolDialog& dialog, const QString& name)
{
    // Matches the text of column 0 exactly. Returns -1 when no row carries the name, which is no
    // valid index into the table.
    QTableWidget* table = dialog.form()->tableWidget;
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0)->text() == name) {
            return row;
        }
    }
    return -1;
}

const QString kChromeRow = QStringLiteral("Chrome浏览器插件");
const QString kFirefoxRow = QStringLiteral("Firefox浏览器插件");

// RecordQuestion has no object of its own, so the questions and the answer to give live at file
// level. CRepairRig's constructor resets both; a test that wants another answer must set g_reply
// after building its rig.
QStringList g_asked;
int g_reply = 1;

// Takes the place of the dialog's question, which would otherwise wait for a user. 1 lets the
// repair go on, 0 declines it.
int RecordQuestion(QWidget*, const QString& text)
{
    g_asked << text;
    return g_reply;
}

// A copy of sleep under the given name, running until destruction.
class CNamedProcess {
public:
    // Linux names a process after the file it was started from, so a copy of sleep called firefox
    // is listed as firefox. The directory must not hold that name yet, because QFile::copy does
    // not overwrite.
    CNamedProcess(const QString& dir, const QString& name)
    {
        const QString path = dir + QLatin1Char('/') + name;
        QFile::copy(QStringLiteral("/bin/sleep"), path);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
        // The 60 seconds end the process even if the test dies before the destructor runs. They
        // are also the limit for a case that needs it running.
        m_process.start(path, {QStringLiteral("60")});
        m_process.waitForStarted(5000);
    }
    ~CNamedProcess()
    {
        // Waiting reaps the child; until then a killed process still has an entry in the process
        // list, which the next case could find.
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    qint64 Pid() const { return m_process.processId(); }

private:
    QProcess m_process;
};

// Sets up one machine state for the dialog: the service process and its pid file, the stub repair
// tool, and a system root with the TUN device and, if asked, iptables. The pid file is at a fixed
// absolute path, so tests using this class need their own mount namespace, and two rigs must not
// exist at once.
class CRepairRig {
public:
    explicit CRepairRig(bool serviceRunning, bool filterTool = true)
    {
        QDir().mkpath(QStringLiteral("/opt/velmar/etc"));
        // A file left by an earlier run would make the service look present in a case that wants
        // none.
        QFile::remove(kPidFile);
        if (serviceRunning) {
            m_service.reset(new CNamedProcess(m_dir.path(), QStringLiteral("TvnAuthService")));
            QFile pid(kPidFile);
            pid.open(QIODevice::WriteOnly);
            pid.write(QByteArray::number(m_service->Pid()) + "\n");
        }
        QFile tool(m_dir.path() + QStringLiteral("/QGRepairTool"));
        tool.open(QIODevice::WriteOnly);
        // Each run appends its arguments as one line, so Record() shows how many runs there were
        // and in what order. The script ends with success whatever it is asked and changes nothing
        // else.
        tool.write(QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1/record'\n").arg(m_dir.path()).toUtf8());
        // Must be closed before it is used: Linux refuses to execute a file that is still open for
        // writing, and the script may still sit in the buffer.
        tool.close();
        tool.setPermissions(QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
        g_asked.clear();
        g_reply = 1;
        dialog.reset(new ToolDialog(nullptr));
        // These overrides come after the constructor and must be in place before the first click,
        // so that the checks and repairs work on the test's directories and not on the machine's.
        dialog->m_programDir = m_dir.path();
        dialog->m_ask = RecordQuestion;
        // The machine's TUN device, as a root of its own holds it.
        QDir().mkpath(m_dir.path() + QStringLiteral("/root/dev/net"));
        // An empty ordinary file is enough for the network card row to read as normal.
        QFile tun(m_dir.path() + QStringLiteral("/root/dev/net/tun"));
        tun.open(QIODevice::WriteOnly);
        if (filterTool) {
            QDir().mkpath(m_dir.path() + QStringLiteral("/root/usr/sbin"));
            QFile iptables(m_dir.path() + QStringLiteral("/root/usr/sbin/iptables"));
            iptables.open(QIODevice::WriteOnly);
            // Has no content, only the execute permission, which is enough for the filter's check;
            // the diagnosis gets by without a working iptables.
            iptables.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        }
        dialog->m_systemRoot = m_dir.path() + QStringLiteral("/root");
    }
    ~CRepairRig() { QFile::remove(kPidFile); }

    // Empty when the tool has not run, since its first run creates the file. Tests rely on this to
    // show that a declined repair did nothing.
    QString Record() const
    {
        QFile file(m_dir.path() + QStringLiteral("/record"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QString Status(int row) const { return dialog->form()->tableWidget->item(row, 1)->text(); }
    QPushButton* RepairButton(int row) const
    {
        // The cell holds a container widget, not the button itself, so the button is looked up
        // among its children.
        return dialog->form()->tableWidget->cellWidget(row, 2)->findChild<QPushButton*>();
    }
    bool Diagnose()
    {
        // The button is disabled by its own click and enabled again when the check is over, so its
        // state marks the end. False means the check took more than 5 seconds.
        dialog->form()->diagnoseButton->click();
        return guitest::WaitFor([this] { return dialog->form()->diagnoseButton->isEnabled(); }, 5000);
    }
    QString Dir() const { return m_dir.path(); }

    std::unique_ptr<ToolDialog> dialog;

private:
    static const QString kPidFile;
    QTemporaryDir m_dir;
    // Declared after m_dir so that it is destroyed first: the process is stopped before the
    // directory with its program is removed.
    std::unique_ptr<CNamedProcess> m_service;
};

const QString CRepairRig::kPidFile = QStringLiteral("/opt/velmar/etc/TvnAuthService.pid");

// The service row follows the service's process; the network filter's row
// its own parts: the service it runs in and the iptables program it drives.
TEST(NetSandbox, ToolDiagnosisChecksEachComponent)
{
    // Without the private root the rig would write to and delete from the machine's real
    // /opt/velmar.
    ASSERT_EQ(QByteArray("1"), qgetenv("QG_NS_MOUNT")) << "needs a private installation root";
    // The filter needs both the service and iptables. In the last case iptables is there but the
    // service is not, so both rows are abnormal and the count is 2. Rows that were not checked add
    // nothing to it.
    const struct {
        bool running;
        bool filterTool;
        const char* service;
        const char* filter;
        const char* message;
        int count;
    } cases[] = {
        {true, true, "正常", "正常", "诊断完成，未发现异常", 0},
        {true, false, "正常", "异常", "诊断完成，共发现 1 个组件异常", 1},
        {false, true, "异常", "异常", "诊断完成，共发现 2 个组件异常", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QStringLiteral("service %1, iptables %2").arg(c.running).arg(c.filterTool).toStdString());
        CRepairRig rig(c.running, c.filterTool);
        Ui_ToolDialog* ui = rig.dialog->form();
        for (int row = 0; row < ui->tableWidget->rowCount(); ++row) {
            EXPECT_EQ(QStringLiteral("---"), rig.Status(row));
        }
        // Clicked directly instead of through Diagnose(), because the state during the check has
        // to be seen. The next checks must come before WaitFor, which runs the event loop and lets
        // the diagnosis finish.
        ui->diagnoseButton->click();
        EXPECT_FALSE(ui->closeWindowsButton->isEnabled());
        EXPECT_FALSE(ui->minWindowsButton->isEnabled());
        EXPECT_FALSE(rig.RepairButton(3)->isEnabled());
        EXPECT_EQ(QStringLiteral("诊断中..."), ui->textLabel->text());
        ASSERT_TRUE(guitest::WaitFor([&] { return ui->diagnoseButton->isEnabled(); }, 5000));
        EXPECT_EQ(QString::fromUtf8(c.service), rig.Status(0));
        EXPECT_EQ(QString::fromUtf8(c.filter), rig.Status(1));
        EXPECT_EQ(QStringLiteral("正常"), rig.Status(2));
        for (int row = 3; row < ui->tableWidget->rowCount(); ++row) {
            EXPECT_EQ(QStringLiteral("未检查"), rig.Status(row)) << "no bridge in this installation";
        }
        EXPECT_EQ(QString::fromUtf8(c.message), ui->textLabel->text());
        EXPECT_EQ(c.count, rig.dialog->abnormalCount());
        EXPECT_EQ(QStringLiteral("重新诊断"), ui->diagnoseButton->text());
        EXPECT_TRUE(ui->closeWindowsButton->isEnabled());
        if (c.running && !c.filterTool) {
            guitest::SaveShot(rig.dialog.get(), "tools_diagnosis_filter_missing");
        }
    }
}

// The service row's state after a repair is whether the service runs, not
// what the tool reported.
TEST(NetSandbox, ToolRepairsRunTheToolAndTestTheService)
{
    ASSERT_EQ(QByteArray("1"), qgetenv("QG_NS_MOUNT")) << "needs a private installation root";
    for (bool running : {true, false}) {
        SCOPED_TRACE(running);
        CRepairRig rig(running);
        ASSERT_TRUE(rig.Diagnose());
        rig.RepairButton(0)->click();
        // Read without waiting: both runs must have ended by the time click() returns. The two
        // runs, their order and the absence of a question are the same whether or not the service
        // is up.
        EXPECT_EQ(QStringLiteral("-p 7\n-p 6\n"), rig.Record());
        EXPECT_TRUE(g_asked.isEmpty());
        EXPECT_EQ(running ? QStringLiteral("正常") : QStringLiteral("异常"), rig.Status(0));
        EXPECT_EQ(QStringLiteral("诊断修复组件异常"), rig.dialog->form()->textLabel->text());
        EXPECT_TRUE(rig.RepairButton(0)->isEnabled());
    }
    {
        SCOPED_TRACE("declined question");
        CRepairRig rig(false);
        ASSERT_TRUE(rig.Diagnose());
        // Has to follow the rig's construction, which sets the answer back to 1. After the refusal
        // the row keeps the state found by the diagnosis.
        g_reply = 0;
        rig.RepairButton(1)->click();
        EXPECT_EQ(QStringList{QStringLiteral("修复TNFE驱动功能需重启QuillGate服务,是否继续？")}, g_asked);
        EXPECT_EQ(QStringLiteral("异常"), rig.Status(1));
        EXPECT_EQ(QString(), rig.Record());
    }
    {
        // After its repair the filter's row tells its own state again.
        SCOPED_TRACE("filter without iptables");
        CRepairRig rig(true, false);
        ASSERT_TRUE(rig.Diagnose());
        // The answer is still 1 here, so the tool runs. As the stub installs nothing, iptables is
        // still missing and the row stays abnormal, while the service row stays normal.
        rig.RepairButton(1)->click();
        EXPECT_EQ(QStringLiteral("-p 9\n"), rig.Record());
        EXPECT_EQ(QStringLiteral("正常"), rig.Status(0));
        EXPECT_EQ(QStringLiteral("异常"), rig.Status(1));
    }
}

TEST(NetSandbox, ToolBrowserRepairAsksOnlyWhileItRuns)
{
    ASSERT_EQ(QByteArray("1"), qgetenv("QG_NS_MOUNT")) << "needs a private installation root";
    for (bool browser : {false, true}) {
        SCOPED_TRACE(browser);
        CRepairRig rig(true);
        // Declared after the rig, so the process ends before the rig's directory, which holds its
        // program, is removed.
        std::unique_ptr<CNamedProcess> firefox;
        if (browser) {
            firefox.reset(new CNamedProcess(rig.Dir(), QStringLiteral("firefox")));
        }
        const int row = RowOf(*rig.dialog, kFirefoxRow);
        ASSERT_LE(0, row);
        // Clicked without a diagnosis first. The tool is run in both passes, since the recorded
        // answer is 1; what differs is whether the question came up.
        rig.RepairButton(row)->click();
        EXPECT_EQ(browser ? QStringList{QStringLiteral("修复Firefox浏览器插件功能需关闭Firefox浏览器,是否继续？")}
                          : QStringList(),
                  g_asked);
        EXPECT_EQ(QStringLiteral("-p 13\n"), rig.Record());
        EXPECT_EQ(QStringLiteral("未检查"), rig.Status(row)) << "the row tells what is found, not the tool's word";
    }
}

// The browser rows tell what was found: each host manifest the installation
// carries where that browser looks for it (and Firefox's plug-in link), or
// that nothing was checked.
TEST(ToolBridges, BrowserRowsShowWhatWasFound)
{
    // inTree is what the installation carries: both host manifests and the plug-in library. The
    // other three are the places where the browsers look.
    struct Files {
        bool inTree;
        bool chromium;
        bool firefox;
        bool plugin;
    };
    // With nothing carried there is nothing to register, so the rows count as unchecked and not as
    // abnormal. Firefox needs its manifest and its plug-in link: without the link alone its row
    // reads as not installed and counts as one.
    const struct {
        const char* name;
        Files files;
        const char* chrome;
        const char* firefox;
        int abnormal;
    } cases[] = {
        {"nothing installed", {false, false, false, false}, "未检查", "未检查", 0},
        {"manifests only in the tree", {true, false, false, false}, "未安装", "未安装", 2},
        {"registered", {true, true, true, true}, "正常", "正常", 0},
        {"Firefox without its plug-in", {true, true, true, false}, "正常", "未安装", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        const QString bin = root.path() + QStringLiteral("/opt/velmar/bin");
        QDir().mkpath(bin);
        // ASSERT_TRUE leaves only this lambda, which must return void for the macro to compile. A
        // failed put marks the test as failed, but the case goes on.
        auto put = [&](const QString& path) {
            QDir().mkpath(QFileInfo(path).path());
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        };
        if (c.files.inTree) {
            put(root.path() + QStringLiteral("/opt/velmar/etc/native-messaging-hosts/chromium/com.velmar.host.json"));
            put(root.path() + QStringLiteral("/opt/velmar/etc/native-messaging-hosts/firefox/com.velmar.host.json"));
            put(root.path() + QStringLiteral("/opt/velmar/lib/libnpvelmarPlugin.so"));
        }
        if (c.files.chromium) {
            put(root.path() + QStringLiteral("/etc/chromium/native-messaging-hosts/com.velmar.host.json"));
        }
        if (c.files.firefox) {
            put(root.path() + QStringLiteral("/usr/lib/mozilla/native-messaging-hosts/com.velmar.host.json"));
        }
        if (c.files.plugin) {
            // QFile::link does not create missing directories. The link's target exists because
            // each case with the plug-in also has the tree.
            QDir().mkpath(root.path() + QStringLiteral("/usr/lib/mozilla/plugins"));
            ASSERT_TRUE(QFile::link(root.path() + QStringLiteral("/opt/velmar/lib/libnpvelmarPlugin.so"),
                                    root.path() + QStringLiteral("/usr/lib/mozilla/plugins/libnpvelmarPlugin.so")));
        }
        ToolDialog dialog(nullptr);
        dialog.m_programDir = bin;
        // Keeps the browser rows independent of the browsers registered on the machine that runs
        // the test.
        dialog.m_systemRoot = root.path();
        dialog.form()->diagnoseButton->click();
        ASSERT_TRUE(guitest::WaitFor([&] { return dialog.form()->diagnoseButton->isEnabled(); }, 5000));
        auto status = [&](int row) { return dialog.form()->tableWidget->item(row, 1)->text(); };
        EXPECT_EQ(QString::fromUtf8(c.chrome), status(RowOf(dialog, kChromeRow)));
        EXPECT_EQ(QString::fromUtf8(c.firefox), status(RowOf(dialog, kFirefoxRow)));
        // The service and network card rows count too: only the bridges'
        // share is compared.
        int otherRows = 0;
        // Say the service is not running: rows 0 and 1 are abnormal, and row 2 is too, as this
        // root has no TUN device. With manifests only in the tree the total is then 5, and 5 - 3
        // leaves the expected 2.
        for (int row = 0; row < 3; ++row) {
            otherRows += status(row) == QStringLiteral("正常") ? 0 : 1;
        }
        EXPECT_EQ(c.abnormal, dialog.abnormalCount() - otherRows);
    }
}

// The browsers listed are those a Linux desktop has and the installation
// bridges (Chromium's and Firefox's hosts): no IE or Edge row that could
// only say "未检查" and whose repair does nothing; each row its own button.
TEST(ToolBridges, BrowserRowsAreThoseOfThisSystem)
{
    ToolDialog dialog(nullptr);
    QTableWidget* table = dialog.form()->tableWidget;
    QStringList names;
    for (int row = 0; row < table->rowCount(); ++row) {
        names << table->item(row, 0)->text();
        const auto* cell = table->cellWidget(row, 2);
        EXPECT_TRUE(cell != nullptr && cell->findChild<QPushButton*>() != nullptr) << names.last().toStdString();
    }
    // Order matters as well as content: other tests address the service, the filter and the
    // network card as rows 0, 1 and 2.
    EXPECT_EQ((QStringList{QStringLiteral("QuillGate服务"), QStringLiteral("TNFE驱动"), QStringLiteral("虚拟网卡驱动"),
                           kChromeRow, kFirefoxRow}),
              names);
}

// The virtual network card row tells whether the TUN device the service's
// tunnel opens is there (blank before, whatever the machine had).
TEST(ToolBridges, VirtualNicRowShowsTheTunDevice)
{
    const struct {
        bool tun;
        const char* status;
        int abnormal;
    } cases[] = {
        {true, "正常", 0},
        {false, "未安装", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tun);
        QTemporaryDir root;
        QDir().mkpath(root.path() + QStringLiteral("/opt/velmar/bin"));
        if (c.tun) {
            QDir().mkpath(root.path() + QStringLiteral("/dev/net"));
            QFile tun(root.path() + QStringLiteral("/dev/net/tun"));
            ASSERT_TRUE(tun.open(QIODevice::WriteOnly));
        }
        ToolDialog dialog(nullptr);
        dialog.m_programDir = root.path() + QStringLiteral("/opt/velmar/bin");
        dialog.m_systemRoot = root.path();
        dialog.form()->diagnoseButton->click();
        ASSERT_TRUE(guitest::WaitFor([&] { return dialog.form()->diagnoseButton->isEnabled(); }, 5000));
        auto status = [&](int row) { return dialog.form()->tableWidget->item(row, 1)->text(); };
        EXPECT_EQ(QString::fromUtf8(c.status), status(2));
        // Takes out the service and filter rows, whose state depends on the machine. The browser
        // rows add nothing, since this root carries no manifests, so what remains is the network
        // card's share.
        const int serviceRows = (status(0) == QStringLiteral("异常") ? 1 : 0) + (status(1) == QStringLiteral("异常") ? 1 : 0);
        EXPECT_EQ(c.abnormal, dialog.abnormalCount() - serviceRows);
    }
}

}  // namespace tooldiagnosetest
