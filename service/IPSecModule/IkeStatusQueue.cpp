// The IKE driver's status queue: producers on any thread append a copy and
// write one wake-up byte into a socket pair; the read event on the other end
// drains the queue, in push order, on one worker loop.
#include "IkeMgr.h"

#include "AuthClientService.h"
#include "IPSecAuthServer.h"
#include "LockGuard.h"
#include "ep_event.h"
#include "v4_error.h"
#include "v4_util.h"

#include <TcpUtils.h>
#include <TvnLog.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <sys/socket.h>

namespace {
// Reads of wake-up bytes per callback: the persistent event fires again for
// what is left, so a stream of pushes never holds the loop.
const int kStatusReadsPerWake = 64;
}  // namespace

// Appends a copy of the record, whose ownerHold keeps the session alive while it waits, and
// returns 0 even if the wake-up fails, since the record stays queued. The wake-up is sent with the
// queue lock held, so two producers never rebuild the socket pair at the same time.
int IkeMgr::PushStatus(_IkeStateInfo* status)
{
    if (status == nullptr) return V4_E_PARAMETER_INVALID;
    V4Lock_Guard g(mStatusQueueMutex);
    mStatusQueue.push_back(*status);
    wake_ike_status_event();
    return 0;
}

void IkeMgr::wake_ike_status_event()
{
    // Without a pair there is nobody to wake. The pushed record stays in the list until a later
    // drain or PopStatus takes it.
    if (m_notify_fd[0] < 1) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr wake_ike_status_event suspend! notify socket has not inited");
        return;
    }
    // MSG_NOSIGNAL turns a closed reading end into an EPIPE error; without it the SIGPIPE would
    // end the service by default.
    if (send(m_notify_fd[0], "c", 1, MSG_NOSIGNAL) == 1) return;
    int err = errno;
    // A full pair already holds unread bytes: a drain is pending.
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    TvnWriteLog(V4LOG_ERROR, "IkeMgr wake ike status queue failed!  (%d)%s", err, strerror(err));
    // The order matters: closing sets both descriptors to -1, without which
    // init_status_notify_sock would return early and keep the broken pair, and the new event needs
    // the new reading end.
    close_status_notify_sock();
    if (init_status_notify_sock() != 0) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr create  ike status socket pair failed!");
        return;
    }
    create_status_notify_event();
}

void IkeMgr::close_status_notify_sock()
{
    TvnWriteLog(V4LOG_INFO, "IkeMgr  close status notify sock %p sockpair (%d %d)", (void*)m_StatusNotifyEvent,
                m_notify_fd[0], m_notify_fd[1]);
    // The event leaves the loop before its descriptor is closed, so the loop never watches a
    // closed or reused number.
    if (m_StatusNotifyEvent != nullptr) {
        ep_event_del(m_StatusNotifyEvent, 0, 0);
        m_StatusNotifyEvent = nullptr;
    }
    for (int& fd : m_notify_fd) {
        if (fd > 0) qg_closesocket(fd);
        fd = -1;
    }
}

int IkeMgr::init_status_notify_sock()
{
    // An existing pair is kept, so a repeated call is harmless.
    if (m_notify_fd[0] >= 0) return 0;
    if (qg_socketpair(AF_UNIX, SOCK_STREAM, 0, m_notify_fd) != 0) {
        m_notify_fd[0] = m_notify_fd[1] = -1;
        return -1;
    }
    v4_make_socket_closeonexec(m_notify_fd[0]);
    v4_make_socket_closeonexec(m_notify_fd[1]);
    // A producer holds the queue lock while it sends, so a full pair must answer EAGAIN instead of
    // blocking it. The reading end needs the same, because ike_status_notify reads until nothing
    // is left.
    v4_fd_non_block(m_notify_fd[0]);
    if (m_notify_fd[1] > 0) v4_fd_non_block(m_notify_fd[1]);
    return 0;
}

int IkeMgr::create_status_notify_event()
{
    if (m_notify_fd[1] < 1) {
        TvnWriteLog(V4LOG_ERROR, "IKE status notify event socket is uninited");
        return -1;
    }
    ep_event_st* ev = ep_event_new();
    ep_event_assign(ev, m_notify_fd[1], EventPoll::EVENT_READ | EventPoll::EVENT_PERSIST, ike_status_notify, this);
    // The runtime frees the event object but leaves the pair open.
    ev->setFlags(EP_FLAG_KEEP_SOCKET);
    m_StatusNotifyEvent = ev;
    if (ep_event_add(ev, nullptr) != 0) {
        // Cleared before the free, so that close_status_notify_sock does not delete a freed event.
        m_StatusNotifyEvent = nullptr;
        ep_event_free(ev);
        return -1;
    }
    return 0;
}

