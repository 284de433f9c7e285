/*
 * Builds the widgets and layouts of the tools window and stores them in the form's members. Work
 * runs from the title row to the list and page stack, then through the five pages in index order,
 * and ends with the starting page and the signal connections. Repeated blocks, such as the two
 * certificate cards, the subject fields and the file rows, come from local tables holding the
 * addresses of members, so that one loop body both creates a widget and assigns its member. The
 * object names matter, because the last step pairs them with slots.
 */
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

#include "formpart.h"

// Meant to run once for each dialog, before any member is read: the pointers have no initial value
// until this assigns them.
void Ui_ToolDialog::setupUi(QDialog* dialog)
{
    dialog->setObjectName(QStringLiteral("ToolDialog"));
    dialog->resize(863, 588);
    // Only a starting title; the ToolDialog constructor sets its own right after this returns.
    dialog->setWindowTitle(QStringLiteral("Dialog"));
    // Passing the dialog installs this as its top layout. The layouts made without a parent below
    // are taken over when they are added to another layout.
    auto* root = new QVBoxLayout(dialog);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addSpacing(3);
    auto* title = new QHBoxLayout;
    title->setSpacing(0);
    logoLabel = formPart<QLabel>(dialog, "logoLabel");
    logoLabel->setFixedSize(19, 22);
    titleLabel = formPart<QLabel>(dialog, "titleLabel", QStringLiteral("辅助工具"));
    titleLabel->setFixedHeight(28);
    minWindowsButton = formPart<QPushButton>(dialog, "minWindowsButton");
    closeWindowsButton = formPart<QPushButton>(dialog, "closeWindowsButton");
    minWindowsButton->setFixedSize(25, 25);
    closeWindowsButton->setFixedSize(25, 25);
    title->addSpacing(10);
    title->addWidget(logoLabel);
    title->addSpacing(8);
    title->addWidget(titleLabel);
    // The stretch takes all the spare width, which keeps the two window buttons at the right edge.
    title->addStretch();
    title->addWidget(minWindowsButton);
    title->addSpacing(5);
    title->addWidget(closeWindowsButton);
    title->addSpacing(5);
    root->addLayout(title);
    root->addSpacing(4);
    auto* body = new QHBoxLayout;
    body->setSpacing(0);
    treeWidget = formPart<QTreeWidget>(dialog, "treeWidget");
    treeWidget->setFixedWidth(150);
    treeWidget->setHeaderHidden(true);
    stackedWidget = formPart<QStackedWidget>(dialog, "stackedWidget");
    body->addWidget(treeWidget);
    // The stretch factor of 1 gives the pages all extra width, while the list stays at its fixed
    // 150.
    body->addWidget(stackedWidget, 1);
    root->addLayout(body, 1);

    // Component check.
    componentDetect = formPage(stackedWidget, "componentDetect");
    auto* detect = new QVBoxLayout(componentDetect);
    imgLabel = formPart<QLabel>(componentDetect, "imgLabel");
    imgLabel->setFixedSize(24, 24);
    textLabel = formPart<QLabel>(componentDetect, "textLabel", QStringLiteral("诊断修复组件异常"));
    diagnoseButton = formPart<QPushButton>(componentDetect, "diagnoseButton", QStringLiteral("开始诊断"));
    diagnoseButton->setFixedSize(100, 32);
    repairButton = formPart<QPushButton>(componentDetect, "repairButton", QStringLiteral("一键修复"));
    repairButton->setFixedSize(70, 32);
    auto* head = new QHBoxLayout;
    head->addWidget(imgLabel);
    head->addWidget(textLabel);
    head->addStretch();
    head->addWidget(diagnoseButton);
    // The gap is a separate item kept in a member because a spacer is no widget and cannot be
    // hidden: its width has to be changed through changeSize(), followed by invalidating the
    // layout. The layout owns it once it is added.
    repairSpacer = new QSpacerItem(10, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
    head->addItem(repairSpacer);
    head->addWidget(repairButton);
    detect->addLayout(head);
    tableWidget = formPart<QTableWidget>(componentDetect, "tableWidget");
    detect->addWidget(tableWidget, 1);

    // Access policies.
    policy = formPage(stackedWidget, "policy");
    auto* pol = new QVBoxLayout(policy);
    policyCountLabel = formPart<QLabel>(policy, "policyCountLabel");
    policyCountLabel->setFixedSize(200, 28);
    policyLineEdit = formPart<QLineEdit>(policy, "policyLineEdit");
    policyLineEdit->setFixedSize(200, 28);
    searchPolicyButton = formPart<QPushButton>(policy, "searchPolicyButton");
    searchPolicyButton->setFixedSize(35, 28);
    // The stretch between the count and the search box keeps the count at the left and the search
    // controls together at the right.
    auto* search = new QHBoxLayout;
    search->addWidget(policyCountLabel);
    search->addStretch();
    search->addWidget(policyLineEdit);
    search->addSpacing(5);
    search->addWidget(searchPolicyButton);
    pol->addLayout(search);
    policyTableWidget = formPart<QTableWidget>(policy, "policyTableWidget");
    pol->addWidget(policyTableWidget, 1);

    // Local certificates.
    cert = formPage(stackedWidget, "cert");
    auto* certLayout = new QVBoxLayout(cert);
    // A second stack inside the page, again addressed by index: requestCert, for when there is no
    // certificate, is 0, and lookupCert with the two cards is 1. ToolDialog goes to 0 before each
    // refresh started from the list.
    certStackedWidget = formPart<QStackedWidget>(cert, "certStackedWidget");
    certLayout->addWidget(certStackedWidget);
    requestCert = formPage(certStackedWidget, "requestCert");
    auto* empty = new QVBoxLayout(requestCert);
    noCertImgLabel = formPart<QLabel>(requestCert, "noCertImgLabel");
    noCertLabel = formPart<QLabel>(requestCert, "noCertLabel", QStringLiteral("您还没有证书！"));
    noCertLabel->setAlignment(Qt::AlignCenter);
    refreshButton = formPart<QPushButton>(requestCert, "refreshButton", QStringLiteral("刷新"));
    requestCertButton = formPart<QPushButton>(requestCert, "requestCertButton", QStringLiteral("申请证书"));
    empty->addStretch();
    empty->addWidget(noCertImgLabel, 0, Qt::AlignCenter);
    empty->addWidget(noCertLabel);
    formRow(empty, {refreshButton, requestCertButton});
    empty->addStretch();
    lookupCert = formPage(certStackedWidget, "lookupCert");
    auto* cards = new QVBoxLayout(lookupCert);
    // Describes one certificate card by the addresses of the form members it fills. Pointers to
    // pointers are needed because the members themselves are not assigned until the loop below
    // runs.
    struct Card {
        QWidget** widget;
        const char* prefix;
        const char* title;
        QLabel **label, **logo, **serialL, **serial, **issuerL, **issuer, **acceptL, **accept, **startL, **start, **endL,
            **end, **img;
        QPushButton** exportButton;
    };
    // The values are matched to Card's fields by position alone. Most of them have the same type,
    // so two swapped entries would still compile and put, say, the issuer where the serial number
    // belongs.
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
        // Joins the card's prefix and the rest of the name, so "sign" and "SerialLabel" give
        // "signSerialLabel". The result is a temporary byte array that lasts to the end of the
        // calling statement, so constData() must not be stored.
        auto name = [&p](const char* rest) { return (p + QLatin1String(rest)).toLatin1(); };
        *c.widget = formPart<QWidget>(lookupCert, name("Widget").constData());
        QWidget* w = *c.widget;
        auto* grid = new QGridLayout(w);
        *c.label = formPart<QLabel>(w, name("Label").constData(), QString::fromUtf8(c.title));
        *c.logo = formPart<QLabel>(w, p == QLatin1String("sign") ? "signLgoLabel" : "encLogoLabel");
        // The logo's object name is written out for each card just above, because the two do not
        // follow one pattern: signLgoLabel against encLogoLabel.
        grid->addWidget(*c.logo, 0, 0);
        grid->addWidget(*c.label, 0, 1);
        // One entry for each caption and value pair. Both name endings are spelled out since they
        // vary: the first three values end in Info, the two dates in Time.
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
        // Row 0 already holds the logo and the title, so the five pairs take rows 1 to 5.
        int r = 1;
        for (const auto& row : rows) {
            *row.label = formPart<QLabel>(w, name(row.labelName).constData(), QString::fromUtf8(row.text));
            *row.info = formPart<QLabel>(w, name(row.infoName).constData());
            (*row.info)->setFixedWidth(360);
            grid->addWidget(*row.label, r, 0);
            grid->addWidget(*row.info, r, 1);
            ++r;
        }
        *c.img = formPart<QLabel>(w, name("CertImgLabel").constData());
        *c.exportButton = formPart<QPushButton>(w, p == QLatin1String("sign") ? "exportSignCertButton" : "exportEncCertButton",
                                         QStringLiteral("导出证书"));
        // The image covers rows 0 to 2 of the third column and the export button sits in row 4,
        // beside the start time, leaving row 3 of that column empty.
        grid->addWidget(*c.img, 0, 2, 3, 1);
        grid->addWidget(*c.exportButton, 4, 2);
        cards->addWidget(w);
    }
    // The 50 days in this text are fixed wording, not worked out from a certificate; the label
    // shows them until another text is set.
    validityLabel = formPart<QLabel>(lookupCert, "validityLabel", QStringLiteral("您的证书还有50天过期"));
    certRenewButton = formPart<QPushButton>(lookupCert, "certRenewButton", QStringLiteral("证书续签"));
    formRow(cards, {validityLabel, certRenewButton});

    // Offline certificate making.
    applyCert = formPage(stackedWidget, "applyCert");
    auto* apply = new QVBoxLayout(applyCert);
    applyLabel = formPart<QLabel>(applyCert, "applyLabel", QStringLiteral("申请证书"));
    apply->addWidget(applyLabel);
    // Each entry holds the member to fill, then the object name and the caption. The order decides
    // the place in the grid below.
    const std::pair<QLineEdit**, std::pair<const char*, const char*>> subject[] = {
        {&countryEdit, {"countryEdit", "国家"}},        {&provinceEdit, {"provinceEdit", "省份"}},
        {&cityEdit, {"cityEdit", "城市"}},              {&organizationEdit, {"organizationEdit", "组织"}},
        {&departmentEdit, {"departmentEdit", "部门"}}, {&userEdit, {"userEdit", "用户名"}},
        {&mailEdit, {"mailEdit", "邮箱"}},
    };
    auto* subjectGrid = new QGridLayout;
    int index = 0;
    for (const auto& s : subject) {
        // The caption has no member in the form, so it cannot be reached through it later; the
        // page owns it as its parent.
        auto* label = new QLabel(QString::fromUtf8(s.second.second), applyCert);
        label->setFixedSize(50, 30);
        *s.first = formPart<QLineEdit>(applyCert, s.second.first);
        (*s.first)->setFixedSize(190, 30);
        // Two fields share a grid row and each takes two columns, caption then edit. Index 3
        // (organizationEdit) lands in row 1, columns 2 and 3; index 6 (mailEdit) stands alone in
        // row 3, columns 0 and 1.
        subjectGrid->addWidget(label, index / 2, (index % 2) * 2);
        subjectGrid->addWidget(*s.first, index / 2, (index % 2) * 2 + 1);
        ++index;
    }
    apply->addLayout(subjectGrid);
    applyP10Button = formPart<QPushButton>(applyCert, "applyP10Button", QStringLiteral("产生P10文件"));
    formRow(apply, {applyP10Button});
    importLabel = formPart<QLabel>(applyCert, "importLabel", QStringLiteral("导入证书"));
    apply->addWidget(importLabel);
    // The entries appear on the page in this order. The zip file has to stay last for the switch
    // buttons to separate it from the three single files.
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
        *p.label = formPart<QLabel>(applyCert, p.labelName, QString::fromUtf8(p.text));
        (*p.label)->setFixedSize(85, 30);
        *p.edit = formPart<QLineEdit>(applyCert, p.editName);
        (*p.edit)->setFixedSize(360, 30);
        *p.button = formPart<QPushButton>(applyCert, p.buttonName);
        (*p.button)->setFixedSize(30, 30);
        // The zip row is recognised by the address of its label member. Before it is added, the
        // two switch buttons and a spacer are put in, so they come between the single-file rows
        // and the zip row. Without the zip entry in the table, anotherButton, anotherOptionButton
        // and zipSpacer would never be assigned.
        if (p.label == &certZipPathLabel) {
            anotherButton = formPart<QPushButton>(applyCert, "anotherButton", QStringLiteral("其他方式"));
            anotherOptionButton = formPart<QPushButton>(applyCert, "anotherOptionButton");
            anotherOptionButton->setFixedSize(14, 7);
            formRow(apply, {anotherButton, anotherOptionButton});
            zipSpacer = new QSpacerItem(0, 10, QSizePolicy::Minimum, QSizePolicy::Fixed);
            apply->addItem(zipSpacer);
        }
        formRow(apply, {*p.label, *p.edit, *p.button});
    }
    // Kept in a member like zipSpacer, so that the gap above the hint can be resized when rows
    // above it are shown or hidden.
    tipSpacer = new QSpacerItem(0, 5, QSizePolicy::Minimum, QSizePolicy::Fixed);
    apply->addItem(tipSpacer);
    tipLogoLabel = formPart<QLabel>(applyCert, "tipLogoLabel");
    tipInfoLabel = formPart<QLabel>(applyCert, "tipInfoLabel", QStringLiteral("导入zip文件仅支持塔尔文综合安全网关签名的证书zip文件"));
    formRow(apply, {tipLogoLabel, tipInfoLabel});
    importCertButton = formPart<QPushButton>(applyCert, "importCertButton", QStringLiteral("点击导入"));
    formRow(apply, {importCertButton});
    apply->addStretch();

    // Other tools.
    other = formPage(stackedWidget, "other");
    auto* tools = new QVBoxLayout(other);
    tools->setSpacing(20);
    logButton = formPart<QPushButton>(other, "logButton", QStringLiteral("查看运行日志"));
    restartServiceButton = formPart<QPushButton>(other, "restartServiceButton", QStringLiteral("重新启动服务"));
    spiToolButton = formPart<QPushButton>(other, "spiToolButton", QStringLiteral("启动SPI工具"));
    // Each button gets a row of its own with a stretch behind it, which holds it at the left with
    // an indent of 20.
    for (QPushButton* b : {logButton, restartServiceButton, spiToolButton}) {
        b->setFixedSize(120, 30);
        auto* row = new QHBoxLayout;
        row->addSpacing(20);
        row->addWidget(b);
        row->addStretch();
        tools->addLayout(row);
    }
    tools->addStretch();

    // Done before the slots are connected, so on_stackedWidget_currentChanged does not see this
    // change. Because the start is not page 0, the constructor's later switch to page 0 is a real
    // change and does emit currentChanged.
    stackedWidget->setCurrentIndex(3);
    QObject::connect(minWindowsButton, &QPushButton::clicked, dialog, &QWidget::showMinimized);
    QObject::connect(closeWindowsButton, &QPushButton::clicked, dialog, &QWidget::close);
    // Has to stay last, since it matches only child widgets that exist by now. A slot such as
    // on_logButton_clicked is tied to the child named "logButton", so renaming either one alone
    // breaks the connection, with at most a warning at run time.
    QMetaObject::connectSlotsByName(dialog);
}
