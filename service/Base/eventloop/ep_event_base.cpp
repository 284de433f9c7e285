/*
 * Runs a poller, a timer list and a queue of requests on one thread. Each turn of ep_loop() drains
 * the queue, waits in the poller no longer than the next timer allows, and then fires due timers.
 * Other threads hand over adds and removals through the locked queue and wake the loop by a byte
 * on a socket pair; the timer list has no lock and is left to the base's thread. init() has to
 * come before the loop, and destruction after the loop has ended.
 */
#include "ep_event_base.h"

#include "EventBaseCommand.h"
#include "LockGuard.h"
#include "SelectEventPoll.h"
#include "SockWorkNotifyCommand.h"
#include "v4_thread.h"
#include "v4_util.h"

#include <TvnLog.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char* const kStars40 = "****************************************";
const char* const kStars47 = "***********************************************";

std::mutex g_timeoutLock;
timeval g_timeout = {5, 0};

void LogInitFailure()
{
    TvnWriteLog(V4LOG_ERROR, "Event Base init failed, init notify socket  failed");
}

}  // namespace

ep_event_base::ep_event_base() {}

ep_event_base::~ep_event_base()
{
    TvnWriteLog(V4LOG_ERROR, "%s", kStars40);
    TvnWriteLog(V4LOG_ERROR, "*****destruct ep_event_base*************");
    TvnWriteLog(V4LOG_ERROR, "%s", kStars40);
    // Stop watching before the close, while the number still names this pair and the poller still
    // exists.
    if (pEventPoll && ep_notify_fd[1] >= 0) pEventPoll->removeEvents(ep_notify_fd[1], nullptr, EP_ALL_EVENTS);
    close_notify_socket();
    delete pEventPoll;
    pEventPoll = nullptr;
    drop_pending_events();
}

// Timers belong to the base and posted adds were handed to it: clean them up
// like registered sockets instead of leaking them.
void ep_event_base::drop_pending_events()
{
    // A set, because an event may be both in the timer list and in a queued add, and must be freed
    // once.
    std::set<ep_event_st*> events(ptimer_list.begin(), ptimer_list.end());
    ptimer_list.clear();
    {
        QG_Lock_Guard<qg_criticalsection> guard(mLock);
        for (const ep_message_st& msg : pcon_queue)
            if (msg.action == E_EP_ADD && msg.event) events.insert(msg.event);
        pcon_queue.clear();
        m_queued = 0;
    }
    for (ep_event_st* ev : events) {
        ev->event_clean();
        if (!ev->hasFlag(EP_FLAG_KEEP_MEMORY)) delete ev;
    }
}

int ep_event_base::init()
{
    nFlags = EVENT_BASE_FLAG_PRECISE_TIMER;
    if (!pEventPoll) pEventPoll = new SelectEventPoll();
    if (nFlags & EVENT_BASE_FLAG_PRECISE_TIMER) evutil_configure_monotonic_time(&monotonic_timer, EV_MONOT_PRECISE);
    return init_notify_socket() == 0 ? 0 : -1;
}

void ep_event_base::setName(const char* name)
{
    snprintf(ep_base_name, sizeof(ep_base_name), "%s", name ? name : "");
}

bool ep_event_base::in_base_thread() const
{
    pid_t id = base_thread_id.load();
    // An id of 0 matches no thread, so adds are queued until the id is set.
    return id != 0 && id == v4_curent_thread_id();
}

int ep_event_base::ep_loop()
{
    base_status = EP_BASE_STATUS_BUSY;
    // Read once, so a running loop keeps the limit it started with.
    const timeval limit = get_ep_timeout();
    while (!bExit.load()) {
        // Must come before the wait: requests posted on this thread write no wake-up byte and
        // would otherwise sit through it.
        handle_notify_messages();
        // Handlers run inside poll() after a sleep of unknown length, so gettime() has to read the
        // clock there.
        m_cacheFresh = false;
        int rc = pEventPoll ? pEventPoll->poll(next_wait(limit)) : 0;
        if (rc != 0) {
            TvnWriteLog(V4LOG_ERROR, "%s", kStars47);
            TvnWriteLog(V4LOG_ERROR, "event base %s meet fatal error! exit loop", ep_base_name);
            TvnWriteLog(V4LOG_ERROR, "%s", kStars47);
            break;
        }
        clear_time_cache();
        update_time_cache();
        if (!ptimer_list.empty()) handle_timer();
    }
    m_cacheFresh = false;
    base_status = EP_BASE_STATUS_IDEL;
    return 0;
}

