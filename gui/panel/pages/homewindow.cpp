/*
 * Runs the home page: gateway counts, greeting, session time, traffic rates and the favourite
 * applications. A timer asks the service for traffic totals, and each reply is compared with the
 * totals kept from the one before to give the rates; repeated connection failures are reported
 * through serviceStateChange. The favourites sit in a list whose last entry is the add tile, and
 * the methods that insert, search or remove rows rely on that place. The page registers with
 * AppMgr as a view, and its appList methods take a gateway's tiles out and put them back around a
 * reload.
 */
#include "homewindow.h"

#include <cmath>
#include <limits>

#include <QDateTime>
#include <QDialog>
#include <QGraphicsDropShadowEffect>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTimer>

#include "appbutton.h"
#include "appitem.h"
#include "appurl.h"
#include "basefunc.h"
#include "emptyhint.h"
#include "homewindowform.h"
#include "panelresources.h"
#include "quillgatelog.h"
#include "rateround.h"
#include "servermgr.h"
#include "servicesession.h"
#include "uiroutes.h"

#define HWLOG(level, text) QGLOG(level, "homewindow", text)

// The deadline in milliseconds passed with each traffic request; being static, it is shared by all
// instances.
int HomeWindow::s_pollTimeoutMs = 5000;

namespace {

const char kHomeFavouriteStyle[] = "QListWidget::Item{margin-top:8px; margin-left:6px;}";

// A rate in KB per poll, to one decimal, truncated. A total below the last
// one means the service restarted its counters: no rate for that poll.
float homeRateOf(quint64 total, quint64 last)
{
    if (total < last) {
        return 0;
    }
    // 1587 new bytes are 1.549 KB; times ten and truncated that is 15, so the rate is 1.5.
    return static_cast<float>(std::trunc(static_cast<double>(total - last) / 1024 * 10) / 10);
}

// "file:/x" or "mailto:a" name a scheme; "host:8080/x" is a host and port.
bool hasOwnScheme(const QString& url)
{
    // A colon is not in the character class, so the digit test applies to the first colon only.
    // Being static, the pattern is compiled once.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:(?![0-9])"));
    return scheme.match(url).hasMatch();
}

}  // namespace

// Builds the page from the form and starts the polling. The favourites list and its add tile are
// made before the page registers with AppMgr, because the view methods work on them.
HomeWindow::HomeWindow(QWidget* parent) : QWidget(parent), m_ui(new Ui_HomeWindow)
{
    initPanelResources();
    m_ui->setupUi(this);
    auto pager = [this](int x, const char* picture) {
        auto* button = new QPushButton(m_ui->homeWidget);
        button->setGeometry(x, 115, 18, 25);
        button->setStyleSheet(QStringLiteral("border-image: url(:/res/%1),0,0,0,rounded; border:none;")
                                  .arg(QLatin1String(picture)));
        return button;
    };
    QPushButton* left = pager(15, "left.png");
    QPushButton* right = pager(285, "right.png");
    left->setObjectName(QStringLiteral("leftPageButton"));
    right->setObjectName(QStringLiteral("rightPageButton"));
    connect(left, &QPushButton::clicked, this, &HomeWindow::onLeftButtonClicked);
    connect(right, &QPushButton::clicked, this, &HomeWindow::onRightButtonClicked);
    connect(m_ui->gatewayInfo, &QPushButton::clicked, this, &HomeWindow::on_gatewayInfo_clicked);

    m_sendRound = new RateRound(DIRECTION_SEND, 120, 120, m_ui->widget);
    m_sendRound->move(10, 10);
    m_sendRound->setGradientColorRange(QColor(53, 137, 231), QColor(50, 62, 235));
    m_recvRound = new RateRound(DIRECTION_RECV, 120, 120, m_ui->widget);
    m_recvRound->move(150, 10);
    m_recvRound->setGradientColorRange(QColor(254, 166, 75), QColor(237, 84, 36));
    m_ui->clockLabel->move(220, 50);
    setLabelImg(QStringLiteral(":/res/clock.png"), m_ui->clockLabel);
    m_ui->onlineLabel->setGeometry(235, 45, 80, 20);

    m_flowTimer = new QTimer(this);
    m_flowTimer->setInterval(POLL_MS);
    connect(m_flowTimer, &QTimer::timeout, this, &HomeWindow::onTimeout);
    m_flowTimer->start();
    // With the login window as context the connection ends when that window is destroyed, so the
    // lambda is not called after it.
    connect(this, &HomeWindow::serviceStateChange, loginWindow(),
            [](QString uid, Event event) { loginWindowServiceState(uid, event); });

    m_ui->stackwidget->setCurrentIndex(0);
    m_ui->gatewayback->setStyleSheet(QStringLiteral(
        "QWidget#gatewayback{border-image:url(:/res/gatewayback.png),0,0,0,rounded; border:none;border-radius:2px;}"));
    m_ui->gatewayback->lower();
    m_ui->onlineLabel->setAlignment(Qt::AlignVCenter);
    // Called once directly, or the session time would wait for the first timer tick.
    showRunningTime();
    setShadow(m_ui->rateback);
    initUserApp();
    AppMgr::instance()->addView(this);
}

