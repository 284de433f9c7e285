// The application portal: one tab per logged-in gateway with its
// applications as tiles.
#ifndef PORTALWINDOW_H
#define PORTALWINDOW_H

#include <QList>
#include <QSet>
#include <QWidget>

#include "appmgr.h"

class AppItem;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QTabWidget;

class PortalWindow : public QWidget, public IAppListView {
    Q_OBJECT
public:
    explicit PortalWindow(QWidget* parent = nullptr);
    ~PortalWindow() override;

    void setUserInfo(QString& userName, QString& userKey);
    void addAppByServerId(QString& serverId);
    void rmDesktopListByServer(QString& serverId);
    void addItemToListWidget(AppItem* item, QListWidget* list);
    void dealAppIsEmpty(QWidget* page);
    void setLabelImg(const QString& path, QLabel* label);

    // The tab of a gateway, found by its server id (kept as the tab's data).
    int tabOfServer(const QString& serverId) const;

    void appListCleared(const QString& serverId) override;
    void appListLoaded(const QString& serverId) override;
    void appItemRemoved(AppItem* item) override;

    QTabWidget* m_tabWidget;
    QString m_userId;

public slots:
    void on_appButtonClicked(QListWidgetItem* item);
    void on_appChangeUpdate(QList<AppItem*>* appChangeList);

private:
    QSet<QString> m_reloading;  // tabs taken down for a reload, built again after it
};

#endif
