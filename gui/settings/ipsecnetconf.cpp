/*
 * Edits one network written as "address/prefix" in a small modal dialog. The constructor splits
 * the text into two line edits, finishing the prefix field masks the address down to its network
 * address, and the confirm slot joins both parts into m_result. editIpsecNetwork wraps this for
 * callers and overwrites their string only after a confirmed dialog.
 */
#include "ipsecnetconf.h"

#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegExpValidator>
#include <QVBoxLayout>

#include "ownedmodal.h"
#include "settingsstyle.h"
#include "uiroutes.h"

void Ui_IPSecNetConf::setupUi(QDialog* dialog)
{
    dialog->setObjectName(QStringLiteral("IPSecNetConf"));
    dialog->resize(280, 211);
    // Sets the caption through the "text" property, which labels, line edits and buttons all have,
    // so one lambda serves the three classes and still returns the exact pointer type.
    auto make = [dialog](auto* w, const char* name, const QString& text) {
        w->setObjectName(QLatin1String(name));
        if (!text.isEmpty()) {
            w->setProperty("text", text);
        }
        return w;
    };
    logoLabel = make(new QLabel(dialog), "logoLabel", QString());
    logoLabel->setFixedSize(19, 22);
    tittleLabel = make(new QLabel(dialog), "tittleLabel", QString());
    serverCloseButton = make(new QPushButton(dialog), "serverCloseButton", QString());
    serverCloseButton->setFixedSize(25, 25);
    ipLabel = make(new QLabel(dialog), "ipLabel", QStringLiteral("保护子网："));
    addrEdit = make(new QLineEdit(dialog), "addrEdit", QString());
    portLabel = make(new QLabel(dialog), "portLabel", QStringLiteral("掩码位数："));
    portEdit = make(new QLineEdit(dialog), "portEdit", QString());
    serverCancelButton = make(new QPushButton(dialog), "serverCancelButton", QStringLiteral("取消"));
    serverOkButton = make(new QPushButton(dialog), "serverOkButton", QStringLiteral("确定"));
    for (QLineEdit* e : {addrEdit, portEdit}) {
        e->setFixedSize(140, 25);
        e->setFont(settingsstyle::Font(10, 50));
        e->setStyleSheet(QStringLiteral("color: #2e3e59;"));
    }
    for (QLabel* l : {ipLabel, portLabel}) {
        l->setFont(settingsstyle::Font(11, 50));
        l->setStyleSheet(QStringLiteral("color: #2e3e59;"));
    }
    for (QPushButton* b : {serverCancelButton, serverOkButton}) {
        b->setFixedSize(60, 28);
    }
    serverOkButton->setDefault(true);

    auto* root = new QVBoxLayout(dialog);
    root->setContentsMargins(15, 5, 15, 15);
    auto* head = new QHBoxLayout;
    head->addWidget(logoLabel);
    head->addWidget(tittleLabel);
    head->addStretch();
    head->addWidget(serverCloseButton);
    root->addLayout(head);
    root->addSpacing(15);
    const std::pair<QLabel*, QLineEdit*> rows[] = {{ipLabel, addrEdit}, {portLabel, portEdit}};
    for (const auto& r : rows) {
        auto* line = new QHBoxLayout;
        line->addWidget(r.first);
        line->addWidget(r.second);
        root->addLayout(line);
    }
    root->addStretch();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(serverCancelButton);
    buttons->addWidget(serverOkButton);
    root->addLayout(buttons);
    QObject::connect(serverCloseButton, &QPushButton::clicked, dialog, &QDialog::close);
    QObject::connect(serverCancelButton, &QPushButton::clicked, dialog, &QDialog::close);
    // Has to follow the naming of the widgets, since slots such as on_portEdit_editingFinished are
    // found through the object names.
    QMetaObject::connectSlotsByName(dialog);
}

