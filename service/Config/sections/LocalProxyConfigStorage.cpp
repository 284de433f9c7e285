/*
 * Keeps the switches and ports of the local listeners behind one mutex, merges JSON settings and
 * port changes into them, and answers whether a SOCKS or HTTP proxy is wanted. That answer joins
 * the local switch with the type reported by the ieProxyType hook, which is asked after the mutex
 * is released. The add and delete notices don't touch this state: they are built as JSON and
 * handed to the sendUIMessage hook.
 */
#include "LocalProxyConfigStorage.h"

#include <TvnLog.h>

#include <new>

#include "CJsonObject.hpp"
#include "ConfigHooks.h"
#include "ConfigLock.h"

namespace {

typedef CScopedLock<CMyMutex> Guard;

const int kPushSetProxy = 55;

// A key that Get can't deliver leaves its field as it was, so a partial section changes only what
// it names: without httpproxy_port the HTTP port keeps its earlier value.
void ReadProxy(neb::CJsonObject& section, const char* switchKey, const char* portKey, _st_ProxyBaseInfo& info)
{
    bool on;
    if (section.Get(switchKey, on)) info.bEnable = on;
    int64 port;
    if (section.Get(portKey, port)) info.nPort = (uint16_t)port;
}

// The value -1 means keep the current port: SetLocalProxyPort(1081, -1, -1, -1) changes the SOCKS
// port alone.
void StorePort(int port, _st_ProxyBaseInfo& info)
{
    if (port != -1) info.nPort = (uint16_t)port;
}

int SendToDesktop(neb::CJsonObject& notice)
{
    std::string text = notice.ToString();
    // The hook gets a pointer into the local text, valid only until this function returns. With no
    // hook set the notice is dropped and the result is still 1.
    if (ConfigHooks().sendUIMessage) ConfigHooks().sendUIMessage(kPushSetProxy, text.c_str(), (int)text.size());
    return 1;
}

}  // namespace

CLocalProxyConfigStorage* CLocalProxyConfigStorage::Instance()
{
    static CLocalProxyConfigStorage* self = new (std::nothrow) CLocalProxyConfigStorage();
    return self;
}

_st_LocalProxyInfo CLocalProxyConfigStorage::LocalProxyInfoCopy()
{
    Guard g(m_mutex);
    return m_stLocalProxyInfo;
}

uint16_t CLocalProxyConfigStorage::SocksPort()
{
    Guard g(m_mutex);
    return m_stLocalProxyInfo.stSocksProxyInfo.nPort;
}

int CLocalProxyConfigStorage::LoadProxyConfig(neb::CJsonObject& localproxy, bool)
{
    Guard g(m_mutex);
    ReadProxy(localproxy, "httpproxy", "httpproxy_port", m_stLocalProxyInfo.stHttpProxyInfo);
    ReadProxy(localproxy, "socksproxy", "socksproxy_port", m_stLocalProxyInfo.stSocksProxyInfo);
    ReadProxy(localproxy, "nfeproxy", "nfeproxy_port", m_stLocalProxyInfo.stNfeProxyInfo);
    ReadProxy(localproxy, "netcap", "netcap_port", m_stLocalProxyInfo.stNetCapProxyInfo);
    return 0;
}

void CLocalProxyConfigStorage::SetLocalProxyPort(int socks, int http, int nfe, int netcap)
{
    Guard g(m_mutex);
    StorePort(socks, m_stLocalProxyInfo.stSocksProxyInfo);
    StorePort(http, m_stLocalProxyInfo.stHttpProxyInfo);
    StorePort(nfe, m_stLocalProxyInfo.stNfeProxyInfo);
    StorePort(netcap, m_stLocalProxyInfo.stNetCapProxyInfo);
}

bool CLocalProxyConfigStorage::IsEnabled(const char* kind, bool local, int bothType, int ownType)
{
    // Without the hook the type is 0, which matches none of 1, 2 and 3, so the local switch
    // decides alone. Type 3 turns on both kinds, type 2 just HTTP.
    int type = ConfigHooks().ieProxyType ? ConfigHooks().ieProxyType() : 0;
    bool server = type == ownType || type == bothType;
    const char* lower = ownType == 1 ? "socks" : "http";
    TvnWriteLog(V4LOG_DEBUG, "%s:local %s proxy %s", kind, lower, local ? "opened" : "not opened");
    TvnWriteLog(V4LOG_DEBUG, "%s:server %s proxy %s", kind, lower, server ? "opened" : "not opened");
    return local || server;
}

bool CLocalProxyConfigStorage::IsEnableSocksProxy()
{
    bool local;
    {
        // The inner scope frees m_mutex before IsEnabled calls the hook and writes the log.
        Guard g(m_mutex);
        local = m_stLocalProxyInfo.stSocksProxyInfo.bEnable;
    }
    return IsEnabled("IsEnableSocksProxy", local, 3, 1);
}

bool CLocalProxyConfigStorage::IsEnableHttpProxy()
{
    bool local;
    {
        Guard g(m_mutex);
        local = m_stLocalProxyInfo.stHttpProxyInfo.bEnable;
    }
    return IsEnabled("IsEnableHttpProxy", local, 3, 2);
}

bool CLocalProxyConfigStorage::IsOpenSystemProxy()
{
    return IsEnableSocksProxy() || IsEnableHttpProxy();
}

int CLocalProxyConfigStorage::NotifyAppSetProxy(const std::string& addr, const std::string& bypass)
{
    neb::CJsonObject notice;
    notice.Add("proxy_addr", addr);
    notice.Add("proxy_bypass", bypass);
    notice.Add("action", std::string("add"));
    return SendToDesktop(notice);
}

int CLocalProxyConfigStorage::NotifyAppCleanProxy()
{
    neb::CJsonObject notice;
    notice.Add("action", std::string("del"));
    return SendToDesktop(notice);
}
