// Shows the package download's progress; cancelling ends the download.
#ifndef DOWNLOADDIALOG_H
#define DOWNLOADDIALOG_H

#include "framelessdialog.h"

namespace Ui {
class DownLoadDialog;
}

class DownLoadDialog : public FramelessDialog {
    Q_OBJECT
public:
    explicit DownLoadDialog(QWidget* parent = nullptr);
    ~DownLoadDialog() override;

    void setVersion(const QString& version);
    void setDownLoadUrl(const QString& url) { m_url = url; }
    QString progressText() const;

signals:
    void updateDownloadBar(int percent);

public slots:
    void onDownloadProgress(qulonglong curValue, qulonglong totalValue);
    // The download ended, well or not: the dialog is accepted.
    void onDownloadEnd(bool ok);

private:
    Ui::DownLoadDialog* m_ui;
    QString m_url;
};

#endif
