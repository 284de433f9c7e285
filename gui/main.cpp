// Entry of the desktop program: one instance per user; a second start hands
// its request to the running instance over the notification port and ends.
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include "basefunc.h"
#include "configfile.h"
#include "fontsubstitution.h"
#include "instancecheck.h"
#include "jsonhandler.h"
#include "quillgatelog.h"
#include "serviceports.h"
#include "udpchannel.h"
#include "uimanager.h"
#include "uiroutes.h"

static const char PROXIMA_NOVA_SOFT_FONT[] = "../etc/ProximaNovaSoft.otf";
static const char FZLT_FONT[] = "../etc/FZLTHK.TTF";

#define MAINLOG(level, text) QGLOG(level, "main", text)

namespace {
constexpr int HANDOFF_EVENT = 28;
constexpr int HANDOFF_STATUS = 203;
constexpr int HANDOFF_WAIT_MS = 1000;
constexpr int OTHER_USER_WARN_MS = 3000;

// The user's own files: created private before anything is written to them.
void MakePrivateDir(const QString& path)
{
    // Only a directory made here gets mode 0700; an existing one keeps its mode. mkdir creates a
    // single level, so the parent must already exist.
    if (!QDir(path).exists()) {
        QDir().mkdir(path);
        chmod(path.toLocal8Bit().constData(), 0700);
    }
}

void MakePrivateFile(const QString& path)
{
    QFile file(path);
    if (!file.exists() && file.open(QIODevice::WriteOnly)) {
        file.close();
    }
    // Unlike the directories, an existing file is also set back to 0600 at each call.
    chmod(path.toLocal8Bit().constData(), 0600);
}

// A missing face is logged; the substitutes installed at start keep the
// windows readable.
void LoadFont(const char* relative, const char* errorText)
{
    // The font path is relative to the program's own directory, not the working directory, so the
    // start directory does not matter.
    const int id =
        QFontDatabase::addApplicationFont(QStringLiteral("%1/%2").arg(QCoreApplication::applicationDirPath(), relative));
    if (id == -1) {
        MAINLOG(QG_LOG_ERROR, QString::fromLatin1(errorText));
        return;
    }
    // Each face that loads becomes the application font, so the last successful call wins. main
    // loads Proxima Nova Soft first and FZLT second: FZLT is used when both load, Proxima Nova
    // Soft when only it does.
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (!families.isEmpty()) {
        QApplication::setFont(QFont(families.first(), -1, -1, false));
    }
}

QString JsonText(const QJsonObject& obj)
{
    return QString::fromUtf8(QJsonDocument(obj).toJson());
}
}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString dataDir = getAppDataLocation();
    for (const char* name : {"./temp", "./cert"}) {
        MakePrivateDir(QStringLiteral("%1/%2/").arg(dataDir, QLatin1String(name)));
    }
    QuillGateLog::instance()->regLog(QStringLiteral("./VelMarClientRunLog"), 3);
    ConfigFile::instance()->loadConfFile();

    bool downloadRequested = false;
    QString ip;
    int port = 0;
    const QStringList args = QCoreApplication::arguments();
    // Exactly one argument other than "-t" counts as an address. With no argument, with "-t" or
    // with more arguments the start is an ordinary one.
    if (args.size() == 2 && args.at(1) != QLatin1String("-t")) {
        QString url = args.at(1);
        parseAddr(url, ip, port);
        MAINLOG(QG_LOG_INFO, QStringLiteral("param 2 is %1").arg(url));
        // An address counts only with both a host and a port; otherwise the configured centre
        // stays. downloadRequested is set below in either case.
        if (!ip.isEmpty() && port != 0) {
            ConfigFile::instance()->m_confSvrIp = ip;
            ConfigFile::instance()->m_confSvrPort = port;
            MAINLOG(QG_LOG_INFO, QStringLiteral("center ip %1, port %2").arg(ip).arg(port));
        }
        downloadRequested = true;
    }

    installFontSubstitutions();
    LoadFont(PROXIMA_NOVA_SOFT_FONT, "load Proxima Nova Soft font error");
    LoadFont(FZLT_FONT, "load FZLT font error");

    const QString stateFile = QStringLiteral("%1/%2").arg(dataDir, QStringLiteral("./QuillGateClient.json"));
    JsonHandler json;
    const QString otherUserText = QStringLiteral("客户端已经由其他系统用户启动，不支持同时打开多个客户端进程！");
    // The first instance goes through this branch and returns from inside it. The code after the
    // branch runs only in a second start.
    if (!isAlreadyRunning(QStringLiteral("QuillGate"))) {
        // The lock is each user's own; the notification port is the
        // machine's: another user's program holding it would leave this one
        // deaf to the service.
        if (portHeldByOtherUser(notifyPort())) {
            MAINLOG(QG_LOG_ERROR, QStringLiteral("quillgate is already running for another user!"));
            trayNotifyInfo(nullptr, otherUserText, TIP_WARNING);
            // The event loop has not been started yet, so the warning needs this wait before the
            // process ends. Returning here also leaves the state file untouched, as it is created
            // and written only below.
            PauseInLoop(OTHER_USER_WARN_MS);
            return 0;
        }
        // The file must exist with mode 0600 before SystemUser, the first value main stores, is
        // written to it. A second start reads that value to tell whose instance is running.
        MakePrivateFile(stateFile);
        json.saveValueToJson(stateFile, QStringLiteral("SystemUser"), QDir::home().dirName());
        int code = 0;
        {
            // The block destroys the manager as soon as the event loop ends, while app still
            // exists; widgets must not outlive the QApplication.
            UiManager manager;
            manager.init();
            ConfigFile::instance()->initDonwloadConfig(downloadRequested);
            code = app.exec();
        }
        return code;
    }

    UdpChannel sender;
    // The centre address travels in its own message, sent before the hand-off event, and only when
    // the argument held both parts.
    if (!ip.isEmpty() && port != 0) {
        sender.onUdpSend(30, JsonText({{QStringLiteral("confSvrIp"), ip}, {QStringLiteral("confSvrPort"), port}}));
    }
    MAINLOG(QG_LOG_ERROR, QStringLiteral("quillgate is already running!"));
    sender.onUdpSend(15, JsonText({{QStringLiteral("svrid"), QString()},
                                   {QStringLiteral("g_authevent"), HANDOFF_EVENT},
                                   {QStringLiteral("g_authstatus"), HANDOFF_STATUS}}));
    // The name of the home directory stands for the user. A name other than the recorded one means
    // that the instance belongs to someone else, and the user is told so.
    if (json.readStringFromJson(stateFile, QStringLiteral("SystemUser"), QString()) != QDir::home().dirName()) {
        trayNotifyInfo(nullptr, otherUserText, TIP_WARNING);
        PauseInLoop(OTHER_USER_WARN_MS);
    }
    // sender stays alive while this loop runs, which leaves a second for the messages to go out.
    // The timer must be set before exec, or nothing here would end the loop. With the warning
    // above, the start lasts about four seconds in all.
    QTimer::singleShot(HANDOFF_WAIT_MS, &app, &QCoreApplication::quit);
    return app.exec();
}
