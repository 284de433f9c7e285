// The session of an IPSec gateway: a login brings the IKE library up and
// starts the negotiation, the library's notices finish it later; the
// session then watches the tunnels and turns their failures into a tunnel
// error that forces the gateway offline for automatic re-login. It also
// keeps one IKE configuration record per gateway address.
#ifndef IPSECMODULE_IPSECAUTHSERVER_H
#define IPSECMODULE_IPSECAUTHSERVER_H

#include <Waiter.h>
#include <qg_lock.h>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "IAuthServer.h"
#include "IPSecConfInfo.h"
#include "RouteApi.h"

struct ep_event_st;
struct _IkeStateInfo;

typedef std::shared_ptr<IPSecConfInfo> IPSecConfInfoPtr;
typedef std::map<std::string, _st_IPSecRmoteNet> IPSecRmoteNetMap;

class IPSecAuthServer : public IAuthServer {
public:
    explicit IPSecAuthServer(AuthServerInfo* info);
    ~IPSecAuthServer() override;

    int DoLogin(IAuthMethodPTR& authMethod) override;
    int DoLogout(bool bRetryAuth) override;
    int Cancel() override;
    int DoReAuth() override;
    int GetToken(char*, int&, char*, int&) override { return 0; }
    bool GetVnicInfo(VNICINFO* vnic) override;
    void NotifyEvent(int systemEvent, void* lParam) override;
    int ScreenOffTimer(uint32_t sec, uint32_t usec) override;
    int ScreenOnTimer() override;
    int HandleAuthEvent(int nAuthEvent, const char* pDesp) override;

    // A notice of the IKE driver's status queue for this session.
    int OnNotify(_IkeStateInfo* info);
    int LoginFinished(int result);
    int Clean();
    int StartIkeStateTimer();
    // 1 when a tunnel of the current address exists (or nothing to check), 0 when none.
    int CheckIkeState();
    void DeleteSATimerEvent();
    void DeleteScreenOffTimerEvent();

    // Per-address IKE configuration.
    IPSecConfInfoPtr GetIpSecConfByIP(const char* addr);
    void AddIpSecConf(const char* addr, const IPSecConfInfoPtr& conf);
    void DeleteIpsecConfByIP(const char* addr);
    int GetIpSecConfList(std::list<IPSecConfInfoPtr>& out);
    void ClearIpsecConf();
    // The record of the current gateway address, shared with the table
    // (null when there is none).
    IPSecConfInfoPtr GetIPSecConfInfo();
    int GetRouteList(std::list<_st_TvnRouteInfo>& routes);
    int DeleteRoutes();
    int IsRouteItemsDestoryed();
    void SetVnicInfo(VNICINFO vnic);
    int UpdateIPSecConfInfo();

    CWaiter mIkeStateWaiter;
    std::atomic<int> mCancelFlag{0};
    std::atomic<int> m_ServerIkeState{0};
    std::atomic<bool> mRetryAuth{false};
    ep_event_st* m_pSATimerEvent = nullptr;
    ep_event_st* m_pScreenOffTimerEvent = nullptr;
    std::map<std::string, IPSecConfInfoPtr> m_IpsecConfMap;
    CMyMutex m_ConfMapmutx;
    VNICINFO m_vnic;

private:
    static int IkeStateCheckerTimeout(ep_event_st* ev, int fd, int what, void* arg);
    static int ScreenOffTimeout(ep_event_st* ev, int fd, int what, void* arg);
    // A one-shot timer on an event loop; null when it could not be added.
    ep_event_st* AddTimer(int (*cb)(ep_event_st*, int, int, void*), long sec, long usec, const char* kind);
    // Deletes the timer held in slot, if any; the loop frees it.
    void DeleteTimer(ep_event_st*& slot);
    void OnIkeError(_IkeStateInfo* info, const char* text);
    void AnswerWaitingLogin(int result);

    // Guards the two timer slots against the loop thread that fires them.
    std::mutex m_timerLock;
    // The login that DoLogin runs has been finished (by a notice or by itself).
    std::atomic<bool> m_bLoginEnded{true};
};

#endif
