// The desktop program's read-only model of the service's configuration.
// The file itself is root's: the document comes from the service (command 1,
// secrets left out); changes go back to the service as command 3.
#ifndef CONFIGFILE_H
#define CONFIGFILE_H

#include <QByteArray>
#include <QObject>
#include <QString>

#include "configdata.h"
#include "servicerequest.h"

enum ServerType {
    SERVER_TYPE_SSL = 1,
    SERVER_TYPE_IPSEC = 2,
    SERVER_TYPE_OTHER = 3,
    SERVER_TYPE_UNKNOWN = 4,
};

class ConfigFile : public QObject {
    Q_OBJECT
public:
    static constexpr int GET_CONFIG_CMD = 1;
    static constexpr int FETCH_WAIT_MS = 3000;

    static ConfigFile* instance();

    // Asks the service for the document and reads it; no answer leaves the
    // record as a missing file would.
    void loadConfFile();
    // Reads one document into the record; false when it is not JSON.
    bool loadConfDocument(const QByteArray& text);

    QString getServerUidByIp(QString& ip);
    QString getIpAddrByServerUid(QString& uid);
    QString getIpAddrByServerAlias(QString& alias);
    QString getServerAliasByServerUid(QString& uid);
    QString getServerUidByServerAlias(QString& alias);
    ServerItem* getUasServer();
    int getServerTypeByProtocol(const QString& protocol);
    int getServerTypeByUid(QString& uid);
    QString getSelectSvrName();
    void setSelectedIpBySvrUid(const QString& uid, const QString& ip);
    QString getSelectEngineName();
    QString getSelectSkfName();

    // Zero-configuration download (its own work comes later).
    void initDonwloadConfig(bool requested);

public slots:
    void onDownLoadConfig(QString addr, int port);

public:

    ConfigData* m_conf;
    QString m_confSvrIp;
    int m_confSvrPort = 0;
    QString m_tid;

private:
    ConfigFile();
    const ServerItem* findBy(QString ServerItem::*field, const QString& value) const;
};

#endif
