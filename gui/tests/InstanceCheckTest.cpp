// The user's own data folder, the per-user instance lock and the process
// lookup by program name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "GuiTestSupport.h"
#include "basefunc.h"
#include "instancecheck.h"

namespace {

// Checks the lookups against real files and real processes. The lock test points XDG_DATA_HOME at
// a temporary folder, takes the lock, then probes it from a second process. The process tests copy
// /bin/sleep under a chosen name, so the file name becomes the program name looked up. The
// component test adds a pid file at a fixed path and two made-up roots that differ in their
// iptables file. Mode returns -1 for a path it cannot stat, so a missing file fails the comparison
// with an expected mode.
int Mode(const QString& path)
{
    struct stat st {};
    // The mask drops the file type but keeps the setuid, setgid and sticky bits: st_mode 0100600
    // gives 0600.
    return stat(path.toLocal8Bit().constData(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(InstanceCheck, LockInTheUsersOwnFolder)
{
    QTemporaryDir home;
    // Read before the override, because the environment is shared by the whole test process.
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
    const QString dir = getAppDataLocation();
    EXPECT_EQ(home.path() + QStringLiteral("/velmar"), dir);
    // The temporary home starts empty, so this also shows that the call above created the folder.
    EXPECT_EQ(0700, Mode(dir));

    // This call takes the lock and writes the pid file that the checks below read.
    EXPECT_FALSE(isAlreadyRunning(QStringLiteral("QgLockTest")));
    const QString lock = QStringLiteral("%1/QgLockTest_%2.pid").arg(dir).arg(getuid());
    EXPECT_EQ(0600, Mode(lock));
    QFile file(lock);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The content is the pid in decimal plus one zero byte: pid 1234 gives five bytes.
    EXPECT_EQ(QByteArray::number(static_cast<qlonglong>(getpid())) + '\0', file.readAll());

    // Another process of the same user finds the lock held.
    int code = -1;
    // The probe must be another process, since a POSIX record lock never conflicts with its own
    // owner. Such a lock is also dropped when the owner closes any descriptor of the file, so the
    // QFile above stays open until the probe is done. Exit code 7 means refused; 0 would mean the
    // lock was free, and 1 is Python's own uncaught error.
    guitest::Run(QStringLiteral(QG_PYTHON),
                 {QStringLiteral("-c"),
                  QStringLiteral("import fcntl,sys\nf=open(sys.argv[1],'r+')\n"
                                 "try:\n fcntl.lockf(f,fcntl.LOCK_EX|fcntl.LOCK_NB)\nexcept OSError:\n sys.exit(7)\n"),
                  lock},
                 QByteArray(), &code);
    EXPECT_EQ(7, code) << "the lock is held for the life of the process";
    if (saved.isEmpty()) {
        qunsetenv("XDG_DATA_HOME");
    } else {
        qputenv("XDG_DATA_HOME", saved);
    }
}

TEST(InstanceCheck, ProcessesByProgramName)
{
    QTemporaryDir dir;
    // Pid 123456 gives qgcheck23456. At most 12 characters, it stays within the 15 that Linux
    // keeps of a process name, even with the x added below.
    const QString name = QStringLiteral("qgcheck%1").arg(getpid() % 100000);
    const QString copy = dir.path() + QLatin1Char('/') + name;
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), copy));
    QProcess sleeper;
    sleeper.start(copy, {QStringLiteral("30")});
    ASSERT_TRUE(sleeper.waitForStarted(5000));

    // Only the exact name may match; one letter more or one less finds nothing.
    const struct {
        QString name;
        QList<quint64> expect;
    } cases[] = {
        {name, {static_cast<quint64>(sleeper.processId())}},
        {name + QStringLiteral("x"), {}},
        {name.left(name.size() - 1), {}},
        {QString(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // The stale 42 must be gone afterwards, also when nothing is found.
        QList<quint64> ids{42};
        EXPECT_EQ(!c.expect.isEmpty(), checkProcessRunning(c.name, ids));
        EXPECT_EQ(c.expect, ids);
    }
    sleeper.kill();
    sleeper.waitForFinished(5000);
}

// Each component is looked for by its own name: the service by its pid file
// and program name, the network filter by the service it runs in and the
// iptables program it drives; a name the check does not know runs nowhere.
TEST(NetSandbox, ComponentsCheckedByTheirOwnName)
{
    // The test writes below /opt/velmar, so it stops here unless the variable is set.
    ASSERT_EQ(QByteArray("1"), qgetenv("QG_NS_MOUNT")) << "needs a private installation root";
    const QString pidFile = QStringLiteral("/opt/velmar/etc/TvnAuthService.pid");
    QTemporaryDir dir;
    QDir().mkpath(QStringLiteral("/opt/velmar/etc"));
    QDir().mkpath(dir.path() + QStringLiteral("/with/sbin"));
    QDir().mkpath(dir.path() + QStringLiteral("/without/usr/sbin"));
    QFile tool(dir.path() + QStringLiteral("/with/sbin/iptables"));
    ASSERT_TRUE(tool.open(QIODevice::WriteOnly));
    tool.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    QFile notRunnable(dir.path() + QStringLiteral("/without/usr/sbin/iptables"));
    ASSERT_TRUE(notRunnable.open(QIODevice::WriteOnly));
    // This iptables exists but has no execute bit, so presence alone must not count.
    notRunnable.setPermissions(QFile::ReadOwner);

    // A process of each program name, its pid in the service's pid file.
    auto start = [&](const QString& name, QProcess& p) {
        const QString copy = dir.path() + QLatin1Char('/') + name;
        QFile::copy(QStringLiteral("/bin/sleep"), copy);
        p.start(copy, {QStringLiteral("30")});
        // A failed copy surfaces here too, as a program that does not start.
        return p.waitForStarted(5000);
    };
    QProcess service;
    QProcess lookalike;
    ASSERT_TRUE(start(QStringLiteral("TvnAuthService"), service));
    // With 15 characters this name just fits the kernel's limit, so the final X is not cut off.
    ASSERT_TRUE(start(QStringLiteral("TvnAuthServiceX"), lookalike));
    auto writePid = [&](qint64 pid) {
        QFile f(pidFile);
        // The file is closed when the lambda returns, which flushes the pid before the check reads
        // it.
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(QByteArray::number(pid) + '\0');
    };

    // Both processes run throughout, so a row with no pid file shows that a live service alone is
    // not enough. The iptables root decides only the tnfe rows.
    const struct {
        const char* name;
        QProcess* pidOf;
        const char* root;
        bool running;
    } cases[] = {
        {"QuillGateService", &service, "with", true},
        {"QuillGateService", &service, "without", true},
        {"QuillGateService", &lookalike, "with", false},
        {"QuillGateService", nullptr, "with", false},
        {"tnfe", &service, "with", true},
        {"tnfe", &service, "without", false},
        {"tnfe", &lookalike, "with", false},
        {"tnfe", nullptr, "with", false},
        {"tap0901", &service, "with", false},
        {"", &service, "with", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1, pid of %2, iptables %3")
                         .arg(QLatin1String(c.name), c.pidOf == &service ? QStringLiteral("service")
                                                                         : c.pidOf ? QStringLiteral("look-alike")
                                                                                   : QStringLiteral("none"),
                              QLatin1String(c.root))
                         .toStdString());
        if (c.pidOf) {
            writePid(c.pidOf->processId());
        } else {
            QFile::remove(pidFile);
        }
        EXPECT_EQ(c.running, isServiceRunning(QLatin1String(c.name), dir.path() + QLatin1Char('/') + c.root));
    }
    // The pid file lies outside the temporary folder and would otherwise remain.
    QFile::remove(pidFile);
    for (QProcess* p : {&service, &lookalike}) {
        p->kill();
        p->waitForFinished(5000);
    }
}

}  // namespace
