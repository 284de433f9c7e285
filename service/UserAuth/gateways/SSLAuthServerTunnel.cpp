// The SSL tunnel: a second TLS channel that carries the IP packets of the
// tunnel policies between the gateway and the virtual interface.
#include <TvnLog.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "PolicyManager.h"
#include "AuthClientService.h"
#include "BaseConfigStorage.h"
#include "ChannelBase.h"
#include "CommFactory.h"
#include "EventPoll.h"
#include "LockGuard.h"
#include "SSLAuthServer.h"
#include "TunnelMgr.h"
#include "ep_event.h"
#include "v4_error.h"
#include "v4_thread.h"
#include "v4_util.h"

namespace {

const int kDomainVnicProxy = 6;
// Frames after which a read no longer goes on into a record that has
// wholly arrived: about one device write's worth of gathered packets, so
// that a gateway that floods its tunnel gives the worker loop back.
const int kFramesBeforeYield = 64;

bool KeepsOwnCode(int code)
{
    return code == V4_E_GATEWAY_SESSION_TIMEOUT || code == V4_E_GATEWAY_CLIENT_NEED_UPDATE ||
           code == V4_E_GATEWAY_CROWDING_OUT || code == V4_E_GATEWAY_FORCE_OFFLINE || code == V4_E_TUNNEL_VNIC_INIT_ERROR;
}

// A peer close is expected while the tunnel manager resets the interface or
// does not run all of its threads.
bool TunnelManagerPaused()
{
    TunnelMgr* mgr = TunnelMgr::Instance();
    return mgr->m_bResetTun || !mgr->bTunWriteThreadStatus || !mgr->bTunReadThreadStatus ||
           !mgr->bIPPackageSendThreadStatus;
}

}  // namespace

CChannelBasePTR SSLAuthServer::GetTunChannel()
{
    std::lock_guard<std::mutex> g(mChannelMutex);
    return m_pTunChannelPtr;
}

void SSLAuthServer::StartSSLTunnel()
{
    m_nSSLTunnelErrorCount = 0;
    std::string name = server_name();
    std::list<IPolicyPTR> policies;
    PolicyManager::Instance()->GetTunPolicyByAuthServer(this, policies);
    if (policies.empty()) {
        TvnWriteLog(V4LOG_INFO, "%s tun policy list is zero, not start ssl tunnel", name.c_str());
        return;
    }
    VNICINFO vnic;
    if (!GetVnicInfo(&vnic)) {
        char text[256];
        snprintf(text, sizeof(text), "从安全网关 %s 获取虚拟IP地址失败，当前无法访问隧道资源!", name.c_str());
        TvnWriteLog(V4LOG_ERROR, "%s", text);
        ShowMsgNotify(text);
        return;
    }
    // Without a tunnel the interface would take the policies' routes and
    // swallow their traffic.
    if (MakeSSLTunnel() != 0) {
        TvnWriteLog(V4LOG_ERROR, "SSLAuthServer:: %s make ssl tunnel failed!", name.c_str());
        return;
    }
    if (TunnelMgr::Instance()->OpenVnic(this, &vnic) == 0) {
        AddTunnelRoute(policies);
    } else {
        TvnWriteLog(V4LOG_ERROR, "SSLAuthServer::%s AddTunnelRoute open vnic failed!", tostring().c_str());
        DeleteSSLTunnel();
    }
}

int SSLAuthServer::MakeSSLTunnel()
{
    std::string name = server_name();
    TvnWriteLog(V4LOG_INFO, "%s make ssl tunnel begin!", name.c_str());
    int fd = -1;
    int ret;
    // The first build of a start is not a restore.
    if (m_nSSLTunnelErrorCount++ > kMaxTunnelRestores) {
        // Log watchers match this text as it is, figure included.
        TvnWriteLog(V4LOG_ERROR, "%s restore tunnel exceed max  threshold value(10)!", name.c_str());
        ret = -1;
    } else {
        ret = InitSSLTunnel();
    }
    CChannelBasePTR ch;
    if (ret == 0) {
        {
            std::lock_guard<std::mutex> g(mChannelMutex);
            ch = m_pTunChannelPtr;
        }
        ret = ch ? RegisterTunnelEvent(ch) : -1;
        if (ret == 0) fd = ch->GetFd();
    }
    if (ret == 0) {
        if (m_nAuthEvent == AS_TUNNEL_ERROR && IsAuthed()) m_nAuthEvent = AS_LOGIN_SUCCESS;
        // Packets that came with the announcement's answer are already out
        // of the socket: no readiness will report them.
        if (ch->Pending() > 0 && ReadTunnelPackets(EventPoll::EVENT_READ) != 0) {
            UpdateAuthEvent(AS_TUNNEL_ERROR, "Tunnel Read Error!");
        }
    } else {
        TvnWriteLog(V4LOG_ERROR, "%s make ssl tunnel failed, nRet=%d", name.c_str(), ret);
        if (!KeepsOwnCode(ret)) ret = V4_E_TUNNEL_RECONNECT_ERROR;
        CAuthClientService::Instance()->ErrHandle(this, ret);
    }
    TvnWriteLog(V4LOG_INFO, "%s make ssl tunnel fd(%d) end! ret %d", name.c_str(), fd, ret);
    return ret;
}

