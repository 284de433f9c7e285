#include "homewindowform.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSizePolicy>
#include <QStackedWidget>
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
    w->ensurePolished();
    const int need = w->fontMetrics().horizontalAdvance(text) + padding;
    QRect r = w->geometry();
    if (need <= r.width()) {
        return;
    }
    const int centre = r.center().x();
    r.setWidth(need);
    r.moveCenter(QPoint(centre, r.center().y()));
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
    homeWidget = formPart<QWidget>(nullptr, "homeWidget");
    panelStack->addWidget(homeWidget);

    welcomeLabel = formPart<QLabel>(homeWidget, "welcomeLabel");
    welcomeLabel->setGeometry(12, 15, 180, 20);
    welcomeLabel->setFixedHeight(20);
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
    gatewayInfo->setGeometry(160, 105, 100, 25);
    gatewayInfo->setText(QStringLiteral("查看连接详情"));
    conLabel = homeCentredLabel(gatewayback, "conLabel", QRect(165, 78, 40, 16), QStringLiteral("已连接"));
    unconLabel = homeCentredLabel(gatewayback, "unconLabel", QRect(215, 78, 40, 16), QStringLiteral("未连接"));
    conCntLabel = homeCentredLabel(gatewayback, "conCntLabel", QRect(165, 50, 40, 25), QStringLiteral("0"));
    unconCntLabel = homeCentredLabel(gatewayback, "unconCntLabel", QRect(215, 50, 40, 25), QStringLiteral("0"));
    titleLabel = formPart<QLabel>(gatewayback, "titleLabel");
    titleLabel->setGeometry(10, 5, 140, 20);
    titleLabel->setText(QStringLiteral("认证服务器连接状态"));
    FitTextWidth(gatewayInfo, gatewayInfo->text(), 8);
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
    widget->setFixedSize(275, 125);
    gaugeRow->addWidget(widget);
    column->addLayout(gaugeRow);
    auto* totals = new QHBoxLayout;
    totals->setSpacing(0);
    // As high as their font's line: lower, the line's glyphs were clipped.
    auto lineHeight = [](QLabel* label) {
        label->ensurePolished();
        return qMax(16, label->fontMetrics().height());
    };
    auto totalLabel = [this, lineHeight](const char* name, const QString& text) {
        // No fixed width: the layout gives the label its text's width in
        // whatever font it ends with, and the spacing around gives way.
        auto* label = formPart<QLabel>(verticalLayoutWidget_2, name);
        label->setFixedHeight(lineHeight(label));
        label->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        label->setText(text);
        return label;
    };
    auto totalValue = [this, lineHeight](const char* name) {
        auto* label = formPart<QLabel>(verticalLayoutWidget_2, name);
        label->setFixedSize(55, lineHeight(label));
        return label;
    };
    sendTotalLabel = totalLabel("sendTotalLabel", QStringLiteral("发送流量:"));
    sendTotalValue = totalValue("sendTotalValue");
    recvTotalLabel = totalLabel("recvTotalLabel", QStringLiteral("接收流量:"));
    recvTotalValue = totalValue("recvTotalValue");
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

    clockLabel = formPart<QLabel>(homeWidget, "clockLabel");
    clockLabel->setFixedSize(12, 12);
    onlineLabel = formPart<QLabel>(homeWidget, "onlineLabel");
    onlineLabel->setFixedHeight(20);

    verticalLayoutWidget_3 = formPart<QWidget>(homeWidget, "verticalLayoutWidget_3");
    verticalLayoutWidget_3->setGeometry(10, 230, 301, 221);
    auto* favourites = new QVBoxLayout(verticalLayoutWidget_3);
    favourites->setContentsMargins(0, 0, 0, 0);
    comAppLabel = formPart<QLabel>(verticalLayoutWidget_3, "comAppLabel");
    comAppLabel->setText(QStringLiteral(" 常用应用"));
    listWidget = formPart<QListWidget>(verticalLayoutWidget_3, "listWidget");
    favourites->addWidget(comAppLabel);
    favourites->addWidget(listWidget);

    tipsWidget = formPart<QWidget>(homeWidget, "tipsWidget");
    tipsWidget->setGeometry(70, 0, 71, 31);
    tipsLabel = formPart<QLabel>(tipsWidget, "tipsLabel");
    tipsLabel->setGeometry(10, 10, 54, 12);
    panelStack->setCurrentIndex(0);
    stackwidget->setCurrentIndex(0);
}
