// The poller of an event base. It keeps the interface and the bad-descriptor
// sweep of a select poller but waits with ppoll, so descriptors of any value
// (a busy proxy has thousands) are served.
#ifndef SELECTEVENTPOLL_H
#define SELECTEVENTPOLL_H

#include "EventPoll.h"
#include "SocketEntry.h"

#include <cstddef>
#include <poll.h>
#include <vector>

class SelectEventPoll : public EventPoll {
public:
    SelectEventPoll();
    ~SelectEventPoll() override;

    int poll(const timeval& timeout) override;
    int flush() override;
    int addEvents(int sock, Command* cmd, int events) override;
    int removeEvents(int sock, Command* cmd, int events) override;
    int getSocketCount() override { return m_count; }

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
    void dispatch(size_t ready);
    void releaseEntry(SocketEntry* entry);
    void rebuildPollSet();

    int fds_total;
    int fdmax_;
    SocketEntry* socketEntries_;
    int m_count;
    // The wait set, rebuilt from the entries when they changed.
    std::vector<pollfd> m_pollfds;
    std::vector<SocketEntry*> m_pollEntries;
    bool m_dirty;
    // Entries removed while a dispatch walks the wait set are freed after it.
    bool m_dispatching;
    std::vector<SocketEntry*> m_removed;
};

#endif
