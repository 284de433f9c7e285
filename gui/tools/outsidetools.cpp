/*
 * Opens programs that stand outside the desktop program: each function builds a path below
 * programDir and hands it to QProcess, the desktop or ProcessManager. The log and the SPI tool are
 * looked for on disk first, and a missing one comes back as a text to show.
 */
#include "outsidetools.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include "processmanager.h"
#include "quillgatelog.h"

const QString SERVICE_LOG_PATH = QStringLiteral("../data/VelMarServiceRunLog.txt");

QString openServiceLog(const QString& programDir)
{
    // With programDir /opt/q/bin this gives /opt/q/bin/../data/VelMarServiceRunLog.txt; the ".."
    // stays in the path until cleanPath shortens it for the notice.
    const QString path = QStringLiteral("%1/%2").arg(programDir, SERVICE_LOG_PATH);
    QGLOG(QG_LOG_INFO, "outsidetools", QStringLiteral("showLogActFunc, path:%1").arg(path));
    if (!QFileInfo::exists(path)) {
        return QStringLiteral("运行日志不存在，无法查看");
    }
    // The path is one argument, never part of a command line.
    if (!QProcess::startDetached(QStringLiteral("pluma"), {path}) &&
        !QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
        return QStringLiteral("未找到可显示文本的程序，无法打开运行日志，日志位于：%1").arg(QDir::cleanPath(path));
    }
    return QString();
}

QString runSpiTool(const QString& programDir)
{
    const QString path = QStringLiteral("%1/%2").arg(programDir, QStringLiteral("./spi/SPIMgrTool.exe"));
    if (!QFileInfo::exists(path)) {
        QGLOG(QG_LOG_ERROR, "outsidetools", QStringLiteral("%1 file is not exist.").arg(path));
        return QStringLiteral("SPI管理工具不存在,请确认是否已安装.");
    }
    ProcessManager::instance()->startProcess(path, QStringList(), true, false, false);
    return QString();
}

void runUpgradeTool(const QString& programDir, const QString& runKind)
{
    // Ended first, so that the new run with its own runKind does not meet an older one.
    ProcessManager::instance()->stopProcess(QStringLiteral("QuillGateUpgrade"));
    ProcessManager::instance()->startProcess(QStringLiteral("%1/QuillGateUpgrade").arg(programDir), {runKind}, false,
                                             false, false);
}
