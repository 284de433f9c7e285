/*
 * Shows the apps of each server as clickable tiles, with one tab per server. The server id stored
 * in the tab's data is the key for finding a tab; the alias is just its caption. The page is
 * registered with AppMgr as a view: a cleared list drops the server's tab, a loaded one builds it
 * again, and a removed item takes its tiles along. Tiles hold plain pointers to the manager's
 * items, so they have to be removed or detached when those items go.
 */
#include "portalwindow.h"

#include <QLabel>
#include <QListWidget>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>

#include "appbutton.h"
#include "appitem.h"
#include "appurl.h"
#include "configfile.h"
#include "emptyhint.h"
#include "panelresources.h"
#include "quillgatelog.h"
#include "toast.h"

#define AWLOG(level, text) QGLOG(level, "portalwindow", text)

namespace {

const char kPortalTabStyle[] =
    "QTabWidget::pane{border:none;background:transparent;top:5px;}"
    "QTabBar{background:transparent;}"
    "QTabBar::tab{background:transparent;height:25px;min-width:40px;font-family:\"FZLanTingHei-R-GBK\";"
    "font-size:13px;font-weight:400;color:rgba(46,46,46,0.5);}"
    "QTabBar::tab:selected{color:rgba(40,40,40,1);border-bottom:3px solid #FF7D41;}";

const char kPortalScrollStyle[] =
    "QScrollBar:vertical{width:6px;background:rgb(244,245,251);border-radius:3px;}"
    "QScrollBar::handle:vertical{background:rgb(188,196,208);border-radius:3px;}"
    "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{background:rgb(244,245,251);height:0px;}";

const char kPortalItemStyle[] = "QListWidget::Item{margin-top:5px; margin-left:5px;}";

}  // namespace

PortalWindow::PortalWindow(QWidget* parent) : QWidget(parent), m_tabWidget(new QTabWidget(this))
{
    initPanelResources();
    m_tabWidget->setGeometry(5, 25, 300, 450);
    m_tabWidget->setStyleSheet(QLatin1String(kPortalTabStyle));
    AppMgr::instance()->addView(this);
}

// Unregisters the page so that the manager does not call a view that is gone.
PortalWindow::~PortalWindow() { AppMgr::instance()->removeView(this); }

void PortalWindow::setUserInfo(QString&, QString& userKey) { m_userId = userKey; }

// Returns -1 when the server has no tab. Callers use that both to avoid a second tab and to ignore
// servers not shown.
int PortalWindow::tabOfServer(const QString& serverId) const
{
    for (int i = 0; i < m_tabWidget->count(); ++i) {
        if (m_tabWidget->tabBar()->tabData(i).toString() == serverId) {
            return i;
        }
    }
    return -1;
}

// Does nothing if the server already has a tab, so a refresh must call rmDesktopListByServer
// first, as on_appChangeUpdate does.
void PortalWindow::addAppByServerId(QString& serverId)
{
    AWLOG(QG_LOG_DEBUG, QStringLiteral("====== PortalWindow::addAppByServerId ======"));
    const QString alias = ConfigFile::instance()->getServerAliasByServerUid(serverId);
    if (tabOfServer(serverId) >= 0) {
        return;
    }
    auto* page = new QWidget;
    const int index = m_tabWidget->addTab(page, alias);
    m_tabWidget->setTabToolTip(index, alias);
    m_tabWidget->tabBar()->setTabData(index, serverId);
    AWLOG(QG_LOG_INFO, QStringLiteral("app window add %1 desktop").arg(alias));

    // A child of the page, so the list and its tiles are deleted together with the page.
    auto* list = new QListWidget(page);
    list->setGeometry(6, 10, 300, 445);
    list->setViewMode(QListView::IconMode);
    list->setResizeMode(QListView::Adjust);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setFrameShape(QFrame::NoFrame);
    list->setStyleSheet(QLatin1String(kPortalItemStyle));
    auto* bar = new QScrollBar(Qt::Vertical, list);
    bar->setStyleSheet(QLatin1String(kPortalScrollStyle));
    list->setVerticalScrollBar(bar);

    QList<AppItem*>* apps = AppMgr::instance()->getAppList(serverId);
    // A server without apps keeps its tab, which then shows the empty hint.
    if (apps->isEmpty()) {
        dealAppIsEmpty(page);
        AWLOG(QG_LOG_ERROR, QStringLiteral("server %1 app list is null").arg(serverId));
        return;
    }
    for (AppItem* item : *apps) {
        addItemToListWidget(item, list);
        AWLOG(QG_LOG_INFO, QStringLiteral("add app %1 to server %2").arg(item->m_app->name, serverId));
    }
}

