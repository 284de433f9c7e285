// What the upgrade tool needs of the service's configuration (asked of the
// service, whose file is root's own) and of the desktop program's state file.
#ifndef UPGRADE_CONFIGFILE_H
#define UPGRADE_CONFIGFILE_H

#include <QByteArray>
#include <QString>
#include <QStringList>

class ConfigFile {
public:
    static constexpr int GET_CONFIG_CMD = 1;

    enum LoadResult { LOAD_OK = 0, LOAD_JSON_ERROR = -1, LOAD_NO_PLATFORM = 1 };

    static ConfigFile* instance();

    // Asks the service for its configuration and reads the state file.
    int loadConfFile();
    // The same over a given configuration text and state file.
    int loadConfDocument(const QByteArray& text, const QString& statePath);
    static QString statePath();

    QString m_platform;
    QString m_serverId;
    QString m_upgradeAddr;
    int m_svrPort = 0;
    QStringList m_serverAddrs;
    // Kept from the configuration; the random wait they describe is not run.
    bool m_randomWait = true;
    int m_waitTime = 1800;

private:
    ConfigFile() = default;
};

#endif
