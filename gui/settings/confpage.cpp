/*
 * Fills the settings dialog from the shared ConfigFile data and decides what the user may change.
 * Login state 1 means logged in: the configuration is not reloaded, most controls are disabled,
 * and hovering over one explains why. In other states the same event filter restyles the buttons
 * instead. The tree on the left and the page stack share one index, so row and page order must
 * agree. Protected networks are edited in a table whose row 0 holds the titles; the slots here
 * change only that table, not the stored list.
 */
#include "confpage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegExpValidator>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTreeWidget>

#include "basefunc.h"
#include "configfile.h"
#include "confpageform.h"
#include "ownedmodal.h"
#include "quillgatelog.h"
#include "settingsstyle.h"
#include "toast.h"
#include "uiroutes.h"

#define CONFPAGELOG(level, text) QGLOG(level, "confpage.cpp", text)

namespace {

const char kOptionLocked[] = "登录成功状态，不支持该选项修改。";
const int kNetRowHeight = 25;

}  // namespace

// The order matters: the configuration is loaded before anything reads it, the tree rows exist
// before the first page is opened, and the three init methods then fill the controls.
ConfPage::ConfPage(int loginState, int workMode, QWidget* parent)
    : BaseDialog(parent), ui(new Ui_ConfPage), m_workMode(workMode), m_loginState(loginState), m_toast(new Toast)
{
    ui->setupUi(this);
    // Closing only hides the dialog, so whoever created it has to delete it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowIcon(QIcon(QStringLiteral(":res/desktop.ico")));
    setWindowTitle(QStringLiteral("设置中心"));
    setModal(true);
    regObjEventFilter(this);
    connect(this, &ConfPage::recvCmdResp, this, &trayCmdResp);
    // While logged in, the configuration already in memory is shown as it is.
    if (loginState != 1) {
        ConfigFile::instance()->loadConfFile();
        emit ConfigFile::instance()->gatewaysChanged();
    }
    ui->confLabel->setStyleSheet(QStringLiteral("color:white;"));
    ui->confLabel->setFont(settingsstyle::Font(11, 57));
    ui->logoLabel->setPixmap(QPixmap(QStringLiteral(":/res/conf.png")).scaled(ui->logoLabel->size()));
    ui->logoLabel->setScaledContents(true);
    ui->minWindowsButton->setToolTip(QStringLiteral("最小化"));
    ui->closeWindowsButton->setToolTip(QStringLiteral("关闭"));

    ui->treeWidget->setFrameStyle(0);
    ui->treeWidget->setIndentation(40);
    QStringList pages{QStringLiteral("常规设置"), QStringLiteral("高级设置")};
    // The optional page comes last, so leaving it out does not shift the row numbers of the other
    // two.
    if (ConfigFile::instance()->m_conf->showIpsecCfg) {
        pages << QStringLiteral("IPSec设置");
    }
    for (const QString& name : pages) {
        auto* item = new QTreeWidgetItem(ui->treeWidget, QStringList{name});
        item->setFont(0, settingsstyle::Font(11, 50));
    }
    connect(ui->treeWidget, &QTreeWidget::itemClicked, this, &ConfPage::on_treeWidgetItemClicked);
    // However a page is opened, the list highlights it.
    connect(ui->stackedWidget, &QStackedWidget::currentChanged, this, [this](int index) {
        // Without the IPSec row, index 2 has no item and the highlight stays where it is.
        if (QTreeWidgetItem* item = ui->treeWidget->topLevelItem(index)) {
            ui->treeWidget->setCurrentItem(item);
        }
    });
    // Emitting the click by hand opens the first page through the same slot as a real click.
    emit ui->treeWidget->itemClicked(ui->treeWidget->topLevelItem(0), 0);

    initNormalConf(loginState);
    initAdvConf(loginState);
    initIPSecConf(loginState);
    ui->treeWidget->setCurrentItem(ui->treeWidget->topLevelItem(0));
}

// Neither object is given a parent in the constructor, so both are freed here.
ConfPage::~ConfPage()
{
    delete m_toast;
    delete ui;
}

void ConfPage::warn(const QString& text)
{
    trayNotifyInfo(this, text, TIP_WARNING);
}

