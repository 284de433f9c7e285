// The packet paths of the tunnel: the device read event and the send loop
// (outbound), the write loop and direct writes (inbound).
#include <TvnLog.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "AppNetAddr.h"
#include "PolicyManager.h"
#include "AuthServiceState.h"
#include "BaseConfigStorage.h"
#include "ChannelBase.h"
#include "IAuthServer.h"
#include "NetPacket.h"
#include "SessionTimeoutTrigger.h"
#include "IkeMgr.h"
#include "TunnelMgr.h"
#include "ep_event.h"
#include "v4_error.h"
#include "v4_thread.h"

namespace {

const int kTunnelRecordPrefix = 2;
// Packets one read event takes before it lets the loop breathe; the event
// fires again while packets wait in the device. Packets the device handed
// over together with the last one are taken first: no event comes for them.
const int kPacketsPerEvent = 256;
// How long the write queue's producer waits for room at a time before it
// checks the flags.
const unsigned kRoomWaitMs = 200;
const unsigned kQueueWaitSec = 3600;
// Packets the write loop takes from its queue under one hold of the lock.
const size_t kPacketsPerPop = 64;

std::string Describe(const _stAppNetAddr& a)
{
    char text[96];
    snprintf(text, sizeof(text), "%u.%u.%u.%u:%u--->%u.%u.%u.%u:%u p:%u ", a.s.v4[0], a.s.v4[1], a.s.v4[2], a.s.v4[3],
             a.sport_, a.u.v4[0], a.u.v4[1], a.u.v4[2], a.u.v4[3], a.port_, a.proto_);
    return text;
}

void Touch() { CSessionTimeoutTrigger::Instance()->m_nProxyTime = time(nullptr); }

// The packets a reading thread gathered from its current record, in buffers
// of its own: the tunnels of different gateways are read on different loops
// at the same time.
struct DirectGather {
    std::vector<std::unique_ptr<_QGSecBuf>> bufs;
    // bufs' first packets, in the order read.
    std::vector<_QGSecBuf*> taken;
    // Of those, the first made ready: a run kept open by the last write.
    size_t prepared = 0;
    std::vector<size_t> kept;
};

DirectGather& Gathered()
{
    thread_local DirectGather gather;
    return gather;
}

}  // namespace

int TunnelMgr::TunReadRouties(ep_event_st* event, int, int, void* arg)
{
    auto* self = static_cast<TunnelMgr*>(arg);
    int r = self->ReadIpPackagesFromTun();
    if (r == 0 || r == V4_E_WOULD_BOLCK) return 0;
    TvnWriteLog(V4LOG_ERROR, "TunnelMgr::TunRead meet fatal error!,exit");
    self->CloseTunReadEvent(event);
    return 0;
}

// The per-packet work is done here, on the reading loop: each packet is
// parsed, matched to its channel, rewritten and copied into a batch of whole
// records, and the send loop only seals and sends the batches.
int TunnelMgr::ReadIpPackagesFromTun()
{
    int result = 0;
    bool debug2 = IsEnableDebugLevel2();
    if (m_readScratch.size() < QG_SECBUF_CAPACITY) m_readScratch.resize(QG_SECBUF_CAPACITY);
    char* record = m_readScratch.data();
    const size_t room = m_readScratch.size() - kTunnelRecordPrefix;
    for (int taken = 0; taken < kPacketsPerEvent || pTunDev->HeldPackets() > 0; ++taken) {
        if (m_ExitFlag != 0) {
            TvnWriteLog(V4LOG_INFO, "TunnelMgr::TunReadThread: service has stoped!,exit thread");
            result = V4_E_TUNNEL_MANAGER_STOPED;
            break;
        }
        if (m_bReadWriteThreadExit) break;
        errno = 0;
        int n = pTunDev->Read(record + kTunnelRecordPrefix, room);
        if (n == IVnic::kPacketTooLarge) {
            // Only that packet is lost (the link's MTU was raised behind the
            // tunnel's back); reading goes on.
            uint64_t drops = ++m_oversizedDrops;
            TvnWriteLog(V4LOG_ERROR, "%s: packet over %d bytes too large for the tunnel, dropped (%llu so far)",
                        "ReadIpPackagesFromTun", IVnic::kMaxPacket, static_cast<unsigned long long>(drops));
            continue;
        }
        if (n < 0) {
            if (errno != EAGAIN) {
                TvnWriteLog(V4LOG_ERROR, "%s: tun read failed, ret = %d, error=%d", "ReadIpPackagesFromTun", n, errno);
                result = V4_E_TUNNEL_VNIC_RW_ERROR;
            } else {
                result = V4_E_WOULD_BOLCK;
            }
            break;
        }
        if (debug2) TvnWriteLog(V4LOG_DEBUG, "[Tunnel Send]:raw length %d", n + kTunnelRecordPrefix);
        GatherPacket(record, n + kTunnelRecordPrefix);
        result = 0;
    }
    // What was gathered leaves now: a lone packet waits for nothing.
    FlushReadBatch();
    return result;
}

