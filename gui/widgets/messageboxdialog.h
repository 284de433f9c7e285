// The frameless modal message box: a notice (OK) or a question (OK and
// Cancel), run with exec().
#ifndef MESSAGEBOXDIALOG_H
#define MESSAGEBOXDIALOG_H

#include "basedialog.h"

class Ui_MessageBox;

class MessageBoxDialog : public BaseDialog {
    Q_OBJECT
public:
    MessageBoxDialog(int kind, int width, int height, QWidget* parent = nullptr);
    ~MessageBoxDialog() override;

    void setTittle(const QString& text);
    // The text is shown as plain characters inside the rich-text frame.
    void setMessage(const QString& text);
    void setOkButtonText(const QString& text);
    void setCancelButtonText(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;

private slots:
    void on_cancelButton_clicked();
    void on_closeButton_clicked();
    void on_okButton_clicked();

private:
    Ui_MessageBox* m_ui;
};

#endif
