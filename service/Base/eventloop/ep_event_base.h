// One event loop, run by exactly one thread: its poller, its timers, the
// requests other threads post to it and the socket pair that wakes it.
#ifndef EP_EVENT_BASE_H
#define EP_EVENT_BASE_H

#include "ep_event.h"
#include "ep_locks.h"
#include "ep_monotonic.h"

#include <atomic>
#include <deque>
#include <list>
#include <sys/types.h>

enum EVENT_BASE_FALG_ {
    EVENT_BASE_FLAG_NO_CACHE_TIME = 1,
    EVENT_BASE_FLAG_PRECISE_TIMER = 2,
    EVENT_BASE_FLAG_NO_LOCK = 4
};

enum EP_BASE_STATUS_ {
    EP_BASE_STATUS_IDEL = 0,
    EP_BASE_STATUS_BUSY = 1
};

class ep_event_base {
public:
    ep_event_base();
    ~ep_event_base();
    ep_event_base(const ep_event_base&) = delete;
    ep_event_base& operator=(const ep_event_base&) = delete;

    int init();
    int ep_loop();
    int ep_exit(bool exit);

    int add_event(ep_event_st* ev, int events);
    int add_event_direction(ep_event_st* ev, int events);
    int remove_event(ep_event_st* ev);
    int cancel_events(ep_event_st* ev, int events);
    int cancel_events_direction(ep_event_st* ev, int events);
    int cancel_events_direction(int sock, int events);
    int schedule_events(ep_event_st* ev, int events);
    int delete_event(ep_event_st* ev);

    int push_message(ep_message_st& msg);
    int pop_message(ep_message_st& msg);
    int notify_message(ep_message_st& msg);
    int handle_notify_messages();
    int handle_timer();
    int ep_flush();

    int gettime(timeval* tv);
    void update_time_cache();
    void clear_time_cache();
    int get_socket_count();

    int create_notify_sock();
    int init_notify_socket();
    void close_notify_socket();
    int reset_notify_socket();
    void set_notifysock_reset_flag(bool reset);

    static void set_ep_timeout(long sec, long usec);
    static void reset_ep_timeout();
    static timeval get_ep_timeout();
    static void handle_sys_event(int ev);

    void setName(const char* name);
    const char* getName() const { return ep_base_name; }
    bool isworking() const { return base_status.load() == EP_BASE_STATUS_BUSY; }
    qg_criticalsection& getLock() { return mLock; }
    // True on the thread that runs this base's loop.
    bool in_base_thread() const;

    std::deque<ep_message_st> pcon_queue;
    std::list<ep_event_st*> ptimer_list;
    std::atomic<pid_t> base_thread_id{0};
    int nFlags = 0;
    EventPoll* pEventPoll = nullptr;
    std::atomic<bool> bExit{false};
    Command* pCmd = nullptr;
    std::atomic<int> ep_notify_fd[2] = {{-1}, {-1}};
    qg_criticalsection mLock;
    char ep_base_name[64] = {0};
    std::atomic<int> base_status{EP_BASE_STATUS_IDEL};
    int nLastError = 0;
    int nMultiIoTimeout = 0;
    char cur_loop_start_time[64] = {0};
    timeval tv_cache = {0, 0};
    evutil_monotonic_timer monotonic_timer = {};
    bool mb_reset_notify_flag = false;

private:
    // How long the next wait may last: until the earliest timer, at most limit.
    timeval next_wait(const timeval& limit);
    void release_timer(ep_event_st* ev);
    // Drops posted requests that still point at an event about to be freed.
    void forget_requests(ep_event_st* ev);
    void drop_pending_events();
    // Requests waiting in pcon_queue: lets a turn skip the lock when there are none.
    std::atomic<size_t> m_queued{0};
    // The cached time serves only from the refresh after a wait to the next
    // wait: handlers run inside the wait, and code outside the loop runs at any
    // later time, so a timer they add counts from the clock.
    bool m_cacheFresh = false;
    int write_wakeup(char byte);
    bool replace_notify_pair();
};

#endif
