/*
 * Keeps a map from gateway id to its running state and answers questions about one gateway or all
 * of them. The ids come from the configuration's list through init or follow, and the update
 * methods change only entries already there, so a report on an unlisted gateway adds nothing.
 */
#include "servermgr.h"

#include "configfile.h"
#include "quillgatelog.h"

ServerMgr* ServerMgr::instance()
{
    static ServerMgr* one = new ServerMgr;
    return one;
}

void ServerMgr::init(const QList<ServerItem>* servers)
{
    m_servers.clear();
    if (!servers) {
        return;
    }
    for (const ServerItem& item : *servers) {
        m_servers.insert(item.svr_id, ServerInfo());
    }
}

void ServerMgr::follow(const QList<ServerItem>* servers)
{
    QMap<QString, ServerInfo> kept;
    for (const ServerItem& item : *servers) {
        // QMap::value gives a default ServerInfo for an id not yet known, so a new gateway starts
        // idle; ids not copied here vanish with the swap. Unlike init, this needs a non-null list.
        kept.insert(item.svr_id, m_servers.value(item.svr_id));
    }
    m_servers.swap(kept);
}

void ServerMgr::clear()
{
    m_servers.clear();
}

int ServerMgr::QueryStateById(const QString& id)
{
    auto it = m_servers.constFind(id);
    return it == m_servers.constEnd() ? UNKNOWN_STATE : it->state;
}

bool ServerMgr::isLoginSuccess()
{
    for (const ServerInfo& info : m_servers) {
        // A login still under way (2) counts as well, so true does not prove that a gateway is
        // connected; GetConnectedCnt counts state 1 alone.
        if (info.state == 1 || info.state == 2) {
            return true;
        }
    }
    return false;
}

quint64 ServerMgr::earliestLoginTime()
{
    quint64 earliest = 0;
    for (const ServerInfo& info : m_servers) {
        // Zero means no time known and is skipped: logged-in gateways with times 0, 500 and 300
        // give 300.
        if (info.state == 1 && info.loginTime != 0 && (earliest == 0 || info.loginTime < earliest)) {
            earliest = info.loginTime;
        }
    }
    return earliest;
}

int ServerMgr::GetConnectedCnt()
{
    int count = 0;
    for (const ServerInfo& info : m_servers) {
        count += info.state == 1 ? 1 : 0;
    }
    return count;
}

void ServerMgr::GetSvrConStateCnt(int& authenticated, int& authenticating, int& idle)
{
    for (const ServerInfo& info : m_servers) {
        if (info.state == 1) {
            ++authenticated;
        } else if (info.state == 2) {
            ++authenticating;
        } else if (info.state == 0) {
            ++idle;
        }
    }
}

// Returns -2 when the state is already the one given, and 0 after a change but also for an
// unlisted id. An empty id means all gateways and is accepted only with state 0, which rebuilds
// the map and so clears addresses and traffic too.
int ServerMgr::UpdateServerState(QString& id, int state)
{
    QGLOG(QG_LOG_DEBUG, "servermgr", QStringLiteral("====== ServerMgr::UpdateServerState ======"));
    if (id.isEmpty()) {
        if (state != 0) {
            return -1;
        }
        QGLOG(QG_LOG_ERROR, "servermgr", QStringLiteral("update all server state to disconnect"));
        init(&ConfigFile::instance()->m_conf->svrList);
        return 0;
    }
    auto it = m_servers.find(id);
    if (it == m_servers.end()) {
        return 0;
    }
    if (it->state == state) {
        return -2;
    }
    QGLOG(QG_LOG_INFO, "servermgr", QStringLiteral("update %1 state from %2 to %3").arg(id).arg(it->state).arg(state));
    it->state = state;
    return 0;
}

int ServerMgr::UpdateServerFlow(QString& id, quint64 send, quint64 recv)
{
    auto it = m_servers.find(id);
    if (it == m_servers.end()) {
        return -1;
    }
    it->sendFlow = send;
    it->recvFlow = recv;
    return 0;
}

int ServerMgr::UpdateServerInfo(QString& id, ServerInfo& info)
{
    auto it = m_servers.find(id);
    if (it == m_servers.end()) {
        return -1;
    }
    // State and traffic in info are ignored; they have their own update methods.
    it->svrIp = info.svrIp;
    it->vnicIp = info.vnicIp;
    it->loginTime = info.loginTime;
    return 0;
}

int ServerMgr::QueryServerInfoById(QString& id, ServerInfo& out)
{
    auto it = m_servers.constFind(id);
    if (it == m_servers.constEnd()) {
        return -1;
    }
    out.svrIp = it->svrIp;
    out.vnicIp = it->vnicIp;
    out.loginTime = it->loginTime;
    out.sendFlow = it->sendFlow;
    out.recvFlow = it->recvFlow;
    return 0;
}