HomeWindow::~HomeWindow()
{
    // Unregistered first, so AppMgr no longer holds a page that is being torn down.
    AppMgr::instance()->removeView(this);
    // The add tile's item is made by this page in initUserApp and not taken from AppMgr's lists,
    // so it is freed here.
    delete m_addItem;
    delete m_ui;
}

void HomeWindow::showRunningTime()
{
    // The session's own time, as the service reports its login: a program
    // started after the login shows all of it. Not known yet: none shown.
    const quint64 since = ServerMgr::instance()->earliestLoginTime();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // A login time ahead of the local clock counts as unknown; otherwise the unsigned subtraction
    // below would wrap to a huge duration.
    const bool known = since != 0 && now >= static_cast<qint64>(since);
    m_ui->onlineLabel->setVisible(known);
    m_ui->clockLabel->setVisible(known);
    if (!known) {
        m_ui->onlineLabel->clear();
        return;
    }
    const quint64 n = static_cast<quint64>(now) - since;
    // 3725 seconds show as 01:02:05. Two digits are a minimum, so the hours run on past 99 and are
    // not turned into days.
    m_ui->onlineLabel->setText(QStringLiteral("%1:%2:%3")
                                   .arg(n / 3600, 2, 10, QLatin1Char('0'))
                                   .arg((n / 60) % 60, 2, 10, QLatin1Char('0'))
                                   .arg(n % 60, 2, 10, QLatin1Char('0')));
}

// One tick updates the clock and sends one request; the reply or its failure arrives in
// onRecvResponse.
void HomeWindow::onTimeout()
{
    showRunningTime();
    const QJsonObject request{{"type", "total_traffic_statistics"}};
    ServiceSession::instance()->ask(this, ServiceCmd::TRAFFIC, QString::fromUtf8(QJsonDocument(request).toJson()),
                                    s_pollTimeoutMs, &HomeWindow::onRecvResponse);
}

void HomeWindow::onRecvResponse(TcpResp resp)
{
    // Codes from -99 to -2 count as connection failures. Other non-zero codes go on to
    // dealGetFlow, which drops them without touching the failure count.
    if (resp.err >= -99 && resp.err <= -2) {
        HWLOG(QG_LOG_ERROR, QStringLiteral("QuillGateClient inner error, errno:%1").arg(resp.err));
        dealConnectError(resp);
        return;
    }
    if (resp.cmd == ServiceCmd::TRAFFIC) {
        dealGetFlow(resp);
    }
}

