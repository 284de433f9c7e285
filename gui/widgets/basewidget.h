// Base of frameless top-level widgets: kept centred while parentless, and
// dragged by the left button on registered objects.
#ifndef BASEWIDGET_H
#define BASEWIDGET_H

#include <QWidget>

#include "framelessbase.h"

class BaseWidget : public FramelessBase<QWidget> {
    Q_OBJECT
public:
    explicit BaseWidget(QWidget* parent = nullptr);
};

#endif
