// The UDP send path of user-space ESP: direct sends that never block, at
// most four datagrams waiting for the socket, drained when it is writable.
#include <TvnLog.h>
#include <errno.h>
#include <ep_event.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "BaseConfigStorage.h"
#include "IkeMgr.h"
#include "IkeModuleCalls.h"
#include "v4_error.h"

namespace {

// Bytes in front of the payload in a queued record, padding included; QueueDatagram adds the
// payload length to get the used length of the buffer.
const int kMessageHead = static_cast<int>(offsetof(IPSEC_TUNNEL_MESSAGE, buf));

// One datagram whole: its length, -1 with errno for a failure, or the short
// count (a datagram sent short is lost, never completed by another one).
ssize_t SendWhole(int fd, const sockaddr* addr, const char* buf, int len)
{
    // MSG_DONTWAIT makes this one call non-blocking and leaves the socket's own mode as it is. The
    // address length is that of a plain sockaddr, which fits IPv4 but not IPv6.
    return sendto(fd, buf, static_cast<size_t>(len), MSG_DONTWAIT, addr, sizeof(sockaddr));
}

}  // namespace

int ike_udpsend_writable_notify(ep_event_st* ctx, int fd, int, void* arg)
{
    // arg is the manager that InitIkeTunnelEvent registered; the single instance stands in when it
    // is null.
    IkeMgr* mgr = arg != nullptr ? static_cast<IkeMgr*>(arg) : IkeMgr::Inst();
    return mgr->DrainQueue(ctx, fd);
}

int IkeMgr::UpdateNatSocket()
{
    bool share = CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bTunnelSocketShare;
    errno = 0;
    // When sharing, the socket is the one the library already uses for NAT-T; otherwise a new UDP
    // socket is made.
    int sck = share ? _ike_module_get_nat_socket() : socket(AF_INET, SOCK_DGRAM, 0);
    // Saved at once, because the logging below could overwrite errno.
    int err = errno;
    if (sck <= 0) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr create socket failed! sck:%d, errno[%d]:%s", sck, err, strerror(err));
        return err;
    }
    TvnWriteLog(V4LOG_DEBUG, "IkeMgr ike_module_get_nat_socket() called, upd sck:%d, old", sck);
    mUdpSck = sck;
    return 0;
}

int IkeMgr::InitIkeTunnelEvent()
{
    if (m_ikeTunnelEvent == nullptr) m_ikeTunnelEvent = ep_event_new();
    // Binds the event to the socket held at this moment, so UpdateNatSocket has to run first, and
    // a later change of socket does not reach an event already assigned.
    ep_event_assign(m_ikeTunnelEvent, mUdpSck, EventPoll::EVENT_WRITE, ike_udpsend_writable_notify, this);
    // The event is put on and taken off the loop each time the path blocks and reopens, so removal
    // must free neither its memory nor the socket.
    m_ikeTunnelEvent->setFlags(EP_FLAG_KEEP_MEMORY | EP_FLAG_KEEP_SOCKET);
    return 0;
}

ep_event_st* IkeMgr::GetIkeTunnelEvent()
{
    if (m_ikeTunnelEvent == nullptr) InitIkeTunnelEvent();
    return m_ikeTunnelEvent;
}

void IkeMgr::CloseIkeTunnelEvent()
{
    ep_event_st* ev = m_ikeTunnelEvent;
    if (ev == nullptr) return;
    // Cleared before the release, so that GetIkeTunnelEvent makes a new event from here on instead
    // of handing out this one.
    m_ikeTunnelEvent = nullptr;
    if (!ev->isActive() || ev->get_event_base() == nullptr) {
        // On no loop: nothing else holds it.
        ep_event_free(ev);
        return;
    }
    // Forgotten here: the loop frees it once it is off.
    ev->io_flags.fetch_and(~static_cast<unsigned int>(EP_FLAG_KEEP_MEMORY));
    // Must follow the clearing of the flag: with the flag still set, the loop would keep the
    // memory and nobody would free it.
    ep_event_del(ev, mUdpSck, 0);
}

// Sends directly while the path is open, queues while it is blocked and refuses once it is broken.
// V4_E_WOULD_BOLCK covers a datagram that was queued as well as one dropped because the queue was
// full, so a caller that resends on it may send twice.
int IkeMgr::SendTunnelMessage(sockaddr* addr, char* buf, int len)
{
    if (addr == nullptr || buf == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr::SendTunnelMessage invalid parameter");
        return V4_E_PARAMETER_INVALID;
    }
    switch (mSendBlockFlag) {
    case IKE_SEND_OPEN: return MsgSendTo(addr, buf, len);
    case IKE_SEND_BLOCKED:
        if (deLayMsg.Fulled()) {
            ep_event_add(GetIkeTunnelEvent(), nullptr);
            TvnWriteLog(V4LOG_DEBUG, "IkeMgr send tunnel message  failed! message block fulled");
            return V4_E_WOULD_BOLCK;
        }
        if (QueueDatagram(addr, buf, len, "IkeMgr udp sendto failed! inner error") != 0) return V4_E_INNER_DATA_ERROR;
        return V4_E_WOULD_BOLCK;
    case IKE_SEND_BROKEN:
        TvnWriteLog(V4LOG_ERROR, "IkeMgr send tunnel message  failed! tunnel block status is error!");
        return V4_E_SEND_DATA_FAILED;
    default:
        TvnWriteLog(V4LOG_ERROR, "IkeMgr send tunnel message  failed! status exception %d", mSendBlockFlag.load());
        return V4_E_WOULD_BOLCK;
    }
}