// One read takes up to 128 wake-up bytes and is followed by one drain, so bytes and records need
// not match: 300 waiting bytes take reads of 128, 128 and 44, and the first drain may already
// empty the queue.
int ike_status_notify(ep_event_st*, int sock, int, void* arg)
{
    IkeMgr* mgr = arg != nullptr ? static_cast<IkeMgr*>(arg) : IkeMgr::Inst();
    char buf[128];
    for (int reads = 0; reads < kStatusReadsPerWake; ++reads) {
        ssize_t n = recv(sock, buf, sizeof(buf), 0);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                TvnWriteLog(V4LOG_ERROR, "ike status read failed, fd=%d,  errno=%d", sock, GetNetError());
            }
            return 0;
        }
        mgr->HandIkeStatus();
    }
    return 0;
}

// Takes one record at a time and handles it with the lock released, so a handler can push a notice
// of its own. The driver's state is read again before each record; below IKE_SV_INITED the rest
// stays queued.
int IkeMgr::HandIkeStatus()
{
    while (mIkeState >= IKE_SV_INITED) {
        _IkeStateInfo next;
        {
            V4Lock_Guard g(mStatusQueueMutex);
            if (mStatusQueue.empty()) return 0;
            next = mStatusQueue.front();
            mStatusQueue.pop_front();
        }
        OnIkeStateChanged(&next);
    }
    TvnWriteLog(V4LOG_DEBUG, "IkeMgr IPSec recv thread IkeState == IKE_SV_NONE 1");
    return 0;
}

int IkeMgr::OnIkeStateChanged(_IkeStateInfo* state)
{
    if (state == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr::OnIkeStateChanged state is null");
        return V4_E_PARAMETER_INVALID;
    }
    TvnWriteLog(V4LOG_DEBUG, "IkeMgr OnIkeStateChanged cur state:%s, %s", StrIKEState(mIkeState),
                state->tostring().c_str());
    // A driver that is shut down ignores the notice, and its owner is not told either.
    if (mIkeState == IKE_SV_NONE) return 0;
    if (state->iType == IKE_STATE_ERR && state->iCode == IKE_E_INVALID_SPI_CODE) {
        deLayMsg.Clean();
    } else if (state->iType == IKE_STATE_EVENT && state->iCode == IPSEC_I_SA_EMPTY) {
        mIkeState = IKE_SV_SUSPEND;
    } else if (state->iType == IKE_STATE_EVENT && state->iCode == IPSEC_I_SA_READY) {
        mIkeState = IKE_SV_RUNNING;
    }
    // The owner is told last, when the driver's own state already reflects the notice.
    if (state->pOwner != nullptr && IsListed(state->pOwner)) state->pOwner->OnNotify(state);
    return 0;
}

// A gateway deleted since the record was made is told nothing.
bool IkeMgr::IsListed(const IAuthServer* ps)
{
    std::list<CAuthServerRef> sessions;
    CAuthClientService::Instance()->GetAllServerRefs(sessions);
    for (const CAuthServerRef& s : sessions) {
        if (s.get() == ps) return true;
    }
    return false;
}

// Takes the oldest record whatever the driver's state, unlike HandIkeStatus. A null target gives
// -1 and removes nothing.
int IkeMgr::PopStatus(_IkeStateInfo* status)
{
    V4Lock_Guard g(mStatusQueueMutex);
    if (mStatusQueue.empty() || status == nullptr) return -1;
    *status = mStatusQueue.front();
    mStatusQueue.pop_front();
    return 0;
}

void IkeMgr::StatusQueneRelease()
{
    TvnWriteLog(V4LOG_INFO, "IkeMgr IPSec release status queue.");
    wake_ike_status_event();
    V4Lock_Guard g(mStatusQueueMutex);
    // Dropping the records also drops their holds on the sessions.
    mStatusQueue.clear();
}

// Queues the event instead of calling OnNotify here, so the session handles it on the worker loop
// and not inside the caller.
void IkeMgr::PushSessionEvent(IPSecAuthServer* owner, int code)
{
    _IkeStateInfo info(owner, IKE_STATE_EVENT, code, nullptr);
    PushStatus(&info);
}
