// Handler of one watched socket; the poller calls it on its base's thread.
#ifndef COMMAND_H
#define COMMAND_H

#include <cstdint>

// Base of the handlers a poller drives: it links one event to the calls for read, write and error,
// and carries a status the poller sets to active before delivering. Handlers can't be copied.
struct ep_event_st;

typedef int64_t cuid_t;

class Command {
public:
    enum STATUS {
        STATUS_ALL = 0,
        STATUS_INACTIVE = 1,
        STATUS_ACTIVE = 2,
        STATUS_REALTIME = 3,
        STATUS_ONESHOT_REALTIME = 4
    };

    explicit Command(long cuid) : cuid_(cuid), status_(STATUS_INACTIVE), m_pevent(nullptr) {}
    // Handlers made from an event all get cuid 1, so the cuid doesn't tell them apart.
    explicit Command(ep_event_st* ev) : cuid_(1), status_(STATUS_INACTIVE), m_pevent(ev) {}
    // Virtual because the poller deletes handlers through a Command pointer.
    virtual ~Command() {}
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    virtual int execute() = 0;
    virtual void readEventReceived() = 0;
    virtual void writeEventReceived() = 0;
    virtual void errorEventReceived() = 0;

    cuid_t getCuid() const { return cuid_; }
    ep_event_st* getEvent() const { return m_pevent; }
    void setEvent(ep_event_st* ev) { m_pevent = ev; }
    STATUS getStatus() const { return status_; }
    void setStatus(STATUS s) { status_ = s; }
    void setStatusActive() { status_ = STATUS_ACTIVE; }
    void setStatusInactive() { status_ = STATUS_INACTIVE; }
    void setStatusRealtime() { status_ = STATUS_REALTIME; }
    bool statusMatch(STATUS s) const { return status_ == s; }
    void transitStatus()
    {
        // Only STATUS_REALTIME survives; STATUS_ONESHOT_REALTIME falls back to inactive like the
        // rest.
        if (status_ != STATUS_REALTIME) status_ = STATUS_INACTIVE;
    }
    void clearIOEvents() {}

protected:
    cuid_t cuid_;
    STATUS status_;

public:
    ep_event_st* m_pevent;
};

#endif