// Adds the tunnel and proxy traffic and derives the rates. A body that is not a JSON object reads
// as zero totals, which fall below any earlier ones and so give a rate of 0.
void HomeWindow::dealGetFlow(TcpResp& resp)
{
    if (resp.err != 0) {
        return;
    }
    const QJsonObject body = QJsonDocument::fromJson(resp.buf.toUtf8()).object();
    auto value = [&body](const char* part, const char* key) -> quint64 {
        const QJsonValue v = body.value(QLatin1String(part)).toObject().value(QLatin1String(key));
        // A missing or non-numeric entry counts as 0. The negated comparison refuses NaN as well
        // as negative numbers, neither of which may be cast to unsigned.
        if (!v.isDouble() || !(v.toDouble() >= 0)) {
            return 0;
        }
        // Beyond 2^64 a double has no unsigned value: take the largest.
        return v.toDouble() >= 18446744073709551615.0 ? std::numeric_limits<quint64>::max()
                                                      : static_cast<quint64>(v.toDouble());
    };
    const quint64 totalSend = value("tunnel_traffic", "send") + value("proxy_traffic", "send");
    const quint64 totalRecv = value("tunnel_traffic", "recv") + value("proxy_traffic", "recv");
    // Not on the first reply; zero totals (nothing sent yet since the login)
    // are a base like any other, or a short first transfer never shows.
    if (m_haveTotals) {
        // Must run before updateTotalFlow, which overwrites the previous totals; after it the
        // differences would all be 0.
        m_sendRound->setCurRate(homeRateOf(totalSend, m_lastSendTotal));
        m_recvRound->setCurRate(homeRateOf(totalRecv, m_lastRecvTotal));
    }
    m_haveTotals = true;
    updateTotalFlow(totalSend, totalRecv);
    // A good reply clears the count, so failures add up only between good replies.
    m_getFlowFailCount = 0;
}

// Besides showing the totals, this stores them as the base for the next poll's rates.
void HomeWindow::updateTotalFlow(quint64 send, quint64 recv)
{
    m_lastSendTotal = send;
    m_lastRecvTotal = recv;
    m_ui->sendTotalValue->setText(flowInt2Str(send));
    m_ui->recvTotalValue->setText(flowInt2Str(recv));
}

void HomeWindow::dealConnectError(TcpResp& resp)
{
    if (resp.cmd != ServiceCmd::TRAFFIC) {
        return;
    }
    ++m_getFlowFailCount;
    // The fourth failure is the first to be reported. The count is not reset here, so each further
    // failure reports again until a good reply arrives.
    if (m_getFlowFailCount > 3) {
        HWLOG(QG_LOG_ERROR, QStringLiteral("HomeWindow::dealConnectError m_getFlowFailCount: %d, TvnAuthService is not exist"));
        Event gone;
        // An event of -1 with an empty id stands for the service itself, not for one gateway; the
        // constructor's connection hands it to the login window.
        gone.event = -1;
        gone.status = 0;
        emit serviceStateChange(QString(), gone);
    }
}

// Gateways still connecting count as not connected: with 1 connected, 1 connecting and 2 idle the
// labels read 1 and 3. Any count above 0 turns the second label red.
void HomeWindow::updateGateConCnt()
{
    HWLOG(QG_LOG_INFO, QStringLiteral("========== HomeWindow::updateGateConCnt =========="));
    int connected = 0;
    int connecting = 0;
    int idle = 0;
    ServerMgr::instance()->GetSvrConStateCnt(connected, connecting, idle);
    m_ui->conCntLabel->setText(QStringLiteral("%1").arg(connected));
    m_ui->unconCntLabel->setText(QStringLiteral("%1").arg(connecting + idle));
    const char* colour = connecting + idle > 0 ? "rgba(227,69,36,1)" : "rgba(80,120,191,1)";
    m_ui->unconCntLabel->setStyleSheet(
        QStringLiteral("font-family:\"FZLanTingHei-R-GBK\";font-weight:bold;font-size:24px;color:%1;")
            .arg(QLatin1String(colour)));
}

