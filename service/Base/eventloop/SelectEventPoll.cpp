#include "SelectEventPoll.h"

#include "Command.h"
#include "v4_util.h"

#include <TvnLog.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

const char* const kStars47 = "***********************************************";
const int kWatchBits = EventPoll::EVENT_READ | EventPoll::EVENT_WRITE;
const size_t kMinReady = 64;
// Marks the tick in the kernel's set; sockets carry their number, which has
// the upper half zero.
const uint64_t kTickTag = ~static_cast<uint64_t>(0);
// Shorter waits keep their time-out: a short tick would wake an idle loop
// often, and waits for timers are short and change every turn.
const long kTickMinSec = 1;

uint32_t EpollMask(int bits)
{
    uint32_t mask = 0;
    if (bits & EventPoll::EVENT_READ) mask |= EPOLLIN;
    if (bits & EventPoll::EVENT_WRITE) mask |= EPOLLOUT;
    return mask;
}

// Readiness as select would report it: errors and hang-ups make a socket
// readable and writable, but only for what was waited for.
int ReadyBits(uint32_t events, int armed)
{
    int ready = 0;
    if ((armed & EventPoll::EVENT_READ) && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) ready |= EventPoll::EVENT_READ;
    if ((armed & EventPoll::EVENT_WRITE) && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)))
        ready |= EventPoll::EVENT_WRITE;
    return ready;
}

bool IsClosed(int fd)
{
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// A closed descriptor, or a socket with a pending error.
bool IsBadDescriptor(int fd)
{
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0) return err != 0;
    // Devices and pipes (the tunnel reader) are watched too: only a closed one is bad.
    if (errno == ENOTSOCK) return IsClosed(fd);
    return true;
}

int TimeoutMsec(const timeval& tv)
{
    long long ms = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
    if (ms < 0) return 0;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool SameTime(const timeval& a, const timeval& b)
{
    return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

long CoarseSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<long>(ts.tv_sec);
}

}  // namespace

void CommandEvent::processEvents(int ready)
{
    if (!command_ || !(ready & events_)) return;
    command_->setStatusActive();
    if (ready & EventPoll::EVENT_READ) command_->readEventReceived();
    if (ready & EventPoll::EVENT_WRITE) command_->writeEventReceived();
}

SelectEventPoll::SelectEventPoll()
    : fds_total(0), fdmax_(0), socketEntries_(nullptr), m_count(0), m_epfd(epoll_create1(EPOLL_CLOEXEC)),
      m_sweepWanted(false), m_lastSweepSec(-1), m_rebuild(false), m_dispatching(false), m_tickFd(-1),
      m_tickWatched(false), m_tickPeriod({0, 0}), m_lastTimeout({0, 0})
{
    if (m_epfd < 0) TvnWriteLog(V4LOG_ERROR, "SelectEventPoll epoll_create1 failed: %s", strerror_linux(errno).c_str());
    watchTick();
}

SelectEventPoll::~SelectEventPoll()
{
    CleanAllSocketEntry();
    if (m_epfd >= 0) close(m_epfd);
    if (m_tickFd >= 0) close(m_tickFd);
}

// Without a tick every wait keeps its time-out.
void SelectEventPoll::watchTick()
{
    m_tickWatched = false;
    if (m_epfd < 0) return;
    if (m_tickFd < 0) m_tickFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_tickFd < 0) return;
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = kTickTag;
    m_tickWatched = epoll_ctl(m_epfd, EPOLL_CTL_ADD, m_tickFd, &ev) == 0;
}

bool SelectEventPoll::armTick(const timeval& period)
{
    itimerspec spec = {};
    spec.it_interval.tv_sec = period.tv_sec;
    spec.it_interval.tv_nsec = period.tv_usec * 1000;
    spec.it_value = spec.it_interval;
    if (timerfd_settime(m_tickFd, 0, &spec, nullptr) != 0) return false;
    m_tickPeriod = period;
    return true;
}

int SelectEventPoll::waitMsec(const timeval& timeout)
{
    const bool repeated = SameTime(timeout, m_lastTimeout);
    m_lastTimeout = timeout;
    if (!m_tickWatched || timeout.tv_sec < kTickMinSec) return TimeoutMsec(timeout);
    if (SameTime(timeout, m_tickPeriod)) return -1;
    // Only a length that comes back, the loop's idle limit, is worth arming the tick for.
    return repeated && armTick(timeout) ? -1 : TimeoutMsec(timeout);
}