int IkeMgr::SendTunnelBatch(sockaddr* addr, const iovec* datagrams, int count)
{
    // The upper limit protects the fixed msgs array below, which has kTunnelBatchMax entries.
    if (addr == nullptr || count < 0 || count > kTunnelBatchMax || (datagrams == nullptr && count > 0)) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr::SendTunnelBatch invalid parameter");
        return V4_E_PARAMETER_INVALID;
    }
    if (count == 0) return 0;
    // Read once, so that all the tests below judge the same state even if another thread changes
    // it meanwhile.
    int flag = mSendBlockFlag;
    if (flag == IKE_SEND_BROKEN) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr send tunnel batch failed! tunnel block status is error!");
        return V4_E_SEND_DATA_FAILED;
    }
    if (flag == IKE_SEND_BLOCKED) {
        // Behind what waits, as far as the queue has room: never ahead of it.
        for (int i = 0; i < count; ++i) {
            // With two datagrams waiting and a batch of five, the first two are queued, the queue
            // of four is full at i = 2, and the remaining three are dropped.
            if (deLayMsg.Fulled()) {
                ep_event_add(GetIkeTunnelEvent(), nullptr);
                TvnWriteLog(V4LOG_DEBUG, "IkeMgr send tunnel batch: message block fulled, %d dropped", count - i);
                break;
            }
            const iovec& d = datagrams[i];
            if (QueueDatagram(addr, static_cast<const char*>(d.iov_base), static_cast<int>(d.iov_len),
                              "IkeMgr udp sendto failed! inner error") != 0)
                break;
        }
        return V4_E_WOULD_BOLCK;
    }
    if (flag != IKE_SEND_OPEN) return V4_E_WOULD_BOLCK;
    if (mUdpSck < 0) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr IPSec SendUdp fail, not init socket!");
        return -1;
    }
    mmsghdr msgs[kTunnelBatchMax];
    for (int i = 0; i < count; ++i) {
        memset(&msgs[i], 0, sizeof(msgs[i]));
        msgs[i].msg_hdr.msg_name = addr;
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr);
        // The cast only satisfies the structure's type; sending does not write through the vector.
        msgs[i].msg_hdr.msg_iov = const_cast<iovec*>(&datagrams[i]);
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int result = 0;
    // Each turn either sends some, or queues the rest, or drops the one
    // datagram the socket refuses: at most count turns.
    for (int done = 0; done < count;) {
        // May send fewer than asked. If three of five go out, done becomes 3 and the next turn
        // offers the last two; should the socket be full then, datagrams 3 and 4 are queued.
        int sent = sendmmsg(mUdpSck, msgs + done, static_cast<unsigned>(count - done), MSG_DONTWAIT);
        if (sent > 0) {
            for (int i = done; i < done + sent; ++i) {
                if (msgs[i].msg_len == datagrams[i].iov_len) continue;
                // A datagram sent short is lost, never completed by another one.
                TvnWriteLog(V4LOG_ERROR, "IkeMgr::SendTunnelBatch send len %d, sent %u",
                            static_cast<int>(datagrams[i].iov_len), msgs[i].msg_len);
                result = V4_E_SEND_DATA_FAILED;
            }
            done += sent;
            continue;
        }
        // sendmmsg fails as a whole only when its first message fails, so the error belongs to the
        // datagram at done, and those behind it still get their turn.
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            QueueRest(addr, datagrams, done, count);
            return V4_E_WOULD_BOLCK;
        }
        TvnWriteLog(V4LOG_ERROR, "IkeMgr udp sendmmsg failed! errno is:%d, socket :%d, datagram %d of %d dropped",
                    err, mUdpSck, done, count);
        result = V4_E_SEND_DATA_FAILED;
        ++done;
    }
    // Keeps an earlier failure although later datagrams went out; if the socket fills up on the
    // way, V4_E_WOULD_BOLCK is returned instead.
    return result;
}

