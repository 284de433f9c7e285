// The tunnel manager's lifecycle: opening and re-addressing the interface,
// starting and stopping the tunnel threads and the read event, and the
// rebuild after a fatal device error.
#include "TunnelMgr.h"

#include <TvnLog.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "AuthClientService.h"
#include "ConfigFile.h"
#include "DeskopVnic.h"
#include "EventPoll.h"
#include "IAuthServer.h"
#include "TvnPing.h"
#include "ep_event.h"
#include "v4_error.h"
#include "v4_thread.h"

namespace {

// EVENT_PERSIST keeps the event registered after it fires. ReadIpPackagesFromTun relies on that:
// it may leave after 256 packets with more still waiting in the device, and the next firing picks
// them up.
const int kReadEventFlags =
    EventPoll::EVENT_READ | EventPoll::EVENT_ERROR | EventPoll::EVENT_TUNNEL | EventPoll::EVENT_PERSIST;
// The gap ResetVnicIP leaves between opening the interface and starting its loops: two seconds.
const int kResetPauseMs = 2000;

// The text up to the field's room (its last byte stays the terminator), the
// rest of the field zero.
void StoreText(char* field, size_t size, const char* text)
{
    // A 20-character text in a 16-byte field keeps its first 15 characters, and byte 15 stays zero
    // from this memset. The text must not be null, because strnlen reads it; SetVnicDns turns a
    // null into an empty text first.
    memset(field, 0, size);
    memcpy(field, text, strnlen(text, size - 1));
}

// Puts the record back to a fixed placeholder once the tunnel is stopped; its address is the one
// GetDefaultVirIp answers. The DNS text is not touched, so the last one stays in the record.
void SetStopRecord(VNICINFO* info)
{
    info->nMTU = 1500;
    info->nType = 1;
    StoreText(info->Ip, sizeof(info->Ip), "172.30.15.2");
    StoreText(info->Mask, sizeof(info->Mask), "255.255.255.0");
    StoreText(info->Gateway, sizeof(info->Gateway), "172.30.15.1");
}

// The interface needs no new open for the same address, mask and gateway.
bool SameAddressing(const VNICINFO& a, const VNICINFO& b)
{
    // The bounds are the field sizes, so a field filled without a terminator is not read past its
    // end. DNS takes no part: two records that differ only in DNS count as the same.
    return strncmp(a.Ip, b.Ip, sizeof(a.Ip)) == 0 && strncmp(a.Mask, b.Mask, sizeof(a.Mask)) == 0 &&
           strncmp(a.Gateway, b.Gateway, sizeof(a.Gateway)) == 0;
}

}  // namespace

// Made on first use, which the language guards against two threads arriving together, and not
// destroyed at exit, so a loop still running then does not meet a destructed manager.
TunnelMgr* TunnelMgr::Instance()
{
    static TunnelMgr* self = new TunnelMgr();
    return self;
}

TunnelMgr::TunnelMgr() : pTunDev(new CDeskopVnic()) {}

TunnelMgr::~TunnelMgr()
{
    m_IpPackagesWriteQueue.Clean();
    m_recordQueue.Clear();
}

// Hands out a copy, so callers can ping, log or open the device without holding m_infoLock. That
// mutex is not recursive: calling this with it already held would deadlock.
VNICINFO TunnelMgr::GetVnicInfo()
{
    std::lock_guard<std::mutex> g(m_infoLock);
    return mVnicInfo;
}

bool TunnelMgr::IsVNCOpened() { return pTunDev && pTunDev->Opened(); }

unsigned int TunnelMgr::GetVnicInterfaceIndex()
{
    std::lock_guard<std::mutex> g(m_infoLock);
    return vnicNetInterface.ifindex;
}

bool TunnelMgr::IsVnicIPRight()
{
    VNICINFO info = GetVnicInfo();
    TvnWriteLog(V4LOG_INFO, "check tun ip  is equal %s right now!", info.Ip);
    return ipapi::IsInterfaceExist(static_cast<int>(GetVnicInterfaceIndex()), info.Ip);
}

