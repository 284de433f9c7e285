// Network access per work mode: each step is a call of the network
// controller, and the order of the calls is the design (close first, then
// permit).
#ifndef USERAUTH_DEVCTL_H
#define USERAUTH_DEVCTL_H

class CDevCtl {
public:
    CDevCtl() = default;
    virtual ~CDevCtl() = default;

    static int Init() { return 0; }
    static bool CheckRunMode();
    static int CloseDevAccess();
    static int OpenDevAccess();
    static int CloseInternet();
    static int OpenInternet();
    static int PermitConfigServers();
    static int SwitchToEnhanceMode();
    static int SwitchToIsolateMode();

    static int gs_iDCDevCtlFlag;
};

#endif
