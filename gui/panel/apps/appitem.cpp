/*
 * Gives each application record an owner that finds its icon, first in the shared g_imageMap and
 * otherwise by a download. The constructor starts the lookup and onDownLoadFinished puts the
 * downloaded image into the cache.
 */
#include "appitem.h"

#include "downloadthread.h"
#include "iconcache.h"
#include "quillgatelog.h"
#include "uimanager.h"

#define ITEMLOG(level, text) QGLOG(level, "appitem", text)

// A record with an identifier never equals one without, even under the same name.
bool isSameApp(const App& a, const App& b)
{
    if (a.desktopId.isEmpty() && b.desktopId.isEmpty()) {
        return a.name == b.name;
    }
    return a.desktopId == b.desktopId;
}

AppItem::AppItem(App* app, QObject* parent) : QObject(parent), m_app(app)
{
    if (m_app->name != APP_ADD_NAME) {
        downLoadIcon();
    }
}

AppItem::~AppItem()
{
    // The download goes first, since it reports to this item. The QPointer is null when the thread
    // object is already gone, and deleting null does nothing.
    delete m_download.data();
    delete m_app;
}

void AppItem::downLoadIcon()
{
    ITEMLOG(QG_LOG_DEBUG, QStringLiteral("====== AppItem::downLoadIcon ======"));
    auto cached = g_imageMap.constFind(m_app->iconUrl);
    if (cached != g_imageMap.constEnd()) {
        // A cached entry without a usable pixmap also ends the lookup: nothing is downloaded and
        // m_iconLoaded stays false.
        if (cached.value() != nullptr && !cached.value()->isNull()) {
            m_pixmap = cached.value();
            m_iconLoaded = true;
        }
        return;
    }
    ITEMLOG(QG_LOG_INFO, QStringLiteral("down load %1 icon").arg(m_app->name));
    m_iconName = iconcache::newBaseName();
    m_download = iconcache::startDownload(m_app->iconUrl, m_iconName, this, SLOT(onDownLoadFinished()));
}

void AppItem::onDownLoadFinished()
{
    ITEMLOG(QG_LOG_DEBUG, QStringLiteral("====== AppItem::onDownLoadFinished ======"));
    iconcache::endDownload(sender(), this);
    m_download = nullptr;
    // Set before the icon is read, so true means the attempt is over, not that m_pixmap is set.
    m_iconLoaded = true;
    QImage image;
    if (!iconcache::readIcon(m_iconName, m_app->iconUrl, image, m_app->name)) {
        return;
    }
    auto* pixmap = new QPixmap(QPixmap::fromImage(image));
    if (pixmap->isNull()) {
        delete pixmap;
        return;
    }
    m_pixmap = pixmap;
    iconcache::store(m_app->iconUrl, m_iconName, pixmap);
}
