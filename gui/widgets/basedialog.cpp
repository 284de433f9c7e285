#include "basedialog.h"

#include <QApplication>
#include <QMouseEvent>

#include "basewidget.h"

BaseDialog::BaseDialog(QWidget* parent) : QDialog(parent), m_parent(parent)
{
    QApplication::setQuitOnLastWindowClosed(false);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::CustomizeWindowHint);
    if (m_parent == nullptr) {
        centreOnPrimaryScreen(this);
    }
}

BaseDialog::~BaseDialog() = default;

void BaseDialog::regObjEventFilter(QObject* obj)
{
    obj->installEventFilter(this);
}

bool BaseDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonPress) {
        QMouseEvent* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->buttons() == Qt::LeftButton) {
            m_pressX = qRound(mouse->screenPos().x());
            m_pressY = qRound(mouse->screenPos().y());
            m_dragX = m_pressX - pos().x();
            m_dragY = m_pressY - pos().y();
            m_pressed = true;
        }
    }
    if (event->type() == QEvent::MouseMove) {
        QMouseEvent* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->buttons() == Qt::LeftButton && m_pressed) {
            if (watched != this) {
                return true;
            }
            move(qRound(mouse->screenPos().x()) - m_dragX, qRound(mouse->screenPos().y()) - m_dragY);
        }
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        m_pressed = false;
    }
    return QDialog::eventFilter(watched, event);
}

void BaseDialog::resizeEvent(QResizeEvent* event)
{
    if (m_parent == nullptr) {
        centreOnPrimaryScreen(this);
    }
    QDialog::resizeEvent(event);
}
