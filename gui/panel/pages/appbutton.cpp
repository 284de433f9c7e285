/*
 * Shows one application as a clickable tile and fetches its icon when the item has none loaded
 * yet. The constructor puts up the default picture first, then either takes the item's pixmap or
 * starts a download whose end arrives in onDownLoadFinished, which also feeds the shared icon
 * cache. Clicks are passed on as buttonClicked with the list entry, so the owner of the list
 * decides what they mean. The free functions at the end find and remove tiles in a list; removal
 * is deferred, so a tile can outlive both its entry and its item for a short while.
 */
#include "appbutton.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

#include "appitem.h"
#include "downloadthread.h"
#include "iconcache.h"
#include "panelresources.h"
#include "quillgatelog.h"

#define BTNLOG(level, text) QGLOG(level, "appbutton", text)

namespace {
const QSize kTileIconSize(35, 25);
// Where the new and expired badges end, near the tile's top-right corner.
const int kFlagRight = 58;
}

// The item is read here without a null check, so it must exist and carry its m_app. The tile keeps
// plain pointers to item and entry and owns neither.
AppButton::AppButton(AppItem* item, QListWidgetItem* listItem, QWidget* parent)
    : QPushButton(parent), m_item(item), m_listItem(listItem)
{
    initPanelResources();
    setFixedSize(62, 62);
    setStyleSheet(QStringLiteral("QPushButton{border:0px; background-color:#ffffff;}"));
    setShadow(Qt::lightGray, 2, 10);

    auto* column = new QVBoxLayout(this);
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);
    auto* iconRow = new QHBoxLayout;
    iconRow->setContentsMargins(5, 15, 5, 0);
    m_iconLabel = new QLabel(this);
    m_iconLabel->setFixedSize(kTileIconSize);
    m_iconLabel->setAlignment(Qt::AlignCenter);
    iconRow->addWidget(m_iconLabel);
    auto* nameRow = new QHBoxLayout;
    m_nameLabel = new QLabel(this);
    // Names come from the gateway: shown as text, never as markup.
    m_nameLabel->setTextFormat(Qt::PlainText);
    m_nameLabel->setFixedHeight(20);
    m_nameLabel->setAlignment(Qt::AlignCenter);
    m_nameLabel->setFont(QFont(QStringLiteral("FZLanTingHei-R-GBK"), 8, QFont::Normal));
    m_nameLabel->setStyleSheet(QStringLiteral("color: #2e3e59;"));
    m_nameLabel->setText(item->m_app->name);
    nameRow->addWidget(m_nameLabel);
    column->addLayout(iconRow);
    column->addLayout(nameRow);

    // The two corner labels are in no layout: they lie over the icon at fixed places, the badge on
    // the right and the mark on the left.
    m_flagLabel = new QLabel(this);
    m_flagLabel->setGeometry(38, 0, 20, 12);
    m_flagLabel->setScaledContents(true);
    m_markLabel = new QLabel(this);
    m_markLabel->setGeometry(5, 5, 10, 10);
    m_markLabel->setScaledContents(true);

    // Set before the icon is looked for, so the tile has a picture while a download runs and keeps
    // it if that fails.
    setAppButtonPix(QPixmap(QStringLiteral(":res/defaultapp.png")));
    setToolTip(item->m_app->url.isEmpty() ? item->m_app->name : item->m_app->url);
    connect(this, &QPushButton::clicked, this, &AppButton::onButtonClicked);

    // An item marked as loaded but without a usable pixmap keeps the default picture and is not
    // downloaded again by this tile.
    if (item->m_iconLoaded) {
        if (item->m_pixmap != nullptr && !item->m_pixmap->isNull()) {
            setAppButtonPix(*item->m_pixmap);
        }
    } else if (item->m_app->name != APP_ADD_NAME) {
        // The name is kept in the member because onDownLoadFinished needs it to find the file. The
        // entry named APP_ADD_NAME gets no download.
        m_iconName = iconcache::newBaseName();
        m_download = iconcache::startDownload(item->m_app->iconUrl, m_iconName, this, SLOT(onDownLoadFinished()));
    }
    BTNLOG(QG_LOG_INFO, QStringLiteral("AppButton::AppButton name %1, serverId %2").arg(item->m_app->name, item->m_app->serverId));
}

AppButton::~AppButton()
{
    // Ends a transfer still running with the tile. The QPointer is null if the download is already
    // gone, and deleting null does nothing.
    delete m_download.data();
}

// A widget holds one graphics effect: setGraphicsEffect deletes the previous one, so calling this
// on every hover does not pile up shadows.
void AppButton::setShadow(const QColor& colour, int dy, int blur)
{
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setOffset(0, dy);
    shadow->setColor(colour);
    shadow->setBlurRadius(blur);
    setGraphicsEffect(shadow);
}

