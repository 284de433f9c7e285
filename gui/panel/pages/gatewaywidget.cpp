/*
 * Draws one gateway's card and starts its connecting and disconnecting. UpdateInfo reads the
 * gateway's state from ServerMgr, keeps it in m_state and passes the details to one of three show
 * methods, which fill the labels, the icon and the button. A click on the button reads m_state to
 * choose between login and logout, but does not change it: the card takes its new look at the next
 * UpdateInfo. Opening and closing the card is separate from this and only hides rows, sets a fixed
 * height and tells the page to restack.
 */
#include "gatewaywidget.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "basefunc.h"
#include "quillgatelog.h"
#include "servicesession.h"
#include "uiroutes.h"

#define GWLOG(level, text) QGLOG(level, "gatewaywidget", text)

namespace {

// What a card shows until the service has given the value.
const QString kUnknown = QStringLiteral("-");

// The service's placeholder address is no address.
QString KnownOrDash(const QString& address)
{
    // The comparison binds tighter than the conditional, so both the empty and the placeholder
    // address give the dash.
    return address.isEmpty() || address == QLatin1String("0.0.0.0") ? kUnknown : address;
}
const char kCaptionStyle[] = "font-size:13px;color:#2e3e59;border:none;";
const char kValueStyle[] = "font-size:13px;color:#8F96A3;border:none;";

QLabel* cardLabel(QWidget* parent, const char* name, const QString& text, const char* style)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setStyleSheet(QLatin1String(style));
    return label;
}

// Hands the two new labels back through the pointer references, so the caller's form members are
// set here. The card is the labels' parent and deletes them; the row passes to the column layout.
void captionRow(QVBoxLayout* column, QWidget* card, QLabel*& caption, const char* name, const QString& text,
                QLabel*& value, const char* valueName, const QString& valueText)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    row->addSpacing(20);
    caption = cardLabel(card, name, text, kCaptionStyle);
    value = cardLabel(card, valueName, valueText, kValueStyle);
    row->addWidget(caption);
    row->addWidget(value);
    // The stretch takes the spare width, which keeps the value right beside its caption.
    row->addStretch();
    column->addLayout(row);
}

}  // namespace

// Sets every pointer of the form. They hold no usable value before this call, so it must come
// before any other use of the form.
void Ui_GatewayWidget::setupUi(QWidget* card)
{
    card->resize(291, 251);
    card->setWindowTitle(QStringLiteral("Form"));
    auto* column = new QVBoxLayout(card);
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);
    auto* head = new QHBoxLayout;
    head->setSpacing(0);
    head->addSpacing(10);
    iconLabel = new QLabel(card);
    iconLabel->setObjectName(QStringLiteral("iconLabel"));
    iconLabel->setFixedSize(20, 20);
    head->addWidget(iconLabel);
    titleButton = new QPushButton(card);
    titleButton->setObjectName(QStringLiteral("titleButton"));
    head->addWidget(titleButton, 1);
    showButton = new QPushButton(card);
    showButton->setObjectName(QStringLiteral("showButton"));
    showButton->setFixedSize(25, 15);
    head->addWidget(showButton);
    head->addSpacing(10);
    column->addLayout(head);
    captionRow(column, card, loginTime, "loginTime", QStringLiteral("登录时间："), loginTimeValue, "loginTimeValue",
               kUnknown);
    captionRow(column, card, localAddr, "localAddr", QStringLiteral("网关地址："), localAddrValue, "localAddrValue",
               kUnknown);
    captionRow(column, card, vnicAddr, "vnicAddr", QStringLiteral("虚拟地址："), vnicAddrValue, "vnicAddrValue",
               kUnknown);
    // The flow rows start at a formatted zero, the same text showDisconnected sets, while the
    // other rows start at the dash.
    captionRow(column, card, uploadLabel, "uploadLabel", QStringLiteral("上传流量："), uploadLabelValue,
               "uploadLabelValue", flowInt2Str(0));
    captionRow(column, card, downLoadLabel, "downLoadLabel", QStringLiteral("下载流量："), downLoadLabelValue,
               "downLoadLabelValue", flowInt2Str(0));
    auto* last = new QHBoxLayout;
    last->addStretch();
    connectButton = new QPushButton(QStringLiteral("连接"), card);
    connectButton->setObjectName(QStringLiteral("connectButton"));
    connectButton->setFixedSize(120, 28);
    last->addWidget(connectButton);
    last->addStretch();
    column->addLayout(last);
    // Connects slots named on_<object name>_<signal>, here on_showButton_clicked and
    // on_connectButton_clicked. It needs the buttons to exist with their object names set, so it
    // comes last; renaming a button or a slot on one side only would lose the click without a
    // compile error.
    QMetaObject::connectSlotsByName(card);
}