// Updates the counts and the user only; the gateway's applications are added by updateUserApp.
void HomeWindow::dealServerSuccess(QString& userName, QString& userKey, QString&)
{
    updateGateConCnt();
    setUserInfo(userName, userKey);
}

// The counterpart of a successful login: the gateway's tiles leave the page, while those of other
// gateways stay.
void HomeWindow::dealServerIdle(QString& serverId)
{
    updateGateConCnt();
    rmDesktopListByServer(serverId);
}

void HomeWindow::setUserInfo(QString& userName, QString& userKey)
{
    // Nobody could name the user: no greeting rather than a bare "Hi".
    m_ui->welcomeLabel->setVisible(!userName.isEmpty());
    if (userName.isEmpty()) {
        m_ui->welcomeLabel->clear();
    } else {
        SetElideText(m_ui->welcomeLabel, QStringLiteral("Hi %1").arg(userName));
    }
    // Kept even when the name is empty, because the favourites dialog is opened with this id.
    m_userId = userKey;
}

void HomeWindow::onLeftButtonClicked()
{
    QStackedWidget* stack = m_ui->stackwidget;
    // Adding the count keeps the sum from going negative: on page 0 of 3 it gives (0 + 3 - 1) % 3
    // = 2, the last page. The stack must hold at least one page.
    stack->setCurrentIndex((stack->currentIndex() + stack->count() - 1) % stack->count());
}

void HomeWindow::onRightButtonClicked()
{
    QStackedWidget* stack = m_ui->stackwidget;
    // Past the last page the remainder returns to page 0.
    stack->setCurrentIndex((stack->currentIndex() + 1) % stack->count());
}

void HomeWindow::on_gatewayInfo_clicked()
{
    emit gatewayInfoButtonClicked();
}

// Sets up the list with its one permanent entry, the add tile. Applications are later inserted in
// front of it.
void HomeWindow::initUserApp()
{
    QListWidget* list = m_ui->listWidget;
    list->setViewMode(QListView::IconMode);
    list->setResizeMode(QListView::Adjust);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setFrameShape(QFrame::NoFrame);
    auto* entry = new QListWidgetItem;
    entry->setSizeHint(QSize(74, 74));
    list->insertItem(0, entry);
    auto* app = new App;
    app->name = APP_ADD_NAME;
    // The add tile is recognised by this pointer, not by its name, so comparisons elsewhere test
    // against m_addItem.
    m_addItem = new AppItem(app, nullptr);
    auto* tile = new AppButton(m_addItem, entry, list->viewport());
    tile->setAppButtonPix(QPixmap(QStringLiteral(":/res/more.png")));
    connect(tile, &AppButton::buttonClicked, this, &HomeWindow::on_appButtonClicked);
    // The list takes ownership of the tile, as it did of the entry, so neither is deleted by hand.
    list->setItemWidget(entry, tile);
    tile->show();
    list->setStyleSheet(QLatin1String(kHomeFavouriteStyle));
    updateTips();
}

// An application counts as shown if its own item has a tile, or if the same application of the
// same gateway has one. The second test covers items that were created anew; the same application
// from another gateway does not count.
bool HomeWindow::isShown(AppItem* item) const
{
    QListWidget* list = m_ui->listWidget;
    for (int row = 0; row < list->count(); ++row) {
        AppButton* tile = appButtonOf(list->item(row));
        if (tile != nullptr && tile->m_item != m_addItem &&
            (tile->m_item == item || (tile->m_item->m_app->serverId == item->m_app->serverId &&
                                      isSameApp(*tile->m_item->m_app, *item->m_app)))) {
            return true;
        }
    }
    return false;
}