// Returns zero for an overdue timer, the limit when there are no timers, and otherwise the time to
// the earliest expiry, capped at the limit. With an expiry of 10.0, a clock at 9.5 and a limit of
// 5 s, the wait is 0.500001 s.
timeval ep_event_base::next_wait(const timeval& limit)
{
    const timeval* earliest = nullptr;
    timeval wait = {0, 0};
    for (ep_event_st* ev : ptimer_list) {
        // A deleted timer is released by the next turn's walk: do not wait for it.
        if (ev->isDelete()) return wait;
        if (!earliest || timercmp(&ev->io_timeout, earliest, <)) earliest = &ev->io_timeout;
    }
    if (!earliest) return limit;
    timeval now;
    if (evutil_gettime_monotonic(&monotonic_timer, &now) != 0) return limit;
    if (timercmp(earliest, &now, <)) return wait;
    // A timer is due once the time has passed its expiry, hence the extra microsecond.
    timersub(earliest, &now, &wait);
    const timeval tick = {0, 1};
    timeradd(&wait, &tick, &wait);
    return timercmp(&wait, &limit, <) ? wait : limit;
}

int ep_event_base::ep_exit(bool exit)
{
    // Set before the byte is sent, so that the woken loop sees it.
    bExit = exit;
    return exit ? write_wakeup('e') : 0;
}

int ep_event_base::write_wakeup(char byte)
{
    // Does not block: when the buffer is full, unread bytes are already there to wake the loop.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    return static_cast<int>(send(ep_notify_fd[0].load(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT));
}

int ep_event_base::add_event(ep_event_st* ev, int events)
{
    if (in_base_thread()) return add_event_direction(ev, events);
    ep_message_st msg(E_EP_ADD, events, ev);
    notify_message(msg);
    return 0;
}

// Meant for the base's thread. An event with a socket goes to the poller even if its timeout bit
// is set; only one whose iSock is -1 becomes a timer.
int ep_event_base::add_event_direction(ep_event_st* ev, int events)
{
    if (!ev) {
        TvnWriteLog(V4LOG_ERROR, "base event %s add event failed ,e is NULL!", ep_base_name);
        return -1;
    }
    if (ev->get_event_base() != this) ev->set_event_base(this);
    if (ev->iSock != -1) {
        if (!pEventPoll) return 0;
        Command* handler = ev->pevent_handler;
        // An event with only a callback gets a command of its own, as the poller reports to
        // commands.
        if (!handler)
            handler = new CEventBaseCommand(ev);
        else
            handler->m_pevent = ev;
        pEventPoll->addEvents(ev->iSock, handler, events ? events : ev->iEvents);
        ev->pevent_handler = handler;
        ev->add_ref();
        if (ev->isDebug())
            TvnWriteLog(V4LOG_DEBUG, "*************************** ep base %s(%p) add ep event %s to eventloop!",
                        ep_base_name, static_cast<void*>(this), ev->getName());
        return 0;
    }
    if (ev->iEvents & EventPoll::EVENT_TIMEOUT) {
        timeval now = {0, 0};
        gettime(&now);
        ev->add_ref();
        timeradd(&now, &ev->tv_interval, &ev->io_timeout);
        ptimer_list.push_back(ev);
    }
    return 0;
}

int ep_event_base::remove_event(ep_event_st* ev)
{
    if (!ev) return -1;
    unsigned int before = ev->io_flags.fetch_or(EP_FLAG_DELETED);
    if (!(before & EP_FLAG_DELETED) && ev->iSock > 0) cancel_events(ev, 0);
    return 0;
}

int ep_event_base::cancel_events(ep_event_st* ev, int events)
{
    if (ev && ev->isDebug())
        TvnWriteLog(V4LOG_DEBUG, "*************************** ep base %s(%p) add ep event %s to remove list!",
                    ep_base_name, static_cast<void*>(this), ev->getName());
    // Posted even on the base's thread, so a handler that cancels its own event returns before the
    // event is removed.
    ep_message_st msg(E_EP_DEL, events, ev);
    notify_message(msg);
    return 0;
}

int ep_event_base::cancel_events_direction(ep_event_st* ev, int events)
{
    if (!ev) return 0;
    if (ev->isDebug())
        TvnWriteLog(V4LOG_DEBUG, "*************************** ep base %s(%p) remove ep event %s out!", ep_base_name,
                    static_cast<void*>(this), ev->getName());
    if (pEventPoll) pEventPoll->removeEvents(ev->iSock, ev->pevent_handler, events ? events : EP_ALL_EVENTS);
    return 0;
}

int ep_event_base::cancel_events_direction(int sock, int events)
{
    if (pEventPoll) pEventPoll->removeEvents(sock, nullptr, events ? events : EP_ALL_EVENTS);
    return 0;
}

