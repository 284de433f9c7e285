// One published application of a gateway, as the lists and views hold it.
#ifndef APP_H
#define APP_H

#include <QMetaType>
#include <QString>

// The home window's "add" tile carries an App of this name; it is no
// application and fetches no icon.
#define APP_ADD_NAME QStringLiteral("添加")

struct App {
    QString serverId;
    QString name;
    QString url;
    QString iconUrl;
    QString desktopId;
    bool expired = false;
    bool regularUse = false;
    bool isNew = false;
};
Q_DECLARE_METATYPE(App)

// Two records name the same application: equal identifiers, or both without
// one and equal names.
bool isSameApp(const App& a, const App& b);

#endif
