/*
 * Sets a frameless dialog's window flags, then centres it if it has no parent.
 */
#include "basedialog.h"

#include <QApplication>

BaseDialog::BaseDialog(QWidget* parent) : FramelessBase<QDialog>(parent)
{
    // Applies to the whole application: closing the last window no longer ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::CustomizeWindowHint);
    centreIfParentless();
}