// Opens the device for the record and leaves the state at TS_INITED, or goes on to TS_RUNNING when
// the loops are wanted. A 0 also covers an empty address and a manager already running, and in
// both cases the device is left as it was; -2 means the device failed to open. A caller that needs
// to know whether it is open asks Opened(), as ResetVnicIP does.
int TunnelMgr::InitVNC(IAuthServer* ps, VNICINFO* pInfo, bool bStartTunRWThread)
{
    if (pInfo == nullptr || pInfo->Ip[0] == '\0') return 0;
    std::lock_guard<std::recursive_mutex> lock(m_ReconectLock);
    if (m_TunStatus == TS_RUNNING) {
        TvnWriteLog(V4LOG_INFO, "TunnelMgr::InitVNC current status is running, so stop first.");
        return 0;
    }
    // Cleared before any loop starts: the write and send loops run only while this flag is down
    // and would otherwise end at once.
    m_bReadWriteThreadExit = false;
    m_ExitFlag = 0;
    VNICINFO info;
    {
        std::lock_guard<std::mutex> g(m_infoLock);
        mVnicInfo = *pInfo;
        info = mVnicInfo;
    }
    TvnWriteLog(V4LOG_INFO, "vnic init begin! mVnicInfo ip：%s", info.Ip);
    // Kept in network byte order, as inet_addr gives it. TunPktReady passes it to ModifyPacket for
    // each inbound packet, so it has to be set before the write loop starts.
    mVirIp = inet_addr(info.Ip);
    pTunDev->Close();
    int r = pTunDev->Init(&info);
    if (r != 0) {
        TvnWriteLog(V4LOG_ERROR, "Tunnel Init Fail, Ret:%d", r);
        TvnWriteLog(V4LOG_ERROR, "TunnelMgr::InitVNC fail, ret:%d", -2);
        pTunDev->Close();
        m_TunStatus = TS_NONE;
        return -2;
    }
    {
        // The index is looked up before m_infoLock is taken, so readers of the record do not wait
        // for that lookup.
        int index = 0;
        GetInterfaceIndex(info.Ip, &index);
        std::lock_guard<std::mutex> g(m_infoLock);
        memset(&vnicNetInterface, 0, sizeof(vnicNetInterface));
        snprintf(vnicNetInterface.szIP, sizeof(vnicNetInterface.szIP), "%s", info.Ip);
        snprintf(vnicNetInterface.szMask, sizeof(vnicNetInterface.szMask), "%s", info.Mask);
        vnicNetInterface.ifindex = static_cast<unsigned int>(index);
    }
    // StartLocked refuses any state but TS_INITED, so this comes before it.
    m_TunStatus = TS_INITED;
    if (bStartTunRWThread) StartLocked();
    TvnWriteLog(V4LOG_INFO, "SetVnicDns DNS:%s", info.DNS);
    SetVnicDns(info.DNS);
    // The owner is stored before the flag, since OpenVnic looks at the flag first and then
    // compares the owner. Without a session both keep their earlier values.
    if (ps != nullptr) {
        m_vipOwner = ps;
        m_bVipUpdated = true;
    }
    TvnWriteLog(V4LOG_INFO, "vnic init  end!");
    return 0;
}

int TunnelMgr::Start()
{
    std::lock_guard<std::recursive_mutex> lock(m_ReconectLock);
    return StartLocked();
}

// The caller holds m_ReconectLock. The result is 0 whether or not the loops were started;
// m_TunStatus tells which.
int TunnelMgr::StartLocked()
{
    if (m_TunStatus != TS_INITED) {
        TvnWriteLog(V4LOG_ERROR, "Tunnel state error, state:%d", static_cast<int>(m_TunStatus.load()));
        return 0;
    }
    if (!pTunDev->Opened()) return 0;
    RegisterReadEvent();
    // A nonzero handle means the loop was already created, so no second one is made. Stop and
    // ReEstablishChannel join these threads and set the handles back to zero.
    if (m_TunWriteThread == 0) m_TunWriteThread = v4_create_thread(&TunnelMgr::ThrTunWrite, this, true);
    if (m_IpPackagesSendThread == 0) {
        m_IpPackagesSendThread = v4_create_thread(&TunnelMgr::IPPackagesSendThrd, this, true);
    }
    m_TunStatus = TS_RUNNING;
    return 0;
}