// The index becomes part of the object name, by which GatewayWindow finds the card again. The
// server item is copied, so later changes to the configured list do not reach the card.
GatewayWidget::GatewayWidget(int index, ServerItem& item, QWidget* parent)
    : QWidget(parent), m_ui(new Ui_GatewayWidget), m_item(item), m_blinkTimer(new QTimer(this))
{
    m_ui->setupUi(this);
    setObjectName(QStringLiteral("widget%1").arg(index));
    // Without this attribute a QWidget subclass does not paint the background and border given by
    // its style sheet.
    setAttribute(Qt::WA_StyledBackground);
    // The selector names this card, for example widget0, so the border is not repeated on the
    // labels and buttons inside it.
    setStyleSheet(QStringLiteral("QWidget#widget%1{background:white;border:1px solid #dbdcde;}").arg(index));
    m_ui->titleButton->setStyleSheet(QStringLiteral(
        "border:none;background:transparent;text-align:left;font-size:14px;color:#2e3e59;"));
    m_ui->iconLabel->setStyleSheet(QStringLiteral("border:none;"));
    m_ui->titleButton->setText(QStringLiteral("   %1").arg(m_item.alias));
    m_ui->titleButton->setFixedHeight(45);
    // Wired by hand because the slot's name matches showButton only; a click on the title then
    // toggles the card too.
    connect(m_ui->titleButton, &QPushButton::clicked, this, &GatewayWidget::on_showButton_clicked);
    m_blinkTimer->setInterval(BLINK_MS);
    connect(m_blinkTimer, &QTimer::timeout, this, &GatewayWidget::onTimeOut);
    // Matches the initial m_expanded of 0, so the first click opens the card.
    itemCollapse();
    UpdateInfo();
}

GatewayWidget::~GatewayWidget()
{
    // Only the struct of pointers is freed here; the widgets are children of the card and go with
    // it.
    delete m_ui;
}

// Picks the picture by protocol and phase: "UAS" with "online" gives
// ":/res/server/uas_online.png". A protocol other than UAS or IPSEC takes the ssl pictures.
QString GatewayWidget::iconPath(const char* phase) const
{
    QString kind = QStringLiteral("ssl");
    if (m_item.protocol == QLatin1String("UAS")) {
        kind = QStringLiteral("uas");
    } else if (m_item.protocol == QLatin1String("IPSEC")) {
        kind = QStringLiteral("ipsec");
    }
    return QStringLiteral(":/res/server/%1_%2.png").arg(kind, QLatin1String(phase));
}

void GatewayWidget::setLabelImg(const QString& path, QLabel* label)
{
    label->setScaledContents(true);
    label->setPixmap(QPixmap(path));
    // A pixmap does not remember its file, so the path is kept on the label as a property.
    label->setProperty("image", path);
}

void GatewayWidget::on_showButton_clicked()
{
    m_expanded = m_expanded == 0 ? 1 : 0;
    if (m_expanded == 1) {
        itemExpande();
    } else {
        itemCollapse();
    }
    // Sent after the new fixed height is set, since the page stacks the cards by their current
    // heights.
    emit sizeChange();
}