int ep_event_base::schedule_events(ep_event_st* ev, int events)
{
    if (!ev) return -1;
    if (!ev->pevent_handler) return -2;
    if (pEventPoll) pEventPoll->addEvents(ev->iSock, ev->pevent_handler, events);
    return 0;
}

int ep_event_base::delete_event(ep_event_st* ev)
{
    if (!ev) return 0;
    if (ev->decrease_ref() > 1) return 0;
    ev->event_clean();
    if (ev->hasFlag(EP_FLAG_KEEP_MEMORY)) return 0;
    if (ev->isDebug())
        TvnWriteLog(V4LOG_DEBUG, "*************************** ep base %s(%p)  free ep event %s memory !", ep_base_name,
                    static_cast<void*>(this), ev->getName());
    // A queued request still naming the event would otherwise be popped after its memory is gone.
    forget_requests(ev);
    delete ev;
    return 0;
}

void ep_event_base::forget_requests(ep_event_st* ev)
{
    // The counter mirrors the queue size, so an empty queue costs no lock.
    if (m_queued.load() == 0) return;
    QG_Lock_Guard<qg_criticalsection> guard(mLock);
    pcon_queue.erase(std::remove_if(pcon_queue.begin(), pcon_queue.end(),
                                    [ev](const ep_message_st& m) { return m.event == ev; }),
                     pcon_queue.end());
    m_queued = pcon_queue.size();
}

// Queues without waking the loop; the request waits for the next turn.
int ep_event_base::push_message(ep_message_st& msg)
{
    QG_Lock_Guard<qg_criticalsection> guard(mLock);
    pcon_queue.push_back(msg);
    m_queued = pcon_queue.size();
    return 0;
}

int ep_event_base::pop_message(ep_message_st& msg)
{
    if (m_queued.load() == 0) return -1;
    QG_Lock_Guard<qg_criticalsection> guard(mLock);
    if (pcon_queue.empty()) return -1;
    msg = pcon_queue.front();
    pcon_queue.pop_front();
    m_queued = pcon_queue.size();
    return 0;
}

int ep_event_base::notify_message(ep_message_st& msg)
{
    bool first;
    {
        QG_Lock_Guard<qg_criticalsection> guard(mLock);
        first = pcon_queue.empty();
        pcon_queue.push_back(msg);
        m_queued = pcon_queue.size();
    }
    // A request behind others finds the loop woken for the first already,
    // and the loop's own thread drains the queue before its next wait: only
    // the first request another thread posts writes a wake-up byte.
    if (!first || in_base_thread()) return 0;
    // Gives 1 when the byte was sent, so a non-zero result is not an error by itself.
    return write_wakeup('c');
}

int ep_event_base::handle_notify_messages()
{
    // Bytes in the old pair are lost here, but no request is, because the queue is drained right
    // after.
    if (mb_reset_notify_flag) reset_notify_socket();
    bool deleted = false;
    ep_message_st msg;
    // Takes one request at a time, so the lock is free while it is handled, and requests posted
    // meanwhile are served too.
    while (pop_message(msg) == 0) {
        if (msg.action == E_EP_ADD) {
            add_event_direction(msg.event, msg.nevents);
        } else if (msg.action == E_EP_DEL) {
            cancel_events_direction(msg.event, msg.nevents);
            deleted = true;
        }
    }
    if (deleted && pEventPoll) pEventPoll->flush();
    return 0;
}

int ep_event_base::handle_timer()
{
    timeval now = {0, 0};
    gettime(&now);
    for (auto it = ptimer_list.begin(); it != ptimer_list.end();) {
        ep_event_st* ev = *it;
        if (ev->isDelete()) {
            it = ptimer_list.erase(it);
            delete_event(ev);
            continue;
        }
        // The comparison is strict, so a timer that expires exactly now waits for the microsecond
        // next_wait() adds.
        if (timercmp(&ev->io_timeout, &now, <)) {
            ev->event_process(EventPoll::EVENT_TIMEOUT);
            if (!(ev->iEvents & EventPoll::EVENT_PERSIST)) {
                it = ptimer_list.erase(it);
                delete_event(ev);
                continue;
            }
            // Counts from now, not from the old expiry, so missed periods are not made up: a 1 s
            // timer due at 10 and handled at 12.3 next expires at 13.3.
            timeradd(&now, &ev->tv_interval, &ev->io_timeout);
        }
        ++it;
    }
    return 0;
}

int ep_event_base::ep_flush()
{
    return pEventPoll ? pEventPoll->flush() : 0;
}

int ep_event_base::gettime(timeval* tv)
{
    if (tv_cache.tv_sec != 0 && m_cacheFresh) {
        *tv = tv_cache;
        return 0;
    }
    return evutil_gettime_monotonic(&monotonic_timer, tv);
}

