// The upgrade tool: "0" as the only argument is a run the user asked for;
// anything else is the desktop program's daily automatic run.
#include <QApplication>
#include <QFile>
#include <QFont>
#include <QFontDatabase>

#include "configfile.h"
#include "instancecheck.h"
#include "quillgatelog.h"
#include "updatehandle.h"
#include "upgradeui.h"

#define MAINLOG(level, text) QGLOG(level, "main", text)

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // The images and the style sheet live in the tool's static library.
    Q_INIT_RESOURCE(resources);
    // A style sheet that cannot be opened is no reason to stop: the tool goes on with the default
    // look.
    QFile style(QStringLiteral(":/res/style.qss"));
    if (style.open(QIODevice::ReadOnly)) {
        app.setStyleSheet(QString::fromUtf8(style.readAll()));
    }
    QuillGateLog::instance()->regLog(QStringLiteral("./QuillGateUpgrade"), QG_LOG_INFO);
    // arguments() starts with the program's own path, so mid(1) leaves just what the caller
    // passed: a run with "0" hands over a list holding "0".
    const bool automatic = UpdateHandle::isAutomaticRun(app.arguments().mid(1));
    // Checked after regLog, so that the refusal reaches the log.
    if (isAlreadyRunning(QStringLiteral("QuillGateUpgrade"))) {
        MAINLOG(QG_LOG_ERROR, QStringLiteral("QuillGateUpgrade is already running\n"));
        return 0;
    }
    // Found from the executable's folder, so the working directory does not matter. A font that
    // cannot be loaded gives -1.
    const int font = QFontDatabase::addApplicationFont(
        QStringLiteral("%1/../etc/FZLTHK.TTF").arg(QCoreApplication::applicationDirPath()));
    if (font < 0 || QFontDatabase::applicationFontFamilies(font).isEmpty()) {
        MAINLOG(QG_LOG_ERROR, QStringLiteral("load FZLT font error"));
        return 0;
    }
    QApplication::setFont(QFont(QFontDatabase::applicationFontFamilies(font).first()));
    ConfigFile* conf = ConfigFile::instance();
    // Other load results do not end the run here.
    if (conf->loadConfFile() == ConfigFile::LOAD_NO_PLATFORM) {
        return 0;
    }
    const QString stars(35, QLatin1Char('*'));
    MAINLOG(QG_LOG_INFO, stars);
    MAINLOG(QG_LOG_INFO, QStringLiteral("quillgate start upgrade"));
    MAINLOG(QG_LOG_INFO, stars);
    // Declared before the handle that gets its address, so it is destroyed after it.
    DialogUi ui;
    UpdateHandle handle(conf, &ui);
    const int ret = handle.start(automatic);
    MAINLOG(QG_LOG_INFO, stars);
    MAINLOG(QG_LOG_INFO, QStringLiteral("quillgate upgrade end, ret:%1").arg(ret));
    MAINLOG(QG_LOG_INFO, stars);
    // The exit code is 0 even when ret reports a failure; ret goes to the log.
    return 0;
}
