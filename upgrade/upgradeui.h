// What the update flow asks of the user; the dialogs, or a test's script.
#ifndef UPGRADEUI_H
#define UPGRADEUI_H

#include <QString>

class PackageDownload;

class IUpgradeUi {
public:
    virtual ~IUpgradeUi() = default;
    virtual void tellUser(const QString& text) = 0;
    // notes: escaped text with "<br>" line breaks. True when accepted.
    virtual bool askUpgrade(const QString& version, const QString& notes) = 0;
    // Runs the started download to its end; false when the user cancelled.
    virtual bool followDownload(PackageDownload& download, const QString& url, const QString& version) = 0;
};

class DialogUi : public IUpgradeUi {
public:
    void tellUser(const QString& text) override;
    bool askUpgrade(const QString& version, const QString& notes) override;
    bool followDownload(PackageDownload& download, const QString& url, const QString& version) override;
};

#endif
