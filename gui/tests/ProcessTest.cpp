// The process launcher: argument vectors kept whole, the caller's event loop
// kept running until the program ends, and stopping by name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "GuiTestSupport.h"
#include "domainanalysistask.h"
#include "processmanager.h"
#include "qg_testing/Watchdog.h"

namespace {

QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file gives an empty array, so the comparison in the test fails with
    // both values shown.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(ProcessManager, StartsByArgumentVectorAndWaitsWhileTheLoopRuns)
{
    guitest::CLogSink log;
    QTemporaryDir dir;
    const QString script = dir.path() + QStringLiteral("/tool.sh");
    const QString out = dir.path() + QStringLiteral("/args.txt");
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The brackets make argument boundaries visible, so a split or joined argument changes the
    // output. The path comes through the environment because the arguments are what is tested.
    file.write("#!/bin/sh\nsleep 0.5\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$QG_ARGS_OUT\"\n");
    // Closing writes the text out, and Linux refuses to execute a file that is still open for
    // writing.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("QG_ARGS_OUT", out.toLocal8Bit());

    bool timerFired = false;
    // Due after 50 ms while the script sleeps 500, so it can fire before the check only if the
    // launcher serves events while it waits.
    QTimer::singleShot(50, [&timerFired] { timerFired = true; });
    qg_testing::CWatchdog dog(20000, qg_testing::FailAndExit("startProcess of a half-second script", 20000));
    EXPECT_TRUE(ProcessManager::instance()->startProcess(
        script, {QStringLiteral("-p"), QStringLiteral("6"), QStringLiteral("two words; $(id)")}, false, false,
        false));
    // Read at once, without waiting, so the text is complete only if the call outlasted the
    // script. The last argument arriving literally shows that no shell interpreted it.
    EXPECT_EQ(QByteArray("[-p][6][two words; $(id)]"), ReadBytes(out)) << "the program has ended on return";
    EXPECT_TRUE(timerFired) << "the caller's events were served during the wait";
    EXPECT_EQ(1, log.Count(QStringLiteral("start %1, para:-p 6 two words; $(id)").arg(script)));

    // A program that does not exist still yields true, so callers cannot learn from this result
    // that it ran.
    EXPECT_TRUE(ProcessManager::instance()->startProcess(dir.path() + QStringLiteral("/no-such-program"),
                                                         {QStringLiteral("1")}));
    // The variable is process-wide and would otherwise reach programs started by later tests.
    qunsetenv("QG_ARGS_OUT");
}

TEST(ProcessManager, StopsEveryProcessOfAName)
{
    guitest::CLogSink log;
    QTemporaryDir dir;
    // The pid keeps parallel runs from stopping each other's sleeper. At most 7 + 5 = 12
    // characters, the name fits the 15 that Linux keeps for a process.
    const QString name = QStringLiteral("qgsleep%1").arg(getpid() % 100000);
    const QString copy = dir.path() + QLatin1Char('/') + name;
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), copy));
    QProcess sleeper;
    sleeper.start(copy, {QStringLiteral("30")});
    ASSERT_TRUE(sleeper.waitForStarted(5000));
    qg_testing::CWatchdog dog(20000, qg_testing::FailAndExit("stopProcess", 20000));
    ProcessManager::instance()->stopProcess(name);
    // The launcher's wait may already have served the end of the sleeper.
    EXPECT_TRUE(sleeper.state() == QProcess::NotRunning || sleeper.waitForFinished(5000));
    // Qt reports an end by signal as CrashExit; a sleeper that ran out its 30 seconds would give
    // NormalExit.
    EXPECT_EQ(QProcess::CrashExit, sleeper.exitStatus());
    EXPECT_EQ(1, log.Count(QStringLiteral("killall -9 %1").arg(name)));

    ProcessManager::instance()->stopProcess(QStringLiteral("qg-nothing-by-this-name"));
    EXPECT_EQ(1, log.Count(QStringLiteral("killall -9 qg-nothing-by-this-name")));
}

TEST(DomainAnalysisTask, ReportsItsEndFromItsOwnThread)
{
    QThread thread;
    DomainAnalysisTask* task = new DomainAnalysisTask();
    // Only an object without a parent can be moved, which is why the task is made without one and
    // deleted through the thread's finished signal.
    task->moveToThread(&thread);
    bool finished = false;
    QObject::connect(&thread, &QThread::started, task, &DomainAnalysisTask::startTask);
    QObject::connect(&thread, &QThread::finished, task, &QObject::deleteLater);
    // Lives in the test's thread, so the lambda runs here while WaitFor serves events, and the
    // flag is touched by one thread only.
    QObject context;
    QObject::connect(task, &DomainAnalysisTask::domainAnalysisFinished, &context, [&finished] { finished = true; });
    thread.start();
    EXPECT_TRUE(guitest::WaitFor([&finished] { return finished; }, 10000)) << "no domainAnalysisFinished in 10 s";
    thread.quit();
    // A QThread must not be destroyed while it runs, so its end is awaited before the locals go.
    thread.wait();
}

}  // namespace
