/*
 * Builds the gateway editor's widgets and stacks them in one vertical layout: title row, protocol
 * buttons, three input rows, option rows, note and closing buttons. The dialog class later reaches
 * them through the stored pointers, and resizes the spacers above the option boxes when it folds
 * those rows. Connecting the slots by name comes last, once the widgets exist.
 */
#include "gatewayconfform.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>

#include "formpart.h"

void Ui_GateWayConf::setupUi(QDialog* dialog)
{
    dialog->setObjectName(QStringLiteral("GateWayConf"));
    // The 420 is the height with all four option rows open; GateWayConf::advInit subtracts the
    // hidden rows from it.
    dialog->resize(340, 420);
    mainLayout = new QVBoxLayout(dialog);
    mainLayout->setContentsMargins(15, 5, 15, 15);
    // With no automatic spacing, the gaps between rows are explicit spacers, so a folded row can
    // give up its gap too.
    mainLayout->setSpacing(0);
    logoLabel = formPart<QLabel>(dialog, "logoLabel");
    logoLabel->setFixedSize(19, 22);
    tittleLabel = formPart<QLabel>(dialog, "tittleLabel");
    serverCloseButton = formPart<QPushButton>(dialog, "serverCloseButton");
    serverCloseButton->setFixedSize(25, 25);
    auto* head = new QHBoxLayout;
    head->addWidget(logoLabel);
    head->addWidget(tittleLabel);
    head->addStretch();
    head->addWidget(serverCloseButton);
    mainLayout->addLayout(head);
    // Top margin 5, close button 25 and this 15 put the protocol buttons near y = 45, below the
    // 35-pixel title band.
    mainLayout->addSpacing(15);

    // These captions are also data: the dialog compares them with the stored protocol and writes
    // them back, so rewording or translating one changes the saved value.
    sslButton = formPart<QPushButton>(dialog, "sslButton", QStringLiteral("SSL"));
    ipsecButton = formPart<QPushButton>(dialog, "ipsecButton", QStringLiteral("IPSEC"));
    uasButton = formPart<QPushButton>(dialog, "uasButton", QStringLiteral("UAS"));
    // A button group is exclusive by default, so checking one protocol unchecks the others and a
    // click can't leave none checked.
    auto* group = new QButtonGroup(dialog);
    for (QPushButton* b : {sslButton, ipsecButton, uasButton}) {
        b->setCheckable(true);
        b->setFixedSize(80, 28);
        group->addButton(b);
    }
    formRow(mainLayout, {sslButton, ipsecButton, uasButton});
    mainLayout->addSpacing(10);

    addrLabel = formPart<QLabel>(dialog, "addrLabel", QStringLiteral("服务器地址："));
    addrEdit = formPart<QLineEdit>(dialog, "addrEdit");
    portLabel = formPart<QLabel>(dialog, "portLabel", QStringLiteral("服务器端口："));
    portEdit = formPart<QLineEdit>(dialog, "portEdit");
    aliasLabel = formPart<QLabel>(dialog, "aliasLabel", QStringLiteral("服务器名称："));
    aliasEdit = formPart<QLineEdit>(dialog, "aliasEdit");
    for (QLineEdit* e : {addrEdit, portEdit, aliasEdit}) {
        e->setFixedSize(180, 25);
    }
    formRow(mainLayout, {addrLabel, addrEdit});
    mainLayout->addSpacing(10);
    formRow(mainLayout, {portLabel, portEdit});
    mainLayout->addSpacing(10);
    formRow(mainLayout, {aliasLabel, aliasEdit});
    mainLayout->addSpacing(10);

    advButton = formPart<QPushButton>(dialog, "advButton", QStringLiteral("高级选项"));
    advOptionButton = formPart<QPushButton>(dialog, "advOptionButton");
    advOptionButton->setFixedSize(16, 16);
    formRow(mainLayout, {advButton, advOptionButton});

    defaultCheckBox = formPart<QCheckBox>(dialog, "defaultCheckBox", QStringLiteral("一键登录"));
    HttpsCheckBox = formPart<QCheckBox>(dialog, "HttpsCheckBox", QStringLiteral("HTTPS"));
    subAuthCheckBox = formPart<QCheckBox>(dialog, "subAuthCheckBox", QStringLiteral("二级网关"));
    thirdAuthCheckBox = formPart<QCheckBox>(dialog, "thirdAuthCheckBox", QStringLiteral("第三方认证"));
    // The order here is the order on screen. The second member points at the form's spacer
    // pointer, so the loop can fill it in.
    const std::pair<QCheckBox*, QSpacerItem**> rows[] = {{defaultCheckBox, &defaultSpacer},
                                                         {HttpsCheckBox, &httpsSpacer},
                                                         {subAuthCheckBox, &subAuthSpacer},
                                                         {thirdAuthCheckBox, &thirdAuthSpacer}};
    for (const auto& r : rows) {
        *r.second = new QSpacerItem(0, 10, QSizePolicy::Minimum, QSizePolicy::Fixed);
        // The layout owns the spacer from here on; the stored pointer is kept only for resizing
        // it.
        mainLayout->addItem(*r.second);
        r.first->setFixedHeight(20);
        mainLayout->addWidget(r.first);
    }
    mainLayout->addSpacing(10);
    infoLabel = formPart<QLabel>(dialog, "infoLabel");
    infoLabel->setStyleSheet(QStringLiteral("color:red;"));
    infoLabel->setWordWrap(true);
    mainLayout->addWidget(infoLabel);
    // Takes up spare height, keeping the closing buttons at the bottom.
    mainLayout->addStretch();
    serverCancelButton = formPart<QPushButton>(dialog, "serverCancelButton", QStringLiteral("取消"));
    serverOkButton = formPart<QPushButton>(dialog, "serverOkButton", QStringLiteral("确定"));
    for (QPushButton* b : {serverCancelButton, serverOkButton}) {
        b->setFixedSize(60, 28);
    }
    serverOkButton->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(serverCancelButton);
    buttons->addWidget(serverOkButton);
    mainLayout->addLayout(buttons);

    // Closing a shown dialog this way rejects it, so exec() returns 0 and editGateway reports no
    // change.
    QObject::connect(serverCloseButton, &QPushButton::clicked, dialog, &QDialog::close);
    QObject::connect(serverCancelButton, &QPushButton::clicked, dialog, &QDialog::close);
    // Matches slots called on_<object name>_<signal> to child widgets, so renaming either side
    // drops the connection without a compile error.
    QMetaObject::connectSlotsByName(dialog);
}
