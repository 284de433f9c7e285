/*
 * Shows a short text in a frameless, translucent window centred over another widget.
 * showTipAnimation() creates a toast that fades in, stays, fades out through fadeOut() and then
 * deletes itself. showTip() and hideTip() instead reuse a toast that its owner keeps, with no
 * fading or deletion.
 */
#include "toast.h"

#include <QPainter>
#include <QPropertyAnimation>
#include <QTimer>

#include "ui_toast.h"

namespace {

const int kFadeMilliseconds = 1000;

}  // namespace

Toast::Toast(QWidget* parent) : QWidget(parent), m_ui(new Ui_Toast)
{
    m_ui->setupUi(this);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
}

Toast::~Toast()
{
    delete m_ui;
}

void Toast::setText(const QString& text)
{
    m_ui->label->setText(text);
}

// The animations belong to the toast and delete themselves when they stop.
void Toast::showAnimation(int msec)
{
    QPropertyAnimation* fadeIn = new QPropertyAnimation(this, "windowOpacity", this);
    fadeIn->setDuration(kFadeMilliseconds);
    fadeIn->setStartValue(0);
    fadeIn->setEndValue(1);
    // Started before show(), so the opacity is already 0 when the window appears and it does not
    // flash.
    fadeIn->start(QAbstractAnimation::DeleteWhenStopped);
    show();
    // The delay counts from the start of the fade-in: with 2000 the text is fully opaque from 1000
    // to 2000 ms and gone at about 3000.
    QTimer::singleShot(msec, msec >= 2000 ? Qt::CoarseTimer : Qt::PreciseTimer, this, &Toast::fadeOut);
}

void Toast::fadeOut()
{
    QPropertyAnimation* fade = new QPropertyAnimation(this, "windowOpacity", this);
    fade->setDuration(kFadeMilliseconds);
    fade->setStartValue(1);
    fade->setEndValue(0);
    // The toast destroys itself here, so one shown through showAnimation() must be on the heap.
    connect(fade, &QPropertyAnimation::finished, this, [this] {
        close();
        deleteLater();
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void Toast::showTipAnimation(const QString& text, QWidget* over)
{
    Toast* toast = new Toast(nullptr);
    toast->setText(text);
    toast->adjustSize();
    toast->showAnimation(2000);
    toast->moveOver(over);
}

void Toast::showTip(const QString& text, QWidget* over)
{
    setText(text);
    adjustSize();
    show();
    moveOver(over);
}

void Toast::hideTip()
{
    hide();
}

void Toast::moveOver(QWidget* over)
{
    QPoint origin = over->mapToGlobal(QPoint(0, 0));
    // Needs the final size, hence adjustSize() first: a 200 wide toast over an 800 wide widget at
    // x 100 lands at x 400.
    move(origin.x() + (over->width() - width()) / 2, origin.y() + (over->height() - height()) / 2);
}

void Toast::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 0));
    painter.drawRect(rect());
}