void TunnelMgr::GatherPacket(char* record, int recordLen)
{
    CChannelBasePTR ch;
    CAuthServerRef ps;
    if (PreparePacket(record, recordLen, &ch, &ps) != 0) return;
    // Another channel's packet, or no room: the batch leaves first, in order.
    if (m_readBatch && !m_readBatch->Empty() && !m_readBatch->Accepts(ch.get(), recordLen)) FlushReadBatch();
    if (!m_readBatch) m_readBatch = m_recordQueue.Take();
    m_readBatch->Add(ch, ps.get(), record, recordLen);
}

void TunnelMgr::FlushReadBatch()
{
    if (!m_readBatch || m_readBatch->Empty()) return;
    // A full queue holds the reader until the send loop takes a batch; a
    // stop, or no send loop to take it, drops the batch.
    m_recordQueue.Push(std::move(m_readBatch),
                       [this] { return m_bReadWriteThreadExit || m_ExitFlag != 0 || !bIPPackageSendThreadStatus; });
    m_readBatch.reset();
}

void* TunnelMgr::IPPackagesSendThrd(void*)
{
    int r = Instance()->IPPackagesSendThreadRoutines();
    return v4_thread_end(r);
}

int TunnelMgr::IPPackagesSendThreadRoutines()
{
    bIPPackageSendThreadStatus = true;
    TvnWriteLog(V4LOG_INFO, "IPPackagesSend Thread [%lu]  begin work!", static_cast<unsigned long>(v4_curent_thread_id()));
    int result = 0;
    bool byExit = false;
    while (!m_bReadWriteThreadExit) {
        CTunnelRecordQueue::Batch batch = m_recordQueue.Pop(kQueueWaitSec * 1000);
        if (!batch) {
            if (m_ExitFlag != 0) {
                byExit = true;
                break;
            }
            continue;
        }
        result = WriteRecords(batch->Channel().get(), batch->Session(), batch->Data(), batch->Size(), std::string());
        m_recordQueue.Recycle(std::move(batch));
    }
    // Records gathered for a channel that a rebuild or a stop replaces are dropped.
    m_recordQueue.Clear();
    if (byExit) TvnWriteLog(V4LOG_INFO, "IPPackagesSend: tun write thread exit! exit flag switch to true");
    bIPPackageSendThreadStatus = false;
    TvnWriteLog(V4LOG_INFO, "IPPackagesSend Thread end! nRet:%d, exitFlag:%d", result,
                static_cast<int>(m_bReadWriteThreadExit.load()));
    return result;
}

int TunnelMgr::SendIpPackages(char* szDataBuffer, int nBufferLen)
{
    CChannelBasePTR ch;
    CAuthServerRef ps;
    int r = PreparePacket(szDataBuffer, nBufferLen, &ch, &ps);
    if (r != 0) return r;
    return WriteRecords(ch.get(), ps.get(), szDataBuffer, nBufferLen, std::string());
}

