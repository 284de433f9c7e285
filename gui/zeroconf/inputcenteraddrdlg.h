// Asks for the configuration server's address and port before a
// configuration download, and stores what the user confirms in the model and
// the state file.
#ifndef INPUTCENTERADDRDLG_H
#define INPUTCENTERADDRDLG_H

#include "basedialog.h"

class Ui_InputCenterAddrDlg;

class InputCenterAddrDlg : public BaseDialog {
    Q_OBJECT
public:
    explicit InputCenterAddrDlg(QWidget* parent = nullptr);
    ~InputCenterAddrDlg() override;

    Ui_InputCenterAddrDlg* form() const { return ui; }

protected:
    void paintEvent(QPaintEvent* event) override;

private slots:
    void on_okButton_clicked();
    void on_closeButton_clicked();
    void on_cancelButton_clicked();

private:
    Ui_InputCenterAddrDlg* ui;
};

#endif
