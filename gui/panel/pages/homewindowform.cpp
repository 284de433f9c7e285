/*
 * Builds the home page's widget tree in a fixed space of 313 by 473: one page in an outer stack,
 * holding the greeting, an inner stack with the connection and traffic cards, the favourites list
 * and a small tips area. setupUi makes everything in one pass and leaves the pointers in the
 * form's public fields for its owner to fill. Where room depends on text, it is measured in the
 * font really in use: FitTextWidth widens widgets of the connection card, and the totals row of
 * the traffic card shrinks its font until the row fits.
 */
#include "homewindowform.h"

#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSizePolicy>
#include <QStackedWidget>
#include <QString>
#include <QVBoxLayout>

#include "formpart.h"

namespace {

QLabel* homeCentredLabel(QWidget* parent, const char* name, const QRect& geometry, const QString& text)
{
    auto* label = formPart<QLabel>(parent, name);
    label->setGeometry(geometry);
    label->setAlignment(Qt::AlignCenter);
    label->setText(text);
    return label;
}

// Widens a text's widget around its centre until the text fits with the
// fonts the machine has (a CJK font's glyphs can be wider than planned).
void FitTextWidth(QWidget* w, const QString& text, int padding)
{
    // Polishing applies the style's font first; without it the text could be measured in a font
    // that is not the one drawn.
    w->ensurePolished();
    const int need = w->fontMetrics().horizontalAdvance(text) + padding;
    QRect r = w->geometry();
    if (need <= r.width()) {
        return;
    }
    // The centre is read before setWidth, which keeps the left edge and grows to the right. A
    // button at x 99, 100 wide, has its centre at 148; if it needs 120, it ends up from 89 to 208.
    const int centre = r.center().x();
    r.setWidth(need);
    r.moveCenter(QPoint(centre, r.center().y()));
    // A widget pushed past the parent's left edge is moved back to 0 at its new width. The title
    // at x 10, 140 wide, would start at -10 if it needed 180, so it is shifted to 0.
    w->setGeometry(r.left() < 0 ? r.translated(-r.left(), 0) : r);
}

}  // namespace

