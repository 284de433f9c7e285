/*
 * Offers a new version with its notes; OK accepts at once, while closing first asks for
 * confirmation and rejects only if that is given.
 */
#include "upgradedialog.h"

#include "messageboxdialog.h"
#include "ui_upgradedialog.h"

UpgradeDialog::UpgradeDialog(QWidget* parent)
    : FramelessDialog(parent, Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint), m_ui(new Ui::UpgradeDialog)
{
    m_ui->setupUi(this);
    setBackground(QStringLiteral(":/res/background.png"));
    connect(m_ui->okButton, &QPushButton::clicked, this, &QDialog::accept);
}

UpgradeDialog::~UpgradeDialog()
{
    delete m_ui;
}

void UpgradeDialog::setVersion(const QString& version)
{
    m_ui->versionLabel->setText(QStringLiteral("v%1").arg(version));
}

void UpgradeDialog::setUpdateContent(const QString& notes)
{
    // The notes are placed into rich text, so the caller must have escaped them, as parseIndex
    // does.
    m_ui->updateContentLabel->setText(
        QStringLiteral("<html><head/><body><p style='line-height:24px;'>%1</p></body></html>").arg(notes));
}

void UpgradeDialog::on_closeButton_clicked()
{
    MessageBoxDialog box(this);
    box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
    box.setMessage(QStringLiteral("新版的客户端包含有新的特性或修复了程序错误，确定要取消升级吗？"));
    // exec blocks until the box closes, so the signal is queued and goes out from the box's own
    // event loop.
    QMetaObject::invokeMethod(this, [this, &box] { emit confirmShown(&box); }, Qt::QueuedConnection);
    if (box.exec() == QDialog::Accepted) {
        reject();
    }
}
