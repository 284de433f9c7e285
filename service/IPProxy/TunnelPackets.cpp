// The packet paths of the tunnel: the device read event and the send loop
// (outbound), the write loop and direct writes (inbound).
#include <TvnLog.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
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
const int kMinStorage = 1600;
// Packets one read event takes before it lets the loop breathe; the event
// fires again while packets wait in the device. Packets the device handed
// over together with the last one are taken first: no event comes for them.
const int kPacketsPerEvent = 256;
// Packets the reader queues before it wakes the send loop: packets read in
// one go reach it together and leave in one record, with one wake-up.
const int kPacketsPerWake = 8;
// How long the reader waits for room at a time before it checks the flags.
const unsigned kRoomWaitMs = 200;
const unsigned kQueueWaitSec = 3600;
// Packets a loop takes from its queue under one hold of the lock.
const size_t kPacketsPerPop = 64;

std::string Describe(const _stAppNetAddr& a)
{
    char text[96];
    snprintf(text, sizeof(text), "%u.%u.%u.%u:%u--->%u.%u.%u.%u:%u p:%u ", a.s.v4[0], a.s.v4[1], a.s.v4[2], a.s.v4[3],
             a.sport_, a.u.v4[0], a.u.v4[1], a.u.v4[2], a.u.v4[3], a.port_, a.proto_);
    return text;
}

void Touch() { CSessionTimeoutTrigger::Instance()->m_nProxyTime = time(nullptr); }

// Queues packets for a consumer and wakes it every few packets and, at the
// latest, when the producer stops: before it waits for room or returns.
class CGatheredPush {
public:
    explicit CGatheredPush(TunnelDataBufPool& q) : m_queue(q) {}
    ~CGatheredPush() { Wake(); }
    void Push(_QGSecBuf* buf)
    {
        m_queue.PushBufQuiet(buf);
        if (++m_unannounced >= kPacketsPerWake) Wake();
    }
    void Wake()
    {
        if (m_unannounced == 0) return;
        m_unannounced = 0;
        m_queue.WakeConsumer();
    }

private:
    TunnelDataBufPool& m_queue;
    int m_unannounced = 0;
};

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

int TunnelMgr::ReadIpPackagesFromTun()
{
    int result = 0;
    CGatheredPush queue(m_IpPackagesSendQueue);
    bool debug2 = IsEnableDebugLevel2();
    for (int taken = 0; taken < kPacketsPerEvent || pTunDev->HeldPackets() > 0; ++taken) {
        if (m_bReadWriteThreadExit) return result;
        // A full queue: wait for the send loop to take one, without
        // burning a core, and stop on the exit flag.
        if (m_IpPackagesSendQueue.IsFull()) queue.Wake();
        for (;;) {
            if (m_ExitFlag != 0) {
                TvnWriteLog(V4LOG_INFO, "TunnelMgr::TunReadThread: service has stoped!,exit thread");
                return V4_E_TUNNEL_MANAGER_STOPED;
            }
            if (m_bReadWriteThreadExit) return result;
            if (!m_IpPackagesSendQueue.IsFull() || m_IpPackagesSendQueue.WaitRoom(kRoomWaitMs)) break;
        }
        _QGSecBuf* buf = nullptr;
        if (m_IpPackagesSendQueue.AcqurieBuf(&buf) != 0 || buf == nullptr) {
            result = -3;
            continue;
        }
        if (buf->capacity < kMinStorage) {
            char* storage = new (std::nothrow) char[QG_SECBUF_CAPACITY];
            if (storage == nullptr) {
                m_IpPackagesSendQueue.FreeBuf(buf);
                result = -3;
                continue;
            }
            delete[] buf->buf;
            buf->buf = storage;
            buf->capacity = QG_SECBUF_CAPACITY;
        }
        errno = 0;
        int n = pTunDev->Read(buf->buf + kTunnelRecordPrefix, static_cast<size_t>(buf->capacity - kTunnelRecordPrefix));
        if (n == IVnic::kPacketTooLarge) {
            // Only that packet is lost (the link's MTU was raised behind the
            // tunnel's back); reading goes on.
            uint64_t drops = ++m_oversizedDrops;
            TvnWriteLog(V4LOG_ERROR, "%s: packet over %d bytes too large for the tunnel, dropped (%llu so far)",
                        "ReadIpPackagesFromTun", IVnic::kMaxPacket, static_cast<unsigned long long>(drops));
            buf->len = 0;
            m_IpPackagesSendQueue.FreeBuf(buf);
            result = 0;
            continue;
        }
        if (n < 0) {
            if (errno != EAGAIN) {
                TvnWriteLog(V4LOG_ERROR, "%s: tun read failed, ret = %d, error=%d", "ReadIpPackagesFromTun", n, errno);
                result = V4_E_TUNNEL_VNIC_RW_ERROR;
            } else {
                result = V4_E_WOULD_BOLCK;
            }
            buf->len = 0;
            m_IpPackagesSendQueue.FreeBuf(buf);
            return result;
        }
        if (m_ExitFlag != 0) {
            TvnWriteLog(V4LOG_INFO, "TunnelMgr::TunReadThread: service has stoped!,exit thread");
            buf->len = 0;
            m_IpPackagesSendQueue.FreeBuf(buf);
            return V4_E_TUNNEL_MANAGER_STOPED;
        }
        if (debug2) TvnWriteLog(V4LOG_DEBUG, "[Tunnel Send]:raw length %d", n + kTunnelRecordPrefix);
        buf->len = n + kTunnelRecordPrefix;
        buf->offset = 0;
        queue.Push(buf);
        result = 0;
    }
    return result;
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
    std::vector<_QGSecBuf*> taken;
    taken.reserve(kPacketsPerPop);
    while (!m_bReadWriteThreadExit) {
        if (m_IpPackagesSendQueue.PopBufs(&taken, kPacketsPerPop) == 0) {
            if (m_ExitFlag != 0) {
                byExit = true;
                break;
            }
            m_IpPackagesSendQueue.WaitDataArrive(kQueueWaitSec);
            continue;
        }
        for (size_t i = 0; i < taken.size(); ++i) {
            if (m_bReadWriteThreadExit) {
                TvnWriteLog(V4LOG_INFO, "IPPackagesSend: tun write thread exit! rw thread flag set to exit");
                break;
            }
            _QGSecBuf* buf = taken[i];
            // Packets that wait behind this one join it in one record; the
            // last one ready sends what has gathered, so a lone packet waits
            // for nothing.
            bool more = i + 1 < taken.size() || m_IpPackagesSendQueue.QueuedCount() > 0;
            result = SendIpPackages(buf->buf + buf->offset, buf->len, &m_sendBatch);
            if (!more && !m_sendBatch.Empty()) result = FlushSendBatch(m_sendBatch);
        }
        m_IpPackagesSendQueue.FreeBufs(&taken);
    }
    // Records gathered for a channel that a rebuild or a stop replaces are dropped.
    m_sendBatch.Clear();
    if (byExit) TvnWriteLog(V4LOG_INFO, "IPPackagesSend: tun write thread exit! exit flag switch to true");
    bIPPackageSendThreadStatus = false;
    TvnWriteLog(V4LOG_INFO, "IPPackagesSend Thread end! nRet:%d, exitFlag:%d", result,
                static_cast<int>(m_bReadWriteThreadExit.load()));
    return result;
}

