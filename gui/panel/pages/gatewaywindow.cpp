/*
 * Builds one card for each configured gateway and stacks them by hand in a scroll area. A card's
 * position in the configured list is its key: it is named "widget" plus the index, and both the
 * stacking and the state updates find it by that name. The list must therefore keep its order
 * while the page exists. A card that opens or closes signals its new size, which restacks them
 * all.
 */
#include "gatewaywindow.h"

#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOption>

#include "configfile.h"
#include "gatewaywidget.h"
#include "quillgatelog.h"

GatewayWindow::GatewayWindow(QWidget* parent) : QWidget(parent), m_scrollArea(new QScrollArea(this))
{
    m_scrollArea->setGeometry(5, 35, 310, 420);
    m_scrollArea->setWidgetResizable(true);
    auto* container = new QWidget(m_scrollArea);
    container->setFixedWidth(301);
    // Uses the height given by setGeometry above, 420, so the geometry has to be set first.
    container->setFixedHeight(m_scrollArea->height());
    m_scrollArea->setWidget(container);
    m_scrollArea->setFrameShape(QFrame::NoFrame);
    m_scrollArea->setStyleSheet(QStringLiteral(
        "QScrollArea{background:rgb(242,243,245);border:none;}"
        "QScrollBar:vertical{width:6px;border-radius:3px;background:rgb(188,196,208);}"
        "QScrollBar::handle:vertical{border-radius:3px;background:rgb(188,196,208);}"
        "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical,"
        "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{background:rgb(244,245,251);}"));
    QList<ServerItem>& servers = ConfigFile::instance()->m_conf->svrList;
    for (int i = 0; i < servers.size(); ++i) {
        auto* card = new GatewayWidget(i, servers[i], container);
        connect(card, &GatewayWidget::sizeChange, this, &GatewayWindow::on_widgetSizeChange);
    }
    on_widgetSizeChange();
}

// Places the cards from the top down. With all of them collapsed at 50 pixels they start at 0, 60,
// 120 and so on; eight end at 480, which exceeds the area's 420 and makes it scroll.
void GatewayWindow::on_widgetSizeChange()
{
    QWidget* container = m_scrollArea->widget();
    const int scrolled = m_scrollArea->verticalScrollBar()->value();
    int y = 0;
    const int count = ConfigFile::instance()->m_conf->svrList.size();
    for (int i = 0; i < count; ++i) {
        auto* card = container->findChild<QWidget*>(QStringLiteral("widget%1").arg(i));
        if (card == nullptr) {
            continue;
        }
        card->move(CARD_GAP, y);
        y += card->height() + CARD_GAP;
        container->setFixedHeight(std::max(m_scrollArea->height(), y));
    }
    // Resizing the container can move the scroll bar, so the earlier position is put back, limited
    // to the new range.
    m_scrollArea->verticalScrollBar()->setValue(scrolled);
}

void GatewayWindow::UpdateGatewayInfo(QString& serverId)
{
    QGLOG(QG_LOG_INFO, "gatewaywindow", QStringLiteral("========== GatewayWindow::UpdateGatewayInfo =========="));
    const QList<ServerItem>& servers = ConfigFile::instance()->m_conf->svrList;
    for (int i = 0; i < servers.size(); ++i) {
        if (servers[i].svr_id != serverId) {
            // The loop goes on after a match, so entries sharing an id are all refreshed.
            continue;
        }
        auto* card =
            qobject_cast<GatewayWidget*>(m_scrollArea->widget()->findChild<QWidget*>(QStringLiteral("widget%1").arg(i)));
        if (card != nullptr) {
            card->UpdateInfo();
        }
    }
}

void GatewayWindow::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    painter.setPen(Qt::NoPen);
    // Both corner points belong to the rectangle: at a width of 320 it covers columns 4 to 315,
    // leaving 4 pixels free on each side.
    painter.fillRect(QRect(QPoint(4, 4), QPoint(width() - 5, height() - 1)), QColor(242, 243, 245));
    QWidget::paintEvent(event);
}
