// Bounds what the notification receiver has handed to the GUI thread and the
// GUI thread has not yet taken in. Each batch of queued signals is followed
// by a marker the GUI thread runs after them; once `limit` datagrams' worth
// is waiting the receiver holds back, so one turn of the GUI's event loop
// never has to deliver a whole burst and its timers keep running.
#ifndef HANDOVERWINDOW_H
#define HANDOVERWINDOW_H

#include <atomic>
#include <memory>

class CHandOverWindow {
public:
    CHandOverWindow(int limit, int batch);

    bool open() const;
    // One more datagram handed over; a full batch is flushed.
    void handed();
    // Posts the marker for the datagrams handed since the last flush.
    void flush();
    // Readable once the GUI thread has taken in a batch; for poll().
    int wakeFd() const;
    void clearWake();

private:
    struct Shared {
        std::atomic<int> outstanding{0};
        int wakeFd = -1;
        ~Shared();
    };

    int m_limit;
    int m_batch;
    int m_pending = 0;
    // Shared with markers still queued on the GUI thread, which may outlive us.
    std::shared_ptr<Shared> m_shared;
};

#endif