// Adds the gateway's favourites that have not expired. Nothing is removed here, so tiles already
// in the list keep their places.
void HomeWindow::updateUserApp(QString& serverId)
{
    for (AppItem* item : *AppMgr::instance()->getAppList(serverId)) {
        // A second call for the same gateway adds nothing already shown.
        if (item->m_app->regularUse && !item->m_app->expired && !isShown(item)) {
            addItemToListWidget(item);
        }
    }
    updateTips();
}

void HomeWindow::addItemToListWidget(AppItem* item)
{
    HWLOG(QG_LOG_DEBUG, QStringLiteral("====== HomeWindow::addItemToListWidget ======"));
    QListWidget* list = m_ui->listWidget;
    // The count includes the add tile, so at most MAX_LIST_ITEMS - 1 applications fit; one beyond
    // that is logged and left out.
    if (list->count() >= MAX_LIST_ITEMS) {
        HWLOG(QG_LOG_ERROR, QStringLiteral("home windows app count is over, %1 add fail").arg(item->m_app->name));
        return;
    }
    auto* entry = new QListWidgetItem;
    entry->setSizeHint(QSize(74, 74));
    // Inserts before the last row: with two applications and the add tile the new entry takes row
    // 2, and the add tile moves to row 3.
    list->insertItem(list->count() == 0 ? 0 : list->count() - 1, entry);
    auto* tile = new AppButton(item, entry, list->viewport());
    connect(tile, &AppButton::buttonClicked, this, &HomeWindow::on_appButtonClicked);
    list->setItemWidget(entry, tile);
    tile->show();
    list->setStyleSheet(QLatin1String(kHomeFavouriteStyle));
}

// Handles both kinds of tile: an application opens its address, the add tile opens the favourites
// dialog.
void HomeWindow::on_appButtonClicked(QListWidgetItem* entry)
{
    AppButton* tile = appButtonOf(entry);
    // rmDesktopListByServer clears the item of a tile it removes, so a click reaching such a tile
    // ends here.
    if (tile == nullptr || tile->m_item == nullptr) {
        return;
    }
    if (tile->m_item != m_addItem) {
        // A copy, so the prefix added below does not alter the stored application.
        QString url = tile->m_item->m_app->url;
        if (url.isEmpty()) {
            return;
        }
        // Only an address without a scheme of its own gets "http://": a
        // "file:" or "mailto:" one is refused as it stands.
        if (!url.startsWith(QLatin1String("http")) && !hasOwnScheme(url)) {
            url.prepend(QStringLiteral("http://"));
        }
        openAppUrl(url, this, "homewindow");
        return;
    }
    // The previous dialog is deleted only when the next one is opened, so it outlives its own
    // exec() and the accepted handler.
    delete m_favouritesDialog;
    m_favouritesDialog = newFavouritesDialog(this, m_userId);
    // Connected before exec(), which returns only after the dialog has closed.
    connect(m_favouritesDialog, &QDialog::accepted, this, &HomeWindow::on_appMgrAccept);
    m_favouritesDialog->exec();
}

void HomeWindow::removeRow(int row)
{
    removeTileEntry(m_ui->listWidget->item(row));
}

// Applies the dialog's changes to the list. sender() identifies the dialog, so this works only as
// a slot called through its signal.
void HomeWindow::on_appMgrAccept()
{
    QList<AppItem*>* changed = favouritesChanged(sender());
    if (changed == nullptr) {
        return;
    }
    QListWidget* list = m_ui->listWidget;
    for (AppItem* item : *changed) {
        int found = -1;
        for (int row = 0; row < list->count(); ++row) {
            AppButton* tile = appButtonOf(list->item(row));
            if (tile != nullptr && tile->m_item != m_addItem && isSameApp(*tile->m_item->m_app, *item->m_app)) {
                found = row;
                break;
            }
        }
        // Acts only where list and flag disagree: a shown application no longer a favourite is
        // removed, a new favourite without a tile is added. An item that already agrees is left
        // alone.
        if (found >= 0 && !item->m_app->regularUse) {
            removeRow(found);
        } else if (found < 0 && item->m_app->regularUse) {
            addItemToListWidget(item);
        }
    }
    updateTips();
    // Sent last, when this page already shows the new favourites.
    emit appChangeUpdate(changed);
}

