// Page 0 of the tools dialog: the component table, the diagnosis and the
// repairs through the management tool.
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTableWidget>
#include <QTimer>

#include "instancecheck.h"
#include "processmanager.h"
#include "quillgatelog.h"
#include "settingsstyle.h"
#include "tablebutton.h"
#include "tooldialog.h"
#include "tooldialogform.h"

#define DIAGLOG(level, text) QGLOG(level, "tooldiagnose.cpp", text)

namespace {

const char kOrange[] =
    "background-color:qlineargradient(spread:pad, x1:0, y1:0, x2:1, y2:0, stop:0 #fda94d,stop:1 "
    "#f68344);color:white;border:none;border-radius:2px;";
const char kGrey[] = "background-color:rgb(189, 197, 204);color:white;border:none;border-radius:2px;";
// The status texts are also compared as data: diagnoseService counts whatever differs from
// kNormal, and on_repairButton_clicked looks for kAbnormal in the table cells. Text and comparison
// must go on using the same constant.
const char kNormal[] = "正常";
const char kAbnormal[] = "异常";
const char kIdleText[] = "诊断修复组件异常";
const char kNotChecked[] = "未检查";
const char kNotInstalled[] = "未安装";

// Where a browser looks for the hosts the installation carries in its
// etc/native-messaging-hosts/<name>.
struct BridgeFolder {
    // The table row this entry describes; it has to agree with the order in which initDiagnoseItem
    // adds the rows.
    int row;
    const char* name;
    const char* systemFolder;
    bool plugin;  // the plug-in's link in the browsers' plug-in folder too
};
// Rows 0 to 2 hold the service, the TNFE driver and the network card. A row added before the
// browsers moves this number as well.
const int kFirstBridgeRow = 3;
const BridgeFolder kBridges[] = {
    {kFirstBridgeRow, "chromium", "/etc/chromium/native-messaging-hosts", false},
    {kFirstBridgeRow + 1, "firefox", "/usr/lib/mozilla/native-messaging-hosts", true},
};
const char kPluginName[] = "libnpvelmarPlugin.so";
const char kPluginFolder[] = "/usr/lib/mozilla/plugins";
// The event loop runs during this time, so the cleared rows and the notice of a running diagnosis
// are painted before the checks begin.
const int kDiagnoseDelayMs = 500;
const char kTunDevice[] = "/dev/net/tun";

void ShowPicture(QLabel* label, const char* path)
{
    label->setPixmap(QPixmap(QLatin1String(path)).scaled(label->size(), Qt::KeepAspectRatio));
    label->setScaledContents(true);
}

}  // namespace

void ToolDialog::initDiagnoseItem()
{
    ShowPicture(ui->imgLabel, ":/res/diagnose_orange.png");
    QTableWidget* table = ui->tableWidget;
    table->setRowCount(0);
    table->setFixedWidth(670);
    table->setColumnCount(3);
    table->setHorizontalHeaderLabels({QStringLiteral("组件"), QStringLiteral("状态"), QStringLiteral("操作")});
    // The three widths add up to the table's fixed 670 pixels.
    const int widths[] = {160, 420, 90};
    for (int col = 0; col < 3; ++col) {
        table->setColumnWidth(col, widths[col]);
    }
    QFont headerFont = settingsstyle::Font(12, QFont::Bold);
    table->horizontalHeader()->setFont(headerFont);
    table->horizontalHeader()->setFixedHeight(30);
    table->horizontalHeader()->setStretchLastSection(true);
    table->horizontalHeader()->setVisible(false);
    table->verticalHeader()->setVisible(false);
    table->setFocusPolicy(Qt::NoFocus);
    table->setFrameShape(QFrame::NoFrame);
    table->setShowGrid(false);
    table->setStyleSheet(QStringLiteral("QTableWidget::Item{border:0px solid rgba(232,232,232,1);"
                                        "border-bottom:1px solid rgba(232,232,232,1);}"));
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Emptied together with the table, because a button's index in this list has to equal its row.
    // The order of the calls below fixes the row numbers that the diagnosis and the repair slots
    // use.
    m_repairButtons.clear();
    addItemToTableWidget(QStringLiteral(":res/service.png"), QStringLiteral("QuillGate服务"),
                         &ToolDialog::onRepairQuillGateService);
    addItemToTableWidget(QStringLiteral(":res/tnfe.png"), QStringLiteral("TNFE驱动"), &ToolDialog::onRepairTnfe);
    addItemToTableWidget(QStringLiteral(":res/vnic.png"), QStringLiteral("虚拟网卡驱动"), &ToolDialog::onRepairVnic);
    // Only the browsers the installation bridges on Linux: IE does not run
    // here, and no Edge host is installed, so their rows could say nothing.
    addItemToTableWidget(QStringLiteral(":res/plugin.png"), QStringLiteral("Chrome浏览器插件"),
                         &ToolDialog::onRepairChrome);
    addItemToTableWidget(QStringLiteral(":res/plugin.png"), QStringLiteral("Firefox浏览器插件"),
                         &ToolDialog::onRepairFirefox);

    ui->textLabel->setStyleSheet(QStringLiteral("color:#242B37;"));
    ui->textLabel->setFont(settingsstyle::Font(10, 57));
    for (QPushButton* b : {ui->diagnoseButton, ui->repairButton}) {
        b->setStyleSheet(QLatin1String(kOrange));
        b->setFont(settingsstyle::Font(10, 57));
    }
    ui->repairButton->hide();
    ui->repairSpacer->changeSize(0, 0);

    m_diagnoseTimer = new QTimer(this);
    // The timer would fire again every 500 ms; on_diagnosFinished stops it, so each click on the
    // diagnose button leads to one run.
    m_diagnoseTimer->setSingleShot(false);
    connect(m_diagnoseTimer, &QTimer::timeout, this, &ToolDialog::on_diagnosFinished);
}

