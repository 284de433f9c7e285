// The registry of every gateway's applications (server id -> list) and the
// per-user list file that keeps them and their marks between runs.
#ifndef APPMGR_H
#define APPMGR_H

#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>

class AppItem;
struct App;

// A view that shows items of the registry: told before items it may hold go
// away (the server's list is still registered then) and after a gateway's
// list was loaded again, so it never keeps a pointer to a deleted item.
class IAppListView {
public:
    virtual ~IAppListView() = default;
    virtual void appListCleared(const QString& serverId) = 0;
    virtual void appListLoaded(const QString& serverId) = 0;
    virtual void appItemRemoved(AppItem* item) = 0;
};

class AppMgr {
public:
    static AppMgr* instance();

    QList<AppItem*>* getAppList(QString& serverId);
    void readAppList(QString& userKey, QString& serverId);
    void saveAppList(QString& userKey, QString& serverId);
    void saveAppMap(QString& userKey);
    void restoreAppList(QString& userKey, QString& serverId);
    void restoreAppMap(QString& userKey);
    void clearAppListByServerId(QString& serverId);
    // Merges a list the gateway sent into the server's list (marks as
    // described with the file format), saves it and, with reload, reads it
    // back as fresh items.
    void mergeAppList(QString& userKey, QString& serverId, const QList<App>& received, bool reload);
    // Takes one item out of its gateway's list; the views drop it first. The
    // item is deleted once control is back in the event loop.
    void removeAppItem(QString& serverId, AppItem* item);

    void addView(IAppListView* view);
    void removeView(IAppListView* view);

    static QString listFilePath(const QString& userKey);

    QMap<QString, QList<AppItem*>*> m_appMap;
    QMutex m_mutex;

private:
    AppMgr() = default;
    void clearLocked(const QString& serverId);

    QList<IAppListView*> m_views;
    static AppMgr* m_inst;
};

#endif
