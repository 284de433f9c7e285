// The object that owns one application record and knows its icon.
#ifndef APPITEM_H
#define APPITEM_H

#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>

#include "app.h"

class DownLoadThread;

class AppItem : public QObject {
    Q_OBJECT
public:
    // Takes app; starts the icon's lookup unless it is the "add" record.
    AppItem(App* app, QObject* parent = nullptr);
    ~AppItem() override;

    void downLoadIcon();

    QString m_iconName;
    App* m_app;
    bool m_iconLoaded = false;
    QPixmap* m_pixmap = nullptr;  // into the icon cache; not owned

public slots:
    void onDownLoadFinished();

private:
    QPointer<DownLoadThread> m_download;  // the running download, ended with the item
};

#endif