// The one list of what folding hides. A row added to the form but not here would stay visible on a
// collapsed card.
QList<QWidget*> GatewayWidget::detailWidgets() const
{
    return {m_ui->loginTime,     m_ui->loginTimeValue,   m_ui->localAddr,          m_ui->localAddrValue,
            m_ui->vnicAddr,      m_ui->vnicAddrValue,    m_ui->uploadLabel,        m_ui->uploadLabelValue,
            m_ui->downLoadLabel, m_ui->downLoadLabelValue, m_ui->connectButton};
}

void GatewayWidget::itemExpande()
{
    for (QWidget* w : detailWidgets()) {
        w->show();
    }
    setFixedHeight(EXPANDED_HEIGHT);
    m_ui->showButton->setStyleSheet(QStringLiteral("border-image:url(:/res/Expande.png);border:none;"));
}

void GatewayWidget::itemCollapse()
{
    // The rows below the title are hidden rather than squeezed into the
    // collapsed height.
    for (QWidget* w : detailWidgets()) {
        w->hide();
    }
    setFixedHeight(COLLAPSED_HEIGHT);
    m_ui->showButton->setStyleSheet(QStringLiteral("border-image:url(:/res/Collapse.png);border:none;"));
}

// Brings the card in line with ServerMgr. State 0 is disconnected, 1 connected and 2 connecting;
// for another value m_state is stored but the card keeps its former look.
void GatewayWidget::UpdateInfo()
{
    m_state = ServerMgr::instance()->QueryStateById(m_item.svr_id);
    GWLOG(QG_LOG_INFO, QStringLiteral("GatewayWidget::UpdateInfo svrId: %1, svrState: %2").arg(m_item.svr_id).arg(m_state));
    ServerInfo info;
    ServerMgr::instance()->QueryServerInfoById(m_item.svr_id, info);
    if (m_item.protocol == QLatin1String("UAS")) {
        // KnownOrDash turns this address into the dash, so a UAS gateway shows no virtual address
        // whatever was reported.
        info.vnicIp = QStringLiteral("0.0.0.0");
    }
    switch (m_state) {
    case 0:
        showDisconnected();
        break;
    case 1:
        showConnected(info);
        break;
    case 2:
        showConnecting(info);
        break;
    default:
        break;
    }
}

// Also enables the button again. That ends the lock set by on_connectButton_clicked, so each of
// the three show methods has to pass through here.
void GatewayWidget::setButtonLook(const QString& text, bool orange)
{
    m_ui->connectButton->setText(text);
    m_ui->connectButton->setEnabled(true);
    const char* from = orange ? "#FFA94C" : "#2AB8FE";
    const char* to = orange ? "#F86942" : "#2E7AF5";
    m_ui->connectButton->setStyleSheet(
        QStringLiteral("QPushButton{background:qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 %1,stop:1 %2);"
                       "color:white;border:none;border-radius:2px;}")
            .arg(QLatin1String(from), QLatin1String(to)));
}

void GatewayWidget::showDisconnected()
{
    GWLOG(QG_LOG_DEBUG, QStringLiteral("====== GatewayWidget::showDisconnected ======"));
    // Stopped before the icon is set, or a later tick would replace the offline picture.
    m_blinkTimer->stop();
    setLabelImg(iconPath("offline"), m_ui->iconLabel);
    m_ui->iconLabel->setToolTip(QStringLiteral("已断开连接"));
    m_ui->loginTimeValue->setText(kUnknown);
    // The address comes from the card's own copy of the configuration, as this state is not given
    // the service's details.
    m_ui->localAddrValue->setText(KnownOrDash(m_item.selIp));
    m_ui->vnicAddrValue->setText(kUnknown);
    m_ui->uploadLabelValue->setText(flowInt2Str(0));
    m_ui->downLoadLabelValue->setText(flowInt2Str(0));
    setButtonLook(QStringLiteral("连接"), false);
}

