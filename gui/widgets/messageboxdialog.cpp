/*
 * Lays out a message box from the size it is given and paints its rounded white background. The
 * window itself is translucent, so the painted shape is all that is seen behind the widgets. The
 * setters fill in the texts after construction.
 */
#include "messageboxdialog.h"

#include <QPainter>

#include "ui_messageboxdialog.h"

MessageBoxDialog::MessageBoxDialog(int kind, int width, int height, QWidget* parent)
    : BaseDialog(parent), m_ui(new Ui_MessageBox)
{
    m_ui->setupUi(this);
    connect(m_ui->closeButton, &QPushButton::clicked, this, &QWidget::close);
    connect(m_ui->okButton, &QPushButton::clicked, this, &QWidget::close);
    regObjEventFilter(this);
    // The label covers most of the box and receives the mouse itself, so it needs registering for
    // a drag to start there.
    regObjEventFilter(m_ui->contentLabel);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(width, height);
    if (kind == 0) {
        m_ui->cancelButton->hide();
    }
    m_ui->tittleLabel->setGeometry(15, 10, width - 80, 25);
    m_ui->closeButton->setGeometry(width - 40, 15, 25, 25);
    m_ui->contentLabel->setGeometry(35, 40, width - 70, height - 100);
    // The buttons sit either side of the middle with 20 pixels between them: at a width of 300,
    // Cancel spans 60 to 140 and OK 160 to 240.
    m_ui->cancelButton->setGeometry(width / 2 - 90, height - 55, 80, 30);
    m_ui->okButton->setGeometry(width / 2 + 10, height - 55, 80, 30);
}

MessageBoxDialog::~MessageBoxDialog()
{
    delete m_ui;
}

void MessageBoxDialog::setTittle(const QString& text)
{
    m_ui->tittleLabel->setText(text);
}

void MessageBoxDialog::setMessage(const QString& text)
{
    // Escaping comes before the text enters the markup, so "<b>" appears as typed. Line breaks in
    // the text show as spaces.
    m_ui->contentLabel->setText(
        tr("<html><head/><body><p style='line-height:24px;text-indent:30px;'>%1</p></body></html>")
            .arg(text.toHtmlEscaped()));
}

void MessageBoxDialog::setOkButtonText(const QString& text)
{
    m_ui->okButton->setText(text);
}

void MessageBoxDialog::setCancelButtonText(const QString& text)
{
    m_ui->cancelButton->setText(text);
}

void MessageBoxDialog::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event);
    // Without this fill the translucent window would show the desktop behind the text; the corners
    // outside the curve stay transparent.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 255));
    painter.drawRoundedRect(QRectF(0, 0, width(), height()), 4.0, 4.0);
}

void MessageBoxDialog::on_cancelButton_clicked()
{
    reject();
}

void MessageBoxDialog::on_closeButton_clicked()
{
    close();
}

void MessageBoxDialog::on_okButton_clicked()
{
    accept();
}
