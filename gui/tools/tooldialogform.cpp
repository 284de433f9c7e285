#include "tooldialogform.h"

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

template <class T>
T* N(QWidget* parent, const char* name, const QString& text = QString())
{
    auto* w = new T(parent);
    w->setObjectName(QLatin1String(name));
    if (!text.isEmpty()) {
        w->setProperty("text", text);
    }
    return w;
}

QHBoxLayout* Line(QBoxLayout* into, std::initializer_list<QWidget*> widgets, bool stretch = true)
{
    auto* row = new QHBoxLayout;
    for (QWidget* w : widgets) {
        row->addWidget(w);
    }
    if (stretch) {
        row->addStretch();
    }
    into->addLayout(row);
    return row;
}

QWidget* Page(QStackedWidget* stack, const char* name)
{
    auto* page = new QWidget;
    page->setObjectName(QLatin1String(name));
    stack->addWidget(page);
    return page;
}

}  // namespace

void Ui_ToolDialog::setupUi(QDialog* dialog)
{
    dialog->setObjectName(QStringLiteral("ToolDialog"));
    dialog->resize(863, 588);
    dialog->setWindowTitle(QStringLiteral("Dialog"));
    auto* root = new QVBoxLayout(dialog);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addSpacing(3);
    auto* title = new QHBoxLayout;
    title->setSpacing(0);
    logoLabel = N<QLabel>(dialog, "logoLabel");
    logoLabel->setFixedSize(19, 22);
    titleLabel = N<QLabel>(dialog, "titleLabel", QStringLiteral("辅助工具"));
    titleLabel->setFixedHeight(28);
    minWindowsButton = N<QPushButton>(dialog, "minWindowsButton");
    closeWindowsButton = N<QPushButton>(dialog, "closeWindowsButton");
    minWindowsButton->setFixedSize(25, 25);
    closeWindowsButton->setFixedSize(25, 25);
    title->addSpacing(10);
    title->addWidget(logoLabel);
    title->addSpacing(8);
    title->addWidget(titleLabel);
    title->addStretch();
    title->addWidget(minWindowsButton);
    title->addSpacing(5);
    title->addWidget(closeWindowsButton);
    title->addSpacing(5);
    root->addLayout(title);
    root->addSpacing(4);
    auto* body = new QHBoxLayout;
    body->setSpacing(0);
    treeWidget = N<QTreeWidget>(dialog, "treeWidget");
    treeWidget->setFixedWidth(150);
    treeWidget->setHeaderHidden(true);
    stackedWidget = N<QStackedWidget>(dialog, "stackedWidget");
    body->addWidget(treeWidget);
    body->addWidget(stackedWidget, 1);
    root->addLayout(body, 1);

    // Component check.
    componentDetect = Page(stackedWidget, "componentDetect");
    auto* detect = new QVBoxLayout(componentDetect);
    imgLabel = N<QLabel>(componentDetect, "imgLabel");
    imgLabel->setFixedSize(24, 24);
    textLabel = N<QLabel>(componentDetect, "textLabel", QStringLiteral("诊断修复组件异常"));
    diagnoseButton = N<QPushButton>(componentDetect, "diagnoseButton", QStringLiteral("开始诊断"));
    diagnoseButton->setFixedSize(100, 32);
    repairButton = N<QPushButton>(componentDetect, "repairButton", QStringLiteral("一键修复"));
    repairButton->setFixedSize(70, 32);
    auto* head = new QHBoxLayout;
    head->addWidget(imgLabel);
    head->addWidget(textLabel);
    head->addStretch();
    head->addWidget(diagnoseButton);
    repairSpacer = new QSpacerItem(10, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
    head->addItem(repairSpacer);
    head->addWidget(repairButton);
    detect->addLayout(head);
    tableWidget = N<QTableWidget>(componentDetect, "tableWidget");
    detect->addWidget(tableWidget, 1);

    // Access policies.
    policy = Page(stackedWidget, "policy");
    auto* pol = new QVBoxLayout(policy);
    policyCountLabel = N<QLabel>(policy, "policyCountLabel");
    policyCountLabel->setFixedSize(200, 28);
    policyLineEdit = N<QLineEdit>(policy, "policyLineEdit");
    policyLineEdit->setFixedSize(200, 28);
    searchPolicyButton = N<QPushButton>(policy, "searchPolicyButton");
    searchPolicyButton->setFixedSize(35, 28);
    auto* search = new QHBoxLayout;
    search->addWidget(policyCountLabel);
    search->addStretch();
    search->addWidget(policyLineEdit);
    search->addSpacing(5);
    search->addWidget(searchPolicyButton);
    pol->addLayout(search);
    policyTableWidget = N<QTableWidget>(policy, "policyTableWidget");
    pol->addWidget(policyTableWidget, 1);

    // Local certificates.
    cert = Page(stackedWidget, "cert");
    auto* certLayout = new QVBoxLayout(cert);
    certStackedWidget = N<QStackedWidget>(cert, "certStackedWidget");
    certLayout->addWidget(certStackedWidget);
    requestCert = Page(certStackedWidget, "requestCert");
    auto* empty = new QVBoxLayout(requestCert);
    noCertImgLabel = N<QLabel>(requestCert, "noCertImgLabel");
    noCertLabel = N<QLabel>(requestCert, "noCertLabel", QStringLiteral("您还没有证书！"));
    noCertLabel->setAlignment(Qt::AlignCenter);
    refreshButton = N<QPushButton>(requestCert, "refreshButton", QStringLiteral("刷新"));
    requestCertButton = N<QPushButton>(requestCert, "requestCertButton", QStringLiteral("申请证书"));
    empty->addStretch();
    empty->addWidget(noCertImgLabel, 0, Qt::AlignCenter);
    empty->addWidget(noCertLabel);
    Line(empty, {refreshButton, requestCertButton});
    empty->addStretch();
    lookupCert = Page(certStackedWidget, "lookupCert");
    auto* cards = new QVBoxLayout(lookupCert);
    struct Card {
        QWidget** widget;
        const char* prefix;
        const char* title;
        QLabel **label, **logo, **serialL, **serial, **issuerL, **issuer, **acceptL, **accept, **startL, **start, **endL,
            **end, **img;
        QPushButton** exportButton;
    };
    const Card list[] = {
        {&signWidget, "sign", "签名证书", &signLabel, &signLgoLabel, &signSerialLabel, &signSerialInfo, &signIssuerLabel,
         &signIssuerInfo, &signAcceptLabel, &signAcceptInfo, &signStartLabel, &signStartTime, &signEndLabel, &signEndTime,
         &signCertImgLabel, &exportSignCertButton},
        {&encWidget, "enc", "加密证书", &encLabel, &encLogoLabel, &encSerialLabel, &encSerialInfo, &encIssuerLabel,
         &encIssuerInfo, &encAcceptLabel, &encAcceptInfo, &encStartLabel, &encStartTime, &encEndLabel, &encEndTime,
         &encCertImgLabel, &exportEncCertButton},
    };
    for (const Card& c : list) {
        const QString p = QLatin1String(c.prefix);
        auto name = [&p](const char* rest) { return (p + QLatin1String(rest)).toLatin1(); };
        *c.widget = N<QWidget>(lookupCert, name("Widget").constData());
        QWidget* w = *c.widget;
        auto* grid = new QGridLayout(w);
        *c.label = N<QLabel>(w, name("Label").constData(), QString::fromUtf8(c.title));
        *c.logo = N<QLabel>(w, p == QLatin1String("sign") ? "signLgoLabel" : "encLogoLabel");
        grid->addWidget(*c.logo, 0, 0);
        grid->addWidget(*c.label, 0, 1);
        const struct {
            QLabel** label;
            const char* labelName;
            const char* text;
            QLabel** info;
            const char* infoName;
        } rows[] = {
            {c.serialL, "SerialLabel", "序列号：", c.serial, "SerialInfo"},
            {c.issuerL, "IssuerLabel", "颁发者：", c.issuer, "IssuerInfo"},
            {c.acceptL, "AcceptLabel", "颁发给：", c.accept, "AcceptInfo"},
            {c.startL, "StartLabel", "起始时间：", c.start, "StartTime"},
            {c.endL, "EndLabel", "结束时间：", c.end, "EndTime"},
        };
        int r = 1;
        for (const auto& row : rows) {
            *row.label = N<QLabel>(w, name(row.labelName).constData(), QString::fromUtf8(row.text));
            *row.info = N<QLabel>(w, name(row.infoName).constData());
            (*row.info)->setFixedWidth(360);
            grid->addWidget(*row.label, r, 0);
            grid->addWidget(*row.info, r, 1);
            ++r;
        }
        *c.img = N<QLabel>(w, name("CertImgLabel").constData());
        *c.exportButton = N<QPushButton>(w, p == QLatin1String("sign") ? "exportSignCertButton" : "exportEncCertButton",
                                         QStringLiteral("导出证书"));
        grid->addWidget(*c.img, 0, 2, 3, 1);
        grid->addWidget(*c.exportButton, 4, 2);
        cards->addWidget(w);
    }
    validityLabel = N<QLabel>(lookupCert, "validityLabel", QStringLiteral("您的证书还有50天过期"));
    certRenewButton = N<QPushButton>(lookupCert, "certRenewButton", QStringLiteral("证书续签"));
    Line(cards, {validityLabel, certRenewButton});

    // Offline certificate making.
    applyCert = Page(stackedWidget, "applyCert");
    auto* apply = new QVBoxLayout(applyCert);
    applyLabel = N<QLabel>(applyCert, "applyLabel", QStringLiteral("申请证书"));
    apply->addWidget(applyLabel);
    const std::pair<QLineEdit**, std::pair<const char*, const char*>> subject[] = {
        {&countryEdit, {"countryEdit", "国家"}},        {&provinceEdit, {"provinceEdit", "省份"}},
        {&cityEdit, {"cityEdit", "城市"}},              {&organizationEdit, {"organizationEdit", "组织"}},
        {&departmentEdit, {"departmentEdit", "部门"}}, {&userEdit, {"userEdit", "用户名"}},
        {&mailEdit, {"mailEdit", "邮箱"}},
    };
    auto* subjectGrid = new QGridLayout;
    int index = 0;
    for (const auto& s : subject) {
        auto* label = new QLabel(QString::fromUtf8(s.second.second), applyCert);
        label->setFixedSize(50, 30);
        *s.first = N<QLineEdit>(applyCert, s.second.first);
        (*s.first)->setFixedSize(190, 30);
        subjectGrid->addWidget(label, index / 2, (index % 2) * 2);
        subjectGrid->addWidget(*s.first, index / 2, (index % 2) * 2 + 1);
        ++index;
    }
    apply->addLayout(subjectGrid);
    applyP10Button = N<QPushButton>(applyCert, "applyP10Button", QStringLiteral("产生P10文件"));
    Line(apply, {applyP10Button});
    importLabel = N<QLabel>(applyCert, "importLabel", QStringLiteral("导入证书"));
    apply->addWidget(importLabel);
    const struct {
        QLabel** label;
        const char* labelName;
        const char* text;
        QLineEdit** edit;
        const char* editName;
        QPushButton** button;
        const char* buttonName;
    } paths[] = {
        {&signPathLabel, "signPathLabel", "签名证书", &signPathEdit, "signPathEdit", &signPathButton, "signPathButton"},
        {&encPathLabel, "encPathLabel", "加密证书", &encPathEdit, "encPathEdit", &encPathButton, "encPathButton"},
        {&encKeyPathLabel, "encKeyPathLabel", "加密私钥", &encKeyPathEdit, "encKeyPathEdit", &encKeyPathButton,
         "encKeyPathButton"},
        {&certZipPathLabel, "certZipPathLabel", "证书zip文件", &certZipPathEdit, "certZipPathEdit", &certZipPathButton,
         "certZipPathButton"},
    };
    for (const auto& p : paths) {
        *p.label = N<QLabel>(applyCert, p.labelName, QString::fromUtf8(p.text));
        (*p.label)->setFixedSize(85, 30);
        *p.edit = N<QLineEdit>(applyCert, p.editName);
        (*p.edit)->setFixedSize(360, 30);
        *p.button = N<QPushButton>(applyCert, p.buttonName);
        (*p.button)->setFixedSize(30, 30);
        if (p.label == &certZipPathLabel) {
            anotherButton = N<QPushButton>(applyCert, "anotherButton", QStringLiteral("其他方式"));
            anotherOptionButton = N<QPushButton>(applyCert, "anotherOptionButton");
            anotherOptionButton->setFixedSize(14, 7);
            Line(apply, {anotherButton, anotherOptionButton});
            zipSpacer = new QSpacerItem(0, 10, QSizePolicy::Minimum, QSizePolicy::Fixed);
            apply->addItem(zipSpacer);
        }
        Line(apply, {*p.label, *p.edit, *p.button});
    }
    tipSpacer = new QSpacerItem(0, 5, QSizePolicy::Minimum, QSizePolicy::Fixed);
    apply->addItem(tipSpacer);
    tipLogoLabel = N<QLabel>(applyCert, "tipLogoLabel");
    tipInfoLabel = N<QLabel>(applyCert, "tipInfoLabel", QStringLiteral("导入zip文件仅支持塔尔文综合安全网关签名的证书zip文件"));
    Line(apply, {tipLogoLabel, tipInfoLabel});
    importCertButton = N<QPushButton>(applyCert, "importCertButton", QStringLiteral("点击导入"));
    Line(apply, {importCertButton});
    apply->addStretch();

    // Other tools.
    other = Page(stackedWidget, "other");
    auto* tools = new QVBoxLayout(other);
    tools->setSpacing(20);
    logButton = N<QPushButton>(other, "logButton", QStringLiteral("查看运行日志"));
    restartServiceButton = N<QPushButton>(other, "restartServiceButton", QStringLiteral("重新启动服务"));
    spiToolButton = N<QPushButton>(other, "spiToolButton", QStringLiteral("启动SPI工具"));
    for (QPushButton* b : {logButton, restartServiceButton, spiToolButton}) {
        b->setFixedSize(120, 30);
        auto* row = new QHBoxLayout;
        row->addSpacing(20);
        row->addWidget(b);
        row->addStretch();
        tools->addLayout(row);
    }
    tools->addStretch();

    stackedWidget->setCurrentIndex(3);
    QObject::connect(minWindowsButton, &QPushButton::clicked, dialog, &QWidget::showMinimized);
    QObject::connect(closeWindowsButton, &QPushButton::clicked, dialog, &QWidget::close);
    QMetaObject::connectSlotsByName(dialog);
}