void ConfPage::initNormalConf(int loginState)
{
    const ConfigData& c = *ConfigFile::instance()->m_conf;
    const std::pair<QCheckBox*, const char*> switches[] = {
        {ui->autoRun, "AutoRun"}, {ui->openHome, "OpenMainPage"}, {ui->openPanel, "OpenPanel"}};
    for (const auto& s : switches) {
        // Only a value that reads as 1 ticks the box; 0, 2 or a text that is not a number leaves
        // it clear.
        s.first->setChecked(c.switchMap.value(QLatin1String(s.second)).value.toInt() == 1);
    }
    buildServerTable(loginState);
    // Each gateway goes into the dialog's own m_svrList as well as to addServer, in the
    // configuration's order.
    for (const ServerItem& item : c.svrList) {
        m_svrList.append(item);
        addServer(item);
    }
    // "更新配置" is one of the page's blue buttons: with a bare "border:none"
    // it would read as plain words once the pointer has left it.
    ui->updateConfButton->setStyleSheet(settingsstyle::RestingButtonStyle(false));
    QWidget* watched[] = {m_addSvrBtn, m_editSvrBtn, m_delSvrBtn, ui->updateConfButton,
                          ui->autoRun, ui->openHome,   ui->openPanel};
    // The filter goes on disabled widgets too: Enter and Leave still reach them, and that is what
    // brings up the explanation while logged in.
    for (QWidget* w : watched) {
        w->setEnabled(loginState != 1);
        w->installEventFilter(this);
    }
}

void ConfPage::initAdvConf(int loginState)
{
    ConfigFile* conf = ConfigFile::instance();
    const ConfigData& c = *conf->m_conf;
    ui->socksProxy->setChecked(c.socksProxy);
    ui->openDebugLog->setChecked(c.openDebugLog);
    ui->upgradeCheckBox->setChecked(c.checkNewVersion);
    ui->autoDetectSkfCheckBox->setChecked(c.autoDetectSKFMiddleware);
    for (const EngineItem& e : c.engineList) {
        // The name is what the user sees; the ID travels with the entry as its data.
        ui->engineComboBox->addItem(e.EngineShowName, e.EngineID);
    }
    // Has to follow the loop: on a box without free text, setCurrentText selects a matching entry
    // and changes nothing when there is none.
    ui->engineComboBox->setCurrentText(conf->getSelectEngineName());
    for (const SkfItem& s : c.skfModuleList) {
        ui->keyComboBox->addItem(s.ProductName, s.ModuleID);
    }
    ui->keyComboBox->setCurrentText(conf->getSelectSkfName());
    // socksProxy and openDebugLog are not listed, so being logged in does not lock them here.
    QWidget* locked[] = {ui->engineComboBox, ui->keyComboBox, ui->upgradeCheckBox, ui->autoDetectSkfCheckBox};
    for (QWidget* w : locked) {
        w->setEnabled(loginState != 1);
        w->installEventFilter(this);
    }
}

// Runs even when the IPSec page has no row in the tree, so the table and buttons exist for every
// method that uses them.
void ConfPage::initIPSecConf(int loginState)
{
    const ConfigData& c = *ConfigFile::instance()->m_conf;
    const QRegExp address(QString::fromLatin1(settingsstyle::kAddressPattern));
    for (QLineEdit* edit : {ui->addrEdit, ui->maskEdit, ui->dnsEdit}) {
        edit->setFont(settingsstyle::Font(9, 50));
        // This limits what can be typed; checkVnicConf does the full check, since a half-typed
        // address can still be in the field.
        edit->setValidator(new QRegExpValidator(address, this));
    }

    // Starts with the title row alone, which is why networks begin at row 1 throughout.
    m_netTable = new QTableWidget(1, 2, this);
    m_netTable->setObjectName(QStringLiteral("netTable"));
    m_netTable->setFixedSize(240, 30);
    m_netTable->setColumnWidth(0, 160);
    m_netTable->setColumnWidth(1, 80);
    settingsstyle::SetupTable(m_netTable, QStringLiteral("color: #2e3e59;selection-background-color:#e9f0fc;"
                                                         "selection-color:#2e3e59;"));
    settingsstyle::SetTitleRow(m_netTable, {QStringLiteral("保护子网"), QStringLiteral("掩码位数")},
                               Qt::AlignLeft | Qt::AlignVCenter);
    // The table is not among the widgets disabled below, so editing by double click is kept off by
    // not connecting it.
    if (loginState == 0) {
        connect(m_netTable, &QTableWidget::itemDoubleClicked, this, &ConfPage::on_tableNetDoubleClicked);
    }
    m_addNetBtn = settingsstyle::TableButton(this, QStringLiteral("添加"), false);
    m_delNetBtn = settingsstyle::TableButton(this, QStringLiteral("删除"), true);
    connect(m_addNetBtn, &QPushButton::clicked, this, &ConfPage::on_ipsecNetAddBnt_clicked);
    connect(m_delNetBtn, &QPushButton::clicked, this, &ConfPage::on_ipsecNetDelBnt_clicked);
    settingsstyle::PlaceTable(ui->ipsecNetLayout, m_netTable, {m_addNetBtn, m_delNetBtn});

    ui->addrEdit->setText(c.vnicIp);
    ui->maskEdit->setText(c.vnicMask);
    ui->dnsEdit->setText(c.vnicDns);
    for (int i = 0; i < c.remoteNetList.size(); ++i) {
        // Row i + 1 is just past the end each time, so every call appends: the first network lands
        // in row 1, the second in row 2.
        ipsecNetSetItem(i + 1, c.remoteNetList.at(i));
    }
    QWidget* locked[] = {ui->addrEdit,  ui->maskEdit,  ui->dnsEdit, m_addNetBtn, m_delNetBtn, ui->openModeConfigFlag,
                         ui->enablePhysicalIpCheckBox};
    for (QWidget* w : locked) {
        w->setEnabled(loginState != 1);
    }
    // The address fields are disabled while logged in but get no filter, so they show no
    // explanation.
    for (QWidget* w : std::initializer_list<QWidget*>{ui->openModeConfigFlag, ui->enablePhysicalIpCheckBox, m_addNetBtn,
                                                    m_delNetBtn}) {
        w->installEventFilter(this);
    }
    if (c.modeConf) {
        // setChecked does not emit clicked, so the slot with its warning does not run and the
        // fields must be hidden here.
        ui->openModeConfigFlag->setChecked(true);
        setVnicWidgetsVisible(false);
    }
    ui->enablePhysicalIpCheckBox->setChecked(c.enablePhysicalIP != 0);
}