// Reads run on the tunnel worker loop until no packet waits, so the device
// descriptor is non-blocking while the event is registered. The event
// watches its own duplicate, which the loop closes when it drops the event:
// the device's descriptor number is never reused under a stale event.
bool TunnelMgr::RegisterReadEvent()
{
    // A standing event is kept. To watch a newly opened device, the old event must first go
    // through CloseTunReadEvent.
    if (pTunReadEvent != nullptr) return true;
    pTunDev->SetBlockFlag(false);
    int fd = pTunDev->GetTunFd();
    // The duplicate shares the device's open file, so the non-blocking mode set above holds for it
    // too. CLOEXEC keeps it out of programs the process starts.
    int watched = fd > 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (watched < 0) {
        TvnWriteLog(V4LOG_ERROR, "TunnelMgr: tun device cannot be watched");
        return false;
    }
    ep_event_st* ev = ep_event_new();
    ep_event_assign(ev, watched, kReadEventFlags, &TunnelMgr::TunReadRouties, this);
    ev->setName("tunreadevent");
    // Raised before the add, because the loop may run the callback as soon as it has the event;
    // taken back if the add fails.
    bTunReadThreadStatus = true;
    if (ep_event_add(ev, nullptr) != 0) {
        bTunReadThreadStatus = false;
        TvnWriteLog(V4LOG_ERROR, "TunnelMgr: tun read event has no event loop");
        // The loop never took this event and so will not close the duplicate; both are released
        // here.
        ep_event_free(ev);
        close(watched);
        return false;
    }
    // A callback that fails before this line waits in CloseTunReadEvent for m_ReconectLock, which
    // the caller of this method holds, and so finds the pointer already set.
    pTunReadEvent = ev;
    return true;
}

void TunnelMgr::CloseTunReadEvent() { CloseTunReadEvent(nullptr); }

// The read callback passes its own event; Stop and the rebuild pass null, meaning whichever event
// stands. The lock is taken again here by callers that already hold it, which is why it is
// recursive.
void TunnelMgr::CloseTunReadEvent(ep_event_st* ev)
{
    std::lock_guard<std::recursive_mutex> lock(m_ReconectLock);
    // A read that failed on a device closed under it must not take the
    // event of the device opened since.
    if (pTunReadEvent == nullptr || (ev != nullptr && ev != pTunReadEvent)) return;
    ep_event_del(pTunReadEvent, pTunReadEvent->getSocket(), 0);
    pTunReadEvent = nullptr;
    bTunReadThreadStatus = false;
}

// Ends the loops, closes the device and returns the manager to TS_NONE. The lock is held through
// the joins, so a loop that took it on its way out would deadlock; the write loop therefore asks
// for a rebuild through a separate thread.
int TunnelMgr::Stop()
{
    TvnWriteLog(V4LOG_INFO, "TunnelMgr stop tunnel manager begin");
    std::lock_guard<std::recursive_mutex> lock(m_ReconectLock);
    if (m_TunStatus == TS_NONE) {
        TvnWriteLog(V4LOG_INFO, "TunnelMgr::stop end,current status is TS_NONE");
        return 0;
    }
    // The flags go up before the queues are woken. A loop woken first would see nothing to stop
    // for and could sleep again for up to 3600 seconds. m_ExitFlag also keeps StartReconnection
    // from launching a rebuild.
    m_bReadWriteThreadExit = true;
    m_TunStatus = TS_STOPING;
    m_ExitFlag = 1;
    CloseTunReadEvent();
    VNICINFO info = GetVnicInfo();
    if (TVNPing(info.Gateway, 1) != 0) TvnWriteLog(V4LOG_ERROR, "TVNPing Failed! IP is:%s", info.Gateway);
    // The send loop sleeps on the record queue and the write loop on the packet queue, so each
    // needs its own wake before the joins below.
    m_recordQueue.Wake();
    m_IpPackagesWriteQueue.ActiveWaitThread();
    // The read event may be in a device read: close once it has left.
    pTunDev->Close();
    if (m_TunWriteThread != 0) {
        TvnWriteLog(V4LOG_INFO, "TunnelMgr Stop wait tun write thread exit!");
        v4_thread_join(m_TunWriteThread);
        m_TunWriteThread = 0;
        TvnWriteLog(V4LOG_INFO, "TunnelMgr Stop tun write thread closed!");
    }
    if (m_IpPackagesSendThread != 0) {
        TvnWriteLog(V4LOG_INFO, "TunnelMgr Stop wait ip packages send thread exit!");
        v4_thread_join(m_IpPackagesSendThread);
        m_IpPackagesSendThread = 0;
        TvnWriteLog(V4LOG_INFO, "TunnelMgr Stop ip packages send thread closed!");
    }
    {
        std::lock_guard<std::mutex> g(m_infoLock);
        SetStopRecord(&mVnicInfo);
        memset(&vnicNetInterface, 0, sizeof(vnicNetInterface));
    }
    // The closed device took the routes with it.
    m_routes.clear();
    // Lowered only after both joins; any earlier, a loop that had not yet looked at the flag would
    // carry on.
    m_bReadWriteThreadExit = false;
    m_bVipUpdated = false;
    mVirIp = 0;
    m_ReconectingFlag = 0;
    m_ExitFlag = 0;
    m_TunStatus = TS_NONE;
    TvnWriteLog(V4LOG_INFO, "TunnelMgr stop tunnel manager end");
    return 0;
}

