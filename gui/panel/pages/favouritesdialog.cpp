/*
 * Lets the user sort applications into favourites and others by clicking their tiles. The
 * constructor fills both lists from the registry in AppMgr; a click moves the tile and changes
 * regularUse in the shared item at once, not in a copy. OK therefore only has to save the
 * registry, while cancel and close have to restore it. As a registered view the dialog drops tiles
 * whose items are about to go away. The items it touched collect in m_appChangeLst, which the
 * opener reads through favouritesChanged.
 */
#include "favouritesdialog.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QScreen>

#include "appbutton.h"
#include "appitem.h"
#include "favouritesdialogform.h"
#include "appmgr.h"
#include "basefunc.h"
#include "emptyhint.h"
#include "jsonhandler.h"
#include "panelplace.h"
#include "panelresources.h"
#include "quillgatelog.h"
#include "screenmgr.h"
#include "servermgr.h"
#include "toast.h"
#include "uiroutes.h"

#define AMLOG(level, text) QGLOG(level, "favouritesdialog", text)

namespace {
const char kManagerTileStyle[] = "QListWidget::Item{margin-top:8px; margin-left:6px;}";
}

// setupUi has to run before initApp, which fills the lists it creates. The user id is still empty
// here; it has to be set before one of the buttons saves or restores.
FavouritesDialog::FavouritesDialog(QWidget* parent) : BaseDialog(parent), ui(new Ui_FavouritesDialog)
{
    initPanelResources();
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("常用应用管理"));
    regObjEventFilter(this);
    setAttribute(Qt::WA_TranslucentBackground);
    initWindowStyle();
    placeByPanel();
    initApp();
    AppMgr::instance()->addView(this);
}

FavouritesDialog::~FavouritesDialog()
{
    // Unregisters first, so the registry cannot call into a dialog whose lists are being taken
    // down.
    AppMgr::instance()->removeView(this);
    delete ui;
}

// Takes the item out of all three places that hold its pointer: both lists and the change list. An
// item not present in one of them does no harm there.
void FavouritesDialog::dropItem(AppItem* item)
{
    removeTilesOf(ui->frdUseListWidget, item);
    removeTilesOf(ui->allAppListWidget, item);
    fitFavouritesHeight(ui->frdUseListWidget->count());
    m_appChangeLst.removeAll(item);
}

void FavouritesDialog::appListCleared(const QString& serverId)
{
    const QString id = serverId;
    // Works because the registry calls this while the list is still registered; an unknown gateway
    // has no list, and nothing is dropped.
    QList<AppItem*>* list = AppMgr::instance()->m_appMap.value(id, nullptr);
    if (list == nullptr) {
        return;
    }
    for (AppItem* item : *list) {
        dropItem(item);
    }
}

void FavouritesDialog::appItemRemoved(AppItem* item) { dropItem(item); }

void FavouritesDialog::initWindowStyle() { ui->frdUseListWidget->setStyleSheet(QLatin1String(kManagerTileStyle)); }

void FavouritesDialog::placeByPanel() { placeAtSavedPanelPosition(this); }

void FavouritesDialog::setUserId(QString& userKey) { m_userId = userKey; }

void FavouritesDialog::initApp()
{
    AppMgr* registry = AppMgr::instance();
    AMLOG(QG_LOG_INFO, QStringLiteral("FavouritesDialog::initApp appMap size %1").arg(registry->m_appMap.size()));
    for (auto it = registry->m_appMap.constBegin(); it != registry->m_appMap.constEnd(); ++it) {
        AMLOG(QG_LOG_INFO, QStringLiteral("FavouritesDialog::initApp server id %1, app count %2")
                               .arg(it.key())
                               .arg(it.value()->size()));
        // The login state belongs to the gateway, so it is asked once for all its items. Only
        // applications that are not expired on a gateway in state 1 get a tile.
        const bool loggedIn = ServerMgr::instance()->QueryStateById(it.key()) == 1;
        for (AppItem* item : *it.value()) {
            if (!item->m_app->expired && loggedIn) {
                AMLOG(QG_LOG_INFO, QStringLiteral("FavouritesDialog::initApp add app %1 to listWidget success")
                                       .arg(item->m_app->name));
                addItemToListWidget(item);
            } else {
                AMLOG(
                    QG_LOG_ERROR,
                    QStringLiteral("FavouritesDialog::initApp add app %1 to listWidget failed").arg(item->m_app->name));
            }
        }
    }
    // Judged by the tiles and not by the registry: if every application is expired or its gateway
    // is logged out, the hint appears too.
    if (ui->frdUseListWidget->count() == 0 && ui->allAppListWidget->count() == 0) {
        dealAppIsEmpty();
    }
}

void FavouritesDialog::addItemToListWidget(AppItem* item)
{
    if (item->m_app->regularUse) {
        addItemToFrdListWidget(item);
    } else {
        addItemToAllListWidget(item);
    }
}

void FavouritesDialog::fitFavouritesHeight(int count)
{
    // Four tiles make a row, and each further row adds 74: 1 to 4 favourites give 80, 5 to 7 give
    // 80 + 74 = 154. An empty list keeps the height of one row.
    ui->frdUseListWidget->setFixedHeight(count <= 0 ? 80 : 80 + 74 * ((count - 1) / 4));
}