void ep_event_base::update_time_cache()
{
    evutil_gettime_monotonic(&monotonic_timer, &tv_cache);
    m_cacheFresh = true;
}

void ep_event_base::clear_time_cache()
{
    tv_cache.tv_sec = 0;
}

int ep_event_base::get_socket_count()
{
    return pEventPoll ? pEventPoll->getSocketCount() : 0;
}

int ep_event_base::create_notify_sock()
{
    if (ep_notify_fd[0] >= 0) return 0;
    int fds[2] = {-1, -1};
    if (qg_socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        LogInitFailure();
        return -1;
    }
    v4_make_socket_closeonexec(fds[0]);
    v4_make_socket_closeonexec(fds[1]);
    // The writing end is stored last, so a thread that sees it finds the reading end set too.
    ep_notify_fd[1] = fds[1];
    ep_notify_fd[0] = fds[0];
    return 0;
}

int ep_event_base::init_notify_socket()
{
    if (create_notify_sock() != 0) return -2;
    // The read handler loops until EAGAIN and would hang on a blocking socket. A replaced pair
    // passes here again, because the new sockets have their own mode.
    v4_fd_non_block(ep_notify_fd[0]);
    if (ep_notify_fd[1] > 0) v4_fd_non_block(ep_notify_fd[1]);
    if (!pEventPoll) return 0;
    Command* cmd = new CSockWorkNotifyCommand(1, ep_notify_fd[1], this);
    pEventPoll->addEvents(ep_notify_fd[1], cmd, EventPoll::EVENT_READ | EventPoll::EVENT_ERROR);
    return 0;
}

void ep_event_base::close_notify_socket()
{
    for (int i = 0; i < 2; ++i) {
        int fd = ep_notify_fd[i].exchange(-1);
        if (fd > 0) qg_closesocket(fd);
    }
}

int ep_event_base::reset_notify_socket()
{
    // Stop watching first, since the poller's registration belongs to the old socket and not just
    // to its number.
    if (pEventPoll && ep_notify_fd[1] >= 0) pEventPoll->removeEvents(ep_notify_fd[1], nullptr, EP_ALL_EVENTS);
    // If the numbers cannot be kept, closing sets both to -1, which makes init_notify_socket()
    // create a new pair.
    if (!replace_notify_pair()) close_notify_socket();
    int rc = init_notify_socket();
    mb_reset_notify_flag = false;
    return rc;
}

// Other threads write wake-up bytes to the number they read a moment ago: the
// new pair takes over the old numbers, which are never free in between.
bool ep_event_base::replace_notify_pair()
{
    const int old[2] = {ep_notify_fd[0].load(), ep_notify_fd[1].load()};
    if (old[0] <= 0 || old[1] <= 0) return false;
    int fresh[2] = {-1, -1};
    if (qg_socketpair(AF_UNIX, SOCK_STREAM, 0, fresh) != 0) return false;
    // With an old pair 7 and 8 and a fresh pair 11 and 12, each dup3() makes 7 or 8 refer to the
    // new socket in one step; 11 and 12 are then spare and get closed.
    bool moved = dup3(fresh[0], old[0], O_CLOEXEC) == old[0] && dup3(fresh[1], old[1], O_CLOEXEC) == old[1];
    qg_closesocket(fresh[0]);
    qg_closesocket(fresh[1]);
    return moved;
}

void ep_event_base::set_notifysock_reset_flag(bool reset)
{
    TvnWriteLog(V4LOG_INFO, "%s set notify socket reset flag to %s!", ep_base_name, reset ? "true" : "false");
    // Only a mark: the next handle_notify_messages() replaces the pair, because the caller may be
    // the pair's own handler, still running.
    mb_reset_notify_flag = reset;
}

void ep_event_base::set_ep_timeout(long sec, long usec)
{
    std::lock_guard<std::mutex> guard(g_timeoutLock);
    g_timeout.tv_sec = sec;
    g_timeout.tv_usec = usec;
}

void ep_event_base::reset_ep_timeout()
{
    set_ep_timeout(5, 0);
}

timeval ep_event_base::get_ep_timeout()
{
    std::lock_guard<std::mutex> guard(g_timeoutLock);
    return g_timeout;
}

// 1 raises the limit to an hour, 2 and 5 set it back to 5 s, and other values change nothing. A
// loop picks the limit up when it starts.
void ep_event_base::handle_sys_event(int ev)
{
    if (ev == 1)
        set_ep_timeout(3600, 0);
    else if (ev == 2 || ev == 5)
        set_ep_timeout(5, 0);
}
