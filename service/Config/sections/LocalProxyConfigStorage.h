// Ports and switches of the loopback SOCKS, HTTP, NFE and net-capture
// listeners, and whether a desktop proxy is wanted.
#ifndef CONFIG_LOCALPROXYCONFIGSTORAGE_H
#define CONFIG_LOCALPROXYCONFIGSTORAGE_H

#include <stdint.h>

#include <string>

#include "qg_lock.h"

namespace neb {
class CJsonObject;
}
struct _xmlNode;

struct _st_ProxyBaseInfo {
    uint16_t nPort;
    bool bAutoSet;
    bool bEnable;
};

// These defaults hold until LoadProxyConfig or SetLocalProxyPort replaces them. The listeners
// start enabled, so IsEnableSocksProxy and IsEnableHttpProxy are true until a setting turns the
// local switch off.
struct _st_LocalProxyInfo {
    int32_t nIsUpdate = 0;
    int32_t nIsClientSet = 0;
    _st_ProxyBaseInfo stSocksProxyInfo = {1080, false, true};
    _st_ProxyBaseInfo stHttpProxyInfo = {8080, false, true};
    _st_ProxyBaseInfo stNfeProxyInfo = {10800, false, true};
    _st_ProxyBaseInfo stNetCapProxyInfo = {10800, false, true};
};

class CLocalProxyConfigStorage {
public:
    static CLocalProxyConfigStorage* Instance();

    // Points at the live member, so later loads show through it; LocalProxyInfoCopy gives a
    // snapshot taken under the lock.
    _st_LocalProxyInfo* GetLocalProxyInfo() { return &m_stLocalProxyInfo; }
    _st_LocalProxyInfo LocalProxyInfoCopy();
    uint16_t SocksPort();
    int LoadProxyConfig(neb::CJsonObject& localproxy, bool update);
    void SetLocalProxyPort(int socks, int http, int nfe, int netcap);
    bool IsEnableSocksProxy();
    bool IsEnableHttpProxy();
    bool IsOpenSystemProxy();
    int NotifyAppSetProxy(const std::string& addr, const std::string& bypass);
    int NotifyAppCleanProxy();
    // Accepts the call from CSSLConfigStorage::UpdateData but takes nothing from the XML; the
    // settings come through LoadProxyConfig.
    int UpdateData(_xmlNode*) { return 0; }
    int ConstructLocalProxyConfigXml(_xmlNode*) { return 0; }

private:
    CLocalProxyConfigStorage() = default;
    // The two type arguments are compared with the hook's value; ownType 1 also selects the word
    // socks for the log.
    bool IsEnabled(const char* kind, bool local, int bothType, int ownType);

    _st_LocalProxyInfo m_stLocalProxyInfo;
    CMyMutex m_mutex;
};

#endif