namespace {

void addManagerTile(QListWidget* list, AppItem* item, FavouritesDialog* receiver)
{
    // The entry comes before the tile, which stores a pointer to it, and has to be in the list
    // before setItemWidget can attach the tile.
    auto* entry = new QListWidgetItem;
    // The cell is larger than the tile's 62x62, which leaves room for the margins of the item
    // style.
    entry->setSizeHint(QSize(74, 74));
    list->addItem(entry);
    auto* tile = new AppButton(item, entry, list->viewport());
    QObject::connect(tile, &AppButton::buttonClicked, receiver, &FavouritesDialog::on_appButtonClicked);
    list->setItemWidget(entry, tile);
    tile->show();
    list->setStyleSheet(QLatin1String(kManagerTileStyle));
}

}  // namespace

int FavouritesDialog::addItemToFrdListWidget(AppItem* item)
{
    const int n = ui->frdUseListWidget->count();
    // n is the count before adding: with 6 favourites the seventh is accepted, with 7 the user
    // gets a notice and the result is -1. The caller must then leave the tile where it is.
    if (n >= MAX_FAVOURITES) {
        Toast::showTipAnimation(QStringLiteral("常用应用最多只能配置7个"), this);
        return -1;
    }
    addManagerTile(ui->frdUseListWidget, item, this);
    fitFavouritesHeight(n + 1);
    return 0;
}

void FavouritesDialog::addItemToAllListWidget(AppItem* item) { addManagerTile(ui->allAppListWidget, item, this); }

int FavouritesDialog::rmItemFromFrdListWidget(QListWidgetItem* item)
{
    removeTileEntry(item);
    fitFavouritesHeight(ui->frdUseListWidget->count());
    return 0;
}

void FavouritesDialog::rmItemFromAllListWidget(QListWidgetItem* item) { removeTileEntry(item); }

// Lists each touched item once. An item moved away and back stays listed although its mark is the
// same as before.
void FavouritesDialog::updateAppChangeLst(AppItem* item)
{
    if (!m_appChangeLst.contains(item)) {
        m_appChangeLst.append(item);
    }
}

void FavouritesDialog::on_appButtonClicked(QListWidgetItem* entry)
{
    QMutexLocker lock(&m_mutex);
    AppButton* tile = appButtonOf(entry);
    if (tile == nullptr) {
        return;
    }
    // Read before the tile is removed: once its entry is deleted, appButtonOf can no longer find
    // it.
    AppItem* item = tile->m_item;
    // Leaving the favourites has no limit, so the old tile can go first. entry is deleted by the
    // next call and must not be used after it.
    if (entry->listWidget() == ui->frdUseListWidget) {
        rmItemFromFrdListWidget(entry);
        item->m_app->regularUse = false;
        addItemToAllListWidget(item);
        updateAppChangeLst(item);
        return;
    }
    // The other direction may be refused, so adding comes first: when the favourites are full, the
    // mark, the tile and the change list stay untouched.
    if (addItemToFrdListWidget(item) != 0) {
        return;
    }
    item->m_app->regularUse = true;
    rmItemFromAllListWidget(entry);
    updateAppChangeLst(item);
}

void FavouritesDialog::on_okButton_clicked()
{
    AppMgr::instance()->saveAppMap(m_userId);
    accept();
}

void FavouritesDialog::on_cancelButton_clicked()
{
    // The clicks have already changed the items in the registry, so closing alone would leave
    // those changes in place.
    AppMgr::instance()->restoreAppMap(m_userId);
    reject();
}

void FavouritesDialog::on_closeWindowsButton_clicked()
{
    AppMgr::instance()->restoreAppMap(m_userId);
    close();
}

void FavouritesDialog::dealAppIsEmpty()
{
    // Both captions go, as the hint is laid over the area where they and the empty lists stand.
    ui->regularAppLabel->hide();
    ui->allAppLabel->hide();
    showEmptyHint(this, QRect(70, 150, 180, 140), QRect(50, 280, 220, 60));
}

// The window background is translucent, so the dialog paints its own: a dark band 80 high for the
// header and a light one for the rest, 477 high at the form's height of 557.
void FavouritesDialog::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(46, 62, 89));
    painter.drawRect(0, 0, width(), 80);
    painter.setBrush(QColor(244, 245, 251));
    painter.drawRect(0, 80, width(), height() - 80);
}

QDialog* newFavouritesDialog(QWidget* parent, const QString& userKey)
{
    auto* dialog = new FavouritesDialog(parent);
    // setUserId takes a non-const reference, which the const userKey cannot bind to.
    QString key = userKey;
    dialog->setUserId(key);
    return dialog;
}

// The result points into the dialog and is valid only as long as the dialog lives. An object of
// another type, or null, gives null.
QList<AppItem*>* favouritesChanged(QObject* dialog)
{
    auto* manager = qobject_cast<FavouritesDialog*>(dialog);
    return manager ? &manager->m_appChangeLst : nullptr;
}
