// Network access per work mode: each step is a call of the network
// controller. A mode closes access first and permits after: closing
// restarts the filter, which would drop any permit made before it.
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
