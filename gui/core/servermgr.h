// What the desktop program knows of each configured gateway while it runs:
// its connection state, addresses, login time and traffic.
#ifndef SERVERMGR_H
#define SERVERMGR_H

#include <QList>
#include <QMap>
#include <QString>

#include "configdata.h"

struct ServerInfo {
    int state = 0;  // 0 idle, 1 authenticated, 2 authenticating
    QString svrIp = QStringLiteral("0.0.0.0");
    QString vnicIp = QStringLiteral("0.0.0.0");
    quint64 sendFlow = 0;
    quint64 recvFlow = 0;
    quint64 loginTime = 0;
};

class ServerMgr {
public:
    static constexpr int UNKNOWN_STATE = 255;

    static ServerMgr* instance();

    void init(const QList<ServerItem>* servers);
    // The registry of a changed list: a gateway still listed keeps what is
    // known of it, a new one starts idle, a removed one goes.
    void follow(const QList<ServerItem>* servers);
    void clear();
    int QueryStateById(const QString& id);
    bool isLoginSuccess();
    // The earliest login time of a logged-in gateway, 0 when none is known.
    quint64 earliestLoginTime();
    int GetConnectedCnt();
    void GetSvrConStateCnt(int& authenticated, int& authenticating, int& idle);
    int UpdateServerState(QString& id, int state);
    int UpdateServerFlow(QString& id, quint64 send, quint64 recv);
    int UpdateServerInfo(QString& id, ServerInfo& info);
    int QueryServerInfoById(QString& id, ServerInfo& out);

private:
    ServerMgr() = default;
    QMap<QString, ServerInfo> m_servers;
};

#endif