// Watches the channel's socket on a worker loop; a channel already watched
// (kept by InitSSLTunnel) keeps its event.
int SSLAuthServer::RegisterTunnelEvent(const CChannelBasePTR& ch)
{
    std::lock_guard<std::mutex> g(mChannelMutex);
    if (ch != m_pTunChannelPtr) return -1;
    if (ch->m_epevent != nullptr) return 0;
    std::string name = server_name();
    int fd = ch->GetFd();
    if (v4_fd_non_block(fd) != 0) TvnWriteLog(V4LOG_ERROR, "%s set ssl tunnel fd no block failed!", name.c_str());
    // The event watches its own duplicate of the socket, which the event
    // runtime closes when it has dropped the event: a teardown closes the
    // channel at once, and its socket number must not be reused while the
    // loop still has to remove the event.
    int watched = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (watched < 0) {
        TvnWriteLog(V4LOG_ERROR, "%s ssl tunnel socket cannot be watched", name.c_str());
        return -1;
    }
    ep_event_st* ev = ep_event_new();
    ep_event_assign(ev, watched, EventPoll::EVENT_READ | EventPoll::EVENT_ERROR | EventPoll::EVENT_PERSIST,
                    &SSLAuthServer::SSLTunnelRead, this);
    char evName[128];
    snprintf(evName, sizeof(evName), "[%s] ssl tunnel socket", name.c_str());
    ev->setName(evName);
    ch->m_status = E_CS_ACTIVE;
    if (ep_event_add(ev, nullptr) != 0) {
        TvnWriteLog(V4LOG_ERROR, "%s ssl tunnel socket has no event loop", name.c_str());
        ep_event_free(ev);
        close(watched);
        return -1;
    }
    pTunnelEvent = ev;
    ch->m_epevent = ev;
    return 0;
}

int SSLAuthServer::InitSSLTunnel()
{
    std::string name = server_name();
    std::lock_guard<std::mutex> g(mChannelMutex);
    if (m_pTunChannelPtr && m_pTunChannelPtr->GetStatus() == E_CS_ACTIVE) return 0;
    CChannelBasePTR ch(CCommFactory::Instance()->Create(this));
    int ret = 0;
    ServerAddrPTR addr;
    if (!ch) {
        TvnWriteLog(V4LOG_ERROR, "SSLAuthServer %s InitSSLTunnel New TvnTlsClient Failed!", name.c_str());
        ret = -1;
    } else if (!(addr = GetCurServer())) {
        TvnWriteLog(V4LOG_ERROR, "SSLAuthServer %s InitSSLTunnel GetCurServer failed", name.c_str());
        ret = -2;
    } else if ((ret = ch->Init(addr->szIp, addr->nPort, kDomainVnicProxy, false)) != 0) {
        TvnWriteLog(V4LOG_ERROR, "SSLTunnelDesktop::InitSSLTunnel Init Failed!,nRet = %d", ret);
    } else if (TunVipInfoTreat(ch) != 0) {
        TvnWriteLog(V4LOG_ERROR, "SSLAuthServer %s SSLTunnel IPInfoTreat failed!", name.c_str());
        ret = -3;
    } else {
        CChannelBasePTR old;
        old.swap(m_pTunChannelPtr);
        m_pTunChannelPtr = ch;
        if (old) old->Close();
        return 0;
    }
    TvnWriteLog(V4LOG_ERROR, "SSLAuthServer %s SSLTunnel init ssl tunnel  Fail, Ret:%d", name.c_str(), ret);
    if (ch) ch->Close();
    return ret;
}