IPSecNetConf::IPSecNetConf(const QString& network, QWidget* parent) : BaseDialog(parent), ui(new Ui_IPSecNetConf)
{
    ui->setupUi(this);
    ui->logoLabel->setPixmap(QPixmap(QStringLiteral(":/res/conf.png")).scaled(ui->logoLabel->size()));
    ui->logoLabel->setScaledContents(true);
    ui->serverCloseButton->setToolTip(QStringLiteral("关闭"));
    ui->serverOkButton->setShortcut(QKeySequence(Qt::Key_Return));
    // Limits what can be typed, but an unfinished address such as "10.1" may still stand in the
    // field, because a validator lets partial input through.
    ui->addrEdit->setValidator(
        new QRegExpValidator(QRegExp(QString::fromLatin1(settingsstyle::kAddressPattern)), this));
    ui->portEdit->setValidator(new QIntValidator(0, 32, this));
    const QStringList parts = network.split(QLatin1Char('/'));
    m_subnet = network.isEmpty() ? QString() : parts.value(0).trimmed();
    m_prefix = parts.value(1).trimmed();
    ui->addrEdit->setText(m_subnet);
    ui->addrEdit->setFocus();
    ui->portEdit->setText(m_prefix);
    regObjEventFilter(this);
}

IPSecNetConf::~IPSecNetConf()
{
    delete ui;
}

void IPSecNetConf::setTittle(const QString& title)
{
    // the header's text is also the name a window manager shows
    setWindowTitle(title);
    ui->tittleLabel->setText(title);
    ui->tittleLabel->setStyleSheet(QStringLiteral("color: white;"));
    ui->tittleLabel->setFont(settingsstyle::Font(11, 63));
}

// Qt emits editingFinished on Return or loss of focus, and only when the validator accepts the
// text, so an empty prefix doesn't get here.
void IPSecNetConf::on_portEdit_editingFinished()
{
    const int n = ui->portEdit->text().toInt();
    // The ends are handled apart because shifting a 32-bit value by 32 or by a negative count is
    // undefined. For 20, 1 << 12 is 4096, less 1 is 0xFFF, and inverted the mask is 0xFFFFF000.
    const quint32 mask = n <= 0 ? 0 : (n >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - n)) - 1));
    m_subnet = ui->addrEdit->text();
    const QStringList parts = m_subnet.split(QLatin1Char('.'));
    // Each arg() call fills the lowest-numbered marker left, so the parts go in from left to
    // right.
    QString text = QStringLiteral("%0.%1.%2.%3");
    for (int i = 0; i < 4; ++i) {
        const uint part = parts.value(i).toUInt();
        text = text.arg((part & (mask >> (24 - 8 * i))) & 0xFF);
    }
    m_subnet = text;
    ui->addrEdit->setText(m_subnet);
}

void IPSecNetConf::on_serverOkButton_clicked()
{
    m_subnet = ui->addrEdit->text();
    m_prefix = ui->portEdit->text();
    if (m_subnet.isEmpty()) {
        trayNotifyInfo(this, QStringLiteral("对端子网地址不能为空，请输入地址!"), TIP_WARNING);
        return;
    }
    if (m_prefix.isEmpty()) {
        trayNotifyInfo(this, QStringLiteral("对端子网掩码位数不能为空，请输入掩码位数!"), TIP_WARNING);
        return;
    }
    m_result = QStringLiteral("%0/%1").arg(m_subnet, m_prefix);
    accept();
}

void IPSecNetConf::paintEvent(QPaintEvent* /*event*/)
{
    settingsstyle::PaintDialogBands(this);
}

// network is both input and output: an empty string opens a blank form, and a cancel leaves it as
// it was.
bool editIpsecNetwork(QWidget* parent, const QString& title, QString& network)
{
    COwnedModal<IPSecNetConf> dialog(new IPSecNetConf(network, parent));
    dialog->setTittle(title);
    if (dialog.exec() != 1) {
        return false;
    }
    network = dialog->resultText();
    return true;
}