bool SelectEventPoll::onlyTicked(int ready) const
{
    return ready == 1 && m_ready[0].data.u64 == kTickTag;
}

void SelectEventPoll::drainTick()
{
    uint64_t expirations;
    while (read(m_tickFd, &expirations, sizeof(expirations)) < 0 && errno == EINTR) {
    }
}

SocketEntry* SelectEventPoll::findSocket(int sock)
{
    if (sock >= 0) return static_cast<size_t>(sock) < m_byFd.size() ? m_byFd[sock] : nullptr;
    for (SocketEntry* e = socketEntries_; e; e = e->pstNxt)
        if (e->socket_ == sock) return e;
    return nullptr;
}

void SelectEventPoll::addScoketEntry(SocketEntry* entry)
{
    entry->pstPre = nullptr;
    entry->pstNxt = socketEntries_;
    if (socketEntries_) socketEntries_->pstPre = entry;
    socketEntries_ = entry;
    m_count.fetch_add(1, std::memory_order_relaxed);
    int sock = entry->socket_;
    if (sock < 0) return;
    if (static_cast<size_t>(sock) >= m_byFd.size()) m_byFd.resize(static_cast<size_t>(sock) + 1, nullptr);
    m_byFd[sock] = entry;
}

void SelectEventPoll::deleteSocket(SocketEntry* entry)
{
    if (entry->pstPre)
        entry->pstPre->pstNxt = entry->pstNxt;
    else
        socketEntries_ = entry->pstNxt;
    if (entry->pstNxt) entry->pstNxt->pstPre = entry->pstPre;
    entry->pstPre = entry->pstNxt = nullptr;
    m_count.fetch_sub(1, std::memory_order_relaxed);
    int sock = entry->socket_;
    if (sock >= 0 && static_cast<size_t>(sock) < m_byFd.size() && m_byFd[sock] == entry) m_byFd[sock] = nullptr;
}

void SelectEventPoll::arm(SocketEntry* entry)
{
    int sock = entry->socket_;
    if (sock < 0) return;
    int want = entry->getEvents() & kWatchBits;
    if (want == entry->m_armed) return;
    if (want == 0) {
        disarm(entry);
        return;
    }
    epoll_event ev = {};
    ev.events = EpollMask(want);
    ev.data.fd = sock;
    // A listening socket may be watched by several loops: each connection
    // wakes one of those waiting, not all of them to race for one accept.
    const bool listener = (entry->getEvents() & EventPoll::EVENT_LISTEN) != 0;
    if (listener && entry->m_armed == 0) ev.events |= EPOLLEXCLUSIVE;
    int rc = epoll_ctl(m_epfd, entry->m_armed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, sock, &ev);
    // The kernel's view can differ from ours when a descriptor number was
    // reused (an exclusive watch cannot be changed, only made again).
    if (rc != 0 && errno == EEXIST && listener) {
        epoll_ctl(m_epfd, EPOLL_CTL_DEL, sock, nullptr);
        rc = epoll_ctl(m_epfd, EPOLL_CTL_ADD, sock, &ev);
    }
    if (rc != 0 && errno == EEXIST) rc = epoll_ctl(m_epfd, EPOLL_CTL_MOD, sock, &ev);
    if (rc != 0 && errno == ENOENT) rc = epoll_ctl(m_epfd, EPOLL_CTL_ADD, sock, &ev);
    if (rc == 0) {
        entry->m_armed = want;
        return;
    }
    if (errno == EBADF)
        m_sweepWanted = true;
    else
        TvnWriteLog(V4LOG_WARN, "SelectEventPoll cannot watch fd %d: %s", sock, strerror_linux(errno).c_str());
}

void SelectEventPoll::disarm(SocketEntry* entry)
{
    if (entry->m_armed == 0) return;
    // A descriptor closed behind our back cannot be named any more; its file
    // stays in the kernel's set while another process holds it, so the set is
    // made again from the entries.
    if (epoll_ctl(m_epfd, EPOLL_CTL_DEL, entry->socket_, nullptr) != 0 && errno == EBADF) m_rebuild = true;
    entry->m_armed = 0;
}

