// The files of one upgrade run: a folder of the run's own (0700) under the
// upgrade data folder, files in it created exclusively, and the index's
// checksum and signature kept beside the package for the service.
#ifndef PACKAGEFILES_H
#define PACKAGEFILES_H

#include <QString>

QString getUpgradeDataLocation();

class PackageFolder {
public:
    PackageFolder() = default;
    ~PackageFolder();
    PackageFolder(const PackageFolder&) = delete;
    PackageFolder& operator=(const PackageFolder&) = delete;

    // Makes the folder under base; false when it cannot.
    bool create(const QString& base);
    QString path() const { return m_path; }
    // A new empty file of that name in the folder (never through a link).
    bool createFile(const QString& name) const;
    // The folder stays after this object (the service may still read from it).
    void keep() { m_keep = true; }

private:
    QString m_path;
    bool m_keep = false;
};

// The last path segment of a package address when it can name a file.
QString packageFileName(const QString& url);

// Writes "<package>.verify": {"CheckSum": ..., "FileVerify": ...}; 0 or -1.
int writeVerifyFile(const QString& packagePath, const QString& checkSum, const QString& fileVerify);

#endif
