// Base of frameless dialogs: kept centred while parentless, and dragged by a
// left-button press and move on registered objects.
#ifndef BASEDIALOG_H
#define BASEDIALOG_H

#include <QDialog>

#include "framelessbase.h"

class BaseDialog : public FramelessBase<QDialog> {
    Q_OBJECT
public:
    explicit BaseDialog(QWidget* parent = nullptr);
};

#endif
