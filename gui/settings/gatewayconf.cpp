/*
 * Runs a modal editor for one gateway record. editGateway spreads the record over the
 * constructor's arguments, shows the dialog and copies the result back only after it was
 * confirmed. In between, the protocol buttons set the protocol and its default port, and
 * setRowShown shows or hides option rows while moving the dialog's fixed height along. The confirm
 * slot reads the fields into m_item, refuses bad input with a notice and otherwise closes with
 * accept().
 */
#include "gatewayconf.h"

#include <QCheckBox>
#include <QIntValidator>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpacerItem>

#include "basefunc.h"
#include "gatewayconfform.h"
#include "ownedmodal.h"
#include "settingsstyle.h"
#include "uiroutes.h"

namespace {

const char kCollapsed[] = "border-image:url(:/res/Collapse.png),0,0,0,rounded;border: 0px;";
const char kExpanded[] = "border-image:url(:/res/Expande.png),0,0,0,rounded;border: 0px;";
// Has to equal the spacer height set in Ui_GateWayConf::setupUi, because advInit takes this gap
// off the dialog's height for each row it hides.
const int kRowGap = 10;

}  // namespace

GateWayConf::GateWayConf(const QString& alias, const QString& address, unsigned int port, const QString& protocol,
                         bool oneKeyLogin, const QString& https, const QString& thirdAuth,
                         const QString& subGateway, QWidget* parent)
    : BaseDialog(parent), ui(new Ui_GateWayConf)
{
    ui->setupUi(this);
    ui->logoLabel->setPixmap(QPixmap(QStringLiteral(":/res/conf.png")).scaled(ui->logoLabel->size()));
    ui->serverCloseButton->setToolTip(QStringLiteral("关闭"));
    // The button captions double as protocol values, compared exactly; a value that is neither
    // IPSEC nor UAS shows as SSL.
    if (ui->ipsecButton->text() == protocol) {
        ui->ipsecButton->setChecked(true);
    } else if (ui->uasButton->text() == protocol) {
        ui->uasButton->setChecked(true);
    } else {
        ui->sslButton->setChecked(true);
    }
    m_item.protocol = protocol;
    ui->addrEdit->setText(address);
    ui->addrEdit->setFocus();
    ui->portEdit->setText(QString::number(port));
    ui->portEdit->setValidator(new QIntValidator(1, 65535, this));
    ui->aliasEdit->setText(alias);
    ui->defaultCheckBox->setChecked(oneKeyLogin);
    ui->thirdAuthCheckBox->setChecked(thirdAuth == QLatin1String("on"));
    ui->subAuthCheckBox->setChecked(subGateway == QLatin1String("on"));
    // setChecked() doesn't emit clicked(), so on_HttpsCheckBox_clicked stays quiet here and a
    // stored port such as 8443 isn't replaced by 443 or 80.
    ui->HttpsCheckBox->setChecked(https == QLatin1String("on"));
    ui->serverOkButton->setShortcut(QKeySequence(Qt::Key_Return));
    // The byte array is a temporary that lives to the end of the statement, so the pointer from
    // constData() is still valid inside tr().
    ui->infoLabel->setText(tr(QStringLiteral("<html><head/><body><p style='line-height:15px;'>%1</p></body></html>")
                                  .arg(QStringLiteral("备注：<br>&nbsp;&nbsp;UAS:塔尔文统一身份认证系统<br>"))
                                  .toUtf8()
                                  .constData()));
    regObjEventFilter(this);
    m_advanced = false;
    advInit();
}

GateWayConf::~GateWayConf()
{
    // Frees just the struct of pointers; the widgets are children of the dialog and go with it.
    delete ui;
}

void GateWayConf::setTittle(const QString& title)
{
    // the header's text is also the name a window manager shows
    setWindowTitle(title);
    ui->tittleLabel->setText(title);
    ui->tittleLabel->setStyleSheet(QStringLiteral("color: white;"));
    ui->tittleLabel->setFont(settingsstyle::Font(11, 63));
}