// Needs the table and its two buttons, so it may be called only once initIPSecConf has created
// them.
void ConfPage::setVnicWidgetsVisible(bool visible)
{
    QWidget* widgets[] = {ui->ipsecLabel, ui->infoLabel, ui->addrLabel,      ui->addrEdit,
                          ui->maskLabel,  ui->maskEdit,  ui->dnsLabel,       ui->dnsEdit,
                          ui->ipsecInfoLabel, m_netTable, m_addNetBtn, m_delNetBtn};
    for (QWidget* w : widgets) {
        w->setVisible(visible);
    }
}

// Picks the page by the row's text, then sets the highlight from the page that is open. A text
// that matches no page therefore puts the highlight back on the current one.
void ConfPage::on_treeWidgetItemClicked(QTreeWidgetItem* item, int column)
{
    const QString text = item ? item->text(column) : QString();
    if (text.isEmpty()) {
        return;
    }
    if (text.contains(QStringLiteral("常规设置"))) {
        ui->stackedWidget->setCurrentIndex(0);
    } else if (text.contains(QStringLiteral("高级设置"))) {
        ui->stackedWidget->setCurrentIndex(1);
    } else if (text.contains(QStringLiteral("IPSec设置"))) {
        ui->stackedWidget->setCurrentIndex(2);
    }
    ui->treeWidget->setCurrentItem(ui->treeWidget->topLevelItem(ui->stackedWidget->currentIndex()));
}

// Runs on the user's click only. The addresses and networks are hidden, not cleared, so unticking
// the box brings them back.
void ConfPage::on_openModeConfigFlag_clicked(bool checked)
{
    if (checked) {
        warn(QStringLiteral("开启Mode-Config后当前虚拟网卡与保护子网配置不再生效!"));
    }
    for (QLineEdit* edit : {ui->addrEdit, ui->maskEdit, ui->dnsEdit}) {
        edit->setEnabled(!checked);
    }
    setVnicWidgetsVisible(!checked);
}

