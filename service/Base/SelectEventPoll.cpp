/*
 * Waits for sockets to become ready and calls the read, write or error handler of the command
 * attached to each. The linked list of entries is the master record; the arrays given to ppoll are
 * a copy, rebuilt at the start of poll once m_dirty is set. From there a normal wake-up goes to
 * dispatch and a failed wait to the bad-descriptor sweep. Handlers may add or remove sockets
 * meanwhile, so entries removed then are parked and freed after the walk. Nothing here takes a
 * lock, so calls on one poller must not overlap between threads.
 */
#include "SelectEventPoll.h"

#include "Command.h"
#include "v4_util.h"

#include <TvnLog.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>

namespace {

const char* const kStars47 = "***********************************************";
// Only these two bits shape the wait set; a change in other event bits needs no rebuild.
const int kWatchBits = EventPoll::EVENT_READ | EventPoll::EVENT_WRITE;

short PollMask(int events)
{
    short mask = 0;
    if (events & EventPoll::EVENT_READ) mask |= POLLIN;
    if (events & EventPoll::EVENT_WRITE) mask |= POLLOUT;
    return mask;
}

// Readiness as select would report it: errors and hang-ups make a socket
// readable and writable, but only for what was waited for.
int ReadyBits(const pollfd& p)
{
    // A hang-up on a socket waited on for reading alone sets only EVENT_READ, so the read handler
    // is the one to find the end of the stream.
    int ready = 0;
    if ((p.events & POLLIN) && (p.revents & (POLLIN | POLLHUP | POLLERR))) ready |= EventPoll::EVENT_READ;
    if ((p.events & POLLOUT) && (p.revents & (POLLOUT | POLLHUP | POLLERR))) ready |= EventPoll::EVENT_WRITE;
    return ready;
}

// A descriptor that is closed, or a socket with a pending error.
bool IsBadDescriptor(int fd)
{
    int err = 0;
    socklen_t len = sizeof(err);
    // Reading SO_ERROR also clears it, so a handler called afterwards can't fetch the same error
    // again.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0) return err != 0;
    // Devices and pipes (the tunnel reader) are watched too: only a closed one is bad.
    if (errno == ENOTSOCK) return fcntl(fd, F_GETFD) == -1;
    return true;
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
    : fds_total(0), fdmax_(0), socketEntries_(nullptr), m_count(0), m_dirty(true), m_dispatching(false)
{
}

SelectEventPoll::~SelectEventPoll()
{
    CleanAllSocketEntry();
}

SocketEntry* SelectEventPoll::findSocket(int sock)
{
    for (SocketEntry* e = socketEntries_; e; e = e->pstNxt)
        if (e->socket_ == sock) return e;
    return nullptr;
}

// New entries go in at the head, so the newest socket comes first in the wait set and is
// dispatched first.
void SelectEventPoll::addScoketEntry(SocketEntry* entry)
{
    entry->pstPre = nullptr;
    entry->pstNxt = socketEntries_;
    if (socketEntries_) socketEntries_->pstPre = entry;
    socketEntries_ = entry;
    ++m_count;
}

void SelectEventPoll::deleteSocket(SocketEntry* entry)
{
    // An entry without a predecessor is the head, so the list start has to move instead.
    if (entry->pstPre)
        entry->pstPre->pstNxt = entry->pstNxt;
    else
        socketEntries_ = entry->pstNxt;
    if (entry->pstNxt) entry->pstNxt->pstPre = entry->pstPre;
    entry->pstPre = entry->pstNxt = nullptr;
    --m_count;
}

// A socket has one entry, and further calls add their events to it. fdmax_ can only grow here;
// flush and updateFdSet are what lower it.
int SelectEventPoll::addEvents(int sock, Command* cmd, int events)
{
    SocketEntry* entry = findSocket(sock);
    if (!entry) {
        entry = new SocketEntry(sock);
        addScoketEntry(entry);
        m_dirty = true;
    }
    // Comparing the bits before and after spares a rebuild when the same events are added again.
    int before = entry->getEvents() & kWatchBits;
    entry->addCommandEvent(cmd, events);
    if ((entry->getEvents() & kWatchBits) != before) m_dirty = true;
    if (sock >= 0 && (events & kWatchBits) && sock > fdmax_) fdmax_ = sock;
    return 1;
}

// Takes events off an entry and, once none are left, destroys the entry together with its command.
// The poller therefore owns the command, and a caller must not touch it after removing its last
// event.
int SelectEventPoll::RemoveSocketEntry(SocketEntry* entry, int events)
{
    int before = entry->getEvents() & kWatchBits;
    entry->removeCommandEvent(entry->getCommand(), events);
    if ((entry->getEvents() & kWatchBits) != before) m_dirty = true;
    if (!entry->eventEmpty()) return 1;
    // The mark is what dispatch and the sweep check before they use an entry they still point to.
    entry->setDelete();
    deleteSocket(entry);
    m_dirty = true;
    Command* cmd = entry->getCommand();
    // The command is deleted last, when the entry is already unlinked and emptied. If its
    // destructor asks to remove the socket again, the lookup finds nothing and no second delete
    // happens.
    entry->clearCommandEvent();
    releaseEntry(entry);
    delete cmd;
    return 1;
}

// During a walk, m_pollEntries or the sweep's snapshot may still point to the entry, so it is
// parked until the walk ends.
void SelectEventPoll::releaseEntry(SocketEntry* entry)
{
    if (m_dispatching)
        m_removed.push_back(entry);
    else
        delete entry;
}

// The entry is found by socket alone and the command argument is ignored. An unknown socket
// returns 0.
int SelectEventPoll::removeEvents(int sock, Command*, int events)
{
    SocketEntry* entry = findSocket(sock);
    if (!entry) {
        TvnWriteLog(V4LOG_DEBUG, "Socket %d is not found in SocketEntries.", sock);
        return 0;
    }
    return RemoveSocketEntry(entry, events);
}

// Takes the highest number over all entries, watched or not, whereas updateFdSet counts only the
// watched ones. An empty list gives 0.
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

// Both arrays are filled in step, so index i names the same socket in each; dispatch relies on
// that.
void SelectEventPoll::rebuildPollSet()
{
    m_pollfds.clear();
    m_pollEntries.clear();
    for (SocketEntry* e = socketEntries_; e; e = e->pstNxt) {
        short mask = PollMask(e->getEvents());
        if (e->socket_ < 0 || mask == 0) continue;
        m_pollfds.push_back(pollfd{e->socket_, mask, 0});
        m_pollEntries.push_back(e);
    }
    m_dirty = false;
}

int SelectEventPoll::poll(const timeval& timeout)
{
    if (m_dirty) rebuildPollSet();
    int n;
    do {
        // The timeout is set afresh in each round, so a wait interrupted by a signal starts again
        // at full length. 250000 microseconds become 250000000 nanoseconds.
        struct timespec ts;
        ts.tv_sec = timeout.tv_sec;
        ts.tv_nsec = timeout.tv_usec * 1000;
        n = ppoll(m_pollfds.data(), m_pollfds.size(), &ts, nullptr);
    } while (n < 0 && errno == EINTR);

    // ppoll doesn't fail on a closed descriptor but marks it POLLNVAL, which is turned here into
    // the EBADF that select would give. That round dispatches nothing; sockets that are still
    // ready are reported again by the next poll.
    int err = (n < 0) ? errno : 0;
    if (n > 0) {
        for (const pollfd& p : m_pollfds) {
            if (p.revents & POLLNVAL) {
                err = EBADF;
                break;
            }
        }
    }
    if (err != 0) {
        TvnWriteLog(V4LOG_ERROR, "%s", kStars47);
        TvnWriteLog(V4LOG_ERROR, "select error:%s(%d), fdmax: %d", strerror_linux(err).c_str(), err, fdmax_);
        TvnWriteLog(V4LOG_ERROR, "%s", kStars47);
        removeBadFd();
        return 0;
    }
    if (n > 0) dispatch(static_cast<size_t>(n));
    return 0;
}

// The count from ppoll lets the walk stop after the last ready socket. Handlers that add or remove
// events only set m_dirty, so the arrays stay as they are during the walk; a handler must not call
// poll on this object, which could rebuild them.
void SelectEventPoll::dispatch(size_t ready)
{
    m_dispatching = true;
    for (size_t i = 0; i < m_pollfds.size() && ready > 0; ++i) {
        const pollfd& p = m_pollfds[i];
        if (p.revents == 0) continue;
        --ready;
        SocketEntry* entry = m_pollEntries[i];
        int bits = ReadyBits(p);
        // An earlier handler in this round may have removed this entry or changed its events, so
        // the result is checked against the present state.
        if (entry->isDelete() || !(bits & entry->getEvents())) continue;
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
    // Works on a snapshot, since an error handler may unlink entries and break a walk along the
    // list.
    std::vector<SocketEntry*> entries;
    for (SocketEntry* e = socketEntries_; e; e = e->pstNxt) entries.push_back(e);
    // Setting the flag parks removed entries while the snapshot points to them. The old value is
    // kept so that a sweep started inside a dispatch leaves the freeing to that dispatch.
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
        // The error handler may already have removed the entry itself.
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
    }
    m_dirty = true;
}

void SelectEventPoll::CleanAllSocketEntry()
{
    // Takes the head again each time because the entry just handled is gone. The loop ends only
    // because removing EP_ALL_EVENTS empties an entry and so unlinks it.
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
