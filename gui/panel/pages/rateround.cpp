/*
 * Draws a round rate gauge whose figure and arc both come from one stored rate in KB/s. setCurRate
 * turns the rate into text with a unit and asks for a repaint; paintEvent then maps the same rate
 * through getScale to a part of the dial, which drawArc paints over the track. The small gauges
 * use RATE_TABLE and the large one TEST_TABLE, so equal rates fill them differently. The gradient
 * colours have to be set from outside, as the constructor leaves them unset.
 */
#include "rateround.h"

#include <algorithm>
#include <cmath>

#include <QConicalGradient>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include "panelresources.h"

// The header's extern declarations give these const tables external linkage, which a const at
// namespace scope would otherwise lack.
const _RATESCALE RATE_TABLE[4] = {{5120, 0.25}, {10240, 0.25}, {20480, 0.25}, {30720, 0.25}};
// The first row ends at 0, so even the smallest positive rate fills 0.05 of the dial. The shares
// add up to 0.95; getScale fills the rest once a rate passes the last threshold.
const _RATESCALE TEST_TABLE[8] = {{0, 0.05},      {500, 0.15},     {5120, 0.15},    {20480, 0.15},
                                  {51200, 0.15}, {102400, 0.1}, {204800, 0.1}, {409600, 0.1}};

namespace {

QLabel* gaugeLabel(QWidget* parent, const QRect& geometry, const QString& family, int points, int weight,
                  const QString& style, const QString& text)
{
    auto* label = new QLabel(parent);
    label->setGeometry(geometry);
    QFont font(family, points, weight);
    label->setFont(font);
    label->setStyleSheet(style);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    label->setText(text);
    return label;
}

const QColor kGaugeTrackColour(218, 226, 233);

}  // namespace

RateRound::RateRound(_DIRECTION direction, int width, int height, QWidget* parent)
    : QWidget(parent), m_isLarge(direction == DIRECTION_LARGE)
{
    // Has to come before the pictures below are loaded from the resources.
    initPanelResources();
    setFixedSize(width, height);
    const QString ink = QStringLiteral("color: #2e3e59;");
    // The small gauge's unit sits right above its figure, not over it.
    m_unitLabel = gaugeLabel(this, m_isLarge ? QRect(81, 75, 40, 20) : QRect(40, 38, 40, 18),
                             QStringLiteral("微软雅黑"), 7, QFont::Normal, ink, QStringLiteral("KB/s"));
    // The starting texts have to match m_curRate's initial 0, because setCurRate(0) on a new gauge
    // returns before it writes them.
    m_valueLabel = gaugeLabel(this, m_isLarge ? QRect(71, 95, 60, 45) : QRect(30, 56, 60, 20),
                             QStringLiteral("FZLanTingHei-R-GBK"), m_isLarge ? 16 : 11, 57, ink, QStringLiteral("0"));
    auto* icon = new QLabel(this);
    icon->setGeometry(43, 85, 8, 12);
    icon->setScaledContents(true);
    if (direction == DIRECTION_SEND) {
        icon->setPixmap(QPixmap(QStringLiteral(":/res/upload.png")));
    } else if (direction == DIRECTION_RECV) {
        icon->setPixmap(QPixmap(QStringLiteral(":/res/download.png")));
    }
    const QString caption = direction == DIRECTION_SEND ? QStringLiteral("发送")
                            : direction == DIRECTION_RECV ? QStringLiteral("接收") : QString();
    const QString captionStyle = direction == DIRECTION_SEND ? QStringLiteral("color: rgb(50,62,235);")
                                 : direction == DIRECTION_RECV ? QStringLiteral("color: rgb(237,84,36);") : QString();
    gaugeLabel(this, QRect(50, 85, 30, 20), QStringLiteral("FZLanTingHei-R-GBK"), 8, QFont::Normal, captionStyle, caption);
    if (m_isLarge) {
        auto* back = new QLabel(this);
        back->setGeometry(20, 20, width - 40, height - 40);
        back->setScaledContents(true);
        back->setPixmap(QPixmap(QStringLiteral(":/res/test_rate.png")));
        auto* circle = new QLabel(this);
        circle->setGeometry(width / 2 - 50, height / 2 - 50, 100, 100);
        circle->setScaledContents(true);
        circle->setPixmap(QPixmap(QStringLiteral(":/res/circle.png")));
    }
}

// Only stores the colours and requests no repaint, so on a visible gauge they show at its next
// paint.
void RateRound::setGradientColorRange(QColor start, QColor end)
{
    m_startColor = start;
    m_endColor = end;
}

