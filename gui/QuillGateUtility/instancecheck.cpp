/*
 * Answers its questions from state the kernel keeps rather than by asking the other program: a
 * record lock on a per-user file, command lines under /proc, and the UDP socket table.
 * isAlreadyRunning both asks and claims, since taking the lock is the test. The service check goes
 * from the pid file to the named process's command line, and the filter check adds a search for an
 * executable iptables.
 */
#include "instancecheck.h"

#include <errno.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>

#include <QDir>
#include <QFile>

#include "basefunc.h"
#include "quillgatelog.h"

namespace {
constexpr qint64 READ_CAP = 512;
constexpr int MAX_PROC_ENTRIES = 1 << 20;
constexpr int MAX_SOCKET_LINES = 1 << 16;
constexpr int MAX_SOCKET_TABLE = MAX_SOCKET_LINES * 160;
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
    // The kernel separates the arguments with NUL bytes: "/opt/x/prog", NUL, "-d" is cut to
    // "/opt/x/prog" and then to "prog". Without a slash lastIndexOf gives -1, so mid(0) keeps the
    // whole name.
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
    // strtol gives 0 for text without a leading number, so garbage is refused here along with
    // negative values.
    if (pid <= 0) {
        return false;
    }
    // A pid file can outlive its process and the number can be reused, so the program's name
    // decides.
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
    // F_SETLK does not wait: a lock held elsewhere fails at once with EAGAIN or EACCES. The lock
    // belongs to the process, so a second call from the same process succeeds, and closing any
    // descriptor of this file in the process would drop it.
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        if (errno == EAGAIN || errno == EACCES) {
            close(fd);
            return true;
        }
        QGLOG(QG_LOG_ERROR, "instancecheck", QStringLiteral("lock pid file fail"));
        exit(1);
    }
    const QByteArray text = QByteArray::number(static_cast<qlonglong>(getpid())) + '\0';
    // Done only under the lock, so a second instance never empties the holder's file. A failed
    // write is just logged, because the lock and not the text marks the running instance.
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
        // Kernel threads have an empty command line, so an empty name would match them; it matches
        // nothing instead.
        if (numeric && !wanted.isEmpty() && ProgramName(entry) == wanted) {
            ids.append(pid);
        }
    }
    return !ids.isEmpty();
}

bool portHeldByOtherUser(const QByteArray& procNetUdp, int port, uint uid)
{
    // Columns: slot, local address:port, remote, state, queues, timers,
    // retransmits, uid. The addresses are the native reading of the
    // network-order word, so they compare with s_addr as it is.
    const QList<QByteArray> lines = procNetUdp.split('\n');
    int seen = 0;
    for (const QByteArray& line : lines) {
        if (++seen > MAX_SOCKET_LINES) {
            break;
        }
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 8) {
            continue;
        }
        const QList<QByteArray> local = fields.at(1).split(':');
        bool addrOk = false;
        bool portOk = false;
        bool uidOk = false;
        const uint addr = local.value(0).toUInt(&addrOk, 16);
        const int localPort = local.value(1).toInt(&portOk, 16);
        const uint owner = fields.at(7).toUInt(&uidOk, 10);
        if (!addrOk || !portOk || !uidOk || local.size() != 2 || localPort != port) {
            continue;
        }
        if ((addr == htonl(INADDR_LOOPBACK) || addr == htonl(INADDR_ANY)) && owner != uid) {
            return true;
        }
    }
    return false;
}

bool portHeldByOtherUser(int port)
{
    QFile file(QStringLiteral("/proc/net/udp"));
    if (!file.open(QIODevice::ReadOnly)) {
        // An unreadable table gives no proof of another holder, so the answer is false.
        return false;
    }
    // A sequential file: read until its end, within a bound.
    QByteArray text;
    while (text.size() < MAX_SOCKET_TABLE) {
        const QByteArray part = file.read(64 * 1024);
        if (part.isEmpty()) {
            break;
        }
        text += part;
    }
    return portHeldByOtherUser(text, port, getuid());
}