int TunnelMgr::PreparePacket(char* szDataBuffer, int nBufferLen, CChannelBasePTR* out, CAuthServerRef* session)
{
    if (szDataBuffer == nullptr || nBufferLen <= kTunnelRecordPrefix) {
        TvnWriteLog(V4LOG_ERROR, "TunnelMgr::SendIpPackages: no packet");
        return V4_E_PARAMETER_INVALID;
    }
    char* packet = szDataBuffer + kTunnelRecordPrefix;
    int packetLen = nBufferLen - kTunnelRecordPrefix;
    _stAppNetAddr addr;
    addr.port_ = 0;
    addr.proto_ = 6;
    addr.proxytype_ = 3;
    int parsed = ParseNetData(packet, packetLen, &addr, NETDATA_MODE_IP);
    if (parsed != 0) {
        if (parsed != -2) TvnWriteLog(V4LOG_ERROR, "TunnelMgr::TunReadThread: ParseNetData failed");
        return -1;
    }
    CChannelBasePTR ch = PolicyManager::Instance()->GetTunnelChannel(addr, false);
    if (!ch) {
        TvnWriteLog(V4LOG_DEBUG, "TunnelMgr::TunReadThread: no matched  policy for %s", Describe(addr).c_str());
        return -2;
    }
    IAuthServer* ps = ch->m_authServer;
    if (ps == nullptr || ps->m_AuthStatus != E_SVR_AS_AUTHED) return -3;
    CAuthServerRef hold(ps);
    if (ps->IsHostRouteAdded() && ps->GetServerInfo() != nullptr) {
        ServerAddrPTR cur = ps->GetCurServer();
        in_addr_t gateway = cur ? inet_addr(cur->szIp) : INADDR_NONE;
        if (cur && memcmp(addr.u.v4, &gateway, 4) == 0) {
            ch->m_status |= E_CS_DIRTY;
            TvnWriteLog(V4LOG_ERROR, "TunnelMgr::TunReadThread: dst addr is same sa server addr!  %s",
                        Describe(addr).c_str());
            ps->UpdateAuthEvent(AS_TUNNEL_ERROR, "Tunnel Traffic Dest Addr Error!");
            return -4;
        }
    }
    if (ModifyPacket(reinterpret_cast<uint8_t*>(packet), packetLen, ps->GetVirIp(), true) != 0) {
        TvnWriteLog(V4LOG_ERROR, "TunnelMgr::TunReadThread: malformed packet %s dropped", Describe(addr).c_str());
        return -1;
    }
    // The packet's description is made only for a line that is written.
    if (IsDebugLevel()) {
        TvnWriteLog(V4LOG_DEBUG, "[Tunnel Send]: %s lenght %d to %s", Describe(addr).c_str(), packetLen,
                    ps->server_name().c_str());
    }
    Touch();
    uint16_t length = static_cast<uint16_t>(packetLen);
    // The record's length is in the host's byte order.
    memcpy(szDataBuffer, &length, kTunnelRecordPrefix);
    *out = ch;
    *session = hold;
    return 0;
}

int TunnelMgr::WriteRecords(CChannelBase* ch, IAuthServer* ps, const char* data, int len, const std::string& text)
{
    // The session's name is copied only for a line that is written.
    if (m_ExitFlag != 0) {
        TvnWriteLog(V4LOG_ERROR, "TunnelMgr::TunReadThread: service has stoped!,exit thread");
        return -5;
    }
    if ((ch->m_status & E_CS_SUSPEND) != 0) {
        TvnWriteLog(V4LOG_ERROR, "TunnelMgr: auth server %s Drop ip package ,channel is suspend!", ps->server_name().c_str());
        return -6;
    }
    int r = ch->WriteData(data, len);
    if (static_cast<uint16_t>(r) != static_cast<uint16_t>(len) && r != V4_E_WOULD_BOLCK) {
        TvnWriteLog(V4LOG_ERROR, "TunnelMgr: auth server %s Send IP Packet Failed!", ps->server_name().c_str());
        ps->UpdateAuthEvent(AS_TUNNEL_ERROR, "Tunnel Write Data Error!");
        return -7;
    }
    if (IsEnableDebugLevel2()) {
        TvnWriteLog(V4LOG_DEBUG, "[Tunnel Send]: %s length %d to %s  finished!", text.c_str(), len,
                    ps->server_name().c_str());
    }
    if (r > 0) {
        CAuthServiceState::Instance()->UpdateTunnelTraffic(static_cast<short>(len), 0);
        ps->ntunnel_send += static_cast<uint64_t>(len);
    }
    return 0;
}

int TunnelMgr::AcqurieTunWriteBuf(_QGSecBuf** buf) { return m_IpPackagesWriteQueue.AcqurieBuf(buf); }