// An empty path clears the label. The badge label is resized to its picture first, so the scaling
// below leaves a badge at its own size, while a mark is fitted into its fixed 10x10.
void AppButton::setCornerPix(QLabel* label, const QString& path)
{
    if (path.isEmpty()) {
        label->setPixmap(QPixmap());
        return;
    }
    const QPixmap picture(path);
    if (label == m_flagLabel) {
        // The badges' words differ in length: each badge keeps its own width,
        // its right edge at the tile's corner.
        label->setGeometry(kFlagRight - picture.width(), 0, picture.width(), picture.height());
    }
    label->setPixmap(picture.scaled(label->size(), Qt::KeepAspectRatio, Qt::FastTransformation));
}

void AppButton::setAppButtonPix(QPixmap pixmap)
{
    // The proportions are kept: a 100x100 icon becomes 25x25 and is centred in the 35x25 label.
    m_iconLabel->setPixmap(pixmap.scaled(kTileIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void AppButton::setNewAppFlag()
{
    setCornerPix(m_flagLabel, QStringLiteral(":res/new.png"));
}

void AppButton::setExpiredFlag()
{
    // New and expired share one label, so this replaces a new badge set earlier.
    setCornerPix(m_flagLabel, QStringLiteral(":res/expired.png"));
    setStyleSheet(QStringLiteral("QPushButton{border:none;background-color:rgb(248,249,253);}"));
    setShadow(QColor(220, 220, 220), 2, 5);
    // From here on the hover handlers leave the pale shadow alone.
    m_isExpired = true;
}

void AppButton::setCollectFlag(bool on)
{
    setCornerPix(m_markLabel, on ? QStringLiteral(":res/collection.png") : QString());
}

void AppButton::setFrdUseFlag(bool on)
{
    // Uses the same label as setCollectFlag, so whichever is called last shows. Unlike there, off
    // has a picture too: the add mark.
    setCornerPix(m_markLabel, on ? QStringLiteral(":res/delapp.png") : QStringLiteral(":res/addapp.png"));
    m_isFrdUse = on;
}

void AppButton::onButtonClicked()
{
    emit buttonClicked(m_listItem);
}

void AppButton::onDownLoadFinished()
{
    BTNLOG(QG_LOG_DEBUG, QStringLiteral("====== AppButton::onDownLoadFinished ======"));
    // Comes before any return, so the download is released on each path. sender() is valid only
    // while the slot runs on a signal.
    iconcache::endDownload(sender(), this);
    m_download = nullptr;
    // The tile's item may have left the list while its icon was on the way:
    // the tile is going too and wants no icon.
    if (m_item == nullptr || m_item->m_app == nullptr) {
        return;
    }
    QImage image;
    const QString iconUrl = m_item->m_app->iconUrl;
    // This slot also runs after a failed download; then there is normally no readable file and the
    // tile keeps the default picture.
    if (!iconcache::readIcon(m_iconName, iconUrl, image, m_item->m_app->name)) {
        return;
    }
    auto* pixmap = new QPixmap(QPixmap::fromImage(image.scaled(kTileIconSize, Qt::KeepAspectRatio, Qt::FastTransformation)));
    if (pixmap->isNull()) {
        delete pixmap;
        return;
    }
    // The pixmap belongs to the cache from here on. The label makes its own copy, so the tile does
    // not depend on it.
    iconcache::store(iconUrl, m_iconName, pixmap);
    m_iconLabel->setPixmap(*pixmap);
    update();
}

void AppButton::enterEvent(QEvent* event)
{
    if (!m_isExpired) {
        setShadow(QColor(253, 169, 77), 0, 10);
    }
    QPushButton::enterEvent(event);
}

void AppButton::leaveEvent(QEvent* event)
{
    if (!m_isExpired) {
        setShadow(Qt::lightGray, 2, 10);
    }
    QPushButton::leaveEvent(event);
}

AppButton* appButtonOf(QListWidgetItem* entry)
{
    if (entry == nullptr || entry->listWidget() == nullptr) {
        return nullptr;
    }
    // A row without a widget, or with one that is no AppButton, gives null.
    return qobject_cast<AppButton*>(entry->listWidget()->itemWidget(entry));
}

void removeTilesOf(QListWidget* list, AppItem* item)
{
    // Runs from the last row up: taking out row 2 moves row 3 to 2, which a forward loop would
    // then skip.
    for (int row = list->count() - 1; row >= 0; --row) {
        AppButton* tile = appButtonOf(list->item(row));
        if (tile != nullptr && tile->m_item == item) {
            // The tile lives on until the event loop deletes it, and its download may end before
            // that; the null tells onDownLoadFinished to stop.
            tile->m_item = nullptr;
            removeTileEntry(list->item(row));
        }
    }
}

void removeTileEntry(QListWidgetItem* entry)
{
    QListWidget* list = entry->listWidget();
    // Not removeItemWidget: it deletes the tile at once, and the tile may be
    // the sender of the click being handled. The view lets go of a removed
    // row's widget with deleteLater; the tile's own deleteLater makes sure.
    QPointer<QWidget> tile = list->itemWidget(entry);
    if (tile) {
        tile->hide();
    }
    // takeItem hands the entry to the caller, so it has to be deleted here. After this line entry
    // is invalid, and so is the tile's own pointer to it.
    delete list->takeItem(list->row(entry));
    if (tile) {
        tile->deleteLater();
    }
}
