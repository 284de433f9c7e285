// The process-wide owner of the virtual interface and of the threads that
// move IP packets between it and the gateways' tunnel channels.
#ifndef IPPROXY_TUNNELMGR_H
#define IPPROXY_TUNNELMGR_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AppNetAddr.h"
#include "IVnic.h"
#include "RouteApi.h"
#include "TcpSegmentRun.h"
#include "TunnelDataBufPool.h"
#include "TunnelRecordBatch.h"
#include "TunnelRecordQueue.h"
#include "qg_secbuf.h"

class IAuthServer;
class CChannelBase;
struct ep_event_st;

typedef _st_NetcardAdapter NetcardAdapter;

enum TUNNEL_STATUS {
    TS_NONE = 0,
    TS_STOPED = 0,
    TS_INITING = 1,
    TS_INITED = 2,
    TS_RUNNING = 3,
    TS_STOPING = 4,
    TS_RECONNECT = 5
};

// Fragment type of an IPv4 packet.
enum IPPKG_FRAGMENT_FLAG { IPPKG_NO_FRAGMENT = 1, IPPKG_FIRST_FRAGMENT = 2, IPPKG_MORE_FRAGMENT = 3 };

class TunnelMgr {
public:
    static TunnelMgr* Instance();
    ~TunnelMgr();

    // Lifecycle.
    int InitVNC(IAuthServer* ps, VNICINFO* pInfo, bool bStartTunRWThread);
    int InitVNC(int, unsigned int) { return 0; }
    int ReSetTunFd() { return 0; }
    void CloseTunFd() { Stop(); }
    int OpenVnic(IAuthServer* ps, VNICINFO* pInfo);
    int ResetVnicIP(IAuthServer* ps, VNICINFO* pInfo, bool bforce);
    int CheckAndResetVnicIP();
    int Start();
    int Stop();
    int ReEstablishChannel();
    bool IsVNCOpened();
    bool IsVnicIPRight();
    bool CheckSSLTunnelStatus() const { return bTunWriteThreadStatus; }
    void CloseTunReadEvent();
    void UpdateReconnectFlag(int flag);
    int GetReconnectFlag();
    VNICINFO GetVnicInfo();
    void SetTunnelSatatus(TUNNEL_STATUS s) { m_TunStatus = s; }
    TUNNEL_STATUS GetTunnelSatatus() const { return m_TunStatus; }
    bool IsTunWriteThreadStopped() const { return !bTunWriteThreadStatus; }
    bool IsTunReadThreadStopped() const { return !bTunReadThreadStatus; }

    // Address, DNS and flags.
    int SetVnicDns(const char* dns);
    int UpdateVnicDns(const char* dns);
    const char* GetDefaultVirIp() const { return "172.30.15.2"; }
    const char* GetLocalAddrMask(const char* strLocalAddr);
    void AddVnicIpAddr(const char*, const char*) {}
    bool IsVnicIpHasUpdated() const { return m_bVipUpdated; }
    void SetVnicIpUpdateFlag(bool bFlag) { m_bVipUpdated = bFlag; }
    unsigned int GetVnicInterfaceIndex();

    // Routes of the gateway sessions, filed under the session.
    void AddRoute(const char* dst, const char* gw, const char* mask, void* ctx);
    int DeleteRoute(void* ctx);
    void AddRouteList(std::list<_st_TvnRouteInfo>& routes, void* ctx);
    int DeleteRouteList(std::list<_st_TvnRouteInfo>& routes, void* ctx);

    // The system default route, kept for gateway mode.
    NetcardAdapter* GetSysDefaultGateway();
    void CleanDefaultGatewayInfo();
    int ExecRouteAdd(_st_TvnRouteInfo& route, bool isForever);
    int ExecRouteDelete(_st_TvnRouteInfo& route);
    int DeleteSysDefaultGateway();
    int RestoreSysDefaultGateway();
    unsigned int GetNetInterfaceIndex();
    // Metric of the default route's interface; all bits set without one.
    unsigned int GetDefaultInterfaceMetric();
    // Fills netInfo for a local address; true when it has a gateway.
    bool GetNetcardAdapterByIp(const char* locIp, NetcardAdapter* netInfo);
    // Gives the interface a metric below the default route's: 0, or -1 (no
    // interface), -2 (no default route metric), or the setter's failure.
    int SetVnicInterfaceMetric();