int TunnelMgr::AcquireTunWriteBufWaiting(_QGSecBuf** buf, const std::function<bool()>& abandon)
{
    if (buf == nullptr) return -1;
    for (;;) {
        int r = m_IpPackagesWriteQueue.AcqurieBuf(buf);
        if (r == 0 && *buf != nullptr) return 0;
        // A stop wakes the wait; a caller's own reason is seen within a slice.
        if (r != -2 || m_bReadWriteThreadExit || m_ExitFlag != 0 || !bTunWriteThreadStatus || (abandon && abandon())) {
            ++m_writeQueueDrops;
            return -1;
        }
        m_IpPackagesWriteQueue.WaitRoom(kRoomWaitMs);
    }
}

void TunnelMgr::FreeTunWriteBuf(_QGSecBuf* buf) { m_IpPackagesWriteQueue.FreeBuf(buf); }

int TunnelMgr::PushTunWriteQueue(_QGSecBuf* buf)
{
    if (buf == nullptr) return 0;
    if (IsEnableDebugLevel2()) TvnWriteLog(V4LOG_DEBUG, "[Tunnel Recv]:raw length %d", buf->len);
    return m_IpPackagesWriteQueue.PushBuf(buf);
}

void* TunnelMgr::ThrTunWrite(void*)
{
    int r = Instance()->TunWriteThreadRoutines();
    return v4_thread_end(r);
}

int TunnelMgr::TunWriteThreadRoutines()
{
    bTunWriteThreadStatus = true;
    TvnWriteLog(V4LOG_INFO, "TunWriteThreadRoutines: ip packages recv thread [%lu]  begin work!",
                static_cast<unsigned long>(v4_curent_thread_id()));
    int result = 0;
    std::vector<_QGSecBuf*> taken;
    taken.reserve(kPacketsPerPop);
    while (!m_bReadWriteThreadExit && result != V4_E_TUNNEL_VNIC_RW_ERROR) {
        if (m_IpPackagesWriteQueue.PopBufs(&taken, kPacketsPerPop) == 0) {
            if (m_ExitFlag != 0) {
                TvnWriteLog(V4LOG_INFO, "TunWriteThreadRoutines: tun write thread exit! exit flag set to 1");
                break;
            }
            m_IpPackagesWriteQueue.WaitDataArrive(kQueueWaitSec);
            continue;
        }
        result = TunWriteBatch(taken);
        if (result == V4_E_TUNNEL_VNIC_RW_ERROR) {
            TvnWriteLog(V4LOG_ERROR, "TunWriteThreadRoutines: tun write thread exit! tun write error %d", result);
        }
        m_IpPackagesWriteQueue.FreeBufs(&taken);
    }
    bTunWriteThreadStatus = false;
    if (m_ReconectingFlag == 0 && m_ExitFlag == 0 && result == V4_E_TUNNEL_VNIC_RW_ERROR) {
        TvnWriteLog(V4LOG_INFO, "TunWriteThreadRoutines end, and do ThrdReEstablishChannel");
        StartReconnection();
    }
    TvnWriteLog(V4LOG_INFO, "TunWriteThreadRoutines end, nRet:%d, exitFlag:%d", result,
                static_cast<int>(m_bReadWriteThreadExit.load()));
    return result;
}

int TunnelMgr::TunWriteBatch(const std::vector<_QGSecBuf*>& taken, size_t prepared, std::vector<size_t>* keptOpen)
{
    thread_local std::vector<CTcpSegmentRun::Packet> ready;
    thread_local std::vector<size_t> at;
    ready.clear();
    at.clear();
    SSourceMatch last;
    for (size_t k = 0; k < taken.size(); ++k) {
        _QGSecBuf* buf = taken[k];
        if (m_bReadWriteThreadExit) {
            TvnWriteLog(V4LOG_INFO, "TunWriteThreadRoutines: tun write thread exit! rw thread flag set to exit");
            return 0;
        }
        // ESP keeps the path of one packet a write.
        bool esp = buf != nullptr && buf->type == 1;
        if (k >= prepared && (OpenEsp(buf) != 0 || TunPktReady(buf, &last) != 0)) continue;
        ready.push_back(
            {reinterpret_cast<const uint8_t*>(buf->buf + buf->offset), static_cast<size_t>(buf->len), !esp});
        at.push_back(k);
    }
    bool runs = ready.size() > 1 && pTunDev->TakesGso();
    for (size_t i = 0; i < ready.size();) {
        size_t n = runs ? CTcpSegmentRun::Length(&ready[i], ready.size() - i) : 1;
        // The batch's last run may go on in the packets read next: written
        // then, a cut at the batch's edge would cost a write of its own.
        if (keptOpen != nullptr && i + n == ready.size() && CTcpSegmentRun::MayGrow(&ready[i], n)) {
            keptOpen->assign(at.begin() + static_cast<long>(i), at.end());
            return 0;
        }
        int r = n > 1 ? TunRunWrite(&ready[i], n)
                      : TunDevWrite(reinterpret_cast<const char*>(ready[i].data), static_cast<int>(ready[i].len));
        if (r == V4_E_TUNNEL_VNIC_RW_ERROR) return r;
        i += n;
    }
    return 0;
}

