#include "basewidget.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>

void centreOnPrimaryScreen(QWidget* window)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    QRect geometry = screen->geometry();
    window->move((geometry.width() - window->width()) / 2, (geometry.height() - window->height()) / 2);
}

BaseWidget::BaseWidget(QWidget* parent) : QWidget(parent), m_parent(parent)
{
    setWindowFlags(Qt::FramelessWindowHint);
    if (m_parent == nullptr) {
        centreOnPrimaryScreen(this);
    }
}

BaseWidget::~BaseWidget() = default;

void BaseWidget::regObjEventFilter(QObject* obj)
{
    obj->installEventFilter(this);
}

bool BaseWidget::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonPress) {
        QMouseEvent* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->buttons() == Qt::LeftButton) {
            m_pressX = qRound(mouse->screenPos().x());
            m_pressY = qRound(mouse->screenPos().y());
            m_dragX = m_pressX - pos().x();
            m_dragY = m_pressY - pos().y();
        }
    }
    if (event->type() == QEvent::MouseMove) {
        QMouseEvent* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->buttons() == Qt::LeftButton) {
            if (watched != this) {
                return true;
            }
            move(qRound(mouse->screenPos().x()) - m_dragX, qRound(mouse->screenPos().y()) - m_dragY);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void BaseWidget::resizeEvent(QResizeEvent* event)
{
    if (m_parent == nullptr) {
        centreOnPrimaryScreen(this);
    }
    QWidget::resizeEvent(event);
}