// Datagrams before first have already been sent or dropped, so only the tail is queued, in its
// original order.
void IkeMgr::QueueRest(sockaddr* addr, const iovec* datagrams, int first, int count)
{
    for (int i = first; i < count; ++i) {
        const iovec& d = datagrams[i];
        if (QueueDatagram(addr, static_cast<const char*>(d.iov_base), static_cast<int>(d.iov_len),
                          "sendmmsg failed!acqure buf failed, inner error") != 0)
            break;
    }
    ep_event_add(GetIkeTunnelEvent(), nullptr);
    // From here on new datagrams line up behind the queued ones until DrainQueue opens the path
    // again.
    mSendBlockFlag = IKE_SEND_BLOCKED;
}

// Copies address and payload into a pool buffer, so the caller may reuse its memory on return. The
// buffer then belongs to the queue until DrainQueue pops and frees it.
int IkeMgr::QueueDatagram(sockaddr* addr, const char* buf, int len, const char* noBufLog)
{
    if (len > static_cast<int>(sizeof(IPSEC_TUNNEL_MESSAGE::buf))) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr datagram of %d bytes too long to wait, dropped", len);
        // Reported as success, so that the callers' loops go on with the next datagram; a nonzero
        // result would end them.
        return 0;
    }
    _QGSecBuf* b = nullptr;
    if (QGSecBufPool::Inst()->AcqurieBuf(&b) != 0 || b == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "%s", noBufLog);
        return V4_E_INNER_DATA_ERROR;
    }
    IPSEC_TUNNEL_MESSAGE* m = reinterpret_cast<IPSEC_TUNNEL_MESSAGE*>(b->Data());
    memcpy(&m->destAddr, addr, sizeof(m->destAddr));
    m->bufLen = len;
    memcpy(m->buf, buf, static_cast<size_t>(len));
    b->len = kMessageHead + len;
    deLayMsg.PushBuf(b);
    return 0;
}

int IkeMgr::MsgSendTo(sockaddr* addr, char* buf, int len)
{
    if (addr == nullptr || buf == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr::MsgSendTo invalid para");
        return V4_E_PARAMETER_INVALID;
    }
    if (mUdpSck < 0) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr IPSec SendUdp fail, not init socket!");
        return -1;
    }
    // Also keeps a negative length from becoming a huge size_t in SendWhole.
    if (len <= 0) return 0;
    ssize_t n = SendWhole(mUdpSck, addr, buf, len);
    if (n == len) return 0;
    if (n >= 0) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr::MsgSendTo udp sendto finish!,send len %d, return %d", len, (int)n);
        return V4_E_SEND_DATA_FAILED;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
        TvnWriteLog(V4LOG_DEBUG, "udp sendto failed! error: EWOULDBLOCK");
        if (deLayMsg.Fulled()) {
            TvnWriteLog(V4LOG_DEBUG, "udp sendto failed! cacahe is fulled");
            return V4_E_WOULD_BOLCK;
        }
        int ret = QueueDatagram(addr, buf, len, "sendto failed!acqure buf failed, inner error");
        // Returns before the state changes: with nothing queued the path stays open, and the next
        // send tries the socket again.
        if (ret != 0) return ret;
        ep_event_add(GetIkeTunnelEvent(), nullptr);
        mSendBlockFlag = IKE_SEND_BLOCKED;
        return V4_E_WOULD_BOLCK;
    }
    TvnWriteLog(V4LOG_ERROR, "IkeMgr udp sendto failed! errno is:%d, socket :%d,IsActive:%d", err, mUdpSck,
                mSendBlockFlag.load());
    return V4_E_SEND_DATA_FAILED;
}

int IkeMgr::DrainQueue(ep_event_st* ctx, int fd)
{
    // At most the queue's four datagrams per report.
    for (;;) {
        _QGSecBuf* b = nullptr;
        // Front leaves the record in the queue. It is popped only after the send attempt, so a
        // full socket costs neither the datagram nor its place.
        if (deLayMsg.Front(&b) != 0 || b == nullptr) break;
        IPSEC_TUNNEL_MESSAGE* m = reinterpret_cast<IPSEC_TUNNEL_MESSAGE*>(b->Data());
        ssize_t n = SendWhole(mUdpSck, &m->destAddr, m->buf, m->bufLen);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Still full: the record waits for the next writable report.
            return 0;
        }
        if (n == m->bufLen) {
            TvnWriteLog(V4LOG_DEBUG, "message rewrite  success! len %d", m->bufLen);
        } else {
            // A datagram that cannot be sent is dropped; the path stays usable.
            TvnWriteLog(V4LOG_ERROR, "message rewrite error!%d", n < 0 ? errno : (int)n);
        }
        deLayMsg.Pop();
        // Comes last because m points into this buffer and is still read for the log above.
        deLayMsg.FreeBuf(b);
    }
    // Reached only with no record left to send; while one still waits, the return above leaves the
    // watch on.
    ep_event_del(ctx, fd, EventPoll::EVENT_WRITE);
    mSendBlockFlag = IKE_SEND_OPEN;
    return 0;
}
