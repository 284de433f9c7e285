// The gateway session of SSL gateways: the login with its chain of further
// factors on a TLS authentication channel, logout, re-authentication and
// cancel, and the SSL tunnel that carries the tunnel policies' traffic
// between the gateway and the virtual interface.
#ifndef USERAUTH_SSLAUTHSERVER_H
#define USERAUTH_SSLAUTHSERVER_H

#include <qg_lock.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "IAuthServer.h"
#include "RouteApi.h"
#include "TunnelFrameReader.h"

class CAuthTerminalPolicy;
class IPolicy;
struct ep_event_st;

class SSLAuthServer : public IAuthServer {
public:
    explicit SSLAuthServer(AuthServerInfo* info);
    ~SSLAuthServer() override;

    int DoLogin(IAuthMethodPTR& authMethod) override;
    int DoLogout(bool bRetryAuth) override;
    int Cancel() override;
    int DoReAuth() override;
    int GetToken(char* token, int& tokenLen, char* tokenExpireTime, int& expireLen) override;
    bool GetVnicInfo(VNICINFO* vnic) override;
    int ChangePwd(stChangePwd& changePwd) override;
    void DoActionAfterAuthed() override;
    int HandleAuthEvent(int nAuthEvent, const char* pDesp) override;
    CChannelBasePTR GetAuthChannel() override;

    int SSLConnect(IAuthMethodPTR& method, const ServerAddrPTR& pServerInfo, bool bReUseFlag);
    int SSLAuthProcess(IAuthMethodPTR& pBaseMethod);
    // The code the user typed for a login parked at its SMS factor: submits
    // it on the open channel and ends the login as any login ends (the
    // login handler gets the result). -104 when no login waits for a code,
    // -180 for a code of a bad length (the login keeps waiting).
    int SubmitMessageCode(const char* code, int len) override;
    // Ends a login parked at its SMS factor without a code (cancelled, no
    // code in time, refused) with result code and text: the channel is
    // closed and the login handler gets the result. -104 when no login waits.
    int AbandonMessageCode(int code, const char* text) override;
    // Asks the gateway to send the code of a login parked at its SMS factor:
    // the gateway's interval number, or a negative result with its text in
    // text (len bytes); -104 when no login waits for a code.
    int RequestMessageCode(char* text, int len) override;
    int LoginFinished(int nRet);
    CChannelBase* CreateChannel() { return nullptr; }
    int StartGetPolicy();
    int CloseAuthChannel();
    int FreeAuthChannel();

    int DoActionBeforeLogout();
    int LogoutAuth();
    int CloseTunChannelPtr();
    // The current tunnel channel (dirty or not); empty without a tunnel.
    CChannelBasePTR GetTunChannel();

    void StartSSLTunnel();
    int MakeSSLTunnel();
    int InitSSLTunnel();
    int TunVipInfoTreat(CChannelBasePTR& pssl);
    int AddTunnelRoute(std::list<std::shared_ptr<IPolicy>>& lstTunPolicy);
    static int SSLTunnelRead(ep_event_st* ev, int sock, int events, void* arg);
    int RestoreSSLTunnel();
    static void* ThrRestoreSSLTunnel(void* arg);
    int DeleteSSLTunnel();
    // Rebuilds a tunnel start allows after its first build: six builds in all.
    static const int kMaxTunnelRestores = 5;

    std::string GetLocalIP();
    int OpenMainPage();
    std::string GetSession();
    void IncreaseHeartBeatError() { m_nHearBeatErrorCount++; }
    void ClearHeartBeatError() { m_nHearBeatErrorCount = 0; }
    int GetHeartBeatError() const { return m_nHearBeatErrorCount; }

private:
    void SetError(const std::string& text);
    int RunFactors(IAuthMethodPTR cur, const IAuthMethodPTR& pBaseMethod);
    int LogoutAfterPasswordChange();
    int ReadTunnelPackets(int events);
    int ReadTunnelPacket(int events, CChannelBasePTR& ch, bool& got);
    int RegisterTunnelEvent(const CChannelBasePTR& ch);

    // Guards the channel handles while they are replaced, closed or released.
    std::mutex mChannelMutex;
    CChannelBasePTR m_pTunChannelPtr;
    // The tunnel socket's read event; with the channel under mChannelMutex.
    ep_event_st* pTunnelEvent = nullptr;
    // Tunnel builds since the last start.
    std::atomic<int> m_nSSLTunnelErrorCount{0};
    // Held by a tunnel read; never while the session's lock is taken.
    std::mutex m_tunReadLock;
    // Under the read lock: the frame being read and the channel it comes
    // from (a new channel starts with a new frame).
    CTunnelFrameReader m_tunFrames;
    std::weak_ptr<CChannelBase> m_tunFramesOf;
    std::mutex m_routeLock;
    std::list<_st_TvnRouteInfo> m_lstroute;
    std::atomic<int> m_nHearBeatErrorCount{0};
    std::unique_ptr<CAuthTerminalPolicy> m_pAuthPolicy;
    CChannelBasePTR m_pAuthChannel;
    // The connected authentication socket, for a cancel from another thread.
    int m_authFd = -1;
    bool m_bCancelRequested = false;
    std::string m_LocalIP;
    IAuthMethodPTR m_pCurAuthMethod;
    std::shared_ptr<ILoginReply> m_pLoginReply;
    // Auth types of the factors the current login ran (bit per type): a
    // gateway that names one again would chain the login forever.
    uint32_t m_factorsRun = 0;
};

#endif
