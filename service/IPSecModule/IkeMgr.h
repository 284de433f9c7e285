// The service's driver of the IKE library: its start and stop, the
// negotiation of the gateways' tunnels, the UDP send path of user-space ESP,
// the SA and policy tables and the status queue that carries the library's
// notices to the gateway sessions. One per process.
#ifndef IPSECMODULE_IKEMGR_H
#define IPSECMODULE_IKEMGR_H

#include "IkeEspTypes.h"
#include "IkeStateInfo.h"
#include "ep_message_block.h"
#include "ike_dynamic_callback.h"

#include <qg_lock.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>

struct _st_CertInfo;
struct ep_event_st;
struct IPSecConfInfo;
class IAuthServer;
class IPSecAuthServer;

enum IkeStateValue {
    IKE_SV_NONE = 0,
    IKE_SV_INITING = 1,
    IKE_SV_INITED = 2,
    IKE_SV_RUNNING = 3,
    IKE_SV_SUSPEND = 4,
    IKE_SV_UNINIT = 5,  // never set
};

// Values of mSendBlockFlag.
enum { IKE_SEND_OPEN = 0, IKE_SEND_BLOCKED = 2, IKE_SEND_BROKEN = 4 };

// A datagram waiting for the send socket, written at the data position of
// one 4096-byte pool buffer.
typedef struct _IPSEC_TUNNEL_MESSAGE {
    sockaddr destAddr;
    int bufLen;
    char buf[4076];
} IPSEC_TUNNEL_MESSAGE;

// Event-loop callbacks of the driver.
int ike_udpsend_writable_notify(ep_event_st* ctx, int fd, int what, void* arg);
int ike_status_notify(ep_event_st* ev, int sock, int events, void* arg);

class IkeMgr {
public:
    static IkeMgr* Inst();
    // The process uses Inst(); tests build their own.
    IkeMgr();
    ~IkeMgr();
    IkeMgr(const IkeMgr&) = delete;
    IkeMgr& operator=(const IkeMgr&) = delete;

    // Library life cycle, negotiation and the send path.
    int Init(IAuthServer* server);
    int InitIke(IAuthServer* server);
    int SaveCert(const char* path, int nType);  // 0 encryption, 1 signing
    int InitCert();
    int StartNegotiation(IPSecAuthServer* ps, bool isCheckState);
    int StopNegotiation(IPSecAuthServer* ps);
    int RestartNegotiation(IPSecAuthServer* ps);
    int CheckConf(IPSecConfInfo* conf);
    int DetectServer(const char* pszLocalIp, const char* pServerip);
    int UpdateNatSocket();
    int SendTunnelMessage(sockaddr* addr, char* buf, int len);
    // The most datagrams one SendTunnelBatch takes.
    static const int kTunnelBatchMax = 64;
    // Sends count datagrams to addr in their order, with as few calls as
    // the socket allows. What a full socket leaves over waits whole and in
    // order in the delay queue, even past its four; while the path is
    // blocked a batch joins the queue as far as it has room. 0 when all left,
    // V4_E_WOULD_BOLCK when some wait or were dropped for want of room,
    // V4_E_SEND_DATA_FAILED when the socket refused one (only that one is
    // lost).
    int SendTunnelBatch(sockaddr* addr, const iovec* datagrams, int count);
    int MsgSendTo(sockaddr* addr, char* buf, int len);
    int InitIkeTunnelEvent();
    ep_event_st* GetIkeTunnelEvent();
    void CloseIkeTunnelEvent();
    const char* GetPlatform() const { return "gch"; }
    int FinalIke();
    int Release();
    void CheckFinalIke();

    // IKE configuration: the per-address records and the file "ike.cfg".
    int UpdateIkeConfInfo(IAuthServer* ps);
    int SetIkeConf(IAuthServer* ps);
    const char* GetIkeConfPath() const { return m_szIkeConfPath; }

    // Virtual interface and routes of the sessions (library callbacks).
    int OnVirtualIpAdded(dynamic_ipsec_vip_st* vip);
    int OnVirtualIpRemoved(const char*, int) { return 0; }
    int OnRemoteNetAdded(const struct _tag_ike_subnet&) { return 0; }
    int OnRemoteNetRemoved(const struct _tag_ike_subnet&) { return 0; }
    int CheckTunnelStatus() { return 0; }
    int DoRouteList(IPSecAuthServer* ps, bool add);

    // Status queue.
    int PushStatus(_IkeStateInfo* status);
    void wake_ike_status_event();
    int init_status_notify_sock();
    int create_status_notify_event();
    void close_status_notify_sock();
    int HandIkeStatus();
    int OnIkeStateChanged(_IkeStateInfo* state);
    int PopStatus(_IkeStateInfo* status);
    void StatusQueneRelease();