int SSLAuthServer::TunVipInfoTreat(CChannelBasePTR& pssl)
{
    std::string name = server_name();
    VNICINFO vnic;
    if (!GetVnicInfo(&vnic)) {
        TvnWriteLog(V4LOG_ERROR, "%s SSLTunnel::IPInfoTreat GetVnicInfo failed!", name.c_str());
        return -1;
    }
    if (!pssl) {
        TvnWriteLog(V4LOG_ERROR, "%s SSLTunnel::IPInfoTreat pTvnTlsClient is NULL!", name.c_str());
        return -1;
    }
    v4_fd_keepalive(pssl->GetFd());
    size_t textLen = strnlen(vnic.Ip, sizeof(vnic.Ip) - 1);
    if (textLen == 0) {
        TvnWriteLog(V4LOG_ERROR, "%s SSLTunnel::IPInfoTreat pVNICINFO is NULL!", name.c_str());
        return -2;
    }
    // Type 4, then the text's length with its zero byte, little-endian.
    char record[3 + sizeof(vnic.Ip)] = {0};
    int length = static_cast<int>(textLen) + 1;
    record[0] = 4;
    record[1] = static_cast<char>(length & 0xFF);
    record[2] = static_cast<char>(length >> 8);
    memcpy(record + 3, vnic.Ip, textLen);
    if (pssl->WriteData(record, 3 + length) != 3 + length) {
        TvnWriteLog(V4LOG_ERROR, "%s IPinfoTreate Send IPInfo error!", name.c_str());
        return -2;
    }
    int result = 0;
    if (pssl->ReadData(reinterpret_cast<char*>(&result), 4) != 4) {
        TvnWriteLog(V4LOG_ERROR, "%s Recv IPInfo Result failed!", name.c_str());
        return -3;
    }
    TvnWriteLog(V4LOG_INFO, "%s SSLTunnel::IPInfoTreat finished! nErrorNo %d", name.c_str(), result);
    return 0;
}

int SSLAuthServer::AddTunnelRoute(std::list<std::shared_ptr<IPolicy>>& lstTunPolicy)
{
    std::lock_guard<std::mutex> g(m_routeLock);
    for (const IPolicyPTR& p : lstTunPolicy) {
        _st_TvnRouteInfo route;
        memset(&route, 0, sizeof(route));
        snprintf(route.szIP, sizeof(route.szIP), "%s", p->getPolicyInfo().ipv4Addr);
        snprintf(route.szMask, sizeof(route.szMask), "%s", p->getPolicyInfo().dstMaskAddr);
        m_lstroute.push_back(route);
    }
    TunnelMgr::Instance()->AddRouteList(m_lstroute, this);
    return 0;
}

int SSLAuthServer::SSLTunnelRead(ep_event_st*, int, int events, void* arg)
{
    if (arg == nullptr) return 0;
    auto* self = static_cast<SSLAuthServer*>(arg);
    CAuthServerRef hold(self);
    int ret = self->ReadTunnelPackets(events);
    if (ret != 0) self->UpdateAuthEvent(AS_TUNNEL_ERROR, "Tunnel Read Error!");
    return ret;
}

// Reads packets while the frame reader or the channel holds received bytes
// (the socket does not signal what they have already taken from it) and,
// for up to kFramesBeforeYield frames, while the next record has wholly
// arrived.
// Packets written directly leave when no whole record follows theirs, never
// later: the segments of one TCP send that consecutive records carry reach
// the device in one write, and none waits for bytes still on their way.
int SSLAuthServer::ReadTunnelPackets(int events)
{
    std::lock_guard<std::mutex> reading(m_tunReadLock);
    CChannelBasePTR ch;
    int ret = 0;
    int frames = 0;
    bool more = false;
    do {
        bool got = false;
        ret = ReadTunnelPacket(events, ch, got);
        frames += got ? 1 : 0;
        more = ret == 0 && got && ch &&
               (m_tunFrames.FrameWaiting() || ch->Pending() > 0 ||
                (frames < kFramesBeforeYield && ch->RecordWaiting() == 1));
        if (!more) TunnelMgr::Instance()->FlushDirect();
    } while (more);
    return ret;
}

