/*
 * Runs panel code against the process-wide ConfigFile, ServerMgr and AppMgr singletons. The rig's
 * constructor redirects the data folder and fills the gateway list, tests then add apps through
 * the registry or the list file, and the destructor empties those singletons again. Because this
 * state is global, two rigs alive at once would overwrite each other's gateways and environment.
 */
#include "PanelRig.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>

#include "app.h"
#include "appitem.h"
#include "appmgr.h"
#include "configfile.h"
#include "servermgr.h"
#include "toast.h"
#include "uimanager.h"
#include "qg_testing/TestPaths.h"

namespace guitest {

CUrlCatcher::CUrlCatcher()
{
    // Qt calls the handler by slot name, so the string "open" must keep matching the slot declared
    // in the class.
    for (const char* scheme : {"http", "https", "file", "ftp"}) {
        QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "open");
    }
}

CUrlCatcher::~CUrlCatcher()
{
    for (const char* scheme : {"http", "https", "file", "ftp"}) {
        QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
    }
}

void CUrlCatcher::open(const QUrl& url)
{
    opened << url.toString();
}

CPanelRig::CPanelRig(const QStringList& gateways)
{
    m_oldData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", m_dir.path().toUtf8());
    QDir().mkpath(DataDir() + QStringLiteral("/temp"));
    QList<ServerItem>& list = ConfigFile::instance()->m_conf->svrList;
    list.clear();
    for (const QString& id : gateways) {
        ServerItem item;
        item.svr_id = id;
        item.alias = QStringLiteral("Gate %1").arg(id);
        list.append(item);
    }
    // The manager gets the address of the configuration's own list, so the list is filled first;
    // the states are set after that, by id.
    ServerMgr::instance()->init(&list);
    for (QString id : gateways) {
        ServerMgr::instance()->UpdateServerState(id, 1);
    }
}

// Items and toasts go before the icon cache, and the gateway list last. The temporary folder
// outlives this body, so the variable is restored before the folder is removed.
CPanelRig::~CPanelRig()
{
    AppMgr* registry = AppMgr::instance();
    // keys() returns a separate list, so clearing entries inside the loop does not disturb the
    // iteration.
    for (QString id : registry->m_appMap.keys()) {
        registry->clearAppListByServerId(id);
    }
    TakeToasts();
    // Carries out pending deleteLater() calls now, including those just queued by TakeToasts,
    // without needing an event loop to run.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // No page or item is left to show the cached icons.
    qDeleteAll(g_imageMap);
    g_imageMap.clear();
    ConfigFile::instance()->m_conf->svrList.clear();
    ServerMgr::instance()->init(nullptr);
    // A null value means the variable was unset, while an empty but set one is put back as empty.
    if (m_oldData.isNull()) {
        qunsetenv("XDG_DATA_HOME");
    } else {
        qputenv("XDG_DATA_HOME", m_oldData);
    }
}

QString CPanelRig::ListPath() const
{
    return AppMgr::listFilePath(userKey);
}

bool CPanelRig::StartIcons()
{
    return m_icons.Start(QStringLiteral(QG_PYTHON), {(QString::fromUtf8(QG_SOURCE_DIR) + QStringLiteral("/testing/iconserver/iconserver.py"))});
}

QString CPanelRig::IconUrl(const char* route) const
{
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_icons.Port()).arg(QLatin1String(route));
}

void CPanelRig::Load(const QString& serverId, const QList<App>& apps)
{
    QString id = serverId;
    QList<AppItem*>* list = AppMgr::instance()->getAppList(id);
    for (const App& app : apps) {
        // Each entry is a heap copy, so setting serverId leaves the caller's app unchanged.
        // Repeated loads append to the list.
        auto* record = new App(app);
        record->serverId = serverId;
        list->append(new AppItem(record, nullptr));
    }
}

void CPanelRig::WriteFile(const QByteArray& text) const
{
    QFile file(ListPath());
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(text);
}

QByteArray CPanelRig::ReadFile() const
{
    // A missing file reads as empty bytes, just like an empty one.
    QFile file(ListPath());
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

App MakeApp(const QString& name, const QString& desktopId, const QString& url, bool favourite)
{
    App app;
    app.name = name;
    app.desktopId = desktopId;
    app.url = url;
    // An address no peer answers: the icon question settles as a failure.
    app.iconUrl = QStringLiteral("no-such-scheme://%1").arg(name);
    app.regularUse = favourite;
    return app;
}

QStringList TakeToasts()
{
    QStringList out;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* toast = qobject_cast<Toast*>(w)) {
            if (toast->isVisible()) {
                out << toast->findChild<QLabel*>(QStringLiteral("label"))->text();
            }
            // Deletion is deferred, so hiding keeps a second call from reporting the same toast
            // again.
            toast->hide();
            toast->deleteLater();
        }
    }
    out.sort();  // the order of top-level windows is not the order shown
    return out;
}

}  // namespace guitest
