/*
 * Fills in the message box from its generated form and turns its buttons into the dialog's result:
 * OK accepts, while cancel and close both reject.
 */
#include "messageboxdialog.h"

#include "ui_messageboxdialog.h"

MessageBoxDialog::MessageBoxDialog(QWidget* parent) : FramelessDialog(parent), m_ui(new Ui::MessageBoxDialog)
{
    m_ui->setupUi(this);
    setAttribute(Qt::WA_TranslucentBackground);
    connect(m_ui->okButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_ui->cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_ui->closeButton, &QPushButton::clicked, this, &QDialog::reject);
}

MessageBoxDialog::~MessageBoxDialog()
{
    // Frees just the struct of pointers; the widgets are children of the dialog and go with it.
    delete m_ui;
}

void MessageBoxDialog::setMessage(const QString& text)
{
    m_ui->contentLabel->setText(
        QStringLiteral("<html><head/><body><p style='line-height:24px;text-indent:30px;'>%1</p></body></html>").arg(text));
}

void MessageBoxDialog::hideCancelButton()
{
    // The close button stays, so the box can still be rejected.
    m_ui->cancelButton->hide();
}

void MessageBoxDialog::setCancelText(const QString& text)
{
    m_ui->cancelButton->setText(text);
}