    // Packet paths.
    static int TunReadRouties(ep_event_st* event, int fd, int events, void* arg);
    int ReadIpPackagesFromTun();
    // Packets read from the device that were larger than the tunnel carries.
    uint64_t OversizedDrops() const { return m_oversizedDrops; }
    static void* IPPackagesSendThrd(void* arg);
    int IPPackagesSendThreadRoutines();
    int SendIpPackages(char* szDataBuffer, int nBufferLen);
    int AcqurieTunWriteBuf(_QGSecBuf** buf);
    // A buffer of the write queue, waiting for room while the queue is full:
    // the reader holds its stream instead of dropping the packet. Gives up
    // (-1, the drop counted) once the loops stop, no write loop drains the
    // queue, or abandon (may be empty) answers true.
    int AcquireTunWriteBufWaiting(_QGSecBuf** buf, const std::function<bool()>& abandon);
    void FreeTunWriteBuf(_QGSecBuf* buf);
    int PushTunWriteQueue(_QGSecBuf* buf);
    static void* ThrTunWrite(void* arg);
    int TunWriteThreadRoutines();
    int TunWriteDirect(_QGSecBuf* pSecBuf);
    // Direct writes of a channel's reader, on the reader's own thread: the
    // packets of one TLS record gather and reach the device together when
    // the reader flushes at the record's end, as the write loop's batch does.
    // The flush answers 0, or the device's failure.
    void GatherDirect(const char* packet, int len);
    int FlushDirect();
    int TunPktWrite(_QGSecBuf* pBuf);
    // The write loop's batch, in order: a run of one TCP send's segments in
    // one write when the device takes it, any other packet alone. 0, or the
    // device's failure. The first `prepared` packets were made ready by an
    // earlier call. With keptOpen, a run that reaches the batch's end and
    // could still grow is not written: the indexes in taken of its packets,
    // ready now, are put there for the caller's next batch.
    int TunWriteBatch(const std::vector<_QGSecBuf*>& taken, size_t prepared = 0,
                      std::vector<size_t>* keptOpen = nullptr);
    static void* ThrdReEstablishChannel(void* arg);

    // Rewriting: len bounds every access; -1 leaves a malformed packet alone.
    static int ModifyPacket(uint8_t* pkt, int len, uint32_t newIp, bool bSend);
    static int GetIPPkgFragmentType(const uint8_t* pkt);
    static uint16_t IPHeaderCheckSum(const uint8_t* pkt, int size);
    static uint16_t PseudoHeaderChecksum(const uint8_t* pkt, uint8_t proto);
    static uint16_t UdpTcpCheckSum(const uint8_t* pkt, uint8_t proto);

    // Placeholders of the IPSec caches.
    int CacheIpsecRecvBuf(_QGSecBuf*) { return -1; }
    int CacheIpsecSendBuf(void*, _QGSecBuf*) { return 0; }
    int HandleIpsecCache(bool) { return 0; }
    int ReleaseSendCache() { return 0; }
    int ReleaseRecvCache() { return 0; }

    // Read by the SSL tunnel when it decides how to recover.
    std::atomic<bool> m_bResetTun{false};
    // 1 while the write loop, the reading of the device and the send loop run.
    std::atomic<bool> bTunWriteThreadStatus{false};
    std::atomic<bool> bTunReadThreadStatus{false};
    std::atomic<bool> bIPPackageSendThreadStatus{false};