// Runs under the read lock: a teardown from another thread closes the
// channel only between two reads.
int SSLAuthServer::ReadTunnelPacket(int events, CChannelBasePTR& ch, bool& got)
{
    bool dirty = false;
    {
        std::lock_guard<std::mutex> g(mChannelMutex);
        ch = m_pTunChannelPtr;
        dirty = ch && ch->IsDirty();
    }
    // The name is copied only for a line that is written: this runs once a packet.
    if (!IsAuthed()) {
        TvnWriteLog(V4LOG_ERROR, "SSLAuthServer [%s] SSLTunnelRead auth server is not authed", server_name().c_str());
        return -1;
    }
    ERR_clear_error();
    if (!ch) {
        TvnWriteLog(V4LOG_ERROR, "SSLAuthServer [%s] SSLTunnelRead pCommClientPTR is NULL", server_name().c_str());
        return -2;
    }
    if ((events & EventPoll::EVENT_READ) == 0) return 0;
    if (dirty) {
        TvnWriteLog(V4LOG_INFO, "SSLAuthServer [%s] SSLTunnelRead pCommClientPTR is dirty", server_name().c_str());
        return 0;
    }
    if (m_tunFramesOf.lock() != ch) {
        m_tunFrames.Reset();
        m_tunFramesOf = ch;
    }
    TunnelMgr* mgr = TunnelMgr::Instance();
    // A frame that goes on in the next record: what is gathered leaves first
    // unless that record has wholly arrived.
    CChannelBase* reading = ch.get();
    int r = m_tunFrames.Next(reading, [mgr, reading] {
        if (reading->RecordWaiting() != 1) mgr->FlushDirect();
    });
    if (r == CTunnelFrameReader::kNeedMore) return 0;
    if (r == CTunnelFrameReader::kHeadFailed) {
        if (ch->GetErrno() == V4_E_SSL_PEER_CLOSE && TunnelManagerPaused()) return 0;
        TvnWriteLog(V4LOG_ERROR, "SSLAuthServer [%s] SSLTunnelRead: Recv IP Packet Length Failed!",
                    server_name().c_str());
        return -3;
    }
    if (r == CTunnelFrameReader::kBadLength) {
        TvnWriteLog(V4LOG_ERROR, "SSLAuthServer [%s] SSLTunnelRead packet length is invalid:%d", server_name().c_str(),
                    m_tunFrames.PacketLen());
        return -4;
    }
    if (r != CTunnelFrameReader::kFrameReady) {
        TvnWriteLog(V4LOG_ERROR, "SSLAuthServer [%s] SSLTunnelRead Recv IP packet failed!", server_name().c_str());
        return -6;
    }
    got = true;
    int length = m_tunFrames.PacketLen();
    if (CBaseConfigStorage::Instance()->IsTunWriteDirect()) {
        mgr->GatherDirect(m_tunFrames.Packet(), length);
        return 0;
    }
    // Packets gathered before the setting changed go first.
    mgr->FlushDirect();
    _QGSecBuf* buf = nullptr;
    // A full queue holds the stream here until the write loop makes room; a
    // teardown of the channel (it waits for this read) ends the wait.
    mgr->AcquireTunWriteBufWaiting(&buf, [&] { return !IsAuthed() || (ch->m_status & E_CS_SUSPEND) != 0; });
    if (buf == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "SSLAuthServer [%s] SSLTunnelRead no packet buffer, packet dropped",
                    server_name().c_str());
        return 0;
    }
    buf->offset = 0;
    memcpy(buf->Data() + TunPrefixLen(), m_tunFrames.Packet(), static_cast<size_t>(length));
    buf->len = length + TunPrefixLen();
    mgr->PushTunWriteQueue(buf);
    return 0;
}

int SSLAuthServer::RestoreSSLTunnel()
{
    V4Lock_Guard guard(myMutex);
    {
        std::lock_guard<std::mutex> g(mChannelMutex);
        if (!m_pTunChannelPtr || m_pTunChannelPtr->GetStatus() != E_CS_ACTIVE) return 0;
    }
    TvnWriteLog(V4LOG_INFO, "%s try to restore ssl tunnel!", server_name().c_str());
    DeleteSSLTunnel();
    if (!IsAuthed()) {
        TvnWriteLog(V4LOG_INFO, "SSLAuthServer %s restore ssl tunnel suspend,server  status has stoped !",
                    server_name().c_str());
        return 0;
    }
    // The thread keeps the session alive until it has finished.
    auto* ref = new CAuthServerRef(this);
    if (v4_create_thread(&SSLAuthServer::ThrRestoreSSLTunnel, ref, false) == 0) delete ref;
    return 0;
}

void* SSLAuthServer::ThrRestoreSSLTunnel(void* arg)
{
    std::unique_ptr<CAuthServerRef> ref(static_cast<CAuthServerRef*>(arg));
    auto* self = static_cast<SSLAuthServer*>(ref->get());
    if (self->IsAuthed() && self->MakeSSLTunnel() == 0 && !self->IsAuthed()) {
        // A logout came during the build: it must not leave a tunnel behind.
        self->DeleteSSLTunnel();
    }
    ref.reset();
    return v4_thread_end(0);
}

int SSLAuthServer::DeleteSSLTunnel()
{
    TvnWriteLog(V4LOG_INFO, "%s delete ssl tunnel", server_name().c_str());
    CChannelBasePTR ch;
    ep_event_st* ev = nullptr;
    {
        std::lock_guard<std::mutex> g(mChannelMutex);
        ch.swap(m_pTunChannelPtr);
        std::swap(ev, pTunnelEvent);
        if (ch) {
            ch->m_status |= E_CS_SUSPEND | E_CS_DIRTY;
            ch->m_epevent = nullptr;
        }
    }
    if (ev) ep_event_del(ev, ev->getSocket(), 0);
    if (ch) {
        std::lock_guard<std::mutex> reading(m_tunReadLock);
        ch->Close();
    }
    return 0;
}
