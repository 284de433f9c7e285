// Network filter rules of the isolation and enhanced work modes: cut and
// restore the network, permit the gateways and the update server. In other
// work modes no operation touches the filter.
#ifndef USERAUTH_NETCONTROLLER_H
#define USERAUTH_NETCONTROLLER_H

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
    static int AddNetRule(const char*, int, bool) { return 0; }
    static int ControlInterfaceTraffic(int, bool) { return 0; }

private:
    static void PermitRecordAddrs(AuthServerInfo* info, const char* addLine);
};

#endif
