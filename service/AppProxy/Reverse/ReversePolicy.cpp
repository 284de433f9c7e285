/*
 * Keeps two lock-guarded tables in one process-wide object: the policies that publish a local
 * port, and the application policies they point to by key. Entries are added one at a time, looked
 * up by session or by key, and dropped together when a session's policies are removed.
 */
#include "ReversePolicy.h"

#include <algorithm>

CReversePolicies* CReversePolicies::Instance()
{
    static CReversePolicies* self = new CReversePolicies();
    return self;
}

void CReversePolicies::AddReversePolicy(const LocalReverseProxyPolicy& policy)
{
    std::lock_guard<std::mutex> g(m_lock);
    // Stored as a shared const copy, so a reader who got the pointer can go on using the policy
    // after RemovePolicies has dropped it from the table.
    m_reverse.push_back(std::make_shared<const LocalReverseProxyPolicy>(policy));
}

void CReversePolicies::AddAppPolicy(const SSLPolicy& policy)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_apps.push_back(std::make_shared<const SSLPolicy>(policy));
}

void CReversePolicies::RemovePolicies(IAuthServer* session)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_reverse.erase(std::remove_if(m_reverse.begin(), m_reverse.end(),
                                   [session](const std::shared_ptr<const LocalReverseProxyPolicy>& p) {
                                       return p->pVpnServer.get() == session;
                                   }),
                    m_reverse.end());
    m_apps.erase(std::remove_if(m_apps.begin(), m_apps.end(),
                                [session](const std::shared_ptr<const SSLPolicy>& p) {
                                    return p->pVpnServer.get() == session;
                                }),
                 m_apps.end());
}

void CReversePolicies::GetReversePolicyByAuthServer(IAuthServer* session, ReversePolicyList& list)
{
    std::lock_guard<std::mutex> g(m_lock);
    for (const auto& p : m_reverse) {
        if (p->pVpnServer.get() == session) list.push_back(p);
    }
}

std::shared_ptr<const SSLPolicy> CReversePolicies::GetPolicyInfoByKey(const std::string& key)
{
    std::lock_guard<std::mutex> g(m_lock);
    for (const auto& p : m_apps) {
        // Keys are not checked for duplicates on adding; the earliest added entry wins.
        if (p->key == key) return p;
    }
    return nullptr;
}
