#include "instancecheck.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <QDir>
#include <QFile>

#include "basefunc.h"
#include "quillgatelog.h"

namespace {
constexpr qint64 READ_CAP = 512;
constexpr int MAX_PROC_ENTRIES = 1 << 20;
const char kServicePidFile[] = "/opt/velmar/etc/TvnAuthService.pid";
const char kServiceName[] = "TvnAuthService";
const char kServiceComponent[] = "QuillGateService";
const char kFilterComponent[] = "tnfe";

QByteArray ReadHead(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(READ_CAP) : QByteArray();
}

// Base name of the first element of a process's command line.
QByteArray ProgramName(const QString& pid)
{
    QByteArray cmd = ReadHead(QStringLiteral("/proc/%1/cmdline").arg(pid));
    const int nul = cmd.indexOf('\0');
    if (nul >= 0) {
        cmd.truncate(nul);
    }
    return cmd.mid(cmd.lastIndexOf('/') + 1);
}
bool ServiceProcessRuns()
{
    const QByteArray pidText = ReadHead(QString::fromLatin1(kServicePidFile));
    if (pidText.isEmpty()) {
        return false;
    }
    const long pid = strtol(pidText.constData(), nullptr, 10);
    if (pid <= 0) {
        return false;
    }
    return ProgramName(QString::number(pid)) == kServiceName;
}

// The folders the filter library looks in for iptables, in its order.
bool FilterToolPresent(const QString& root)
{
    for (const char* folder : {"/sbin", "/bin", "/usr/sbin"}) {
        const QByteArray path = (root + QLatin1String(folder) + QStringLiteral("/iptables")).toLocal8Bit();
        if (access(path.constData(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}
}  // namespace

bool isAlreadyRunning(const QString& name)
{
    const QString path = QStringLiteral("%1/%2_%3.pid").arg(getAppDataLocation(), name).arg(getuid());
    const int fd = open(path.toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        QGLOG(QG_LOG_ERROR, "instancecheck", QStringLiteral("%1 open fail").arg(path));
        exit(1);
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        if (errno == EAGAIN || errno == EACCES) {
            close(fd);
            return true;
        }
        QGLOG(QG_LOG_ERROR, "instancecheck", QStringLiteral("lock pid file fail"));
        exit(1);
    }
    const QByteArray text = QByteArray::number(static_cast<qlonglong>(getpid())) + '\0';
    if (ftruncate(fd, 0) != 0 || write(fd, text.constData(), static_cast<size_t>(text.size())) != text.size()) {
        QGLOG(QG_LOG_ERROR, "instancecheck", QStringLiteral("%1 write fail").arg(path));
    }
    return false;  // the descriptor stays open: the lock lasts as long as the process
}

bool isServiceRunning(const QString& name, const QString& root)
{
    if (name == QLatin1String(kServiceComponent)) {
        return ServiceProcessRuns();
    }
    if (name == QLatin1String(kFilterComponent)) {
        return ServiceProcessRuns() && FilterToolPresent(root);
    }
    return false;
}

bool checkProcessRunning(const QString& name, QList<quint64>& ids)
{
    ids.clear();
    const QByteArray wanted = name.toLocal8Bit();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    int seen = 0;
    for (const QString& entry : entries) {
        if (++seen > MAX_PROC_ENTRIES) {
            break;
        }
        bool numeric = false;
        const quint64 pid = entry.toULongLong(&numeric);
        if (numeric && !wanted.isEmpty() && ProgramName(entry) == wanted) {
            ids.append(pid);
        }
    }
    return !ids.isEmpty();
}