float RateRound::getScale(float value, const _RATESCALE* table, int count)
{
    // A negative or undefined rate is no rate: the dial stays empty (a row
    // with threshold 0 would otherwise divide by zero).
    if (!(value > 0) || count < 1 || table == nullptr) {
        return 0;
    }
    double accumulated = 0;
    double previous = 0;
    for (int i = 0; i < count; ++i) {
        const double threshold = table[i].threshold;
        if (value < threshold) {
            // Interpolates within the segment that holds the value. With RATE_TABLE, 7680 KB/s
            // passes the first row (0.25) and lies halfway from 5120 to 10240, giving 0.25 + 2560
            // * 0.25 / 5120 = 0.375.
            const double part = accumulated + (value - previous) * table[i].share / (threshold - previous);
            return static_cast<float>(std::min(1.0, std::max(0.0, part)));
        }
        accumulated += table[i].share;
        if (i == count - 1 && value > threshold) {
            accumulated = 1;
        }
        previous = threshold;
    }
    return static_cast<float>(std::min(1.0, std::max(0.0, accumulated)));
}

void RateRound::setCurRate(float rateKBps)
{
    // An idle panel polls once a second: an unchanged rate repaints nothing.
    if (rateKBps == m_curRate) {
        return;
    }
    m_curRate = rateKBps;
    // The largest unit of 1024 that keeps the number at least 1, up to EB/s:
    // never an exponent on the gauge.
    static const char* const kUnits[] = {"KB/s", "MB/s", "GB/s", "TB/s", "PB/s", "EB/s"};
    // Negative and undefined rates also fail this comparison and show as 0.
    double number = rateKBps >= 0.1F ? static_cast<double>(rateKBps) : 0.0;
    int unit = 0;
    // The bound of 5 keeps unit inside kUnits, however large the rate is.
    while (unit < 5 && number >= 1024) {
        number /= 1024;
        ++unit;
    }
    // Cut, not rounded, so 1023.96 shows as 1023.9 KB/s and never as 1024.0. Whole numbers lose
    // their decimal: 1536 KB/s reads 1.5 MB/s, 2048 KB/s reads 2 MB/s.
    number = std::trunc(number * 10) / 10;
    m_valueLabel->setText(QString::number(number, 'f', number == std::trunc(number) ? 0 : 1));
    m_unitLabel->setText(QLatin1String(kUnits[unit]));
    update();
}

void RateRound::drawArc(QPainter& painter, const QRectF& outer, const QRectF& inner, double scale)
{
    // Qt counts angles counterclockwise from three o'clock. The dial starts at 225 (lower left)
    // and runs clockwise to -45 (lower right), so scale 0 ends at 225, 0.5 at 90 (the top) and 1
    // at -45.
    const double end = 225 - 270 * scale;
    // Taking the inner ellipse out of a pie slice leaves a ring segment; both slices below use the
    // same hole.
    QPainterPath hole;
    hole.addEllipse(inner);
    QPainterPath rest;
    rest.moveTo(outer.center());
    rest.arcTo(outer, -45, end + 45);
    rest.closeSubpath();
    painter.fillPath(rest.subtracted(hole), kGaugeTrackColour);
    QPainterPath reached;
    reached.moveTo(outer.center());
    reached.arcTo(outer, end, 225 - end);
    reached.closeSubpath();
    // The gradient also runs counterclockwise from -45, and 0.75 of a turn is the dial's 270
    // degrees. So m_startColor lies at the full end of the dial and m_endColor at its zero end.
    QConicalGradient gradient(width() / 2, height() / 2, -45);
    gradient.setColorAt(0, m_startColor);
    gradient.setColorAt(0.75, m_endColor);
    painter.fillPath(reached.subtracted(hole), gradient);
}

void RateRound::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int w = width();
    const int h = height();
    if (!m_isLarge) {
        painter.drawPixmap(rect(), QPixmap(QStringLiteral(":/res/rate.png")));
        drawArc(painter, QRectF(15, 15, w - 30, h - 30), QRectF(20, 20, w - 40, h - 40),
                getScale(m_curRate, RATE_TABLE, 4));
        return;
    }
    // A faint, wider band behind the large dial, over the same 270 degrees; the arc is painted on
    // top of it.
    QPainterPath band;
    band.moveTo(w / 2, h / 2);
    band.arcTo(QRectF(0, 0, w, h), -45, 270);
    band.closeSubpath();
    QPainterPath bandHole;
    bandHole.addEllipse(QRectF(24, 24, w - 48, h - 48));
    QColor faint = kGaugeTrackColour;
    faint.setAlpha(76);
    painter.fillPath(band.subtracted(bandHole), faint);
    drawArc(painter, QRectF(8, 8, w - 16, h - 16), QRectF(16, 16, w - 32, h - 32),
            getScale(m_curRate, TEST_TABLE, 8));
}
