/*
 * Runs a login through the session's method object and keeps IPSec records by gateway address.
 * DoLogin stores the method so that DoReAuth can repeat the same exchange later.
 */
#include "v4_error.h"
#include "SessionStandIns.h"

#include <TvnLog.h>

int CStandInAuthServer::DoLogin(IAuthMethodPTR& authMethod)
{
    if (!authMethod) return V4_E_PARAMETER_INVALID;
    SetAuthMethod(authMethod);
    int ret = authMethod->VerifyCredential();
    // DoAuth runs only after VerifyCredential returns 0; a failure of either reaches setErrorInfo
    // with the method's text.
    if (ret == 0) ret = authMethod->DoAuth(this);
    if (ret != 0) setErrorInfo(authMethod->m_ErrorBuf, ret);
    return ret;
}

int CStandInAuthServer::DoLogout(bool) { return 0; }

int CStandInAuthServer::DoReAuth()
{
    IAuthMethodPTR method = GetAuthMethod();
    if (!method) return V4_E_NOT_AUTH_SUCCESS;
    return DoLogin(method);
}

std::shared_ptr<IPSecConfInfo> IPSecAuthServer::GetIpSecConfByIP(const char* addr)
{
    if (addr == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(m_ConfMapmutx);
    auto it = m_IpsecConfMap.find(addr);
    return it == m_IpsecConfMap.end() ? nullptr : it->second;
}

void IPSecAuthServer::AddIpSecConf(const char* addr, std::shared_ptr<IPSecConfInfo> conf)
{
    if (addr == nullptr) return;
    std::lock_guard<std::mutex> g(m_ConfMapmutx);
    // emplace keeps the record already stored for an address; a second call does not replace it.
    m_IpsecConfMap.emplace(addr, conf);
}

IPSecConfInfo* IPSecAuthServer::GetIPSecConfInfo()
{
    ServerAddrPTR cur = GetCurServer();
    if (!cur) return nullptr;
    // The raw pointer is valid only while the map or another shared_ptr holds the record.
    return GetIpSecConfByIP(cur->szIp).get();
}

int IPSecAuthServer::OnNotify(_IkeStateInfo* info) { return info == nullptr ? V4_E_PARAMETER_INVALID : 0; }
