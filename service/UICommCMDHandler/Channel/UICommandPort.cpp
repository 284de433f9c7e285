#include "UICommandPort.h"

#include "EventPoll.h"
#include "UIEventCommand.h"
#include "ep_event.h"
#include "ep_event_base.h"
#include "v4_util.h"

#include <TvnLog.h>
#include <unistd.h>

#include <memory>

namespace {

const int kListenerEvents = EventPoll::EVENT_READ | EventPoll::EVENT_ERROR | EventPoll::EVENT_LISTEN;

}  // namespace

int CUICommandPort::Open(int fd, const std::vector<ep_event_base*>& loops, IUICommandHandlerSource* source)
{
    Close();
    if (fd < 0) return -1;
    v4_fd_non_block(fd);
    // Each loop's handler holds the socket; the last to go closes it.
    std::shared_ptr<CSharedListenSocket> shared = std::make_shared<CSharedListenSocket>(fd);
    for (ep_event_base* loop : loops) {
        if (loop == nullptr) continue;
        CUIEventCommand* cmd = new CUIEventCommand(1, shared, source);
        ep_event_st* ev = ep_event_new();
        ep_event_init(ev, fd, kListenerEvents, cmd);
        if (ep_event_add(ev, loop) != 0) {
            delete cmd;  // frees the event too
            TvnWriteLog(V4LOG_ERROR, "UI command port %d not watched by %s", fd, loop->getName());
            continue;
        }
        m_events.push_back(ev);
    }
    if (m_events.empty()) return -1;
    m_fd = fd;
    return 0;
}

void CUICommandPort::Close()
{
    // Each loop removes the socket and deletes its handler there.
    for (ep_event_st* ev : m_events) ep_event_del(ev, 0, 0);
    m_events.clear();
    m_fd = -1;
}
