// Each gateway's own access and web-service addresses, from the
// "GatewayAddrList" element of its NetInfo.
#ifndef POLICY_GATEWAYPROXYLIST_H
#define POLICY_GATEWAYPROXYLIST_H

#include <stdint.h>

#include <list>
#include <map>
#include <memory>
#include <mutex>

class IAuthServer;

struct GateWayIP {
    char szIp[24] = {0};
};

struct GateWayProxy {
    char GateWayIp[24] = {0};
    uint16_t GateWayPort = 0;
    std::list<GateWayIP> m_listGateWayIP;
    std::list<GateWayIP> m_listWebServiceIP;
};

class CGateWayProxyList {
public:
    static CGateWayProxyList* Instance();

    // Takes the record over as the gateway's; the previous one is freed.
    // -1 for a null argument.
    int UpdateGatewayProxy(IAuthServer* ps, GateWayProxy* pstGatewayProxy);
    // Append copies of the gateway's addresses: 0; -1 null gateway; -2 the
    // gateway has no record (the list is left as it was).
    int GetGatewayAddrList(IAuthServer* ps, std::list<GateWayIP>& lstIPAddr);
    int GetWebServiceAddrList(IAuthServer* ps, std::list<GateWayIP>& lstIPAddr);
    // Frees the gateway's record: 0; -1 null gateway.
    int DeleteGatewayProxyList(IAuthServer* ps);
    void ClearGatewayProxyList();

    // Records kept in arrival order beside the per-gateway map. Set takes
    // the record over: 0; -1 null. The walk copies each record into *out
    // (First starts over, Next moves on): 0; -1 null out; -2 no record
    // there (the end, or Clear ran since the walk began).
    int SetGateWayProxy(GateWayProxy* pGatewayProxy);
    int GetFirstItem(GateWayProxy* out);
    int GetNextItem(GateWayProxy* out);
    // Frees the records of the walk; the map is left as it is.
    void Clear();

private:
    int Get(IAuthServer* ps, bool web, std::list<GateWayIP>& out);

    std::mutex m_mutex;
    std::map<IAuthServer*, std::unique_ptr<GateWayProxy>> m_mapGateWayProxy;
    std::list<std::unique_ptr<GateWayProxy>> m_listGateWay;
    std::list<std::unique_ptr<GateWayProxy>>::iterator m_it = m_listGateWay.end();
};

#endif