// Stop, InitVNC and Start each take the lock for themselves, so it is free during the pause and
// another caller may change the state meanwhile. That is why the device and the state are checked
// again before Start. Stop also clears m_routes; a caller that wants the routes back goes through
// ReAddress.
int TunnelMgr::ResetVnicIP(IAuthServer* ps, VNICINFO* pInfo, bool)
{
    TvnWriteLog(V4LOG_INFO, "ResetVnicIP begin");
    m_bResetTun = true;
    Stop();
    TvnWriteLog(V4LOG_INFO, "Reset vnic ip: init vnic");
    int r = InitVNC(ps, pInfo, false);
    if (r != 0) TvnWriteLog(V4LOG_ERROR, "Reset Vnic  fail, ret %d", r);
    std::this_thread::sleep_for(std::chrono::milliseconds(kResetPauseMs));
    if (pTunDev->Opened()) {
        if (m_TunStatus == TS_INITED) {
            Start();
        } else {
            TvnWriteLog(V4LOG_ERROR, "Tunnel state error, state:%d", static_cast<int>(m_TunStatus.load()));
        }
    }
    m_bResetTun = false;
    TvnWriteLog(V4LOG_INFO, "ResetVnicIP end");
    return r;
}

int TunnelMgr::OpenVnic(IAuthServer* ps, VNICINFO* pInfo)
{
    if (pInfo == nullptr) {
        TvnWriteLog(V4LOG_DEBUG, "TunnelMgr OpenVnic failed: vnic  is empty!");
        return -1;
    }
    if (pInfo->Ip[0] == '\0') {
        TvnWriteLog(V4LOG_DEBUG, "TunnelMgr OpenVnic failed: vip is empty!");
        return 0;
    }
    TvnWriteLog(V4LOG_INFO, "Open Vnic: vip %s  dns %s !", pInfo->Ip, pInfo->DNS);
    int r;
    if (pTunDev->Opened()) {
        bool forced = false;
        // With the flag down, an open device is re-addressed without further checks. With it up
        // and the address still on the interface, a second session gets 0 and changes nothing, the
        // owner with the same record does too, and the owner with a new address falls through to
        // ReAddress. An address that has gone from the interface forces the reset whoever asks.
        if (m_bVipUpdated) {
            if (IsVnicIPRight()) {
                // Another session keeps the first one's address; the session
                // that supplied it may move it (a new address after its
                // re-login), and an unchanged record leaves the device alone.
                if (ps != m_vipOwner.load() || SameAddressing(GetVnicInfo(), *pInfo)) return 0;
            } else {
                TvnWriteLog(V4LOG_ERROR, "tun current ip isn't  match setting!,reset vnic");
                forced = true;
            }
        }
        TvnWriteLog(V4LOG_INFO, "Vnic has opened,so reset vnic to %s dns %s !", pInfo->Ip, pInfo->DNS);
        r = ReAddress(ps, pInfo, forced);
    } else {
        r = InitVNC(ps, pInfo, true);
    }
    if (ps == nullptr || r != 0) return r;
    // A copy, so that blanking the address below leaves the caller's record whole. A saved record
    // with an empty address makes OpenVnic and InitVNC return before they touch the device.
    VNICINFO saved = *pInfo;
    // An SSL gateway hands out its address at each login: the next start
    // must not open the interface with it.
    if (ps->GetProtocolType() == 1) memset(saved.Ip, 0, sizeof(saved.Ip));
    CConfigFile::Instance()->SaveCurVnicConf(&saved);
    return 0;
}