int SelectEventPoll::addEvents(int sock, Command* cmd, int events)
{
    SocketEntry* entry = findSocket(sock);
    if (!entry) {
        entry = new SocketEntry(sock);
        addScoketEntry(entry);
    }
    entry->addCommandEvent(cmd, events);
    // A socket a handler adds joins the kernel's set before the next wait:
    // one added and removed again within a turn (a request served at once)
    // costs no call.
    if (m_dispatching && entry->m_armed == 0 && sock >= 0)
        m_unarmed.push_back(sock);
    else
        arm(entry);
    if (sock >= 0 && (events & kWatchBits) && sock > fdmax_) fdmax_ = sock;
    return 1;
}

int SelectEventPoll::RemoveSocketEntry(SocketEntry* entry, int events)
{
    entry->removeCommandEvent(entry->getCommand(), events);
    arm(entry);
    if (!entry->eventEmpty()) return 1;
    entry->setDelete();
    disarm(entry);
    deleteSocket(entry);
    Command* cmd = entry->getCommand();
    entry->clearCommandEvent();
    releaseEntry(entry);
    delete cmd;
    return 1;
}

void SelectEventPoll::releaseEntry(SocketEntry* entry)
{
    if (m_dispatching)
        m_removed.push_back(entry);
    else
        delete entry;
}

int SelectEventPoll::removeEvents(int sock, Command*, int events)
{
    SocketEntry* entry = findSocket(sock);
    if (!entry) {
        TvnWriteLog(V4LOG_DEBUG, "Socket %d is not found in SocketEntries.", sock);
        return 0;
    }
    return RemoveSocketEntry(entry, events);
}

int SelectEventPoll::flush()
{
    int highest = 0;
    for (SocketEntry* e = socketEntries_; e; e = e->pstNxt)
        if (e->socket_ > highest) highest = e->socket_;
    fdmax_ = highest;
    return 0;
}

int SelectEventPoll::getWatchedEvents(int sock)
{
    SocketEntry* entry = findSocket(sock);
    return entry ? (entry->getEvents() & kWatchBits) : 0;
}

bool SelectEventPoll::reopen()
{
    m_epfd = epoll_create1(EPOLL_CLOEXEC);
    if (m_epfd < 0) return false;
    m_rebuild = false;
    for (SocketEntry* e = socketEntries_; e; e = e->pstNxt) {
        e->m_armed = 0;
        arm(e);
    }
    watchTick();
    return true;
}

void SelectEventPoll::armNew()
{
    // By number: an entry removed meanwhile is gone, or its number now
    // belongs to a newer entry, which is armed instead.
    for (int sock : m_unarmed) {
        SocketEntry* entry = findSocket(sock);
        if (entry != nullptr && !entry->isDelete()) arm(entry);
    }
    m_unarmed.clear();
}

bool SelectEventPoll::sweepDue()
{
    long now = CoarseSeconds();
    if (m_lastSweepSec >= 0 && now - m_lastSweepSec < 1) return false;
    m_lastSweepSec = now;
    for (SocketEntry* e = socketEntries_; e; e = e->pstNxt)
        if (e->m_armed && IsClosed(e->socket_)) return true;
    return false;
}

