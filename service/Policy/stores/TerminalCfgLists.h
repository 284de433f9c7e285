// The list-shaped parts of a gateway's terminal configuration: the IE and
// proxy exclusion lists, the local reverse-proxy mappings (filed as rules
// with the policy manager) and each gateway's desktop applications.
#ifndef POLICY_TERMINALCFGLISTS_H
#define POLICY_TERMINALCFGLISTS_H

#include <libxml/tree.h>
#include <stdint.h>

#include <list>
#include <map>
#include <memory>
#include <mutex>

class IAuthServer;

struct ExcludeSvr {
    char Ip[24] = {0};
    uint16_t port = 0;
};
typedef ExcludeSvr ProxyExcludeSvr;

class CExcludeSvrList {
public:
    static CExcludeSvrList* Instance();
    // The IE proxy type (to CControlCfg) and the IE exclusion list; 0.
    int Update(xmlNodePtr& child_node);
    // Copies of the entries, in order.
    std::list<ExcludeSvr> Items();
    // A walk over the entries that copies each into *item (the list may be
    // replaced at any time, so no pointer into it is handed out). First
    // starts over, Next moves on: 0; -1 null item; -2 no entry there (the
    // end, or an Update came since the walk began).
    int GetFirstItem(ExcludeSvr* item);
    int GetNextItem(ExcludeSvr* item);

private:
    std::mutex m_mutex;
    std::list<ExcludeSvr> m_listExcludeSvr;
    std::list<ExcludeSvr>::iterator m_it = m_listExcludeSvr.end();
};

class CProxyExcludeList {
public:
    static CProxyExcludeList* Instance();
    int Update(xmlNodePtr child_node);
    // Appends the entries to lstExclude and empties the store: each entry
    // is handed out once. 0.
    int GetProxyExcludeSvrInfo(std::list<ProxyExcludeSvr>& lstExclude);

private:
    std::mutex m_mutex;
    std::list<ProxyExcludeSvr> m_listProxyExcludeSvr;
};

class CLocalReverseProxyList {
public:
    static CLocalReverseProxyList* Instance();
    // Files a reverse-proxy rule of ps for each "ReverseProxy" with a
    // "ServiceID"; 0.
    int Update(IAuthServer* ps, xmlNodePtr child_node);
};

struct Desktop {
    char DesktopID[256] = {0};
    char AppID[256] = {0};
    char SvrName[256] = {0};
    char AppIp[24] = {0};
    char Mask[24] = {0};
    char IconID[256] = {0};
    char IconDownloadPath[512] = {0};
    char Description[512] = {0};
    char Url[512] = {0};
    int nLocalPort = 0;
    unsigned char SvcType = 0;
    unsigned char ProxyType = 0;
    unsigned char BrowerType = 1;
    unsigned char resv = 0;
    IAuthServer* pOwner = nullptr;
};

class CDesktopList {
public:
    static const unsigned char SVC_TYPE_WEB_APP = 1;
    static const unsigned char SVC_TYPE_ANDROID_APP = 2;
    static const unsigned char SVC_TYPE_WEB_DIRECT_APP = 3;

    static CDesktopList* Instance();
    // The gateway's desktop applications, each joined with the gateway's
    // own application rule of its "ServiceID"; 0.
    int Update(IAuthServer* ps, xmlNodePtr child_node);
    // 0 with a copy of the gateway's records; -1 null argument; -2 none.
    int GetDesktopList(IAuthServer* ps, std::list<Desktop>* plstDesktop);
    // Takes the list over as the gateway's records; -1 null argument.
    int UpdateDesktopList(IAuthServer* ps, std::list<Desktop>* plstDesktop);
    int DeleteDesktopList(IAuthServer* ps);
    void ClearDesktopList();
    // The port of a web application's URL (443 for https, else 80, when it
    // names none); -1 when it names a port above 65535.
    static int WebAppPort(const char* url);

private:
    std::recursive_mutex m_mutex;
    std::map<IAuthServer*, std::unique_ptr<std::list<Desktop>>> m_mapDesktop;
};

#endif
