/*
 * Asks for a PIN in a modal dialog and passes it, with a caller-chosen operation type, to a
 * callback. newPinDialog builds the dialog and connects the callback; runPinDialog then clears the
 * old PIN, sets the type and blocks in exec(), and may be called repeatedly on the same dialog.
 */
#include "pininputdlg.h"

#include "uiroutes.h"
#include "ui_pininputdlg.h"

PinInputDlg::PinInputDlg(QWidget* parent) : BaseDialog(parent), ui(new Ui_PinInputDlg)
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("修改口令"));
    setWindowIcon(QIcon(QStringLiteral(":res/desktop.ico")));
    setModal(true);

    setStyleSheet(QStringLiteral("background-color:#e9f0fc"));
    ui->titleLabel->setStyleSheet(QStringLiteral(
        "font-family:\"FZLanTingHei-R-GBK\";font-size:15px;font-weight:normal;color:#617284;"));
    QFont font(QStringLiteral("FZLanTingHei-R-GBK"), 11);
    font.setWeight(50);
    ui->inputPinLabel->setFont(font);
    ui->inputPinLabel->setStyleSheet(QStringLiteral("color: #2e3e59;"));
    ui->pinCloseButton->setToolTip(QStringLiteral("关闭"));

    ui->pinEdit->setFont(font);
    ui->pinEdit->setStyleSheet(QStringLiteral(
        "color: #2e3e59; background-color: rgb(255,255,255); border-radius:4px; border-width:2px; "
        "border-color:rgb(128,128,128);"));
    ui->pinEdit->setAttribute(Qt::WA_InputMethodEnabled, false);
    ui->pinEdit->setFocus();

    ui->cancelButton->setStyleSheet(
        QStringLiteral("border: none;border-radius:2px;color: white;background-color:rgb(151,161,171);"));
    ui->okButton->setStyleSheet(QStringLiteral(
        "border: none;border-radius:2px;color: white;background-color:qlineargradient(spread:pad, x1:0, y1:0, "
        "x2:1, y2:0, stop:0 #fda94d,stop:1 #f68344);"));
}

PinInputDlg::~PinInputDlg()
{
    delete ui;
}

void PinInputDlg::initPin()
{
    ui->pinEdit->clear();
}

// Stored only to be returned with the PIN, so one callback can tell apart the operations that
// share the dialog.
void PinInputDlg::setOperType(int type)
{
    m_operType = type;
}

void PinInputDlg::on_okButton_clicked()
{
    const QString pin = ui->pinEdit->text();
    if (pin.isEmpty()) {
        trayNotifyInfo(this, QStringLiteral("输入PIN码为空，请重新输入！"), TIP_WARNING);
        return;
    }
    // Emitted only here: despite its name, the signal does not fire when the user cancels or
    // closes the dialog. It goes out before close(), so a callback connected directly runs while
    // exec() is still active.
    emit pinDlgClose(pin, m_operType);
    close();
}

void PinInputDlg::on_cancelButton_clicked()
{
    close();
}

void PinInputDlg::on_pinCloseButton_clicked()
{
    close();
}

// The callback lasts as long as both dialog and context do; destroying context disconnects it.
// With a null parent the caller has to delete the dialog.
QDialog* newPinDialog(QWidget* parent, QObject* context, std::function<void(QString, int)> closed)
{
    auto* dialog = new PinInputDlg(parent);
    QObject::connect(dialog, &PinInputDlg::pinDlgClose, context, std::move(closed));
    return dialog;
}

void runPinDialog(QDialog* dialog, int operType)
{
    // The cast is unchecked, so only a dialog made by newPinDialog may be passed in.
    auto* pin = static_cast<PinInputDlg*>(dialog);
    pin->initPin();
    pin->setOperType(operType);
    pin->exec();
}