int TunnelMgr::ReAddress(IAuthServer* ps, VNICINFO* pInfo, bool forced)
{
    // The routes are copied first because the Stop inside ResetVnicIP empties m_routes. If the
    // reset fails they are not added again, and its error is returned.
    std::map<void*, std::list<_st_TvnRouteInfo>> routes;
    {
        std::lock_guard<std::recursive_mutex> lock(m_ReconectLock);
        routes = m_routes;
    }
    int r = ResetVnicIP(ps, pInfo, forced);
    if (r != 0) return r;
    for (auto& owner : routes) AddRouteList(owner.second, owner.first);
    return 0;
}

int TunnelMgr::CheckAndResetVnicIP()
{
    TvnWriteLog(V4LOG_INFO, "CheckAndResetVnicIP begin!");
    // The reset below works from this copy: Stop overwrites mVnicInfo with the placeholder record,
    // and the address to restore would be lost with it.
    VNICINFO info = GetVnicInfo();
    TvnWriteLog(V4LOG_INFO, "check virtual tun ip %s is match setting begin!", info.Ip);
    if (!ipapi::IsInterfaceExist(static_cast<int>(GetVnicInterfaceIndex()), info.Ip)) {
        TvnWriteLog(V4LOG_ERROR, "virtual tun current ip isn't equal %s!,reset vnic", info.Ip);
        ResetVnicIP(CAuthClientService::Instance()->FindAuthServerByVIP(info.Ip), &info, true);
    }
    TvnWriteLog(V4LOG_INFO, "CheckAndResetVnicIP end!");
    return 0;
}

void TunnelMgr::UpdateReconnectFlag(int flag) { m_ReconectingFlag = flag; }

int TunnelMgr::GetReconnectFlag() { return m_ReconectingFlag; }

void TunnelMgr::StartReconnection()
{
    if (m_ReconectingFlag != 0 || m_ExitFlag != 0) return;
    // The rebuild joins the write loop, and the write loop is what calls this, so it needs a
    // thread of its own: a thread cannot join itself.
    v4_create_thread(&TunnelMgr::ThrdReEstablishChannel, this, false);
}

void* TunnelMgr::ThrdReEstablishChannel(void*)
{
    Instance()->ReEstablishChannel();
    return v4_thread_end(0);
}