// Appends one component; the current row count becomes its row number. The button keeps that
// number, and repairRow reads it back from the sender of the click.
void ToolDialog::addItemToTableWidget(const QString& icon, const QString& name, void (ToolDialog::*slot)())
{
    QTableWidget* table = ui->tableWidget;
    const int row = table->rowCount();
    table->insertRow(row);
    table->setRowHeight(row, 40);
    auto* nameItem = new QTableWidgetItem(QIcon(icon), name);
    nameItem->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    auto* statusItem = new QTableWidgetItem(QStringLiteral("---"));
    statusItem->setTextAlignment(Qt::AlignCenter);
    for (QTableWidgetItem* item : {nameItem, statusItem}) {
        item->setFont(settingsstyle::Font(10, 57));
    }
    table->setItem(row, 0, nameItem);
    table->setItem(row, 1, statusItem);
    auto* button = new TableButton(QStringLiteral("修复"), row, 2, this);
    connect(button, &QPushButton::clicked, this, slot);
    button->setStyleSheet(QLatin1String(kOrange));
    button->setFont(settingsstyle::Font(10, 57));
    button->setFixedSize(70, 28);
    auto* cell = new QWidget(this);
    // The stretch in front of the button pushes it to the right edge of the cell, where its fixed
    // size holds.
    auto* layout = new QHBoxLayout(cell);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch();
    layout->addWidget(button);
    // The table takes ownership of the cell and, through it, of the button; m_repairButtons only
    // points to it.
    table->setCellWidget(row, 2, cell);
    m_repairButtons.append(button);
}

void ToolDialog::setStatus(int row, const QString& status)
{
    // The row must exist: item() gives null for one beyond the table, and nothing tests for that
    // here or in status().
    ui->tableWidget->item(row, 1)->setText(status);
}

QString ToolDialog::status(int row) const
{
    return ui->tableWidget->item(row, 1)->text();
}

void ToolDialog::on_diagnoseButton_clicked()
{
    // Locked before the timer starts and until on_diagnosFinished ends, so a second click cannot
    // restart the wait.
    setWidgetStatusInReapir(true);
    ui->textLabel->setText(QStringLiteral("诊断中..."));
    for (int row = 0; row < ui->tableWidget->rowCount(); ++row) {
        setStatus(row, QStringLiteral("---"));
    }
    m_diagnoseTimer->start(kDiagnoseDelayMs);
}

void ToolDialog::on_diagnosFinished()
{
    ui->diagnoseButton->setText(QStringLiteral("重新诊断"));
    // The checks below only add to the count, so it starts from zero in each run, and the picture
    // and the text come after them. A stopped tnfe and a Firefox manifest that is not registered
    // give 2.
    m_abnormalCount = 0;
    diagnoseService(QStringLiteral("QuillGateService"), 0);
    diagnoseService(QStringLiteral("tnfe"), 1);
    diagnoseService(QStringLiteral("tap0901"), 2);
    diagnoseBridges();
    diagnoseFinish();
    ui->textLabel->setText(m_abnormalCount > 0 ? QStringLiteral("诊断完成，共发现 %1 个组件异常").arg(m_abnormalCount)
                                               : QStringLiteral("诊断完成，未发现异常"));
    m_diagnoseTimer->stop();
    setWidgetStatusInReapir(false);
}

