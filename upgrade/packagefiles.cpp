/*
 * Creates the private folder of an upgrade run, the empty files in it and the JSON file beside the
 * package. The folder is removed with its object unless keep() was called. Files are opened
 * exclusively, so a name that already exists is an error and nothing is overwritten.
 */
#include "packagefiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "quillgatelog.h"

#define PKGLOG(level, text) QGLOG(level, "packagefiles", text)

QString getUpgradeDataLocation()
{
    return QStringLiteral("/tmp");
}

PackageFolder::~PackageFolder()
{
    // An empty path means create() did not succeed; QDir would take it for the current directory.
    if (!m_path.isEmpty() && !m_keep) {
        QDir(m_path).removeRecursively();
    }
}

bool PackageFolder::create(const QString& base)
{
    QByteArray pattern = (base + QStringLiteral("/quillgate-upgrade-XXXXXX")).toLocal8Bit();
    // mkdtemp replaces the X's in place, so pattern then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) {
        PKGLOG(QG_LOG_ERROR, QStringLiteral("upgrade folder not made under %1").arg(base));
        return false;
    }
    m_path = QString::fromLocal8Bit(pattern);
    return true;
}

bool PackageFolder::createFile(const QString& name) const
{
    const QByteArray path = QStringLiteral("%1/%2").arg(m_path, name).toLocal8Bit();
    int fd = open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        PKGLOG(QG_LOG_ERROR, QStringLiteral("file %1 not created").arg(QString::fromLocal8Bit(path)));
        return false;
    }
    close(fd);
    return true;
}

QString packageFileName(const QString& url)
{
    // Without a slash, lastIndexOf gives -1 and the whole text is the name.
    const QString name = url.mid(url.lastIndexOf(QLatin1Char('/')) + 1);
    // Only a plain name: it becomes a file of the run's folder.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_+~-][A-Za-z0-9._+~-]*$"));
    return plain.match(name).hasMatch() ? name : QString();
}

int writeVerifyFile(const QString& packagePath, const QString& checkSum, const QString& fileVerify)
{
    const QString path = packagePath + QStringLiteral(".verify");
    int fd = open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        PKGLOG(QG_LOG_ERROR, QStringLiteral("file %1 not created").arg(path));
        return -1;
    }
    QJsonObject obj{{QStringLiteral("CheckSum"), checkSum}, {QStringLiteral("FileVerify"), fileVerify}};
    const QByteArray text = QJsonDocument(obj).toJson(QJsonDocument::Compact);
    // A short write counts as a failure.
    const bool ok = write(fd, text.constData(), static_cast<size_t>(text.size())) == text.size();
    // close comes first in the test, so the descriptor is released even after a failed write.
    return close(fd) == 0 && ok ? 0 : -1;
}
