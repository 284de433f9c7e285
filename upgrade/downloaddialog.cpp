/*
 * Shows a package download as a bar, a percentage and a version label. Progress reports arrive at
 * onDownloadProgress, which updates the text and emits updateDownloadBar to move the bar; the
 * dialog closes through onDownloadEnd or the cancel button, and its result tells the two apart.
 */
#include "downloaddialog.h"

#include <QApplication>
#include <QFile>

#include "quillgatelog.h"
#include "ui_downloaddialog.h"

DownLoadDialog::DownLoadDialog(QWidget* parent)
    : FramelessDialog(parent, Qt::CustomizeWindowHint), m_ui(new Ui::DownLoadDialog)
{
    m_ui->setupUi(this);
    setBackground(QStringLiteral(":/res/background.png"));
    QFile style(QStringLiteral(":/res/style.qss"));
    if (style.open(QIODevice::ReadOnly)) {
        // Set on the application, so the style reaches its other windows too.
        qApp->setStyleSheet(QString::fromUtf8(style.readAll()));
    }
    connect(this, &DownLoadDialog::updateDownloadBar, m_ui->downloadBar, &QProgressBar::setValue);
    connect(m_ui->cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    emit updateDownloadBar(0);
}

DownLoadDialog::~DownLoadDialog()
{
    // The Ui object is no QObject child and must be deleted by hand; the widgets belong to the
    // dialog.
    delete m_ui;
}

void DownLoadDialog::setVersion(const QString& version)
{
    m_ui->downloadLabel->setText(QStringLiteral("正在下载 v%1").arg(version));
    m_ui->versionLabel->setText(version);
}

QString DownLoadDialog::progressText() const
{
    return m_ui->progressLabel->text();
}

void DownLoadDialog::onDownloadProgress(qulonglong curValue, qulonglong totalValue)
{
    // An unknown total of 0 shows 0 instead of dividing by it. Multiplying first keeps the
    // fraction: 50 of 200 gives 5000 / 200 = 25, and 999 of 1000 is cut to 99.
    const int percent = totalValue == 0 ? 0 : static_cast<int>(curValue * 100 / totalValue);
    m_ui->progressLabel->setText(QStringLiteral("%1%").arg(percent));
    emit updateDownloadBar(percent);
}

void DownLoadDialog::onDownloadEnd(bool ok)
{
    QGLOG(QG_LOG_ERROR, "downloaddialog",
          ok ? QStringLiteral("download soft file success") : QStringLiteral("download soft file fail"));
    // A failed download is judged by the checksum step, as a finished one.
    accept();
}