// Sets no icon itself: the former one stays until the first timer tick, 300 ms later. The traffic
// values are left as they were.
void GatewayWidget::showConnecting(const ServerInfo& info)
{
    GWLOG(QG_LOG_DEBUG, QStringLiteral("====== GatewayWidget::showConnecting ======"));
    m_blinkPhase = 0;
    m_blinkTimer->start();
    m_ui->iconLabel->setToolTip(QStringLiteral("正在连接中..."));
    m_ui->loginTimeValue->setText(kUnknown);
    m_ui->localAddrValue->setText(KnownOrDash(info.svrIp));
    m_ui->vnicAddrValue->setText(KnownOrDash(info.vnicIp));
    // The button stays usable while connecting. As m_state is then 2, a click sends a logout
    // request.
    setButtonLook(QStringLiteral("连接中..."), true);
}

void GatewayWidget::showConnected(const ServerInfo& info)
{
    GWLOG(QG_LOG_DEBUG, QStringLiteral("====== GatewayWidget::showConnected ======"));
    m_blinkTimer->stop();
    setLabelImg(iconPath("online"), m_ui->iconLabel);
    m_ui->iconLabel->setToolTip(QStringLiteral("连接成功"));
    // The login time counts seconds since 1970 in UTC, of which the low 32 bits are used, and is
    // shown in local time. So 86400 is 1970-01-02 00:00:00 UTC before the conversion.
    const QDateTime at = QDateTime::fromSecsSinceEpoch(static_cast<quint32>(info.loginTime), Qt::UTC).toLocalTime();
    // Zero means no login time is known; without this test the card would show a date in 1970.
    m_ui->loginTimeValue->setText(info.loginTime == 0 ? kUnknown
                                                      : at.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
    m_ui->localAddrValue->setText(KnownOrDash(info.svrIp));
    m_ui->vnicAddrValue->setText(KnownOrDash(info.vnicIp));
    m_ui->uploadLabelValue->setText(flowInt2Str(info.sendFlow));
    m_ui->downLoadLabelValue->setText(flowInt2Str(info.recvFlow));
    setButtonLook(QStringLiteral("断开"), true);
}

void GatewayWidget::onTimeOut()
{
    // From phase 0 the first tick gives 1 and the offline picture, the next gives 0 and the "conn"
    // picture, so a full blink takes two ticks or 600 ms.
    m_blinkPhase = (m_blinkPhase + 1) % 2;
    setLabelImg(iconPath(m_blinkPhase == 1 ? "offline" : "conn"), m_ui->iconLabel);
}

void GatewayWidget::on_connectButton_clicked()
{
    if (m_state == 0) {
        m_ui->connectButton->setText(QStringLiteral("连接中..."));
        // Disabled so that a second click cannot send the login again; setButtonLook lifts it at
        // the next state change.
        m_ui->connectButton->setEnabled(false);
        loginWindowCardLogin(m_item.svr_id);
        return;
    }
    m_ui->connectButton->setText(QStringLiteral("断开中..."));
    m_ui->connectButton->setEnabled(false);
    const QJsonObject body{{QStringLiteral("Action"), QStringLiteral("TAC_UI_LOGOUT")},
                           {QStringLiteral("SvrId"), m_item.svr_id}};
    // The answer arrives later in onRecvResponse; until then the button stays disabled.
    ServiceSession::instance()->ask(this, ServiceCmd::JSON_ACTION, QString::fromUtf8(QJsonDocument(body).toJson()),
                                    ServiceSession::requestDeadlineMs(), &GatewayWidget::onRecvResponse);
}

void GatewayWidget::onRecvResponse(TcpResp resp)
{
    if (resp.err == 0) {
        return;  // the state notification ends the disconnection
    }
    GWLOG(QG_LOG_ERROR, QStringLiteral("logout of %1 failed, err:%2").arg(m_item.svr_id).arg(resp.err));
    // If the state became 0 while the request was pending, showDisconnected has already set the
    // button, and the disconnect text must not replace it.
    if (m_state != 0) {
        setButtonLook(QStringLiteral("断开"), true);
    }
    trayNotifyInfo(this, RequestFailureText(QStringLiteral("断开连接"), resp), TIP_ERROR);
}
