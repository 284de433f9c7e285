/*
 * Gives dialogs a window without a system frame, which therefore has to paint its own background
 * and handle its own dragging. The constructor installs the dialog as its own event filter, so
 * eventFilter sees mouse events first and moves the window, while paintEvent draws a picture or a
 * plain white panel.
 */
#include "framelessdialog.h"

#include <QApplication>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

FramelessDialog::FramelessDialog(QWidget* parent, Qt::WindowFlags extra)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint | extra)
{
    setWindowIcon(QIcon(QStringLiteral(":/res/update.ico")));
    // Applies to the whole application: closing the last dialog does not end the program.
    QApplication::setQuitOnLastWindowClosed(false);
    installEventFilter(this);
}

bool FramelessDialog::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (watched == this && (type == QEvent::MouseButtonPress || type == QEvent::MouseMove ||
                            type == QEvent::MouseButtonRelease)) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        switch (type) {
        case QEvent::MouseButtonPress:
            if (mouse->button() == Qt::LeftButton) {
                m_dragging = true;
                // The grip point stays under the cursor: a press at (110, 220) on a window at
                // (100, 200) stores (10, 20), and moving to (150, 250) puts the window at (140,
                // 230).
                m_dragOffset = mouse->globalPos() - pos();
            }
            break;
        case QEvent::MouseMove:
            // The button state is checked as well, so a release that never arrived here cannot
            // leave the window following the cursor.
            if (m_dragging && (mouse->buttons() & Qt::LeftButton)) {
                move(mouse->globalPos() - m_dragOffset);
                return true;
            }
            break;
        case QEvent::MouseButtonRelease:
            m_dragging = false;
            break;
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void FramelessDialog::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    if (m_background.isEmpty()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(rect(), 4, 4);
    } else {
        // The picture is stretched to the dialog's size, whatever its proportions.
        painter.drawPixmap(rect(), QPixmap(m_background));
    }
    QDialog::paintEvent(event);
}