int TunnelMgr::TunRunWrite(const CTcpSegmentRun::Packet* run, size_t n)
{
    _VNIC_GSO hdr;
    uint8_t head[CTcpSegmentRun::kMaxHead];
    size_t headers = CTcpSegmentRun::Head(run, n, &hdr, head);
    iovec parts[CTcpSegmentRun::kMaxRun + 1];
    parts[0] = {head, headers};
    for (size_t k = 0; k < n; ++k) parts[k + 1] = {const_cast<uint8_t*>(run[k].data) + headers, run[k].len - headers};
    int r = pTunDev->WriteGso(hdr, parts, static_cast<int>(n + 1));
    if (r >= 0 || r == V4_E_TUNNEL_VNIC_RW_ERROR) return r;
    // A frame the kernel refused: its packets go alone, as they came.
    for (size_t k = 0; k < n; ++k) {
        r = TunDevWrite(reinterpret_cast<const char*>(run[k].data), static_cast<int>(run[k].len));
        if (r == V4_E_TUNNEL_VNIC_RW_ERROR) return r;
    }
    return 0;
}

void TunnelMgr::GatherDirect(const char* packet, int len)
{
    DirectGather& g = Gathered();
    // A record of many small packets leaves in parts, each as long as a run;
    // a run still open at the part's end waits for the packets that follow.
    if (g.taken.size() >= kPacketsPerPop) WriteGathered(true);
    size_t at = g.taken.size();
    if (at == g.bufs.size()) {
        std::unique_ptr<_QGSecBuf> made(_QGSecBuf::Make());
        if (!made) {
            TvnWriteLog(V4LOG_ERROR, "TunnelMgr::GatherDirect: no packet buffer, packet dropped");
            return;
        }
        g.bufs.push_back(std::move(made));
    }
    _QGSecBuf* buf = g.bufs[at].get();
    if (len <= 0 || len > buf->capacity - TunPrefixLen()) return;
    buf->offset = 0;
    buf->type = 0;
    memcpy(buf->Data() + TunPrefixLen(), packet, static_cast<size_t>(len));
    buf->len = len + TunPrefixLen();
    g.taken.push_back(buf);
}

int TunnelMgr::FlushDirect() { return WriteGathered(false); }

int TunnelMgr::WriteGathered(bool more)
{
    DirectGather& g = Gathered();
    if (g.taken.empty()) return 0;
    g.kept.clear();
    int r = TunWriteBatch(g.taken, g.prepared, more ? &g.kept : nullptr);
    // The open run's buffers move to the front in order (each index is at or
    // past its new place) and count as made ready; the others are free.
    for (size_t k = 0; k < g.kept.size(); ++k) std::swap(g.bufs[k], g.bufs[g.kept[k]]);
    for (size_t k = g.kept.size(); k < g.taken.size(); ++k) g.bufs[k]->len = 0;
    g.taken.resize(g.kept.size());
    for (size_t k = 0; k < g.kept.size(); ++k) g.taken[k] = g.bufs[k].get();
    g.prepared = g.kept.size();
    return r;
}

int TunnelMgr::TunWriteDirect(_QGSecBuf* pSecBuf)
{
    if (pSecBuf == nullptr) return -1;
    int r = OpenEsp(pSecBuf);
    return r != 0 ? r : TunPktWrite(pSecBuf);
}

