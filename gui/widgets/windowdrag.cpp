#include "windowdrag.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWidget>

WindowDrag::Step WindowDrag::filter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->buttons() != Qt::LeftButton) {
            return NONE;
        }
        // The window's place as the X server has it (the press's screen
        // position less its position in the window): Qt's own pos() may
        // still read 0,0 for a while after the window manager placed it.
        const QPoint client = mouse->screenPos().toPoint() - mouse->windowPos().toPoint();
        const QPoint frame = m_window->pos() - m_window->geometry().topLeft();
        m_grip = mouse->globalPos() - (client + frame);
        m_held = true;
        return PRESSED;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->buttons() != Qt::LeftButton || !m_held) {
            return NONE;
        }
        if (watched != m_window) {
            return SWALLOW;
        }
        m_window->move(mouse->globalPos() - m_grip);
        return MOVED;
    }
    case QEvent::MouseButtonRelease:
        m_held = false;
        return NONE;
    default:
        return NONE;
    }
}

void centreOnPrimaryScreen(QWidget* window)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    QRect geometry = screen->geometry();
    window->move((geometry.width() - window->width()) / 2, (geometry.height() - window->height()) / 2);
}
