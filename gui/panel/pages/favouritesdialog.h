// The favourite-applications manager: favourites (at most seven) and the
// other applications of the logged-in gateways; a click moves a tile.
#ifndef FAVOURITESDIALOG_H
#define FAVOURITESDIALOG_H

#include <QList>
#include <QMutex>

#include "appmgr.h"
#include "basedialog.h"

class AppItem;
class QListWidgetItem;
class Ui_FavouritesDialog;

class FavouritesDialog : public BaseDialog, public IAppListView {
    Q_OBJECT
public:
    static constexpr int MAX_FAVOURITES = 7;

    explicit FavouritesDialog(QWidget* parent = nullptr);
    ~FavouritesDialog() override;

    void setUserId(QString& userKey);
    void initApp();
    void initWindowStyle();
    void dealAppIsEmpty();
    void addItemToListWidget(AppItem* item);
    int addItemToFrdListWidget(AppItem* item);
    void addItemToAllListWidget(AppItem* item);
    int rmItemFromFrdListWidget(QListWidgetItem* item);
    void rmItemFromAllListWidget(QListWidgetItem* item);
    void updateAppChangeLst(AppItem* item);

    // Items of the registry that go away leave the lists and the change list.
    void appListCleared(const QString& serverId) override;
    void appListLoaded(const QString&) override {}
    void appItemRemoved(AppItem* item) override;

    Ui_FavouritesDialog* ui;
    QString m_userId;
    QList<AppItem*> m_appChangeLst;
    QMutex m_mutex;

public slots:
    void on_appButtonClicked(QListWidgetItem* item);

protected:
    void paintEvent(QPaintEvent* event) override;

private slots:
    void on_cancelButton_clicked();
    void on_okButton_clicked();
    void on_closeWindowsButton_clicked();

private:
    void placeByPanel();
    void fitFavouritesHeight(int count);
    void dropItem(AppItem* item);
};

#endif
