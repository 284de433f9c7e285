/*
 * Makes a widget frameless, then centres it if it has no parent.
 */
#include "basewidget.h"

BaseWidget::BaseWidget(QWidget* parent) : FramelessBase<QWidget>(parent)
{
    setWindowFlags(Qt::FramelessWindowHint);
    centreIfParentless();
}
