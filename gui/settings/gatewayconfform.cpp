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

namespace {

template <class T>
T* Item(QDialog* parent, const char* name, const QString& text = QString())
{
    auto* w = new T(parent);
    w->setObjectName(QLatin1String(name));
    if (!text.isEmpty()) {
        w->setProperty("text", text);
    }
    return w;
}

QHBoxLayout* Row(QVBoxLayout* into, std::initializer_list<QWidget*> widgets)
{
    auto* row = new QHBoxLayout;
    for (QWidget* w : widgets) {
        row->addWidget(w);
    }
    row->addStretch();
    into->addLayout(row);
    return row;
}

}  // namespace

void Ui_GateWayConf::setupUi(QDialog* dialog)
{
    dialog->setObjectName(QStringLiteral("GateWayConf"));
    dialog->resize(340, 420);
    mainLayout = new QVBoxLayout(dialog);
    mainLayout->setContentsMargins(15, 5, 15, 15);
    mainLayout->setSpacing(0);
    logoLabel = Item<QLabel>(dialog, "logoLabel");
    logoLabel->setFixedSize(20, 25);
    tittleLabel = Item<QLabel>(dialog, "tittleLabel");
    serverCloseButton = Item<QPushButton>(dialog, "serverCloseButton");
    serverCloseButton->setFixedSize(25, 25);
    auto* head = new QHBoxLayout;
    head->addWidget(logoLabel);
    head->addWidget(tittleLabel);
    head->addStretch();
    head->addWidget(serverCloseButton);
    mainLayout->addLayout(head);
    mainLayout->addSpacing(15);

    sslButton = Item<QPushButton>(dialog, "sslButton", QStringLiteral("SSL"));
    ipsecButton = Item<QPushButton>(dialog, "ipsecButton", QStringLiteral("IPSEC"));
    uasButton = Item<QPushButton>(dialog, "uasButton", QStringLiteral("UAS"));
    auto* group = new QButtonGroup(dialog);
    for (QPushButton* b : {sslButton, ipsecButton, uasButton}) {
        b->setCheckable(true);
        b->setFixedSize(80, 28);
        group->addButton(b);
    }
    Row(mainLayout, {sslButton, ipsecButton, uasButton});
    mainLayout->addSpacing(10);

    addrLabel = Item<QLabel>(dialog, "addrLabel", QStringLiteral("服务器地址："));
    addrEdit = Item<QLineEdit>(dialog, "addrEdit");
    portLabel = Item<QLabel>(dialog, "portLabel", QStringLiteral("服务器端口："));
    portEdit = Item<QLineEdit>(dialog, "portEdit");
    aliasLabel = Item<QLabel>(dialog, "aliasLabel", QStringLiteral("服务器名称："));
    aliasEdit = Item<QLineEdit>(dialog, "aliasEdit");
    for (QLineEdit* e : {addrEdit, portEdit, aliasEdit}) {
        e->setFixedSize(180, 25);
    }
    Row(mainLayout, {addrLabel, addrEdit});
    mainLayout->addSpacing(10);
    Row(mainLayout, {portLabel, portEdit});
    mainLayout->addSpacing(10);
    Row(mainLayout, {aliasLabel, aliasEdit});
    mainLayout->addSpacing(10);

    advButton = Item<QPushButton>(dialog, "advButton", QStringLiteral("高级选项"));
    advOptionButton = Item<QPushButton>(dialog, "advOptionButton");
    advOptionButton->setFixedSize(16, 16);
    Row(mainLayout, {advButton, advOptionButton});

    defaultCheckBox = Item<QCheckBox>(dialog, "defaultCheckBox", QStringLiteral("一键登录"));
    HttpsCheckBox = Item<QCheckBox>(dialog, "HttpsCheckBox", QStringLiteral("HTTPS"));
    subAuthCheckBox = Item<QCheckBox>(dialog, "subAuthCheckBox", QStringLiteral("二级网关"));
    thirdAuthCheckBox = Item<QCheckBox>(dialog, "thirdAuthCheckBox", QStringLiteral("第三方认证"));
    const std::pair<QCheckBox*, QSpacerItem**> rows[] = {{defaultCheckBox, &defaultSpacer},
                                                         {HttpsCheckBox, &httpsSpacer},
                                                         {subAuthCheckBox, &subAuthSpacer},
                                                         {thirdAuthCheckBox, &thirdAuthSpacer}};
    for (const auto& r : rows) {
        *r.second = new QSpacerItem(0, 10, QSizePolicy::Minimum, QSizePolicy::Fixed);
        mainLayout->addItem(*r.second);
        r.first->setFixedHeight(20);
        mainLayout->addWidget(r.first);
    }
    mainLayout->addSpacing(10);
    infoLabel = Item<QLabel>(dialog, "infoLabel");
    mainLayout->addWidget(infoLabel);
    mainLayout->addStretch();
    serverCancelButton = Item<QPushButton>(dialog, "serverCancelButton", QStringLiteral("取消"));
    serverOkButton = Item<QPushButton>(dialog, "serverOkButton", QStringLiteral("确定"));
    for (QPushButton* b : {serverCancelButton, serverOkButton}) {
        b->setFixedSize(60, 28);
    }
    serverOkButton->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(serverCancelButton);
    buttons->addWidget(serverOkButton);
    mainLayout->addLayout(buttons);

    QObject::connect(serverCloseButton, &QPushButton::clicked, dialog, &QDialog::close);
    QObject::connect(serverCancelButton, &QPushButton::clicked, dialog, &QDialog::close);
    QMetaObject::connectSlotsByName(dialog);
}
