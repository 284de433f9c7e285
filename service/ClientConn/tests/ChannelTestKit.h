// Shared set-up of the channel tests: the installation folders in the test's
// mount namespace, a plain gateway scenario and small wire helpers.
#ifndef CLIENTCONN_TESTS_CHANNELTESTKIT_H
#define CLIENTCONN_TESTS_CHANNELTESTKIT_H

#include <sys/stat.h>

#include <string>

#include "SSLConfigStorage.h"

inline void MakeInstallFolders()
{
    mkdir("/opt/velmar/etc", 0755);
    mkdir("/opt/velmar/data", 0755);
}

inline void SetUpstreamProxy(int type, const std::string& host, int port, const std::string& user,
                             const std::string& pwd)
{
    _st_SecondProxyInfo* p = CSSLConfigStorage::Instance()->GetSecondProxyInfo();
    p->nType = type;
    snprintf(p->szIp, sizeof(p->szIp), "%s", host.c_str());
    p->nPort = (uint16_t)port;
    snprintf(p->szUserName, sizeof(p->szUserName), "%s", user.c_str());
    snprintf(p->szPassword, sizeof(p->szPassword), "%s", pwd.c_str());
}

// The 32 id bytes of the domain request at the start of what the gateway received.
inline std::string SentSessionId(const std::string& received)
{
    return received.size() >= 35 ? received.substr(2, 32) : std::string();
}

#endif
