/*
 * Keeps the applications of each server as a list of AppItem objects and stores them in one JSON
 * file per user key, with an array under each server id. A list received from a gateway enters
 * through mergeAppList, which updates the items, saves them and, on request, rebuilds them from
 * the file through readAppList. Registered views are told when a list is cleared or loaded and
 * when an item is removed. Clearing and reloading delete the items, so a pointer to an AppItem
 * must not be kept across either.
 */
#include "appmgr.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "appitem.h"
#include "basefunc.h"
#include "jsonhandler.h"
#include "ownerfile.h"
#include "quillgatelog.h"

#define MGRLOG(level, text) QGLOG(level, "appmgr", text)

AppMgr* AppMgr::m_inst = nullptr;

namespace {

// The stored array of one server, or false when there is none (no file,
// broken JSON, no key, or not an array).
bool storedAppArray(const QString& userKey, const QString& serverId, QJsonArray& out)
{
    JsonHandler json;
    const QJsonValue value = json.GetObjJsonValue(readFile(AppMgr::listFilePath(userKey)).toUtf8(), serverId);
    if (!value.isArray()) {
        return false;
    }
    out = value.toArray();
    return true;
}

// A missing key or a value of another type reads as empty text, so a damaged entry still yields a
// record.
QString storedText(const QJsonObject& obj, const char* key)
{
    const QJsonValue v = obj.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

bool storedFlag(const QJsonObject& obj, const char* key)
{
    const QJsonValue v = obj.value(QLatin1String(key));
    return v.isBool() && v.toBool();
}

}  // namespace

AppMgr* AppMgr::instance()
{
    if (m_inst == nullptr) {
        m_inst = new AppMgr;
    }
    return m_inst;
}

QString AppMgr::listFilePath(const QString& userKey)
{
    return QStringLiteral("%1/%2.json").arg(getAppDataLocation(), userKey);
}

// Never returns null: an unknown server gets an empty list that is entered in the map. Code that
// must not create an entry, such as restoreAppList, looks in m_appMap directly.
QList<AppItem*>* AppMgr::getAppList(QString& serverId)
{
    QList<AppItem*>* list = m_appMap.value(serverId, nullptr);
    if (list == nullptr) {
        list = new QList<AppItem*>;
        m_appMap.insert(serverId, list);
    }
    return list;
}

void AppMgr::clearLocked(const QString& serverId)
{
    MGRLOG(QG_LOG_INFO, QStringLiteral("========== AppMgr::clearAppListByServerId uid %1 ==========").arg(serverId));
    // This covers both an absent key and a key with a null list; the views are not told in either
    // case.
    if (m_appMap.value(serverId, nullptr) == nullptr) {
        m_appMap.remove(serverId);
        return;
    }
    // The views drop their tiles while the items are still whole.
    for (IAppListView* view : m_views) {
        view->appListCleared(serverId);
    }
    // The list leaves the map before its items are deleted, so the map never points to freed
    // items. Deleting an item also ends its running download and frees its App.
    QList<AppItem*>* list = m_appMap.take(serverId);
    qDeleteAll(*list);
    delete list;
}

void AppMgr::clearAppListByServerId(QString& serverId)
{
    clearLocked(serverId);
}

void AppMgr::readAppList(QString& userKey, QString& serverId)
{
    {
        // The lock covers the clearing and the rebuilding, so appListCleared reaches the views
        // with m_mutex held. It is released before appListLoaded, so there a view may call methods
        // that take it.
        QMutexLocker lock(&m_mutex);
        clearLocked(serverId);
        QJsonArray stored;
        // Without a stored array the server has no entry in the map after the clearing, yet the
        // views are still told that loading is over. A stored empty array gives an empty list
        // instead.
        if (storedAppArray(userKey, serverId, stored)) {
            auto* list = new QList<AppItem*>;
            for (const QJsonValue& value : stored) {
                const QJsonObject obj = value.toObject();
                auto* app = new App;
                app->serverId = serverId;
                app->desktopId = storedText(obj, "desktopId");
                app->name = storedText(obj, "name");
                app->url = storedText(obj, "url");
                app->iconUrl = storedText(obj, "iconUrl");
                app->expired = storedFlag(obj, "expired");
                app->regularUse = storedFlag(obj, "regularUse");
                app->isNew = storedFlag(obj, "new");
                // The item takes over app and starts its icon lookup at once.
                list->append(new AppItem(app, nullptr));
                MGRLOG(QG_LOG_INFO, QStringLiteral("AppMgr::readAppList read app %1, serverId %2").arg(app->name, serverId));
            }
            m_appMap.insert(serverId, list);
        }
    }
    for (IAppListView* view : m_views) {
        view->appListLoaded(serverId);
    }
}

// Writes the list as it is in memory. A server not yet in the map gets an empty list from
// getAppList, and so an empty array in the file.
void AppMgr::saveAppList(QString& userKey, QString& serverId)
{
    QJsonArray array;
    for (AppItem* item : *getAppList(serverId)) {
        const App& app = *item->m_app;
        array.append(QJsonObject{{"desktopId", app.desktopId},
                                 {"name", app.name},
                                 {"url", app.url},
                                 {"iconUrl", app.iconUrl},
                                 {"expired", app.expired},
                                 {"regularUse", app.regularUse},
                                 {"new", app.isNew}});
    }
    QMutexLocker lock(&m_mutex);
    const QString path = listFilePath(userKey);
    JsonHandler json;
    json.saveValueToJson(path, serverId, array);
    restrictToOwner(path);
}

void AppMgr::saveAppMap(QString& userKey)
{
    // keys() returns a copy, so the loop does not depend on the map while saveAppList calls
    // getAppList, which can insert into it.
    QStringList ids = m_appMap.keys();
    for (QString& id : ids) {
        saveAppList(userKey, id);
    }
}

// Copies only expired and regularUse from the file to items already in memory. It neither adds nor
// removes items, and leaves the map unchanged when the file or the map has no list.
void AppMgr::restoreAppList(QString& userKey, QString& serverId)
{
    QMutexLocker lock(&m_mutex);
    QJsonArray stored;
    if (!storedAppArray(userKey, serverId, stored)) {
        return;
    }
    QList<AppItem*>* list = m_appMap.value(serverId, nullptr);
    if (list == nullptr) {
        return;
    }
    for (const QJsonValue& value : stored) {
        const QJsonObject obj = value.toObject();
        App key;
        key.name = storedText(obj, "name");
        key.desktopId = storedText(obj, "desktopId");
        for (AppItem* item : *list) {
            // The same rule as isSameApp: equal identifiers, with the name deciding only when both
            // are empty. The loop goes on after a match, so duplicates in memory all get the
            // flags.
            const bool match = key.desktopId == item->m_app->desktopId &&
                               (!key.desktopId.isEmpty() || key.name == item->m_app->name);
            if (match) {
                item->m_app->expired = storedFlag(obj, "expired");
                item->m_app->regularUse = storedFlag(obj, "regularUse");
            }
        }
    }
}

void AppMgr::restoreAppMap(QString& userKey)
{
    QStringList ids = m_appMap.keys();
    for (QString& id : ids) {
        restoreAppList(userKey, id);
    }
}

// Applications that are no longer received stay in the list, marked expired. With A and B in the
// list and B and C received, A ends expired, B current and C added as new.
void AppMgr::mergeAppList(QString& userKey, QString& serverId, const QList<App>& received, bool reload)
{
    QList<AppItem*>* list = getAppList(serverId);
    // Taken before anything is appended: when the list starts empty, none of its applications is
    // marked new.
    const bool hadList = !list->isEmpty();
    // All items are marked expired first and the received ones cleared below; what is still marked
    // afterwards was not received.
    for (AppItem* item : *list) {
        item->m_app->expired = true;
        item->m_app->isNew = false;
    }
    for (const App& incoming : received) {
        AppItem* match = nullptr;
        for (AppItem* item : *list) {
            if (isSameApp(*item->m_app, incoming)) {
                match = item;
                break;
            }
        }
        // A known application keeps its item and its regularUse flag. Its icon is not looked up
        // again here, even under a new iconUrl; a reload does that by creating new items.
        if (match != nullptr) {
            App* app = match->m_app;
            app->expired = false;
            app->name = incoming.name;
            app->url = incoming.url;
            app->iconUrl = incoming.iconUrl;
            app->desktopId = incoming.desktopId;
            continue;
        }
        auto* app = new App(incoming);
        app->serverId = serverId;
        app->expired = false;
        app->regularUse = false;
        app->isNew = hadList;
        // Later records are compared with this item too, so an application received twice updates
        // it instead of being added again.
        list->append(new AppItem(app, nullptr));
    }
    // Saving must come before the reload, because readAppList discards the items in memory and
    // builds them from the file.
    saveAppList(userKey, serverId);
    if (reload) {
        readAppList(userKey, serverId);
    }
}

// The item leaves the list first, then the views drop it while it is still whole. deleteLater puts
// the deletion off until control returns to the event loop, so a caller working inside one of the
// item's signals can finish. The file keeps the record until the next save.
void AppMgr::removeAppItem(QString& serverId, AppItem* item)
{
    getAppList(serverId)->removeOne(item);
    for (IAppListView* view : m_views) {
        view->appItemRemoved(item);
    }
    item->deleteLater();
}

void AppMgr::addView(IAppListView* view)
{
    // A view registered twice would otherwise get each notice twice.
    if (!m_views.contains(view)) {
        m_views.append(view);
    }
}

// A view must be taken out before it is destroyed, as the notices call every pointer still in
// m_views.
void AppMgr::removeView(IAppListView* view)
{
    m_views.removeAll(view);
}
