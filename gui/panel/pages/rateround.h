// The round rate gauge: a number with its unit and an arc over a 270-degree
// dial whose segments are given by a scale table.
#ifndef RATEROUND_H
#define RATEROUND_H

#include <QColor>
#include <QWidget>

class QLabel;

struct _RATESCALE {
    int threshold;  // KB/s at which the segment ends
    double share;   // part of the dial the segment covers
};

enum _DIRECTION { DIRECTION_RECV = 0, DIRECTION_SEND = 1, DIRECTION_LARGE = 2 };

extern const _RATESCALE RATE_TABLE[4];
extern const _RATESCALE TEST_TABLE[8];

class RateRound : public QWidget {
    Q_OBJECT
public:
    RateRound(_DIRECTION direction, int width, int height, QWidget* parent = nullptr);

    void setGradientColorRange(QColor start, QColor end);
    void setCurRate(float rateKBps);
    // The part of the dial for value, always within 0 to 1.
    static float getScale(float value, const _RATESCALE* table, int count);

    float m_curRate = 0;
    QColor m_startColor;
    QColor m_endColor;
    QLabel* m_valueLabel;
    QLabel* m_unitLabel;
    bool m_isLarge;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void drawArc(QPainter& painter, const QRectF& outer, const QRectF& inner, double scale);
};

#endif
