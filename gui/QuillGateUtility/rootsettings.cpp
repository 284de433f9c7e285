/*
 * Reads name=value settings, and accepts them only after checking owner, mode, type and size of
 * the opened file. value and hexValue both go through load, which reads the file afresh each time,
 * so an edit shows at the next call. The path override is the only shared state, guarded by a
 * mutex.
 */
#include "rootsettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMutex>

#include "basefunc.h"
#include "quillgatelog.h"

namespace {

const off_t kMaxSettingsSize = 65536;

QMutex g_pathMutex;
QString g_path;

}  // namespace

QString RootSettings::path()
{
    QMutexLocker lock(&g_pathMutex);
    if (!g_path.isEmpty()) {
        return g_path;
    }
    return getAppConfLocation() + QStringLiteral("/QuillGateClient.conf");
}

void RootSettings::setPath(const QString& path)
{
    QMutexLocker lock(&g_pathMutex);
    g_path = path;
}

bool RootSettings::load(QMap<QString, QString>& values)
{
    QString file = path();
    // O_NOFOLLOW refuses a symbolic link as the last path component; O_CLOEXEC keeps the
    // descriptor out of programs this process executes.
    int fd = open(file.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    // The checks use the open descriptor, not the path, so the file checked is the file read even
    // if the path is replaced meanwhile. Mode 0644 passes; 0664 fails on the group write bit.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0
        || st.st_size > kMaxSettingsSize) {
        close(fd);
        QGLOG(QG_LOG_ERROR, "rootsettings", QStringLiteral("settings %1 refused: not a root-owned file").arg(file));
        return false;
    }
    QByteArray data(static_cast<int>(st.st_size), '\0');
    ssize_t got = read(fd, data.data(), data.size());
    close(fd);
    if (got != st.st_size) {
        return false;
    }
    for (const QByteArray& raw : data.split('\n')) {
        QByteArray line = raw.trimmed();
        int eq = line.indexOf('=');
        // eq is -1 without an equals sign and 0 with an empty name; both lines are skipped. The
        // first sign splits, so "a = b=c" gives "a" the value "b=c".
        if (line.isEmpty() || line.startsWith('#') || eq <= 0) {
            continue;
        }
        // A later line with the same name replaces the earlier one; entries already in the
        // caller's map stay unless named here.
        values.insert(QString::fromUtf8(line.left(eq).trimmed()), QString::fromUtf8(line.mid(eq + 1).trimmed()));
    }
    return true;
}

QString RootSettings::value(const QString& name)
{
    QMap<QString, QString> values;
    if (!load(values)) {
        return QString();
    }
    return values.value(name);
}

QByteArray RootSettings::hexValue(const QString& name)
{
    QString text = value(name);
    // fromHex skips characters that are not hex, so a typing error would give other bytes instead
    // of a failure; hence the check beforehand.
    for (QChar c : text) {
        if (!c.isDigit() && !(c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f'))) {
            return QByteArray();
        }
    }
    if (text.size() % 2 != 0) {
        return QByteArray();
    }
    return QByteArray::fromHex(text.toLatin1());
}