// Rebuilds the device and every loop that moves packets: reading resumes on
// a new read event, and the send loop, which leaves when the rebuild asks
// the loops to, starts again with the write loop.
int TunnelMgr::ReEstablishChannel()
{
    std::lock_guard<std::recursive_mutex> lock(m_ReconectLock);
    m_ReconectingFlag = 1;
    TvnWriteLog(V4LOG_ERROR, "%s entry -->", "ReEstablishChannel");
    m_TunStatus = TS_RECONNECT;
    CloseTunReadEvent();
    // As in Stop, the flag is raised before the wakes, so that the woken loops leave instead of
    // sleeping again.
    m_bReadWriteThreadExit = true;
    m_IpPackagesWriteQueue.ActiveWaitThread();
    m_recordQueue.Wake();
    pTunDev->Close();
    VNICINFO info = GetVnicInfo();
    if (TVNPing(info.Gateway, 3) != 0) TvnWriteLog(V4LOG_ERROR, "TunnelMgr ping IP %s  failed", info.Gateway);
    TvnWriteLog(V4LOG_INFO, "TunnelMgr ReEstablish wait tun read thread exit!");
    // Both old loops must be gone before m_bReadWriteThreadExit is lowered again, or one could go
    // on running beside its replacement.
    for (unsigned long* t : {&m_TunWriteThread, &m_IpPackagesSendThread}) {
        if (*t != 0) v4_thread_join(*t);
        *t = 0;
    }
    TvnWriteLog(V4LOG_INFO, "TunnelMgr ReEstablish tun write thread closed!");
    int result = 0;
    if (m_ExitFlag != 0) {
        TvnWriteLog(V4LOG_INFO, "TunnelMgr service has stoped!,exit thread");
        result = -7;
    } else {
        TvnWriteLog(V4LOG_INFO, "TunnelMgr init vnc!");
        if (!pTunDev->Opened() && pTunDev->Init(&info) != 0) result = V4_E_TUNNEL_VNIC_INIT_ERROR;
    }
    if (result == 0) {
        m_bReadWriteThreadExit = false;
        m_TunStatus = TS_RUNNING;
        {
            // The rebuilt interface may have a new index; its address and mask come from the same
            // record and stay as they are.
            int index = 0;
            GetInterfaceIndex(info.Ip, &index);
            std::lock_guard<std::mutex> g(m_infoLock);
            vnicNetInterface.ifindex = static_cast<unsigned int>(index);
        }
        // Unlike Stop, a rebuild keeps m_routes, so the routes go straight to the device and need
        // no new filing.
        for (auto& owner : m_routes) pTunDev->AddRouteList(owner.second, owner.first);
        RegisterReadEvent();
        m_TunWriteThread = v4_create_thread(&TunnelMgr::ThrTunWrite, this, true);
        m_IpPackagesSendThread = v4_create_thread(&TunnelMgr::IPPackagesSendThrd, this, true);
        TvnWriteLog(V4LOG_INFO, "TunnelMgr Reestablish channel thread finished!");
        // While this was 1, StartReconnection turned further requests away.
        m_ReconectingFlag = 0;
        return 0;
    }
    m_ReconectingFlag = 0;
    TvnWriteLog(V4LOG_ERROR, "TunnelMgr Reestablish ssl channel failed error %d!,stop QuillGate Service", result);
    if (m_ExitFlag != 0) return 0;
    // These codes reach ErrHandle unchanged, so a device that would not open is reported as
    // V4_E_TUNNEL_VNIC_INIT_ERROR; any other becomes the general reconnect error. The tunnel lock
    // is still held during that call.
    bool keep = result == V4_E_GATEWAY_SESSION_TIMEOUT || result == V4_E_GATEWAY_CROWDING_OUT ||
                result == V4_E_GATEWAY_FORCE_OFFLINE || result == V4_E_GATEWAY_CLIENT_NEED_UPDATE ||
                result == V4_E_TUNNEL_VNIC_INIT_ERROR;
    if (!keep) result = V4_E_TUNNEL_RECONNECT_ERROR;
    CAuthClientService::Instance()->ErrHandle(nullptr, result);
    return result;
}

// Changes only the stored record, and takes m_infoLock itself, so the caller must not hold it. A
// null counts as an empty text.
int TunnelMgr::SetVnicDns(const char* dns)
{
    std::lock_guard<std::mutex> g(m_infoLock);
    char copy[sizeof(mVnicInfo.DNS)];
    // Built aside first because StoreText zeroes its target before reading the text: a dns
    // pointing into the record itself would otherwise be erased before it was copied.
    StoreText(copy, sizeof(copy), dns != nullptr ? dns : "");
    memcpy(mVnicInfo.DNS, copy, sizeof(copy));
    return 0;
}

int TunnelMgr::UpdateVnicDns(const char* dns)
{
    VNICINFO info = GetVnicInfo();
    // Names that differ only in letter case count as equal and cause no save. A null skips this
    // test, so it clears the stored text and saves that.
    if (dns != nullptr && strcasecmp(dns, info.DNS) == 0) return 0;
    SetVnicDns(dns);
    // Read again so that the saved record carries the DNS text as stored, cut to the field's size
    // if it was longer.
    info = GetVnicInfo();
    CConfigFile::Instance()->SaveCurVnicConf(&info);
    return 0;
}