QString ToolDialog::componentState(const QString& name) const
{
    if (name == QLatin1String("tap0901")) {
        // The virtual network card here is the TUN device the tunnel opens.
        return QString::fromUtf8(QFileInfo::exists(m_systemRoot + QLatin1String(kTunDevice)) ? kNormal
                                                                                               : kNotInstalled);
    }
    return QString::fromUtf8(isServiceRunning(name, m_systemRoot) ? kNormal : kAbnormal);
}

void ToolDialog::diagnoseService(const QString& name, int row)
{
    const QString result = componentState(name);
    setStatus(row, result);
    // Anything but kNormal counts, so a missing TUN device, shown as not installed, adds one just
    // as a stopped service does.
    if (result != QString::fromUtf8(kNormal)) {
        ++m_abnormalCount;
    }
}

// Chromium's and Firefox's rows say whether each manifest the installation
// carries is registered.
QString ToolDialog::bridgeState(int row) const
{
    for (const BridgeFolder& b : kBridges) {
        if (b.row != row) {
            continue;
        }
        // With the program in /opt/q/bin, Chromium's manifests are looked for in
        // /opt/q/bin/../etc/native-messaging-hosts/chromium.
        const QDir tree(QStringLiteral("%1/../etc/native-messaging-hosts/%2").arg(m_programDir, QLatin1String(b.name)));
        const QStringList manifests = tree.entryList({QStringLiteral("*.json")}, QDir::Files);
        // Without a manifest, or without the folder, there is nothing to compare with. The row
        // then says not checked, which diagnoseBridges does not count as a fault.
        if (manifests.isEmpty()) {
            return QString::fromUtf8(kNotChecked);
        }
        // One missing file decides: if the installation carries a.json and b.json and the
        // browser's folder holds only a.json, the row says not installed. Only the presence of the
        // name is tested, not the content.
        for (const QString& m : manifests) {
            if (!QFileInfo::exists(QStringLiteral("%1%2/%3").arg(m_systemRoot, QLatin1String(b.systemFolder), m))) {
                return QString::fromUtf8(kNotInstalled);
            }
        }
        const QString plugin = QStringLiteral("%1/../lib/%2").arg(m_programDir, QLatin1String(kPluginName));
        // The link is asked for only when the installation carries the library. exists() follows
        // links, so one whose target is gone counts as not installed.
        if (b.plugin && QFileInfo::exists(plugin) &&
            !QFileInfo::exists(
                QStringLiteral("%1%2/%3").arg(m_systemRoot, QLatin1String(kPluginFolder), QLatin1String(kPluginName)))) {
            return QString::fromUtf8(kNotInstalled);
        }
        return QString::fromUtf8(kNormal);
    }
    return QString::fromUtf8(kNotChecked);
}

void ToolDialog::diagnoseBridges()
{
    for (int row = kFirstBridgeRow; row < ui->tableWidget->rowCount(); ++row) {
        const QString state = bridgeState(row);
        setStatus(row, state);
        if (state == QString::fromUtf8(kNotInstalled)) {
            ++m_abnormalCount;
        }
    }
}

void ToolDialog::diagnoseFinish()
{
    ShowPicture(ui->imgLabel, m_abnormalCount > 0 ? ":/res/problem.png" : ":/res/diagnose_orange.png");
}

void ToolDialog::setWidgetStatusInReapir(bool busy)
{
    for (QPushButton* b : {ui->closeWindowsButton, ui->minWindowsButton}) {
        b->setEnabled(!busy);
    }
    // A copy, because the diagnose button must not enter m_repairButtons, where the index is the
    // row number.
    QList<QPushButton*> styled = m_repairButtons;
    styled.prepend(ui->diagnoseButton);
    for (QPushButton* b : styled) {
        b->setEnabled(!busy);
        b->setStyleSheet(QLatin1String(busy ? kGrey : kOrange));
    }
}

// Gives the question only while the browser runs. Otherwise the text is empty, and repairRow goes
// ahead without asking.
QString ToolDialog::browserQuestion(const char* process, const char* text) const
{
    QList<quint64> ids;
    return checkProcessRunning(QLatin1String(process), ids) ? QString::fromUtf8(text) : QString();
}

