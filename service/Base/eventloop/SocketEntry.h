// One watched socket of a poller: its handler and the event bits wanted.
#ifndef SOCKETENTRY_H
#define SOCKETENTRY_H

class Command;

// Pairs one handler with the bits it wants. Bits accumulate, but only one command is held, so
// setting another replaces it.
class CommandEvent {
public:
    CommandEvent() : command_(nullptr), events_(0) {}
    Command* getCommand() const { return command_; }
    void setCommand(Command* cmd) { command_ = cmd; }
    void addEvents(int events) { events_ |= events; }
    void removeEvents(int events) { events_ &= ~events; }
    void clear() { command_ = nullptr; events_ = 0; }
    bool eventsEmpty() const { return events_ == 0; }
    bool operator==(const CommandEvent& o) const { return command_ == o.command_ && events_ == o.events_; }
    int getEvents() const { return events_; }
    // Reports ready bits (EVENT_READ, EVENT_WRITE) that the entry asked for.
    void processEvents(int ready);

private:
    Command* command_;
    int events_;
};

// A node in the poller's list of entries. commandEvents_ holds what is wanted and m_armed what the
// kernel waits for; the two can differ until the poller arms the entry again.
class SocketEntry {
public:
    explicit SocketEntry(int sock)
        : socket_(sock), m_ScokDeleted(false), m_SocketFlag(0), pstPre(nullptr), pstNxt(nullptr), m_armed(0)
    {
    }

    // Merges the bits into those already wanted: adding EVENT_WRITE to an entry that has
    // EVENT_READ leaves both. It also takes back a pending deletion mark.
    void addCommandEvent(Command* cmd, int events)
    {
        m_ScokDeleted = false;
        commandEvents_.setCommand(cmd);
        commandEvents_.addEvents(events);
    }
    // The command is ignored, so bits go whoever added them. The handler stays set even when no
    // bits are left.
    void removeCommandEvent(Command*, int events) { commandEvents_.removeEvents(events); }
    int getEvents() const { return commandEvents_.getEvents(); }
    Command* getCommand() const { return commandEvents_.getCommand(); }
    int getSocket() const { return socket_; }
    void setDelete() { m_ScokDeleted = true; }
    bool isDelete() const { return m_ScokDeleted; }
    void clearCommandEvent() { commandEvents_.clear(); }
    bool eventEmpty() const { return commandEvents_.eventsEmpty(); }
    void setFlag(int flag) { m_SocketFlag = flag; }
    void processEvents(int ready) { commandEvents_.processEvents(ready); }

    int socket_;
    bool m_ScokDeleted;
    int m_SocketFlag;
    CommandEvent commandEvents_;
    SocketEntry* pstPre;
    SocketEntry* pstNxt;
    // The bits (EVENT_READ, EVENT_WRITE) the kernel currently waits for.
    int m_armed;
};

#endif