int TunnelMgr::SendIpPackages(char* szDataBuffer, int nBufferLen)
{
    return SendIpPackages(szDataBuffer, nBufferLen, nullptr);
}

int TunnelMgr::SendIpPackages(char* szDataBuffer, int nBufferLen, CTunnelRecordBatch* batch)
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
    return SendPacket(ch, ps, szDataBuffer, nBufferLen, batch);
}

int TunnelMgr::SendPacket(const CChannelBasePTR& ch, IAuthServer* ps, char* record, int recordLen,
                          CTunnelRecordBatch* batch)
{
    bool debug = IsDebugLevel();
    std::string text;
    if (debug || IsEnableDebugLevel2()) {
        _stAppNetAddr again;
        if (ParseNetData(record + kTunnelRecordPrefix, recordLen - kTunnelRecordPrefix, &again, NETDATA_MODE_IP) == 0) {
            text = Describe(again);
        }
    }
    if (debug && !text.empty()) {
        TvnWriteLog(V4LOG_DEBUG, "[Tunnel Send]: %s lenght %d to %s", text.c_str(), recordLen - kTunnelRecordPrefix,
                    ps->server_name().c_str());
    }
    Touch();
    uint16_t length = static_cast<uint16_t>(recordLen - kTunnelRecordPrefix);
    // The record's length is in the host's byte order.
    memcpy(record, &length, kTunnelRecordPrefix);
    // Every channel takes gathered records: an IPSec gateway's seals each
    // into an ESP packet of its own and sends them in one call.
    if (batch == nullptr) return WriteRecords(ch.get(), ps, record, recordLen, text);
    int result = 0;
    // Another channel's records, or no room: those leave first, in order.
    if (!batch->Empty() && !batch->Accepts(ch.get(), recordLen)) result = FlushSendBatch(*batch);
    batch->Add(ch, ps, record, recordLen);
    return result;
}

int TunnelMgr::FlushSendBatch(CTunnelRecordBatch& batch)
{
    if (batch.Empty()) return 0;
    IAuthServer* ps = batch.Session();
    int result = WriteRecords(batch.Channel().get(), ps, batch.Data(), batch.Size(), std::string());
    batch.Clear();
    return result;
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
        for (size_t i = 0; i < taken.size(); ++i) {
            if (m_bReadWriteThreadExit) {
                TvnWriteLog(V4LOG_INFO, "TunWriteThreadRoutines: tun write thread exit! rw thread flag set to exit");
                break;
            }
            result = TunWriteDirect(taken[i]);
            if (result < 0) {
                TvnWriteLog(V4LOG_ERROR, "TunWriteThreadRoutines: tun write thread exit! tun write error %d", result);
                if (result == V4_E_TUNNEL_VNIC_RW_ERROR) break;
            }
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

int TunnelMgr::TunWriteDirect(_QGSecBuf* pSecBuf)
{
    if (pSecBuf == nullptr) return -1;
    if (pSecBuf->type != 1) return TunPktWrite(pSecBuf);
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
    return TunPktWrite(pSecBuf);
}

int TunnelMgr::TunPktWrite(_QGSecBuf* pBuf)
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
    CChannelBasePTR ch = PolicyManager::Instance()->GetTunnelChannel(addr, true);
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
    int r = pTunDev->Write(packet, static_cast<size_t>(len));
    if (r < 0) TvnWriteLog(V4LOG_ERROR, "TunnelMgr::TunPktWrite: write to tun failed ,error %d", r);
    if (IsEnableDebugLevel2()) {
        TvnWriteLog(V4LOG_DEBUG, "[Tunnel Recv]: %s tun write finished! length=%d ", Describe(addr).c_str(), r);
    }
    return r;
}
