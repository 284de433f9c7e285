/*
 * Builds the settings dialog's widgets in code: a head row on top, and below it a page tree beside
 * a stack of three pages. Each widget is given its object name as it is made, and the
 * connectSlotsByName call at the end matches slots to those names, so it has to come after all the
 * creation. Two layouts, serverLayout and ipsecNetLayout, are left empty here as places for
 * tables; buildServerTable later fills the first one. The form keeps plain pointers, while the
 * widgets belong to the dialog's Qt object tree.
 */
#include "confpageform.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "formpart.h"

// Has to run before any field of the form is used, since the fields get their values here. Widgets
// put into the layouts below become children of the dialog or of a page and are deleted along with
// it, so nothing is deleted by hand.
void Ui_ConfPage::setupUi(QDialog* dialog)
{
    dialog->setObjectName(QStringLiteral("ConfPage"));
    dialog->resize(742, 443);
    auto* root = new QVBoxLayout(dialog);
    // The outer layout has no margins, so the head row and the body set their own; the page tree
    // can then touch the left edge of the window.
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* head = new QHBoxLayout;
    head->setContentsMargins(10, 5, 5, 5);
    logoLabel = formPart<QLabel>(dialog, "logoLabel");
    logoLabel->setFixedSize(19, 22);
    confLabel = formPart<QLabel>(dialog, "confLabel", QStringLiteral("设置"));
    minWindowsButton = formPart<QPushButton>(dialog, "minWindowsButton");
    closeWindowsButton = formPart<QPushButton>(dialog, "closeWindowsButton");
    for (QPushButton* b : {minWindowsButton, closeWindowsButton}) {
        b->setFixedSize(25, 25);
        // Without focus, a click on these buttons does not take the cursor out of an edit field,
        // and Tab passes over them.
        b->setFocusPolicy(Qt::NoFocus);
    }
    head->addWidget(logoLabel);
    head->addWidget(confLabel);
    head->addStretch();
    head->addWidget(minWindowsButton);
    head->addWidget(closeWindowsButton);
    root->addLayout(head);

    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 10, 10, 10);
    treeWidget = formPart<QTreeWidget>(dialog, "treeWidget");
    treeWidget->setFixedWidth(150);
    treeWidget->setHeaderHidden(true);
    treeWidget->setFrameShape(QFrame::NoFrame);
    treeWidget->setIndentation(40);
    stackedWidget = formPart<QStackedWidget>(dialog, "stackedWidget");
    body->addWidget(treeWidget);
    // The stretch of 1 gives the stack all the width that the tree's fixed 150 pixels and the
    // margins leave.
    body->addWidget(stackedWidget, 1);
    root->addLayout(body, 1);

    nomalConf = formPage(stackedWidget, "nomalConf");
    auto* normal = new QVBoxLayout(nomalConf);
    loginLabel = formPart<QLabel>(nomalConf, "loginLabel", QStringLiteral("登录"));
    autoRun = formPart<QCheckBox>(nomalConf, "autoRun", QStringLiteral("开机启动"));
    openHome = formPart<QCheckBox>(nomalConf, "openHome", QStringLiteral("认证成功后打开用户主页"));
    openPanel = formPart<QCheckBox>(nomalConf, "openPanel", QStringLiteral("认证成功后打开主面板"));
    centerLabel = formPart<QLabel>(nomalConf, "centerLabel", QStringLiteral("配置下载"));
    updateConfButton = formPart<QPushButton>(nomalConf, "updateConfButton", QStringLiteral("更新配置"));
    updateConfButton->setFixedSize(80, 25);
    serverLabel = formPart<QLabel>(nomalConf, "serverLabel", QStringLiteral("网关设置"));
    // Created without a parent: normal->addLayout below hands it to the page. The object name lets
    // it be found through the object tree.
    serverLayout = new QVBoxLayout;
    serverLayout->setObjectName(QStringLiteral("serverLayout"));
    // The list type is spelled out because the pointers have different classes and no common type
    // could be deduced from them. The order in the list is the order on the page from top to
    // bottom.
    for (QWidget* w : std::initializer_list<QWidget*>{loginLabel, autoRun, openHome, openPanel, centerLabel,
                                                     updateConfButton, serverLabel}) {
        normal->addWidget(w);
    }
    normal->addLayout(serverLayout);
    // Takes up the spare height at the bottom, so the entries stay together at the top when the
    // page is taller than they need.
    normal->addStretch();

    advConf = formPage(stackedWidget, "advConf");
    auto* adv = new QVBoxLayout(advConf);
    openDebugLog = formPart<QCheckBox>(advConf, "openDebugLog", QStringLiteral("开启调试日志"));
    socksProxy = formPart<QCheckBox>(advConf, "socksProxy", QStringLiteral("开启SOCKS代理"));
    engineLabel = formPart<QLabel>(advConf, "engineLabel", QStringLiteral("算法引擎"));
    engineComboBox = formPart<QComboBox>(advConf, "engineComboBox");
    keyLabel = formPart<QLabel>(advConf, "keyLabel", QStringLiteral("密码设备"));
    keyComboBox = formPart<QComboBox>(advConf, "keyComboBox");
    autoDetectSkfCheckBox = formPart<QCheckBox>(advConf, "autoDetectSkfCheckBox", QStringLiteral("自动识别密码设备"));
    upgradeCheckBox = formPart<QCheckBox>(advConf, "upgradeCheckBox", QStringLiteral("启动时检查新版本"));
    for (QWidget* w : std::initializer_list<QWidget*>{openDebugLog, socksProxy, engineLabel, engineComboBox, keyLabel,
                                                     keyComboBox, autoDetectSkfCheckBox, upgradeCheckBox}) {
        adv->addWidget(w);
    }
    adv->addStretch();

    ipsecConf = formPage(stackedWidget, "ipsecConf");
    auto* ipsec = new QVBoxLayout(ipsecConf);
    openModeConfigFlag = formPart<QCheckBox>(ipsecConf, "openModeConfigFlag", QStringLiteral("开启Mode-Config"));
    enablePhysicalIpCheckBox =
        formPart<QCheckBox>(ipsecConf, "enablePhysicalIpCheckBox", QStringLiteral("物理地址作为本地保护地址"));
    ipsecLabel = formPart<QLabel>(ipsecConf, "ipsecLabel", QStringLiteral("虚拟网卡"));
    infoLabel = formPart<QLabel>(ipsecConf, "infoLabel",
                              QStringLiteral("仅适用于不支持自动分配虚拟IP地址功能的IPSEC安全网关建立IKE隧道"));
    addrLabel = formPart<QLabel>(ipsecConf, "addrLabel", QStringLiteral("地址："));
    addrEdit = formPart<QLineEdit>(ipsecConf, "addrEdit");
    maskLabel = formPart<QLabel>(ipsecConf, "maskLabel", QStringLiteral("掩码："));
    maskEdit = formPart<QLineEdit>(ipsecConf, "maskEdit");
    dnsLabel = formPart<QLabel>(ipsecConf, "dnsLabel", QStringLiteral("DNS："));
    dnsEdit = formPart<QLineEdit>(ipsecConf, "dnsEdit");
    ipsecInfoLabel = formPart<QLabel>(ipsecConf, "ipsecInfoLabel", QStringLiteral("远端保护网络"));
    ipsecNetLayout = new QVBoxLayout;
    ipsecNetLayout->setObjectName(QStringLiteral("ipsecNetLayout"));
    ipsec->addWidget(openModeConfigFlag);
    ipsec->addWidget(enablePhysicalIpCheckBox);
    ipsec->addWidget(ipsecLabel);
    ipsec->addWidget(infoLabel);
    // Each label and its edit share one line; the stretch at the end of the line keeps the pair at
    // the left.
    const std::pair<QLabel*, QLineEdit*> rows[] = {{addrLabel, addrEdit}, {maskLabel, maskEdit}, {dnsLabel, dnsEdit}};
    for (const auto& row : rows) {
        auto* line = new QHBoxLayout;
        line->addWidget(row.first);
        line->addWidget(row.second);
        line->addStretch();
        ipsec->addLayout(line);
    }
    ipsec->addWidget(ipsecInfoLabel);
    ipsec->addLayout(ipsecNetLayout);
    ipsec->addStretch();

    // setTabOrder links two widgets at a time, so the chain is built from front to back. The array
    // has 10 entries and the loop starts at 1, which makes 9 links, the first from autoRun to
    // openHome. Both widgets of a link must already be in the same window.
    QWidget::setTabOrder(treeWidget, autoRun);
    QWidget* order[] = {autoRun,         openHome,           openPanel, openDebugLog, socksProxy,
                        upgradeCheckBox, openModeConfigFlag, addrEdit,  maskEdit,     dnsEdit};
    for (size_t i = 1; i < sizeof(order) / sizeof(order[0]); ++i) {
        QWidget::setTabOrder(order[i - 1], order[i]);
    }
    // Stack indexes count from 0, so this selects the third page.
    stackedWidget->setCurrentIndex(2);
    QObject::connect(minWindowsButton, &QPushButton::clicked, dialog, &QWidget::showMinimized);
    // Binds slots named on_<object name>_<signal>, such as on_closeWindowsButton_clicked, by
    // searching the dialog's children. Renaming a widget without its slot breaks the link at run
    // time with no compile error.
    QMetaObject::connectSlotsByName(dialog);
}