    // SA and security-policy tables.
    int AddSp(IPSecEspSpPtr& sp);
    int RemoveSpByKey(unsigned long long key);
    int RemoveSpAll();
    IPSecEspSpPtr GetSpByKey(unsigned long long key);
    unsigned long long GetKey(const EQG_SP* sp);
    std::string GetKeyStr(IPSecEspSpPtr& sp);
    int AddSa(IPSecEspSaPtr& sa);
    int RemoveSaBySpi(unsigned int spi);
    IPSecEspSaPtr GetSaBySpi(unsigned int spi);
    int AddSaCheckForSvrid(IPSecEspSaPtr& sa);
    int AddSpCheckForSvrid(IPSecEspSpPtr& sp);
    // The IPSec session of a gateway address: the one whose current address
    // it is, else the one negotiating with a record for it (the library files
    // the configured policies at its start, before the login has chosen its
    // gateway address).
    // The reference is taken while the session is listed: a gateway deleted
    // meanwhile stays alive with whoever holds it.
    static CAuthServerRef GatewaySession(const char* addr);
    int AddSaCheckForSp(IPSecEspSaPtr& sa);
    int InvalidEspSP(IPSecEspSaPtr& sa);
    int RemoveSaCheckForSp(IPSecEspSaPtr& sa);
    int UpdateIPSecPolicy(IPSecEspSpPtr& sp, int state);
    int AddPolicy(IPSecEspSpPtr& sp);
    int RemovePolicy(IPSecEspSpPtr& sp);
    bool IsAuthServerSaReady(IAuthServer* svr);
    bool IsAuthServerSaEmpty(IAuthServer* svr);
    int AddSpCheck(IPSecEspSpPtr& sp);
    // The SA in the policy's current slot, copied under the policy lock;
    // empty when the policy has none.
    IPSecEspSaPtr GetCurSa(IPSecEspSpPtr& sp);
    // The same, with the policy's sp_state as read under the lock.
    IPSecEspSaPtr GetCurSa(IPSecEspSpPtr& sp, int& state);
    size_t SaCount();
    size_t SpCount();
    // When a packet last passed under the policy: its own SAs for an
    // outbound policy, the inbound SAs of its request id for an inbound
    // one; 0 for an unknown policy or none yet.
    uint32_t PolicyLastUse(unsigned long long key);

    // User-space ESP.
    int PackEsp(unsigned char* in, int inLen, unsigned char* out, int& outLen, IPSecEspSpPtr& sp);
    // PackEsp with the policy's SA and sp_state as GetCurSa gave them: a
    // writer of several packets looks them up once. iv: kEspIvRoom fresh
    // random bytes the caller drew for this packet alone (a writer draws
    // those of a batch together); null draws them here.
    static const int kEspIvRoom = 16;
    int PackEspBySa(unsigned char* in, int inLen, unsigned char* out, int& outLen, IPSecEspSpPtr& sp, IPSecEspSaPtr& sa,
                    int state, const unsigned char* iv = nullptr);
    // A packet a writer dropped before sealing, in the send counters.
    void CountDroppedSend(int inLen) { CountSend(inLen, false); }
    int UnpackEsp(const unsigned char* in, int inLen, unsigned char* out, int& outLen);
    int UnpackEspBySa(const unsigned char* in, int inLen, unsigned char* out, int& outLen, IPSecEspSaPtr& sa);
    int CheckEspByPass(unsigned char* in, int inLen, unsigned char* out, int& outLen, IPSecEspSpPtr& sp);
    int UpdateSaSeqNumForSend(IPSecEspSaPtr& sa);

    // The gateway address a library text names ("[[" address "||" ...).
    static std::string FindSvridByLog(const char* text);

    int GetIkeState() const { return mIkeState; }
    void SetIkeState(int state) { mIkeState = state; }
    int GetSendBlockFlag() const { return mSendBlockFlag; }
    int GetUdpSocket() const { return mUdpSck; }
    const TUNNEL_FLOW& GetFlowData() const { return mFlowData; }
    EP_Message_Block& DelayQueue() { return deLayMsg; }
    // The send socket in use (tests hand in their own).
    void SetUdpSocket(int fd) { mUdpSck = fd; }
    dynamic_kernel_callback_t& IkeCallback() { return m_stIkeCallback; }

private:
    static bool IsListed(const IAuthServer* ps);
    friend int ike_udpsend_writable_notify(ep_event_st*, int, int, void*);
    friend int ike_status_notify(ep_event_st*, int, int, void*);

    // Start-up steps of the driver's own.
    int AddRunningIkeConf(IAuthServer* server);
    void EmptyTables();
    int OpenSendPath();
    // Appends one datagram to deLayMsg; 0, or -104 without a pool buffer.
    int QueueDatagram(sockaddr* addr, const char* buf, int len, const char* noBufLog);
    int DrainQueue(ep_event_st* ctx, int fd);
    // The datagrams from first on wait in order (past the queue's bound);
    // the path is marked blocked until the drain.
    void QueueRest(sockaddr* addr, const iovec* datagrams, int first, int count);
    void PushSessionEvent(IPSecAuthServer* owner, int code);
    // Takes the outbound SA's next sequence number; raises the tunnel error
    // when it is the last one and refuses any after it.
    int NextSendSeq(IPSecEspSaPtr& sa, uint32_t& seq);
    void CountSend(int inLen, bool ok);
    void CountRecv(int inLen, bool ok);

    char m_szIkeConfPath[260];
    EspSaMap mSaMapSpi;
    CMyMutex mSaMapSpiLock;
    EspSpMapLookup mSpMapKey;
    CMyMutex mSpMapKeyLock;
    dynamic_kernel_callback_t m_stIkeCallback;
    CMyMutex mIkeStateMutex;
    int mUdpSck;
    // Read by the library's threads and the event loops while logins change it.
    std::atomic<int> mIkeState;
    TUNNEL_FLOW mFlowData;
    std::atomic<int> mSendBlockFlag;
    CMyMutex mStatusQueueMutex;
    std::deque<_IkeStateInfo> mStatusQueue;
    int m_notify_fd[2];
    ep_event_st* m_StatusNotifyEvent;
    EP_Message_Block deLayMsg;
    ep_event_st* m_ikeTunnelEvent;
};

#endif
