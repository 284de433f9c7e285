// Settings that only the administrator may set: "name=value" lines in a file
// under the installation's etc/ folder, owned by root and writable by nobody
// else. Secrets and trust anchors of the desktop program live there.
#ifndef ROOTSETTINGS_H
#define ROOTSETTINGS_H

#include <QByteArray>
#include <QMap>
#include <QString>

class RootSettings {
public:
    // The settings of the desktop program; a test points it at a file of its own.
    static QString path();
    static void setPath(const QString& path);

    // False when the file is missing, too large, or not root-owned and closed
    // to writers other than root.
    static bool load(QMap<QString, QString>& values);
    // The named value decoded from hex; empty when absent or malformed.
    static QByteArray hexValue(const QString& name);
    static QString value(const QString& name);
};

#endif