// Returns true if the virtual adapter's settings can be used; otherwise warns about the first
// problem only and returns false.
bool ConfPage::checkVnicConf()
{
    // With Mode-Config on, the hidden fields do not apply and must not hold the user up.
    if (ui->openModeConfigFlag->isChecked()) {
        return true;
    }
    const QString addr = ui->addrEdit->text();
    const QString mask = ui->maskEdit->text();
    const QString dns = ui->dnsEdit->text();
    // The model's own default mask is the host mask, which the general mask
    // check refuses; it must not lock the window.
    const bool maskOk = isValidMask(mask) || mask == QLatin1String("255.255.255.255");
    // The tests for empty fields come first, so a blank address is reported as missing rather than
    // as badly formed.
    const struct {
        bool failed;
        const char* text;
    } checks[] = {
        {addr.isEmpty(), "IPSEC设置中虚拟网卡“地址”项未填写，请补全。"},
        {mask.isEmpty(), "IPSEC设置中虚拟网卡“掩码”项未填写，请补全。"},
        {dns.isEmpty(), "IPSEC设置中虚拟网卡“DNS”项未填写，请补全。"},
        {!isIpAddr(addr), "IPSEC设置中虚拟网卡“地址”项格式错误，请修改。"},
        {!maskOk, "IPSEC设置中虚拟网卡“掩码”项格式错误，请修改。"},
        {!isIpAddr(dns), "IPSEC设置中虚拟网卡“DNS”项格式错误，请修改。"},
    };
    for (const auto& c : checks) {
        if (c.failed) {
            warn(QString::fromUtf8(c.text));
            return false;
        }
    }
    return true;
}

QString ConfPage::ipsecNetGetItemStr(int row)
{
    if (row < 1 || row >= m_netTable->rowCount()) {
        return QString();
    }
    const QTableWidgetItem* net = m_netTable->item(row, 0);
    const QTableWidgetItem* prefix = m_netTable->item(row, 1);
    if (!net || !prefix || net->text().isEmpty() || prefix->text().isEmpty()) {
        return QString();
    }
    // Markers are filled from the lowest number up, so %0 takes the address and %1 the bits.
    return QStringLiteral("%0/%1").arg(net->text(), prefix->text());
}

// Overwrites an existing row, or appends one when the number is at or past the end, whatever its
// exact value.
void ConfPage::ipsecNetSetItem(int row, const QString& network)
{
    if (row >= m_netTable->rowCount()) {
        row = m_netTable->rowCount();
        if (row < 5) {
            // row is still the count before inserting, so it equals the number of networks
            // afterwards: the first gives 25 * 1 + 30 = 55, the fourth 130. From the fifth on the
            // height stays and the table scrolls.
            m_netTable->setFixedHeight(kNetRowHeight * row + 30);
        }
        m_netTable->insertRow(row);
        m_netTable->setRowHeight(row, kNetRowHeight);
    }
    const QStringList parts = network.split(QLatin1Char('/'));
    for (int col = 0; col < 2; ++col) {
        // A text without "/" leaves the second cell empty, and ipsecNetGetItemStr then treats the
        // row as empty.
        auto* item = new QTableWidgetItem(parts.value(col).trimmed());
        item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        item->setFont(settingsstyle::Font(9, 50));
        // The table takes ownership of the new item and deletes the one it replaces.
        m_netTable->setItem(row, col, item);
    }
}

// Looks in the stored configuration, whereas isSameNetItemUI looks in the table, which may hold
// changes not yet stored. Both compare exact text.
bool ConfPage::isSameNetItemConf(QString& network)
{
    return ConfigFile::instance()->m_conf->remoteNetList.contains(network);
}

bool ConfPage::isSameNetItemUI(QString& network)
{
    // Starts below the titles. An empty network would match an incomplete row, as both read as an
    // empty string.
    for (int row = 1; row < m_netTable->rowCount(); ++row) {
        if (ipsecNetGetItemStr(row) == network) {
            return true;
        }
    }
    return false;
}

void ConfPage::on_ipsecNetAddBnt_clicked()
{
    if (ui->openModeConfigFlag->isChecked()) {
        warn(QStringLiteral("请先关闭Mode-Config自动配置功能!"));
        return;
    }
    QString network;
    if (!editIpsecNetwork(this, QStringLiteral("添加对端保护子网"), network)) {
        return;
    }
    if (isSameNetItemUI(network)) {
        warn(QStringLiteral("保护子网添加重复，如有需要请重新添加!"));
        return;
    }
    // The row count as row number means append.
    ipsecNetSetItem(m_netTable->rowCount(), network);
}

void ConfPage::on_tableNetDoubleClicked(QTableWidgetItem* /*item*/)
{
    if (ui->openModeConfigFlag->isChecked()) {
        warn(QStringLiteral("请先关闭Mode-Config自动配置功能!"));
        return;
    }
    const int row = m_netTable->currentRow();
    // currentRow is -1 with nothing selected and 0 on the titles; neither can be edited.
    if (row < 1 || row >= m_netTable->rowCount()) {
        return;
    }
    // Passed in holding the current value and read back after the dialog, so a cancelled edit
    // leaves the row untouched.
    QString network = ipsecNetGetItemStr(row);
    if (editIpsecNetwork(this, QStringLiteral("修改对端保护子网"), network)) {
        ipsecNetSetItem(row, network);
    }
}