// The common course of the five repairs: ask, lock the buttons, run the repair tool once for each
// entry of runs in their order, then check the row anew. component names what componentState shall
// check; nullptr marks a browser's row, which bridgeState checks. slot serves the log only.
void ToolDialog::repairRow(const char* slot, int row, const QString& question, const QList<QStringList>& runs,
                           const char* component)
{
    DIAGLOG(QG_LOG_DEBUG, QStringLiteral("====== ToolDialog::%1 ======").arg(QLatin1String(slot)));
    // A refusal returns before anything is locked or written, so the row keeps its former status.
    if (!question.isEmpty() && m_ask(this, question) != 1) {
        DIAGLOG(QG_LOG_INFO, QStringLiteral("user choosed no"));
        return;
    }
    setWidgetStatusInReapir(true);
    ui->textLabel->setText(QStringLiteral("修复中，请勿关闭辅助工具"));
    // A clicked button knows its own row, which then replaces the argument. This also holds for
    // the click() calls in on_repairButton_clicked, since they send the same signal.
    if (auto* button = dynamic_cast<TableButton*>(sender())) {
        row = button->row();
    }
    setStatus(row, QStringLiteral("正在修复..."));
    const QString tool = QStringLiteral("%1/QGRepairTool").arg(m_programDir);
    for (const QStringList& args : runs) {
        ProcessManager::instance()->startProcess(tool, args, false, true, true);
    }
    // The tool reports success whatever it did: the row's own check tells
    // its state.
    if (component != nullptr) {
        setStatus(row, componentState(QLatin1String(component)));
    } else {
        setStatus(row, bridgeState(row));  // what is found now, not the tool's word
    }
    // Has to come before the return: click() does nothing on a disabled button, so the next row of
    // on_repairButton_clicked would be skipped.
    setWidgetStatusInReapir(false);
    ui->textLabel->setText(QString::fromUtf8(kIdleText));
}

void ToolDialog::onRepairQuillGateService()
{
    // The only repair with two runs of the tool: -p 7 goes first, then -p 6.
    repairRow("onRepairQuillGateService", 0, QString(),
              {{QStringLiteral("-p"), QStringLiteral("7")}, {QStringLiteral("-p"), QStringLiteral("6")}}, "QuillGateService");
}

void ToolDialog::onRepairTnfe()
{
    repairRow("onRepairTnfe", 1, QStringLiteral("修复TNFE驱动功能需重启QuillGate服务,是否继续？"),
              {{QStringLiteral("-p"), QStringLiteral("9")}}, "tnfe");
}

void ToolDialog::onRepairVnic()
{
    repairRow("onRepairVnic", 2, QStringLiteral("修复虚拟网卡驱动功能需重启QuillGate服务,是否继续？"),
              {{QStringLiteral("-p"), QStringLiteral("8")}}, "tap0901");
}

void ToolDialog::onRepairChrome()
{
    repairRow("onRepairChrome", kFirstBridgeRow,
              browserQuestion("chrome", "修复Chrome浏览器插件功能需关闭Chrome浏览器,是否继续？"),
              {{QStringLiteral("-p"), QStringLiteral("12")}}, nullptr);
}

void ToolDialog::onRepairFirefox()
{
    repairRow("onRepairFirefox", kFirstBridgeRow + 1,
              browserQuestion("firefox", "修复Firefox浏览器插件功能需关闭Firefox浏览器,是否继续？"),
              {{QStringLiteral("-p"), QStringLiteral("13")}}, nullptr);
}

void ToolDialog::on_repairButton_clicked()
{
    // Covers the rows before kFirstBridgeRow, and of these only the ones reading kAbnormal.
    // click() runs the row's slot at once, with its question, so one repair ends before the next
    // begins.
    for (int row = 0; row < 3; ++row) {
        if (status(row) == QString::fromUtf8(kAbnormal)) {
            m_repairButtons.at(row)->click();
        }
    }
    // Counted anew over the same three rows, or the number from the diagnosis would stay in the
    // result. If tnfe alone still does not run, the text reports 1.
    m_abnormalCount = 0;
    diagnoseService(QStringLiteral("QuillGateService"), 0);
    diagnoseService(QStringLiteral("tnfe"), 1);
    diagnoseService(QStringLiteral("tap0901"), 2);
    diagnoseFinish();
    // Set last, because every repairRow that ran has left its idle text in this label.
    ui->textLabel->setText(m_abnormalCount > 0 ? QStringLiteral("修复完成，有 %1 项未修复成功").arg(m_abnormalCount)
                                               : QStringLiteral("修复完成，未发现异常"));
}