int TunnelMgr::OpenEsp(_QGSecBuf* pSecBuf)
{
    if (pSecBuf == nullptr) return -1;
    if (pSecBuf->type != 1) return 0;
    // ESP queued by the IKE receiving thread: opened here, on the write
    // thread, and the packet takes the ESP's place in the buffer.
    if (pSecBuf->len <= 0) return -1;
    thread_local std::vector<unsigned char> plain;
    if (plain.size() < static_cast<size_t>(pSecBuf->len)) plain.resize(static_cast<size_t>(pSecBuf->len));
    int plainLen = static_cast<int>(plain.size());
    int ret = IkeMgr::Inst()->UnpackEsp(reinterpret_cast<unsigned char*>(pSecBuf->Data()), pSecBuf->len, plain.data(),
                                        plainLen);
    if (ret != 0 || plainLen <= 0 || plainLen > pSecBuf->len) {
        TvnWriteLog(V4LOG_ERROR, "TunnelMgr::TunWriteDirect: ESP packet of %d bytes dropped, unpack %d", pSecBuf->len,
                    ret);
        return ret != 0 ? ret : -1;
    }
    memcpy(pSecBuf->Data(), plain.data(), static_cast<size_t>(plainLen));
    pSecBuf->len = plainLen;
    pSecBuf->type = 0;
    return 0;
}

int TunnelMgr::TunPktWrite(_QGSecBuf* pBuf)
{
    int r = TunPktReady(pBuf);
    return r != 0 ? r : TunDevWrite(pBuf->buf + pBuf->offset, pBuf->len);
}

bool TunnelMgr::SSourceMatch::Same(const _stAppNetAddr& a) const
{
    return ch && a.addrtype_ == addr.addrtype_ && memcmp(&a.s, &addr.s, a.IsV6() ? 16 : 4) == 0 &&
           a.sport_ == addr.sport_ && a.proto_ == addr.proto_ && a.proxytype_ == addr.proxytype_;
}

int TunnelMgr::TunPktReady(_QGSecBuf* pBuf, SSourceMatch* last)
{
    if (pBuf == nullptr || pBuf->len <= 0) {
        TvnWriteLog(V4LOG_ERROR, "TunPktWrite recv buf err. buflen:%d", pBuf != nullptr ? pBuf->len : 0);
        return -1;
    }
    Touch();
    char* packet = pBuf->buf + pBuf->offset;
    int len = pBuf->len;
    _stAppNetAddr addr;
    addr.port_ = 0;
    addr.proto_ = 6;
    addr.proxytype_ = 0;
    if (ParseNetData(packet, len, &addr, NETDATA_MODE_IP) != 0) {
        TvnWriteLog(V4LOG_ERROR, "TunnelMgr::TunPktWrite: ip frame parse failed!");
        return -2;
    }
    // The packet's description is made only for a line that is written.
    if (IsDebugLevel()) TvnWriteLog(V4LOG_DEBUG, "[Tunnel Recv]: %s length %d", Describe(addr).c_str(), len);
    CChannelBasePTR ch;
    if (last != nullptr && last->Same(addr)) {
        ch = last->ch;
    } else {
        ch = PolicyManager::Instance()->GetTunnelChannel(addr, true);
        if (last != nullptr) *last = {addr, ch};
    }
    if (!ch) {
        TvnWriteLog(V4LOG_ERROR, "TunnelMgr::TunPktWrite: no matched  policy for %s", Describe(addr).c_str());
        return -3;
    }
    IAuthServer* ps = ch->m_authServer;
    if (ps == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "TunnelMgr::TunPktWrite: authsever status  not correct  for %s",
                    Describe(addr).c_str());
        return -4;
    }
    ps->ntunnel_recv += static_cast<uint64_t>(len);
    CAuthServiceState::Instance()->UpdateTunnelTraffic(0, static_cast<short>(len));
    if (ModifyPacket(reinterpret_cast<uint8_t*>(packet), len, mVirIp, false) != 0) {
        TvnWriteLog(V4LOG_ERROR, "TunnelMgr::TunPktWrite: malformed packet %s dropped", Describe(addr).c_str());
        return -2;
    }
    return 0;
}

int TunnelMgr::TunDevWrite(const char* packet, int len)
{
    int r = pTunDev->Write(packet, static_cast<size_t>(len));
    if (r < 0) TvnWriteLog(V4LOG_ERROR, "TunnelMgr::TunPktWrite: write to tun failed ,error %d", r);
    if (IsEnableDebugLevel2()) TvnWriteLog(V4LOG_DEBUG, "[Tunnel Recv]: tun write finished! length=%d ", r);
    return r;
}