void ConfPage::on_ipsecNetDelBnt_clicked()
{
    if (ui->openModeConfigFlag->isChecked()) {
        warn(QStringLiteral("请先关闭Mode-Config自动配置功能!"));
        return;
    }
    const int row = m_netTable->currentRow();
    // Keeps the title row and also covers -1, when no row is selected.
    if (row > 0) {
        m_netTable->removeRow(row);
    }
}

void ConfPage::on_updateConfButton_clicked()
{
    // The controls are filled only during construction and would still show the earlier values, so
    // a successful update closes the dialog. On failure it stays open.
    if (ConfigFile::instance()->getQGConf(true)) {
        closeEx();
    }
}

// Both handlers only react to the event; whether it is swallowed is left to BaseDialog.
bool ConfPage::eventFilter(QObject* watched, QEvent* event)
{
    if (m_loginState == 1) {
        dealOnlineWidgetEvent(watched, event);
    } else {
        dealOfflineWidgetEvent(watched, event);
    }
    return BaseDialog::eventFilter(watched, event);
}

void ConfPage::dealOnlineWidgetEvent(QObject* watched, QEvent* event)
{
    // Everything but the pointer entering or leaving is ignored, so clicks produce no hint.
    if (event->type() != QEvent::Enter && event->type() != QEvent::Leave) {
        return;
    }
    const std::pair<QObject*, const char*> hints[] = {
        {ui->autoRun, kOptionLocked},
        {ui->openHome, kOptionLocked},
        {ui->openPanel, kOptionLocked},
        {ui->updateConfButton, "登录成功状态，不支持更新配置。"},
        {m_addSvrBtn, "登录成功状态，不支持网关服务器配置修改。"},
        {m_editSvrBtn, "登录成功状态，不支持网关服务器配置修改。"},
        {m_delSvrBtn, "登录成功状态，不支持网关服务器配置修改。"},
        {ui->engineComboBox, "登录成功状态，不支持算法引擎切换。"},
        {ui->keyComboBox, "登录成功状态，不支密码设备切换。"},
        {ui->autoDetectSkfCheckBox, kOptionLocked},
        {ui->upgradeCheckBox, kOptionLocked},
        {ui->openModeConfigFlag, kOptionLocked},
        {ui->enablePhysicalIpCheckBox, kOptionLocked},
        {m_addNetBtn, "登录成功状态，不支持编辑保护子网。"},
        {m_delNetBtn, "登录成功状态，不支持编辑保护子网。"},
    };
    for (const auto& hint : hints) {
        if (hint.first != watched) {
            continue;
        }
        if (event->type() == QEvent::Enter) {
            m_toast->showTip(QString::fromUtf8(hint.second), this);
        } else {
            m_toast->hideTip();
        }
        return;
    }
}

// Turns the event into a column of the button styles: 0 hovered, 1 at rest, 2 pressed, 3 released.
// Watched check boxes and combo boxes match neither branch below and keep their look.
void ConfPage::dealOfflineWidgetEvent(QObject* watched, QEvent* event)
{
    int column;
    switch (event->type()) {
    case QEvent::Enter: column = 0; break;
    case QEvent::Leave: column = 1; break;
    case QEvent::MouseButtonPress: column = 2; break;
    case QEvent::MouseButtonRelease: column = 3; break;
    default: return;
    }
    if (watched == ui->updateConfButton || watched == m_addSvrBtn || watched == m_editSvrBtn ||
        watched == m_addNetBtn) {
        // The flag picks the style set: false for ordinary buttons, true for the two delete
        // buttons.
        static_cast<QWidget*>(watched)->setStyleSheet(settingsstyle::ButtonState(false, column));
    } else if (watched == m_delSvrBtn || watched == m_delNetBtn) {
        static_cast<QWidget*>(watched)->setStyleSheet(settingsstyle::ButtonState(true, column));
    }
}

// Paints the dark title strip from row 0 to row 33 across the window; the title's labels and
// buttons are child widgets and appear on top of it.
void ConfPage::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    painter.setBrush(QBrush(QColor(46, 62, 89)));
    painter.drawRect(QRect(QPoint(0, 0), QPoint(width() - 1, 33)));
}

// The dialog has no parent and is not deleted on closing, so the caller owns it.
QWidget* newSettingsCentre(int loginFlag, int workMode) { return new ConfPage(loginFlag, workMode, nullptr); }
