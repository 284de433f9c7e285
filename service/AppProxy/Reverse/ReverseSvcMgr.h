// The reverse-proxy listeners of all gateway sessions: opened after a
// session's login, stopped before its logout.
#ifndef APPPROXY_REVERSE_REVERSESVCMGR_H
#define APPPROXY_REVERSE_REVERSESVCMGR_H

#include <list>
#include <mutex>

class IAuthServer;
class CReverseProxyService;

class CReverseSvcMgr {
public:
    static CReverseSvcMgr* Instance();
    // One listener per reverse-proxy policy of the session; 0.
    int Start(IAuthServer* session);
    // The session's listeners, or all of them for null; 0.
    int Stop(IAuthServer* session);
    // Unlists a listener (the loop reported its removal); 0.
    int RemoveReverseProxy(CReverseProxyService* service);
    // Listed listeners of the session (all for null) that are on the loop.
    int CountListening(IAuthServer* session);

private:
    CReverseSvcMgr() = default;

    std::list<CReverseProxyService*> m_lstSvrFD;
    std::mutex m_mutex;
};

#endif