int SelectEventPoll::poll(const timeval& timeout)
{
    if (m_rebuild && m_epfd >= 0) {
        close(m_epfd);
        m_epfd = -1;
    }
    if (m_epfd < 0 && !reopen()) {
        // Out of descriptors: rather than spin, sleep; but nothing can wake
        // this sleep, so the loop comes back at least every second for its
        // posted requests and its exit.
        const timeval most = {1, 0};
        const timeval& nap = timercmp(&timeout, &most, <) ? timeout : most;
        struct timespec ts = {nap.tv_sec, nap.tv_usec * 1000};
        nanosleep(&ts, nullptr);
        return 0;
    }
    // A socket closed before it could join the set is swept in this turn.
    armNew();
    if (m_sweepWanted) {
        removeBadFd();
        return 0;
    }
    size_t room = std::max(kMinReady, static_cast<size_t>(m_count.load(std::memory_order_relaxed)));
    if (m_ready.size() < room) m_ready.resize(room);
    // One call per turn: the kernel hands back ready sockets at once.
    const int ms = waitMsec(timeout);
    int n;
    do {
        n = epoll_wait(m_epfd, m_ready.data(), static_cast<int>(m_ready.size()), ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int err = errno;
        TvnWriteLog(V4LOG_ERROR, "%s", kStars47);
        TvnWriteLog(V4LOG_ERROR, "select error:%s(%d), fdmax: %d", strerror_linux(err).c_str(), err, fdmax_);
        TvnWriteLog(V4LOG_ERROR, "%s", kStars47);
        removeBadFd();
        return 0;
    }
    // A tick alone is a time-out.
    if (n == 0 || onlyTicked(n)) {
        if (n) drainTick();
        if (sweepDue()) {
            TvnWriteLog(V4LOG_ERROR, "%s", kStars47);
            TvnWriteLog(V4LOG_ERROR, "select error:%s(%d), fdmax: %d", strerror_linux(EBADF).c_str(), EBADF, fdmax_);
            TvnWriteLog(V4LOG_ERROR, "%s", kStars47);
            removeBadFd();
        }
        return 0;
    }
    dispatch(n);
    return 0;
}

void SelectEventPoll::dispatch(int ready)
{
    m_dispatching = true;
    for (int i = 0; i < ready; ++i) {
        const epoll_event& ev = m_ready[i];
        if (ev.data.u64 == kTickTag) {
            drainTick();
            continue;
        }
        SocketEntry* entry = findSocket(ev.data.fd);
        if (!entry) {
            if (IsClosed(ev.data.fd)) m_rebuild = true;
            continue;
        }
        if (entry->isDelete()) continue;
        int bits = ReadyBits(ev.events, entry->m_armed);
        if (!(bits & entry->getEvents())) continue;
        Command* cmd = entry->getCommand();
        if (!cmd) continue;
        cmd->setStatusActive();
        if (bits & EVENT_READ) cmd->readEventReceived();
        // The read handler may have taken the socket off the poller.
        if ((bits & EVENT_WRITE) && !entry->isDelete() && entry->getCommand() == cmd) cmd->writeEventReceived();
    }
    m_dispatching = false;
    for (SocketEntry* e : m_removed) delete e;
    m_removed.clear();
}

void SelectEventPoll::removeBadFd()
{
    m_sweepWanted = false;
    std::vector<SocketEntry*> entries;
    for (SocketEntry* e = socketEntries_; e; e = e->pstNxt) entries.push_back(e);
    bool outer = m_dispatching;
    m_dispatching = true;
    for (SocketEntry* e : entries) {
        if (e->isDelete() || e->socket_ < 0 || !(e->getEvents() & kWatchBits)) continue;
        if (!IsBadDescriptor(e->socket_)) continue;
        Command* cmd = e->getCommand();
        if (cmd) {
            cmd->setStatusActive();
            cmd->errorEventReceived();
        }
        TvnWriteLog(V4LOG_ERROR, "SelectEventPoll remove bad fd %d", e->socket_);
        if (!e->isDelete()) RemoveSocketEntry(e, EP_ALL_EVENTS);
    }
    m_dispatching = outer;
    if (!outer) {
        for (SocketEntry* e : m_removed) delete e;
        m_removed.clear();
    }
    updateFdSet();
}

void SelectEventPoll::updateFdSet()
{
    fdmax_ = 0;
    for (SocketEntry* e = socketEntries_; e; e = e->pstNxt) {
        if (e->socket_ < 0) {
            TvnWriteLog(V4LOG_WARN, "Detected file descriptor >= FD_SETSIZE or < 0. Download may slow down or fail.");
            continue;
        }
        if ((e->getEvents() & kWatchBits) && e->socket_ > fdmax_) fdmax_ = e->socket_;
        arm(e);
    }
}

void SelectEventPoll::CleanAllSocketEntry()
{
    while (SocketEntry* e = socketEntries_) {
        TvnWriteLog(V4LOG_ERROR, "CleanAllSocketEntry remove  fd %d", e->socket_);
        RemoveSocketEntry(e, EP_ALL_EVENTS);
    }
}

void SelectEventPoll::ep_diagnosis()
{
    TvnWriteLog(V4LOG_INFO, "ep_diagnosis %p events %d", static_cast<void*>(this), fds_total);
    int n = 0;
    for (SocketEntry* e = socketEntries_; e; e = e->pstNxt) {
        int bits = e->getEvents();
        TvnWriteLog(V4LOG_INFO, "ep %d socket %d rfdset %d wfdset %d", ++n, e->socket_,
                    (bits & EVENT_READ) ? 1 : 0, (bits & EVENT_WRITE) ? 1 : 0);
    }
}