// Moves the height by one step on every call, whether or not the row's state changes, so callers
// must not show a row that is already shown. With a 20-pixel check box the step is 20 + 10 = 30,
// and hiding takes off exactly what showing added.
void GateWayConf::setRowShown(QCheckBox* row, QSpacerItem* spacer, bool shown)
{
    ui->mainLayout->invalidate();
    const int before = height();
    spacer->changeSize(0, shown ? kRowGap : 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    row->setVisible(shown);
    const int step = row->height() + kRowGap;
    setFixedHeight(shown ? before + step : before - step);
}

void GateWayConf::advInit()
{
    // A spacer's changeSize() takes effect in a layout only after the layout was invalidated.
    ui->mainLayout->invalidate();
    int shrink = 0;
    const std::pair<QCheckBox*, QSpacerItem*> rows[] = {{ui->defaultCheckBox, ui->defaultSpacer},
                                                        {ui->HttpsCheckBox, ui->httpsSpacer},
                                                        {ui->subAuthCheckBox, ui->subAuthSpacer},
                                                        {ui->thirdAuthCheckBox, ui->thirdAuthSpacer}};
    for (const auto& r : rows) {
        r.first->setVisible(false);
        r.second->changeSize(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
        shrink += r.first->height() + kRowGap;
    }
    // never below what the rows left need, or the note is cut
    setFixedHeight(qMax(height() - shrink, ui->mainLayout->totalMinimumSize().height()));
    ui->advOptionButton->setStyleSheet(QLatin1String(kCollapsed));
}

void GateWayConf::toggleAdvanced()
{
    m_advanced = !m_advanced;
    if (m_advanced) {
        advOptionExpande();
    } else {
        advOptionCollapse();
    }
}

void GateWayConf::on_advButton_clicked()
{
    toggleAdvanced();
}

void GateWayConf::on_advOptionButton_clicked()
{
    toggleAdvanced();
}

void GateWayConf::advOptionExpande()
{
    setRowShown(ui->defaultCheckBox, ui->defaultSpacer, true);
    setRowShown(ui->subAuthCheckBox, ui->subAuthSpacer, true);
    // The HTTPS row belongs to UAS alone. The third-party row is not brought back here, yet its
    // check mark, set by the constructor, still reaches the flags on confirm.
    if (ui->uasButton->isChecked()) {
        setRowShown(ui->HttpsCheckBox, ui->httpsSpacer, true);
    }
    ui->advOptionButton->setStyleSheet(QLatin1String(kExpanded));
}

void GateWayConf::advOptionCollapse()
{
    setRowShown(ui->defaultCheckBox, ui->defaultSpacer, false);
    setRowShown(ui->subAuthCheckBox, ui->subAuthSpacer, false);
    // isHidden() tells whether the row itself was hidden, regardless of the window's own
    // visibility, so the height shrinks only for a row that had added to it.
    if (ui->uasButton->isChecked() && !ui->HttpsCheckBox->isHidden()) {
        setRowShown(ui->HttpsCheckBox, ui->httpsSpacer, false);
    }
    ui->advOptionButton->setStyleSheet(QLatin1String(kCollapsed));
}

void GateWayConf::httpsShow()
{
    // While the options are collapsed nothing moves; advOptionExpande later looks at the checked
    // protocol button itself.
    if (!m_advanced) {
        return;
    }
    // Clicking UAS when it is already checked emits clicked() again; without this test the dialog
    // would grow by another 30 pixels.
    if (ui->HttpsCheckBox->isHidden()) {
        setRowShown(ui->HttpsCheckBox, ui->httpsSpacer, true);
    } else {
        setFixedHeight(height());
    }
}

void GateWayConf::httpsHide()
{
    if (!m_advanced) {
        return;
    }
    if (!ui->HttpsCheckBox->isHidden()) {
        setRowShown(ui->HttpsCheckBox, ui->httpsSpacer, false);
    } else {
        setFixedHeight(height());
    }
}

void GateWayConf::chooseProtocol(const QString& protocol, const char* port)
{
    m_item.protocol = protocol;
    ui->portEdit->setText(QLatin1String(port));
}

void GateWayConf::on_sslButton_clicked()
{
    chooseProtocol(ui->sslButton->text(), "443");
    httpsHide();
}

void GateWayConf::on_ipsecButton_clicked()
{
    chooseProtocol(ui->ipsecButton->text(), "4500");
    httpsHide();
}

void GateWayConf::on_uasButton_clicked()
{
    chooseProtocol(ui->uasButton->text(), "80");
    httpsShow();
}

void GateWayConf::on_HttpsCheckBox_clicked(bool checked)
{
    ui->portEdit->setText(checked ? QStringLiteral("443") : QStringLiteral("80"));
}

void GateWayConf::on_serverOkButton_clicked()
{
    m_item.alias = ui->aliasEdit->text();
    m_item.selIp = ui->addrEdit->text().remove(QRegularExpression(QStringLiteral("\\s"))).simplified();
    ui->addrEdit->setText(m_item.selIp);
    bool ok = false;
    // Empty text, or a number above 65535, fails to parse and ends up as 0, which the port check
    // below refuses along with a typed 0.
    m_item.selPort = ui->portEdit->text().toUShort(&ok, 10);
    if (!ok) {
        m_item.selPort = 0;
    }
    // The order decides which single message appears when several checks fail. A failure returns
    // without accept(), so the dialog stays open with the user's input.
    const struct {
        bool failed;
        const char* text;
    } checks[] = {
        {m_item.protocol.isEmpty(), "请选择协议类型!"},
        {m_item.selIp.isEmpty(), "服务器地址不能为空，请输入地址!"},
        {m_item.selPort == 0, "服务器端口不能为空，请输入端口!"},
        {!isIpAddr(m_item.selIp) && !isDomainName(m_item.selIp), "输入IP地址格式不正确，请检查!"},
    };
    for (const auto& c : checks) {
        if (c.failed) {
            trayNotifyInfo(this, QString::fromUtf8(c.text), TIP_WARNING);
            return;
        }
    }
    if (m_item.alias.isEmpty()) {
        ui->aliasEdit->setText(m_item.selIp);
        m_item.alias = ui->aliasEdit->text();
    }
    const std::pair<QCheckBox*, quint32> bits[] = {{ui->defaultCheckBox, SVR_FLAG_ONEKEYLOGIN},
                                                   {ui->subAuthCheckBox, SVR_FLAG_SUBGW},
                                                   {ui->thirdAuthCheckBox, SVR_FLAG_THIRDAUTH},
                                                   {ui->HttpsCheckBox, SVR_FLAG_HTTPS}};
    // Sets or clears these four bits and leaves the others in flags alone. Hidden boxes count as
    // well, since isChecked() doesn't depend on visibility.
    for (const auto& b : bits) {
        m_item.flags = b.first->isChecked() ? (m_item.flags | b.second) : (m_item.flags & ~b.second);
    }
    m_item.addrList.append(NetAddr{m_item.selIp, m_item.selPort});
    accept();
}

void GateWayConf::paintEvent(QPaintEvent* /*event*/)
{
    settingsstyle::PaintDialogBands(this);
}

bool editGateway(QWidget* parent, const QString& title, const ServerItem& shown, ServerItem& edited)
{
    auto onOff = [&shown](quint32 bit) { return (shown.flags & bit) ? QStringLiteral("on") : QStringLiteral("off"); };
    COwnedModal<GateWayConf> editor(new GateWayConf(shown.alias, shown.selIp, shown.selPort, shown.protocol,
                                                    (shown.flags & SVR_FLAG_ONEKEYLOGIN) != 0, onOff(SVR_FLAG_HTTPS),
                                                    onOff(SVR_FLAG_THIRDAUTH), onOff(SVR_FLAG_SUBGW), parent));
    editor->setTittle(title);
    if (editor.exec() != 1) {
        return false;
    }
    // Replaces the whole record, not just the edited fields. After a cancel the caller's record is
    // untouched.
    edited = editor->server();
    return true;
}