void Ui_HomeWindow::setupUi(QWidget* window)
{
    window->setObjectName(QStringLiteral("HomeWindow"));
    window->resize(313, 473);
    window->setWindowTitle(QStringLiteral("Form"));
    panelStack = formPart<QStackedWidget>(window, "panelStack");
    panelStack->setGeometry(0, 0, 313, 473);
    // Made without a parent because addWidget hands the page to the stack, which owns it from then
    // on. The two cards below are made the same way.
    homeWidget = formPart<QWidget>(nullptr, "homeWidget");
    panelStack->addWidget(homeWidget);

    welcomeLabel = formPart<QLabel>(homeWidget, "welcomeLabel");
    welcomeLabel->setGeometry(12, 15, 180, 20);
    welcomeLabel->setFixedHeight(20);
    // Plain text keeps markup characters in the greeting as they are instead of having them read
    // as rich text.
    welcomeLabel->setTextFormat(Qt::PlainText);
    QFont small = welcomeLabel->font();
    small.setPointSize(8);
    welcomeLabel->setFont(small);
    welcomeLabel->setText(QStringLiteral("Hi"));

    stackwidget = formPart<QStackedWidget>(homeWidget, "stackwidget");
    stackwidget->setGeometry(10, 40, 298, 180);
    gateway = formPart<QWidget>(nullptr, "gateway");
    stackwidget->addWidget(gateway);
    gatewayback = formPart<QWidget>(gateway, "gatewayback");
    gatewayback->setGeometry(0, 0, 298, 180);
    gatewayInfo = formPart<QPushButton>(gatewayback, "gatewayInfo");
    // The figures and the button in the middle of the card (at its right
    // they left the card's left half empty).
    gatewayInfo->setGeometry(99, 105, 100, 25);
    gatewayInfo->setText(QStringLiteral("查看连接详情"));
    // Two columns 60 px apart under the details button: with a CJK font
    // the captions are about 48 px wide and 50 px ran them together.
    conLabel = homeCentredLabel(gatewayback, "conLabel", QRect(99, 78, 40, 16), QStringLiteral("已连接"));
    unconLabel = homeCentredLabel(gatewayback, "unconLabel", QRect(159, 78, 40, 16), QStringLiteral("未连接"));
    conCntLabel = homeCentredLabel(gatewayback, "conCntLabel", QRect(99, 50, 40, 25), QStringLiteral("0"));
    unconCntLabel = homeCentredLabel(gatewayback, "unconCntLabel", QRect(159, 50, 40, 25), QStringLiteral("0"));
    titleLabel = formPart<QLabel>(gatewayback, "titleLabel");
    titleLabel->setGeometry(10, 5, 140, 20);
    titleLabel->setText(QStringLiteral("认证服务器连接状态"));
    // Runs after the texts are set, since the texts decide the widths. The centres of the two
    // captions stay at 118 and 178, so each remains under its count, and they do not meet while
    // each needs at most 60 px.
    FitTextWidth(gatewayInfo, gatewayInfo->text(), 16);
    FitTextWidth(conLabel, conLabel->text(), 2);
    FitTextWidth(unconLabel, unconLabel->text(), 2);
    FitTextWidth(titleLabel, titleLabel->text(), 2);

    rate = formPart<QWidget>(nullptr, "rate");
    stackwidget->addWidget(rate);
    rateback = formPart<QWidget>(rate, "rateback");
    rateback->setGeometry(0, 0, 298, 171);
    verticalLayoutWidget_2 = formPart<QWidget>(rateback, "verticalLayoutWidget_2");
    verticalLayoutWidget_2->setGeometry(0, 0, 301, 169);
    auto* column = new QVBoxLayout(verticalLayoutWidget_2);
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);
    column->addSpacing(10);
    auto* gaugeRow = new QHBoxLayout;
    widget = formPart<QWidget>(verticalLayoutWidget_2, "widget");
    // With the 10 px above it, the fixed height of 125 leaves 34 of the column's 169 px for the
    // totals row.
    widget->setFixedSize(275, 125);
    gaugeRow->addWidget(widget);
    column->addLayout(gaugeRow);
    auto* totals = new QHBoxLayout;
    totals->setSpacing(0);
    // The totals' font: the page's own, or smaller until both totals hold
    // their widest figure in the row (a unit changes at 1024).
    const QString sendText = QStringLiteral("发送流量:");
    const QString recvText = QStringLiteral("接收流量:");
    const QString widest = QStringLiteral("1023.9MB");
    QFont totalsFont = verticalLayoutWidget_2->font();
    // Width the row needs at a given font: both captions, two figures of the widest kind, and 2 px
    // for the two single-pixel gaps added between caption and figure below.
    auto rowWidth = [&](const QFont& font) {
        const QFontMetrics m(font);
        return m.horizontalAdvance(sendText) + m.horizontalAdvance(recvText) + 2 * m.horizontalAdvance(widest) + 2;
    };
    // Goes down in half points until the row fits 293 px (301 less 8), with 7 points as the floor:
    // from 9 it can try 8.5, 8, 7.5 and 7. A font sized in pixels reports a point size of -1, so
    // the loop leaves it alone.
    while (rowWidth(totalsFont) > verticalLayoutWidget_2->width() - 8 && totalsFont.pointSizeF() > 7) {
        totalsFont.setPointSizeF(totalsFont.pointSizeF() - 0.5);
    }
    // As high as their font's line: lower, the line's glyphs were clipped.
    const int lineHeight = qMax(16, QFontMetrics(totalsFont).height());
    auto totalLabel = [this, &totalsFont, lineHeight](const char* name, const QString& text) {
        // No fixed width: the layout gives the label its text's width, and
        // the spacing around gives way.
        auto* label = formPart<QLabel>(verticalLayoutWidget_2, name);
        label->setFont(totalsFont);
        label->setFixedHeight(lineHeight);
        label->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        label->setText(text);
        return label;
    };
    auto totalValue = [this, &totalsFont, lineHeight, &widest](const char* name) {
        auto* label = formPart<QLabel>(verticalLayoutWidget_2, name);
        label->setFont(totalsFont);
        label->setFixedHeight(lineHeight);
        // The value labels start without text. Reserving the widest figure's width keeps the row
        // from shifting as the figures grow and shrink.
        label->setMinimumWidth(QFontMetrics(totalsFont).horizontalAdvance(widest));
        label->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        return label;
    };
    sendTotalLabel = totalLabel("sendTotalLabel", sendText);
    sendTotalValue = totalValue("sendTotalValue");
    recvTotalLabel = totalLabel("recvTotalLabel", recvText);
    recvTotalValue = totalValue("recvTotalValue");
    // The stretches share the spare width 3:3:4, so 40 px left over become 12 before the sent
    // total, 12 between the two and 16 after the received one.
    totals->addStretch(3);
    totals->addWidget(sendTotalLabel);
    totals->addSpacing(1);
    totals->addWidget(sendTotalValue);
    totals->addStretch(3);
    totals->addWidget(recvTotalLabel);
    totals->addSpacing(1);
    totals->addWidget(recvTotalValue);
    totals->addStretch(4);
    column->addLayout(totals);

    // Neither the clock picture nor the running time is in a layout or given a position here, so
    // both stay at the page's origin until they are moved.
    clockLabel = formPart<QLabel>(homeWidget, "clockLabel");
    clockLabel->setFixedSize(12, 12);
    onlineLabel = formPart<QLabel>(homeWidget, "onlineLabel");
    onlineLabel->setFixedHeight(20);

    verticalLayoutWidget_3 = formPart<QWidget>(homeWidget, "verticalLayoutWidget_3");
    // Ends at y 451 of the page's 473. The layout inside gives the caption its line and the list
    // the remaining height.
    verticalLayoutWidget_3->setGeometry(10, 230, 301, 221);
    auto* favourites = new QVBoxLayout(verticalLayoutWidget_3);
    favourites->setContentsMargins(0, 0, 0, 0);
    comAppLabel = formPart<QLabel>(verticalLayoutWidget_3, "comAppLabel");
    comAppLabel->setText(QStringLiteral(" 常用应用"));
    listWidget = formPart<QListWidget>(verticalLayoutWidget_3, "listWidget");
    favourites->addWidget(comAppLabel);
    favourites->addWidget(listWidget);

    // Overlaps the greeting, which covers x 12 to 191 and y 15 to 34. Later siblings are drawn
    // above earlier ones, so creating the tips after the greeting puts them on top.
    tipsWidget = formPart<QWidget>(homeWidget, "tipsWidget");
    tipsWidget->setGeometry(70, 0, 71, 31);
    tipsLabel = formPart<QLabel>(tipsWidget, "tipsLabel");
    tipsLabel->setGeometry(10, 10, 54, 12);
    panelStack->setCurrentIndex(0);
    // Card 0 is the connection card and card 1 the traffic card, by the order in which they were
    // added.
    stackwidget->setCurrentIndex(0);
}