void HomeWindow::rmDesktopListByServer(QString& serverId)
{
    HWLOG(QG_LOG_INFO, QStringLiteral("========== HomeWindow::rmDesktopListByServer =========="));
    QListWidget* list = m_ui->listWidget;
    for (int row = 0; row < list->count();) {
        AppButton* tile = appButtonOf(list->item(row));
        // The add tile is the last row, so reaching it means every application has been checked.
        if (tile == nullptr || tile->m_item == m_addItem) {
            break;
        }
        if (tile->m_item->m_app->serverId == serverId) {
            HWLOG(QG_LOG_INFO, QStringLiteral("HomeWindow::rmDesktopListByServer remove app is %1").arg(tile->m_item->m_app->name));
            // The tile lets go of its item before removal; on_appButtonClicked ignores a tile
            // without one.
            tile->m_item = nullptr;
            removeRow(row);
            // The row number stays, because the next entry has moved up into this place; advancing
            // would skip it.
            continue;
        }
        ++row;
    }
}

void HomeWindow::updateTips()
{
    // A count of 1 means that only the add tile is left, and only then is the hint shown. Code
    // that changes the list has to call this afterwards.
    if (m_ui->listWidget->count() != 1) {
        m_ui->tipsWidget->hide();
        return;
    }
    m_ui->tipsWidget->setGeometry(80, 260, 135, 25);
    m_ui->tipsWidget->setStyleSheet(QStringLiteral("border-image:url(:/res/tips.png);border-radius:2px;"));
    m_ui->tipsLabel->setGeometry(10, 0, 135, 25);
    m_ui->tipsLabel->setText(QStringLiteral("点击此处添加常用应用"));
    m_ui->tipsLabel->setFont(QFont(QStringLiteral("microsoft yahei"), 8, 63));
    m_ui->tipsLabel->setStyleSheet(QStringLiteral(
        "color: #FFFFFF;background:transparent;/*border:none;font-family:microsoft yahei;font-size:10px;*/"));
    m_ui->tipsWidget->show();
}

void HomeWindow::setShadow(QWidget* w)
{
    auto* shadow = new QGraphicsDropShadowEffect(w);
    // Without an offset the shadow spreads evenly on all sides.
    shadow->setOffset(0, 0);
    shadow->setColor(QColor(213, 221, 248, 255));
    shadow->setBlurRadius(10);
    w->setGraphicsEffect(shadow);
    w->setStyleSheet(QStringLiteral("background-color:white;border:none;border-radius:2px;"));
    // Placed behind its siblings, since the white background would otherwise cover those it
    // overlaps.
    w->lower();
}

void HomeWindow::setLabelImg(const QString& path, QLabel* label)
{
    setScaledPicture(path, label);
}

// First half of a reload: takes the gateway's tiles away and marks its id, so that appListLoaded
// knows to refill them.
void HomeWindow::appListCleared(const QString& serverId)
{
    // rmDesktopListByServer takes a non-const reference, so it is given a copy.
    QString id = serverId;
    rmDesktopListByServer(id);
    m_reloading.insert(serverId);
}

void HomeWindow::appListLoaded(const QString& serverId)
{
    // A load without a preceding clear adds nothing here. Removing the mark also makes each clear
    // good for one refill.
    if (!m_reloading.remove(serverId)) {
        return;
    }
    QString id = serverId;
    updateUserApp(id);
}

// Removes the tiles of a single item, then checks the hint, as this may have been the last
// application.
void HomeWindow::appItemRemoved(AppItem* item)
{
    removeTilesOf(m_ui->listWidget, item);
    updateTips();
}