void PortalWindow::rmDesktopListByServer(QString& serverId)
{
    AWLOG(QG_LOG_DEBUG, QStringLiteral("====== PortalWindow::rmDesktopListByServer ======"));
    const int index = tabOfServer(serverId);
    if (index < 0) {
        return;
    }
    // Fetched before removeTab, which only takes the page out of the tabs without deleting it;
    // afterwards the index would mean the next tab.
    QWidget* page = m_tabWidget->widget(index);
    m_tabWidget->removeTab(index);
    // The tiles go with the page now: none may outlive the items they show.
    page->hide();
    page->deleteLater();
    // The page lives on until control returns to the event loop, so its tiles could still deliver
    // a click. on_appButtonClicked stops at a tile whose item is null.
    for (AppButton* tile : page->findChildren<AppButton*>()) {
        tile->m_item = nullptr;
        tile->setEnabled(false);
    }
    AWLOG(QG_LOG_INFO, QStringLiteral("app window remove %1 desktop")
                           .arg(ConfigFile::instance()->getServerAliasByServerUid(serverId)));
}

void PortalWindow::addItemToListWidget(AppItem* item, QListWidget* list)
{
    // Tiles follow the list's order: each new one goes at the end.
    auto* entry = new QListWidgetItem;
    entry->setSizeHint(QSize(73, 73));
    list->addItem(entry);
    // The tile gets its list entry as well as the item, because buttonClicked reports the entry
    // and the handler finds the tile from it. setItemWidget below passes the tile to the list.
    auto* tile = new AppButton(item, entry, list->viewport());
    tile->setCollectFlag(item->m_app->regularUse);
    if (item->m_app->isNew) {
        tile->setNewAppFlag();
    }
    if (item->m_app->expired) {
        tile->setExpiredFlag();
    }
    connect(tile, &AppButton::buttonClicked, this, &PortalWindow::on_appButtonClicked);
    list->setItemWidget(entry, tile);
    tile->show();
    list->setStyleSheet(QLatin1String(kPortalItemStyle));
}

// Opens the app's address, or clears the app away if it has expired. An app that is still valid
// but has no address does nothing on a click.
void PortalWindow::on_appButtonClicked(QListWidgetItem* entry)
{
    AWLOG(QG_LOG_DEBUG, QStringLiteral("====== PortalWindow::on_appButtonClicked ======"));
    AppButton* tile = appButtonOf(entry);
    if (tile == nullptr || tile->m_item == nullptr) {
        return;
    }
    AppItem* item = tile->m_item;
    // Copied because it is needed again for saving, after the item has been removed.
    QString serverId = item->m_app->serverId;
    if (!item->m_app->expired) {
        AWLOG(QG_LOG_INFO, QStringLiteral("app window on_appButtonClicked url: %1").arg(item->m_app->url));
        if (!item->m_app->url.isEmpty()) {
            openAppUrl(item->m_app->url, this, "portalwindow");
        }
        return;
    }
    // Taken before the tile goes, as the toast below still shows the name. The tile is removed
    // first and then the item it points to, and the list is saved last so that it is stored
    // without the expired app.
    const QString name = tile->m_nameLabel->text();
    removeTileEntry(entry);
    AppMgr::instance()->removeAppItem(serverId, item);
    Toast::showTipAnimation(QStringLiteral("\"%1\"应用已过期，已自动清除").arg(name), this);
    AppMgr::instance()->saveAppList(m_userId, serverId);
}

void PortalWindow::on_appChangeUpdate(QList<AppItem*>* appChangeList)
{
    QString last;
    for (AppItem* item : *appChangeList) {
        QString id = item->m_app->serverId;
        // Rebuilds a server's tab once per run of neighbouring items: servers A, A, B cause two
        // rebuilds, while A, B, A cause three with the same tabs shown.
        if (id == last) {
            continue;
        }
        last = id;
        rmDesktopListByServer(id);
        addAppByServerId(id);
    }
}

void PortalWindow::dealAppIsEmpty(QWidget* page)
{
    // Both areas are centred on x 160, and the second starts at y 200, where the first ends (60 +
    // 140).
    showEmptyHint(page, QRect(70, 60, 180, 140), QRect(50, 200, 220, 60));
}

void PortalWindow::setLabelImg(const QString& path, QLabel* label) { setScaledPicture(path, label); }

void PortalWindow::appListCleared(const QString& serverId)
{
    if (tabOfServer(serverId) < 0) {
        return;
    }
    QString id = serverId;
    rmDesktopListByServer(id);
    // Remembers that this server had a tab, since the tab itself, the only other record of it, is
    // gone by now.
    m_reloading.insert(serverId);
}

void PortalWindow::appListLoaded(const QString& serverId)
{
    // remove returns false for a server that appListCleared did not note, so a load brings back a
    // tab that was shown before but never opens a new one.
    if (!m_reloading.remove(serverId)) {
        return;
    }
    QString id = serverId;
    addAppByServerId(id);
}

void PortalWindow::appItemRemoved(AppItem* item)
{
    // Searches the lists of all tabs, so it does not depend on the item's server id.
    for (QListWidget* list : m_tabWidget->findChildren<QListWidget*>()) {
        removeTilesOf(list, item);
    }
}
