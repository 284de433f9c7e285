// The upgrade tool's message box: a message, OK, and an optional cancel.
#ifndef UPGRADE_MESSAGEBOXDIALOG_H
#define UPGRADE_MESSAGEBOXDIALOG_H

#include "framelessdialog.h"

namespace Ui {
class MessageBoxDialog;
}

class MessageBoxDialog : public FramelessDialog {
    Q_OBJECT
public:
    explicit MessageBoxDialog(QWidget* parent = nullptr);
    ~MessageBoxDialog() override;

    void setMessage(const QString& text);
    void hideCancelButton();
    void setCancelText(const QString& text);

private:
    Ui::MessageBoxDialog* m_ui;
};

#endif
