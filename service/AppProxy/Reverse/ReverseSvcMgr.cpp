#include "ReverseSvcMgr.h"

#include <TvnLog.h>

#include "PolicyManager.h"
#include "ReverseProxyService.h"

CReverseSvcMgr* CReverseSvcMgr::Instance()
{
    static CReverseSvcMgr* self = new CReverseSvcMgr();
    return self;
}

int CReverseSvcMgr::Start(IAuthServer* session)
{
    std::list<IPolicyPTR> policies;
    PolicyManager::Instance()->GetReversePolicyByAuthServer(session, policies);
    for (const IPolicyPTR& rule : policies) {
        auto policy = std::dynamic_pointer_cast<const LocalReverseProxyPolicy>(rule);
        if (!policy) continue;
        CReverseProxyService* service = new CReverseProxyService(policy, policy->LocalPort);
        // Listening may retry for seconds: not under the lock that the listen
        // loop takes when a listener goes.
        bool listening = service->Listen() >= 0;
        std::lock_guard<std::mutex> g(m_mutex);
        // Registered under the lock: the loop can report the removal only
        // once the service is listed. A service that failed stays listed,
        // without an event, until its session stops.
        if (listening) service->Register();
        m_lstSvrFD.push_back(service);
    }
    return 0;
}

int CReverseSvcMgr::Stop(IAuthServer* session)
{
    if (session != nullptr) TvnWriteLog(V4LOG_DEBUG, "ReverseSvcMgr stop %s begin!", session->server_name().c_str());
    std::lock_guard<std::mutex> g(m_mutex);
    for (auto it = m_lstSvrFD.begin(); it != m_lstSvrFD.end();) {
        CReverseProxyService* service = *it;
        if (session != nullptr && service->Owner() != session) {
            ++it;
            continue;
        }
        if (service->Registered()) {
            service->Stop();  // the loop deletes it when it reports the removal
        } else {
            delete service;  // never on a loop: nobody else knows it
        }
        it = m_lstSvrFD.erase(it);
    }
    if (session != nullptr) TvnWriteLog(V4LOG_DEBUG, "ReverseSvcMgr stop %s end!", session->server_name().c_str());
    return 0;
}

int CReverseSvcMgr::RemoveReverseProxy(CReverseProxyService* service)
{
    std::lock_guard<std::mutex> g(m_mutex);
    for (auto it = m_lstSvrFD.begin(); it != m_lstSvrFD.end(); ++it) {
        if (*it == service) {
            m_lstSvrFD.erase(it);
            break;
        }
    }
    return 0;
}

int CReverseSvcMgr::CountListening(IAuthServer* session)
{
    std::lock_guard<std::mutex> g(m_mutex);
    int n = 0;
    for (CReverseProxyService* service : m_lstSvrFD) {
        if ((session == nullptr || service->Owner() == session) && service->Registered()) n++;
    }
    return n;
}
