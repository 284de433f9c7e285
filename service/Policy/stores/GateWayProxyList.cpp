/*
 * Keeps two separate collections of gateway records under one mutex: a map from session to its
 * current record, and a list walked in arrival order. Both own their records through unique_ptr;
 * callers hand over raw pointers and get back copies. The walk has a single position, m_it, shared
 * by all callers.
 */
#include "GateWayProxyList.h"

#include <TvnLog.h>

#include "IAuthServer.h"

CGateWayProxyList* CGateWayProxyList::Instance()
{
    // Never deleted, so it outlasts the destruction of static objects at exit.
    static CGateWayProxyList* self = new CGateWayProxyList();
    return self;
}

int CGateWayProxyList::UpdateGatewayProxy(IAuthServer* ps, GateWayProxy* pstGatewayProxy)
{
    // Owned from here on, so it is freed even when ps is null; a pointer the map already holds
    // must not be passed again.
    std::unique_ptr<GateWayProxy> record(pstGatewayProxy);
    if (ps == nullptr || !record) {
        TvnWriteLog(V4LOG_ERROR, "CGateWayProxyList::UpdateGatewayProxy invalid para");
        return -1;
    }
    // Declared before the lock guard and so destroyed after it: the previous record is freed once
    // the mutex is released.
    std::unique_ptr<GateWayProxy> old;
    std::lock_guard<std::mutex> g(m_mutex);
    old.swap(m_mapGateWayProxy[ps]);
    m_mapGateWayProxy[ps] = std::move(record);
    return 0;
}

int CGateWayProxyList::Get(IAuthServer* ps, bool web, std::list<GateWayIP>& out)
{
    const char* name = web ? "GetWebServiceAddrList" : "GetGatewayAddrList";
    if (ps == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CGateWayProxyList::%s invalid para", name);
        return -1;
    }
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_mapGateWayProxy.find(ps);
    if (it == m_mapGateWayProxy.end()) {
        TvnWriteLog(V4LOG_ERROR, "CGateWayProxyList::%s find map failed", name);
        return -2;
    }
    const std::list<GateWayIP>& from = web ? it->second->m_listWebServiceIP : it->second->m_listGateWayIP;
    out.insert(out.end(), from.begin(), from.end());
    return 0;
}

int CGateWayProxyList::GetGatewayAddrList(IAuthServer* ps, std::list<GateWayIP>& lstIPAddr)
{
    return Get(ps, false, lstIPAddr);
}

int CGateWayProxyList::GetWebServiceAddrList(IAuthServer* ps, std::list<GateWayIP>& lstIPAddr)
{
    return Get(ps, true, lstIPAddr);
}

int CGateWayProxyList::DeleteGatewayProxyList(IAuthServer* ps)
{
    if (ps == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CGateWayProxyList::DeleteGatewayProxyList invalid para");
        return -1;
    }
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_mapGateWayProxy.erase(ps) > 0) {
        // The map uses ps only as a key, but here it is dereferenced, so the session must still
        // exist.
        TvnWriteLog(V4LOG_INFO, "CGateWayProxyList::DeleteGatewayProxyList %s", ps->server_name().c_str());
    }
    return 0;
}

void CGateWayProxyList::ClearGatewayProxyList()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_mapGateWayProxy.clear();
}

int CGateWayProxyList::SetGateWayProxy(GateWayProxy* pGatewayProxy)
{
    if (pGatewayProxy == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CGateWayProxyList::SetGateWayProxy invalid para");
        return -1;
    }
    std::lock_guard<std::mutex> g(m_mutex);
    // Appending to a std::list leaves m_it valid; a walk already at the end does not see the new
    // record until GetFirstItem starts over.
    m_listGateWay.emplace_back(pGatewayProxy);
    return 0;
}

int CGateWayProxyList::GetFirstItem(GateWayProxy* out)
{
    if (out == nullptr) return -1;
    std::lock_guard<std::mutex> g(m_mutex);
    m_it = m_listGateWay.begin();
    if (m_it == m_listGateWay.end()) return -2;
    *out = **m_it++;
    return 0;
}

int CGateWayProxyList::GetNextItem(GateWayProxy* out)
{
    if (out == nullptr) return -1;
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_it == m_listGateWay.end()) return -2;
    *out = **m_it++;
    return 0;
}

void CGateWayProxyList::Clear()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_listGateWay.clear();
    // Clearing invalidates an iterator to a freed record; at the end position GetNextItem returns
    // -2.
    m_it = m_listGateWay.end();
}
