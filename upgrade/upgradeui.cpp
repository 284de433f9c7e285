/*
 * Carries out the update flow's three requests with modal dialogs. Each dialog lives on the stack
 * of one call, so exec() blocks until the user has answered.
 */
#include "upgradeui.h"

#include "downloaddialog.h"
#include "messageboxdialog.h"
#include "packagedownload.h"
#include "upgradedialog.h"

void DialogUi::tellUser(const QString& text)
{
    MessageBoxDialog box;
    box.setMessage(text);
    box.hideCancelButton();
    box.exec();
}

bool DialogUi::askUpgrade(const QString& version, const QString& notes)
{
    UpgradeDialog dialog;
    dialog.setVersion(version);
    dialog.setUpdateContent(notes);
    return dialog.exec() == QDialog::Accepted;
}

bool DialogUi::followDownload(PackageDownload& download, const QString& url, const QString& version)
{
    DownLoadDialog dialog;
    dialog.setVersion(version);
    dialog.setDownLoadUrl(url);
    // Both connections are made before start(), so the dialog misses no signal, however early the
    // download emits it.
    QObject::connect(&download, &PackageDownload::progress, &dialog, &DownLoadDialog::onDownloadProgress);
    QObject::connect(&download, &PackageDownload::finished, &dialog, &DownLoadDialog::onDownloadEnd);
    download.start();
    if (dialog.exec() != QDialog::Accepted) {
        // Any result but Accepted counts as the user's cancel.
        download.cancel();
        return false;
    }
    return true;
}