    // Record batches (up to 16 KB each) queued for the send loop before the
    // reader waits for room.
    static const size_t kRecordQueueDepth = 24;
    // Half the packets the device's write queue holds: deep enough for the
    // bursts a gateway's TCP download sends between two of its ACKs.
    static const size_t kWriteQueueDepth = 128;
    // Packets dropped at the device's write queue since the process began.
    uint64_t WriteQueueDrops() const { return m_writeQueueDrops; }
    void NoteWriteQueueDrop() { ++m_writeQueueDrops; }
    // The queues, open to the tests of their limits.
    CTunnelRecordQueue& RecordQueue() { return m_recordQueue; }
    TunnelDataBufPool& WriteQueue() { return m_IpPackagesWriteQueue; }

private:
    TunnelMgr();
    int StartLocked();
    // ResetVnicIP that files every owner's routes again on the new
    // interface, through its new gateway.
    int ReAddress(IAuthServer* ps, VNICINFO* pInfo, bool forced);
    bool RegisterReadEvent();
    // Removes the read event when it still is ev (null: whatever it is).
    void CloseTunReadEvent(ep_event_st* ev);
    void StartReconnection();
    // The inbound path's steps: an ESP packet opened in its buffer (others
    // pass), the packet parsed, matched, counted and rewritten, then written.
    int OpenEsp(_QGSecBuf* pSecBuf);
    // The last packet's source and the channel its rules gave: the packets
    // of one batch that share a source are matched once.
    struct SSourceMatch {
        _stAppNetAddr addr;
        CChannelBasePTR ch;
        bool Same(const _stAppNetAddr& a) const;
    };
    int TunPktReady(_QGSecBuf* pBuf, SSourceMatch* last = nullptr);
    int TunDevWrite(const char* packet, int len);
    int TunRunWrite(const CTcpSegmentRun::Packet* run, size_t n);
    // The reading thread's gathered packets to the device; with more, a run
    // still open at their end is kept for the packets that follow.
    int WriteGathered(bool more);
    // Parses, matches, checks and rewrites the packet after the record's
    // length prefix and writes that prefix: 0 with its channel and session.
    int PreparePacket(char* record, int recordLen, CChannelBasePTR* ch, CAuthServerRef* session);
    // The reading loop's own: a packet joins the batch being gathered, which
    // leaves for the send loop when full, at another channel's packet and at
    // the end of each read event.
    void GatherPacket(char* record, int recordLen);
    void FlushReadBatch();
    int WriteRecords(CChannelBase* ch, IAuthServer* ps, const char* data, int len, const std::string& text);

    VNICINFO mVnicInfo;
    std::mutex m_infoLock;  // guards mVnicInfo
    std::atomic<uint32_t> mVirIp{0};
    std::unique_ptr<IVnic> pTunDev;
    std::atomic<TUNNEL_STATUS> m_TunStatus{TS_NONE};
    unsigned long m_TunWriteThread = 0;
    unsigned long m_IpPackagesSendThread = 0;
    ep_event_st* pTunReadEvent = nullptr;
    std::atomic<int> m_ReconectingFlag{0};
    std::atomic<int> m_ExitFlag{0};
    std::atomic<bool> m_bReadWriteThreadExit{false};
    std::atomic<uint64_t> m_oversizedDrops{0};
    std::atomic<uint64_t> m_writeQueueDrops{0};
    std::recursive_mutex m_ReconectLock;
    // The routes of each owner, under the tunnel lock: a rebuilt device
    // gets them again.
    std::map<void*, std::list<_st_TvnRouteInfo>> m_routes;
    NetcardAdapter vnicNetInterface{};
    NetcardAdapter netInterface{};
    std::mutex m_gwLock;  // guards netInterface
    std::atomic<bool> m_bVipUpdated{false};
    // The session whose address the interface carries while m_bVipUpdated
    // stands; compared only, never called.
    std::atomic<IAuthServer*> m_vipOwner{nullptr};
    TunnelDataBufPool m_IpPackagesWriteQueue{kWriteQueueDepth, QG_SECBUF_CAPACITY};
    CTunnelRecordQueue m_recordQueue{kRecordQueueDepth};
    // The reading loop's own: nothing else touches them.
    std::vector<char> m_readScratch;
    CTunnelRecordQueue::Batch m_readBatch;
};

// Bytes a packet buffer holds in front of the packet on this platform.
inline int TunPrefixLen() { return 0; }

#endif
