// Asks for the USB key's PIN before an offline certificate operation and
// hands it back with the kind of operation its owner set.
#ifndef PININPUTDLG_H
#define PININPUTDLG_H

#include "basedialog.h"

class Ui_PinInputDlg;

class PinInputDlg : public BaseDialog {
    Q_OBJECT
public:
    explicit PinInputDlg(QWidget* parent = nullptr);
    ~PinInputDlg() override;

    void initPin();
    void setOperType(int type);

signals:
    void pinDlgClose(QString pin, int operType);

private slots:
    void on_okButton_clicked();
    void on_cancelButton_clicked();
    void on_pinCloseButton_clicked();

private:
    Ui_PinInputDlg* ui;
    int m_operType = 0;
};

#endif
