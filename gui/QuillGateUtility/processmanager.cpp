/*
 * Starts an outside program and holds the calling code, but not its events, until the program
 * ends. Starting and stopping both log the command and then go through runAndWait, whose QProcess
 * lives on the stack for that one run. One shared instance, created at first use, serves all
 * callers.
 */
#include "processmanager.h"

#include <QEventLoop>
#include <QProcess>

#include "quillgatelog.h"

ProcessManager::ProcessManager(QObject* parent) : QObject(parent) {}

ProcessManager* ProcessManager::instance()
{
    static ProcessManager* s_manager = new ProcessManager();
    return s_manager;
}

// Waits in a local event loop, so the windows keep painting and the service
// links keep receiving while the program runs.
void ProcessManager::runAndWait(const QString& program, const QStringList& args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    QEventLoop loop;
    connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop, &QEventLoop::quit);
    // A program that cannot be started emits no finished signal, so this error must end the loop.
    // Other errors are left alone: a crash, for example, is still followed by finished.
    connect(&process, &QProcess::errorOccurred, &loop, [&loop](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            loop.quit();
        }
    });
    process.start(program, args);
    // A failure reported inside start() calls quit() on a loop that is not running yet, which has
    // no effect; without this return, exec() would wait forever.
    if (process.state() == QProcess::NotRunning && process.error() == QProcess::FailedToStart) {
        return;
    }
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

bool ProcessManager::startProcess(const QString& program, const QStringList& args, bool, bool, bool)
{
    QGLOG(QG_LOG_INFO, "processmanager", QStringLiteral("start %1, para:%2").arg(program, args.join(QLatin1Char(' '))));
    runAndWait(program, args);
    return true;
}

void ProcessManager::stopProcess(const QString& name)
{
    QStringList args{QStringLiteral("-9"), name};
    QGLOG(QG_LOG_INFO, "processmanager", QStringLiteral("killall %1").arg(args.join(QLatin1Char(' '))));
    runAndWait(QStringLiteral("killall"), args);
}
