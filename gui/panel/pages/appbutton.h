// The application tile of the portal, the home window and the favourites
// manager: icon, name, favourite/add/remove mark, new/expired badge.
#ifndef APPBUTTON_H
#define APPBUTTON_H

#include <QPixmap>
#include <QPointer>
#include <QPushButton>

class AppItem;
class DownLoadThread;
class QLabel;
class QListWidget;
class QListWidgetItem;

class AppButton : public QPushButton {
    Q_OBJECT
public:
    AppButton(AppItem* item, QListWidgetItem* listItem, QWidget* parent = nullptr);
    ~AppButton() override;

    void setAppButtonPix(QPixmap pixmap);
    void setNewAppFlag();
    void setExpiredFlag();
    void setCollectFlag(bool on);
    void setFrdUseFlag(bool on);

    QLabel* m_nameLabel;
    AppItem* m_item;
    QString m_iconName;
    QLabel* m_iconLabel;
    QLabel* m_flagLabel;
    QLabel* m_markLabel;
    bool m_isFrdUse = false;
    bool m_isExpired = false;
    QListWidgetItem* m_listItem;

signals:
    void buttonClicked(QListWidgetItem* item);

public slots:
    void onDownLoadFinished();
    void onButtonClicked();

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void setShadow(const QColor& colour, int dy, int blur);
    void setCornerPix(QLabel* label, const QString& path);

    QPointer<DownLoadThread> m_download;
};

// The tile shown in a list entry, or null.
AppButton* appButtonOf(QListWidgetItem* entry);
// Removes every tile of list that shows item.
void removeTilesOf(QListWidget* list, AppItem* item);
// Deletes the tile of entry (later: it may be the sender of the click being
// handled) and the entry itself.
void removeTileEntry(QListWidgetItem* entry);

#endif
