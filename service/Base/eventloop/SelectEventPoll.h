// The poller of an event base. It keeps the interface and the bad-descriptor
// sweep of a select poller but waits with epoll, so descriptors of any value
// (a busy proxy has thousands) are served and a wait costs the same however
// many sockets are idle.
#ifndef SELECTEVENTPOLL_H
#define SELECTEVENTPOLL_H

#include "EventPoll.h"
#include "SocketEntry.h"

#include <atomic>
#include <cstddef>
#include <sys/epoll.h>
#include <vector>

class SelectEventPoll : public EventPoll {
public:
    SelectEventPoll();
    ~SelectEventPoll() override;

    int poll(const timeval& timeout) override;
    int flush() override;
    int addEvents(int sock, Command* cmd, int events) override;
    int removeEvents(int sock, Command* cmd, int events) override;
    // Read by other threads (a watchdog, tests) while the loop adds and removes.
    int getSocketCount() override { return m_count.load(std::memory_order_relaxed); }

    void ep_diagnosis();
    int getFdMax() const { return fdmax_; }
    // The bits currently waited for on sock (EVENT_READ, EVENT_WRITE); 0 when unwatched.
    int getWatchedEvents(int sock);

    SocketEntry* findSocket(int sock);
    void addScoketEntry(SocketEntry* entry);
    void deleteSocket(SocketEntry* entry);
    int RemoveSocketEntry(SocketEntry* entry, int events);

private:
    void removeBadFd();
    void updateFdSet();
    void CleanAllSocketEntry();
    void dispatch(int ready);
    void releaseEntry(SocketEntry* entry);
    // Brings the kernel's wait set in line with the entry's bits.
    void arm(SocketEntry* entry);
    void disarm(SocketEntry* entry);
    // Arms the sockets added since the last wait.
    void armNew();
    bool sweepDue();
    // Makes the kernel's wait set again after it could not be made.
    bool reopen();
    // The epoll time-out of a wait, -1 when the tick stands in for it.
    int waitMsec(const timeval& timeout);
    void watchTick();
    bool armTick(const timeval& period);
    bool onlyTicked(int ready) const;
    void drainTick();

    int fds_total;
    int fdmax_;
    SocketEntry* socketEntries_;
    std::atomic<int> m_count;
    int m_epfd;
    std::vector<SocketEntry*> m_byFd;
    std::vector<epoll_event> m_ready;
    // A descriptor closed behind the poller's back leaves the kernel's set
    // silently: idle waits look for such descriptors now and then.
    bool m_sweepWanted;
    long m_lastSweepSec;
    bool m_rebuild;
    // Entries removed while a dispatch walks the ready list are freed after it.
    bool m_dispatching;
    std::vector<SocketEntry*> m_removed;
    // Numbers of sockets added since the last wait, not in the kernel's set yet.
    std::vector<int> m_unarmed;
    // A kernel time-out costs clock reads and a timer on every wait, even one
    // that finds sockets ready. The base's idle limit comes back turn after
    // turn: waits of that length sleep without a time-out while a periodic
    // tick wakes the poller at least as often.
    int m_tickFd;
    bool m_tickWatched;
    timeval m_tickPeriod;
    timeval m_lastTimeout;
};

#endif
