// The desktop program's read-only model of the service's configuration.
// The file itself is root's: the document comes from the service (command 1,
// secrets left out); changes go back to the service as command 3.
#ifndef CONFIGFILE_H
#define CONFIGFILE_H

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include "configdata.h"
#include "serviceresp.h"

class QDialog;
class QThread;

// Wraps a platform entry's single SKF module object into a list.
void convertSkfObjToSkfList(QJsonObject& entry);

enum ServerType {
    SERVER_TYPE_SSL = 1,
    SERVER_TYPE_IPSEC = 2,
    SERVER_TYPE_OTHER = 3,
    SERVER_TYPE_UNKNOWN = 4,
};

class ConfigFile : public QObject {
    Q_OBJECT
public:
    static constexpr int FETCH_WAIT_MS = 3000;

    static ConfigFile* instance();
    // The user's own state file: the chosen gateway, saved names and
    // passwords, the configuration server's address, the last news read.
    static QString stateFilePath();

    // Asks the service for the document and reads it; no answer leaves the
    // record as a missing file would.
    void loadConfFile();
    // Reads one document into the record; false when it is not JSON.
    bool loadConfDocument(const QByteArray& text);
    // Asks the service for the document again without waiting; when its
    // gateway list differs from the one held, takes it and signals
    // gatewaysChanged. The tool may have changed the list meanwhile.
    void refreshGateways();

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

    // Zero-configuration download: address, pass rule, digest, download,
    // signature check, then the configuration applied.
    static constexpr int DEFAULT_CONF_SVR_PORT = 18080;
    void initDonwloadConfig(bool requested);
    bool getQGConf(bool askAddr);
    void EditPassedNetRule(bool passflag);
    void onRecvResponse(TcpResp resp);
    // The salt of the request digest; the configuration server holds the same.
    static QString fixSalt();
    // The download's address for a digest as the service gives it.
    QString downloadUrl(const QString& digest) const;
    bool attemptRunning() const { return m_attempt != ATTEMPT_IDLE; }

    void updateConfigFileByDownload(QString& text);
    void updateConfigStorage(const QString& text);

signals:
    // The model's gateway list may differ from what the windows list: the
    // settings centre read the document again, the service took the
    // settings it saved, or a refresh found the service's list changed.
    void gatewaysChanged();

public slots:
    void onDownLoadConfig(QString addr, int port);
    void onDownLoadFinished();
    void onDownLoadError(int errNo);
    void onAnalysisDomainFinished();

public:

    ConfigData* m_conf;
    QString m_confSvrIp;
    int m_confSvrPort = 0;
    QString m_tid;
    QDialog* m_addrDlg = nullptr;
    // Pauses before applying a configuration and before refilling the
    // login window; a download that moves no byte this long fails.
    int m_applyPauseMs = 500;
    int m_refillPauseMs = 2000;
    int m_downloadStallSeconds = 30;
    // The whole download ends after this long; a longer reply is refused.
    int m_downloadTotalSeconds = 60;
    static constexpr int CONF_REPLY_MAX_BYTES = 4 << 20;

private:
    enum Attempt { ATTEMPT_IDLE, ATTEMPT_ASKING, ATTEMPT_RUNNING };

    ConfigFile();
    // The gateways of a "svrconf" section, in place of those held.
    static void readServerList(const QJsonObject& svrconf, QList<ServerItem>& list);
    void endAttempt();
    void takeGateways(TcpResp resp);
    void failAttempt(const QString& log, const QString& popup);
    void dealDigestResp(TcpResp& resp);
    void dealSaveResp(TcpResp& resp);
    bool judgeDownload(const QByteArray& buf, QString& conf);

    Attempt m_attempt = ATTEMPT_IDLE;
    bool m_gatewaysAsked = false;
    QThread* m_domainThread = nullptr;
    const ServerItem* findBy(QString ServerItem::*field, const QString& value) const;
};

#endif
