/*
 * Accepts connections on the command port and drains them. CUIEventCommand wraps each accepted
 * socket in a CUIConnection and registers it with an event; from then on the loop calls that
 * object whenever data arrives, and it asks for its own removal once the peer closes or recv
 * fails.
 */
#include "UIEventCommand.h"

#include "EventPoll.h"
#include "ListenerAccept.h"
#include "ep_event_base.h"

#include <TvnLog.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

CLogBudget g_connectionNotes(30);

// One accepted connection of the command port.
class CUIConnection : public CSocketCommand {
public:
    explicit CUIConnection(int fd) : CSocketCommand(0, fd) {}
    void readEventReceived() override
    {
        ep_event_base* base = m_pevent ? m_pevent->get_event_base() : nullptr;
        if (!m_announced && base != nullptr) {
            unsigned long suppressed = 0;
            if (g_connectionNotes.Take(&suppressed)) {
                TvnWriteLog(V4LOG_INFO, "UI connection %d served by %s", fd_, base->getName());
                if (suppressed != 0) TvnWriteLog(V4LOG_INFO, "(%lu earlier connections not logged)", suppressed);
            }
            m_announced = true;
        }
        // The data is discarded, but reading goes on until recv has no more, which also brings a
        // close to light.
        char buf[4096];
        ssize_t n = 0;
        while ((n = recv(fd_, buf, sizeof(buf), 0)) > 0) {
        }
        // On a non-blocking socket EAGAIN only means that nothing is waiting now, so the
        // connection stays registered.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // Closed or failed: the poller deletes this command with the socket.
        if (base != nullptr) base->cancel_events_direction(fd_, EP_ALL_EVENTS);
    }

private:
    bool m_announced = false;
};

}  // namespace

void CUIEventCommand::readEventReceived()
{
    int conn = AcceptConnection(fd_, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) return;
    SetConnectionKeepAlive(conn);
    CUIConnection* c = new CUIConnection(conn);
    ep_event_st* ev = ep_event_new();
    ep_event_init(ev, conn, EventPoll::EVENT_READ | EventPoll::EVENT_ERROR, c);
    // An event that was not added leaves no loop to delete the command, so it is deleted here,
    // which closes conn.
    if (ep_event_add(ev, nullptr) != 0) delete c;
}
