// Network filter rules of the isolation and enhanced work modes: cut and
// restore the network, permit the gateways and the update server. In other
// work modes no operation touches the filter.
#ifndef USERAUTH_NETCONTROLLER_H
#define USERAUTH_NETCONTROLLER_H

#include <vector>

#include "tnfe.h"

class IAuthServer;
class AuthServerInfo;

class CNetController {
public:
    virtual ~CNetController() = default;

    static bool CheckRunMode();
    static int Init() { return -1; }
    static int CloseInternet();
    static int CloseInternetByNdis() { return 0; }
    static int OpenInternet();
    static int VpnServerPermited(IAuthServer* server);
    static int PermitAllServers();
    static int PermiteConfigServers();
    static int UpgradeUrlPermited(const char* url);
    static int PermitLocalAddr();
    static int AppProxyPermited(IAuthServer*) { return 0; }
    static int RemoveAppProxy(IAuthServer*) { return 0; }
    static int TunProxyPermited() { return 0; }
    static int BlockLocalLan() { return 0; }
    // In isolation mode: permits (pass) or withdraws the OUTPUT permit of
    // one literal address and port. 0, -1 refused request, else the filter's
    // error; 0 without a change outside isolation mode.
    static int AddNetRule(const char* addr, int port, bool pass);
    static int ControlInterfaceTraffic(int, bool) { return 0; }

private:
    static void PermitRecordAddrs(AuthServerInfo* info, const char* addLine);
    // The permits of a gateway's addresses (resolved now).
    static void RecordRules(AuthServerInfo* info, std::vector<TNFE_NETRULE>& rules);
};

#endif
