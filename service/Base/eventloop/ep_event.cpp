/*
 * Prepares events, picks a base for them and passes adds and cancels on to it. An event is filled
 * in by assign or init, given an interval if it is a timer, and then added; the base comes from
 * the caller or from the registered hub. Adds for a base that runs on another thread are posted to
 * that base's queue, so they may return before taking effect. The event's flags and base pointer
 * are atomic because several threads use them.
 */
#include "ep_event.h"

#include "Command.h"
#include "ep_event_base.h"
#include "v4_util.h"

#include <TvnLog.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<IEventBaseHub*> g_hub{nullptr};

ep_event_base* ChooseBase(int events)
{
    IEventBaseHub* hub = g_hub.load();
    if (!hub) return nullptr;
    return (events & EventPoll::EVENT_LISTEN) ? hub->GetEventPoll() : hub->GetWorkEventPoll(events);
}

void LogNoBase()
{
    TvnWriteLog(V4LOG_ERROR, "***************************** ep event  hasn't exist a valid event base object,"
                             "ep event work in wrong status");
}

// Registers ev on base now when called on its thread, else posts the add.
int AddOnBase(ep_event_st* ev, ep_event_base* base)
{
    // Set before the post, because the loop may handle the event as soon as it is queued.
    ev->set_event_base(base);
    if (base->in_base_thread()) return base->add_event_direction(ev, ev->iEvents) != 0 ? -4 : 0;
    // From here 0 means queued, not registered; a later failure on the base's thread is not
    // returned.
    ep_message_st msg(E_EP_ADD, ev->iEvents, ev);
    base->notify_message(msg);
    return 0;
}

}  // namespace

void ep_event_st::setName(const char* name)
{
    snprintf(ev_name, sizeof(ev_name), "%s", name ? name : "");
}

const char* ep_event_st::getName()
{
    // The generated name is stored, so it keeps the first socket number even after event_clean()
    // has set iSock to -1.
    if (ev_name[0] == '\0') snprintf(ev_name, sizeof(ev_name), "%d(%p)", iSock, static_cast<void*>(this));
    return ev_name;
}

int ep_event_st::event_process(int what)
{
    return pfnCallBack ? pfnCallBack(this, iSock, what, pUsrArg) : 0;
}

// Reports first, while the socket is still open and the handler linked, then closes and unlinks.
// Clearing the active bit at the end lets ep_event_add() take the event again.
void ep_event_st::event_clean()
{
    ep_event_base* base = get_event_base();
    if (isDebug()) {
        TvnWriteLog(V4LOG_DEBUG, "*************************** ep base %s(%p) delete ep event %s!",
                    base ? base->getName() : "", static_cast<void*>(base), getName());
        TvnWriteLog(V4LOG_DEBUG, "ep_event clean  event %p name %s socket %d io_flags %u!", static_cast<void*>(this),
                    getName(), iSock, io_flags.load());
    }
    if (hasFlag(EP_FLAG_REPORT_CLEAN) && pfnCallBack) pfnCallBack(this, iSock, EventPoll::EVENT_HUP, pUsrArg);
    if (!hasFlag(EP_FLAG_KEEP_SOCKET) && iSock > 0) {
        if (isDebug()) TvnWriteLog(V4LOG_DEBUG, "ep_event close socket  %d ", iSock);
        qg_closesocket(iSock);
        // Keeps a second clean-up from closing a number that the system may have given to another
        // file.
        iSock = -1;
    }
    pevent_handler = nullptr;
    io_flags.fetch_and(~static_cast<unsigned int>(EP_FLAG_ACTIVE));
}

void EP_SetEventBaseHub(IEventBaseHub* hub)
{
    g_hub.store(hub);
}

ep_event_st* ep_event_new()
{
    return new ep_event_st();
}

void ep_event_free(ep_event_st* ev)
{
    delete ev;
}

int ep_event_assign(ep_event_st* ev, int sock, int events, ep_callback_fn cb, void* arg)
{
    if (!ev) return -1;
    ev->iSock = sock;
    ev->pfnCallBack = cb;
    ev->pUsrArg = arg;
    // Bits outside the mask are dropped: 7 & 123 gives 3.
    ev->iEvents = events & EP_REQUEST_MASK;
    return 0;
}

// Links event and command both ways and clears the callback, so event_process() does nothing for
// such an event. The bits are stored unmasked.
int ep_event_init(ep_event_st* ev, int sock, int events, Command* cmd)
{
    if (!ev || !cmd) return -180;
    ev->iSock = sock;
    ev->iEvents = events;
    ev->pevent_handler = cmd;
    cmd->m_pevent = ev;
    ev->pfnCallBack = nullptr;
    ev->pUsrArg = nullptr;
    return 0;
}

int ep_event_set_timeout(ep_event_st* ev, timeval& tv)
{
    // The interval is taken only when the timeout bit is already set, so assign or init has to run
    // first.
    if (ev && (ev->iEvents & EventPoll::EVENT_TIMEOUT)) ev->tv_interval = tv;
    return 0;
}

int ep_event_add(ep_event_st* ev, ep_event_base* base)
{
    if (!ev) return -1;
    if (ev->isActive()) {
        TvnWriteLog(V4LOG_DEBUG, "ep event add [%s] failed!,socket has actived", ev->getName());
        return -1;
    }
    // Drops the deleted mark of an earlier use, without which the timer walk would release a timer
    // at once.
    ev->cleanFlags();
    if (ev->isDebug()) TvnWriteLog(V4LOG_DEBUG, "*************************** ep base add event %s!", ev->getName());
    if ((ev->iEvents & EventPoll::EVENT_TIMEOUT) && !is_time_valid(&ev->tv_interval)) {
        TvnWriteLog(V4LOG_INFO, "ep event %s time  invalid!", ev->getName());
        return -2;
    }
    if (!base) base = ChooseBase(ev->iEvents);
    if (!base) {
        LogNoBase();
        return -3;
    }
    if (ev->isDebug())
        TvnWriteLog(V4LOG_DEBUG, "*************************** ep base %s(%p) in charge for ep event %s",
                    base->getName(), static_cast<void*>(base), ev->getName());
    return AddOnBase(ev, base);
}

int ep_event_del(void* p, int, int)
{
    ep_event_st* ev = static_cast<ep_event_st*>(p);
    if (!ev) return 0;
    if (!ev->isActive()) {
        TvnWriteLog(V4LOG_DEBUG, "ep event del  [%s] socket %d  failed!,event hasnot  actived", ev->getName(),
                    ev->iSock);
        return -1;
    }
    if (ev->isDebug())
        TvnWriteLog(V4LOG_DEBUG, "***************************** ep event delete [%s] socket %d", ev->getName(),
                    ev->iSock);
    ep_event_base* base = ev->get_event_base();
    if (!base) return 0;
    // The old flags show who set the mark first, so of several deletes only one posts a cancel. A
    // timer has no socket and just gets the mark; its base releases it on a later walk of the
    // timers.
    unsigned int before = ev->io_flags.fetch_or(EP_FLAG_DELETED);
    if (!(before & EP_FLAG_DELETED) && ev->iSock > 0) base->cancel_events(ev, 0);
    return 0;
}

// After success the base frees the event on removal, unless EP_FLAG_KEEP_MEMORY is set. After a
// failure it is freed here and null is returned.
ep_event_st* ep_event_add_simple(int sock, int events, ep_callback_fn cb, void* arg)
{
    ep_event_st* ev = ep_event_new();
    ep_event_assign(ev, sock, events, cb, arg);
    if (ep_event_add(ev, nullptr) != 0) {
        ep_event_free(ev);
        return nullptr;
    }
    return ev;
}

ep_event_st* ep_event_add_simple1(int sock, Command* cmd, int events)
{
    ep_event_st* ev = ep_event_new();
    ev->io_flags.store(EP_FLAG_NEW | EP_FLAG_ACTIVE);
    if (cmd) {
        ev->iSock = sock;
        ev->iEvents = events;
        ev->pevent_handler = cmd;
        cmd->m_pevent = ev;
        // No interval can be passed in, so a timeout event is refused.
        if (events & EventPoll::EVENT_TIMEOUT) {
            TvnWriteLog(V4LOG_INFO, "ep event %s time  invalid!", ev->getName());
            // Unlinked first, or the caller's command would point to a freed event.
            cmd->m_pevent = nullptr;
            ep_event_free(ev);
            return nullptr;
        }
    }
    ep_event_base* base = ChooseBase(cmd ? events : 0);
    if (!base) {
        LogNoBase();
        if (cmd) cmd->m_pevent = nullptr;
        ep_event_free(ev);
        return nullptr;
    }
    if (AddOnBase(ev, base) != 0) {
        if (cmd) cmd->m_pevent = nullptr;
        ep_event_free(ev);
        return nullptr;
    }
    return ev;
}

int ep_event_schedule_event(ep_event_st* ev, int events)
{
    if (!ev) return -1;
    events &= EP_REQUEST_MASK;
    // Remembered even without a base, so a later add includes them. With a base, the poller is
    // updated on the calling thread, unlike ep_event_cancel_event(), which posts.
    ev->iEvents |= events;
    ep_event_base* base = ev->get_event_base();
    if (!base) return 0;
    if (ev->pevent_handler)
        base->schedule_events(ev, events);
    else
        TvnWriteLog(V4LOG_ERROR, "ep base %s(%p) schedule ep event %s failed,event handler is empty!",
                    base->getName(), static_cast<void*>(base), ev->getName());
    return 0;
}

int ep_event_cancel_event(ep_event_st* ev, int events)
{
    if (!ev) return -1;
    ep_event_base* base = ev->get_event_base();
    if (base) base->cancel_events(ev, events);
    return 0;
}

int EP_AddListenEvent(int sock, Command* cmd, int events)
{
    // Only checks that a listen base exists; events must contain EVENT_LISTEN for ChooseBase() to
    // pick it. The result is 1 on every path.
    if (!EP_GetListenPoll()) return 1;
    ep_event_st* ev = ep_event_new();
    ep_event_init(ev, sock, events, cmd);
    if (ep_event_add(ev, nullptr) != 0) {
        if (cmd) cmd->m_pevent = nullptr;
        ep_event_free(ev);
    }
    return 1;
}

int EP_BaseAddEvent(ep_event_base* base, ep_event_st* ev)
{
    if (base && ev) base->add_event(ev, ev->iEvents);
    return 1;
}

int EP_DelListenEvent(int sock, Command* cmd, int events)
{
    ep_event_base* base = EP_GetListenPoll();
    if (base && base->pEventPoll) base->pEventPoll->removeEvents(sock, cmd, events);
    return 1;
}

int EP_BaseDelEvent(ep_event_base* base, int sock)
{
    // A write bit on the socket is left in place.
    if (base) base->cancel_events_direction(sock, EventPoll::EVENT_READ | EventPoll::EVENT_ERROR);
    return 1;
}

ep_event_base* EP_GetListenPoll()
{
    IEventBaseHub* hub = g_hub.load();
    return hub ? hub->GetEventPoll() : nullptr;
}

ep_event_base* EP_GetWorkPoll(int events)
{
    return ChooseBase(events);
}

// Takes one bit at a time; a combination gives the unknown name. EVENT_HUP reads as clean because
// event_clean() reports with it.
const char* StrEpEvent(int bit)
{
    switch (bit) {
    case EventPoll::EVENT_READ: return "EP_EVENT_READ";
    case EventPoll::EVENT_WRITE: return "EP_EVENT_WRITE";
    case EventPoll::EVENT_ERROR: return "EP_EVENT_ERROR";
    case EventPoll::EVENT_TIMEOUT: return "EP_EVENT_TIMEOUT";
    case EventPoll::EVENT_HUP: return "EP_EVENT_CLEAN";
    default: return "UNKNOWN_EP_EVENT";
    }
}

bool is_time_valid(const timeval* tv)
{
    return tv && (tv->tv_sec != 0 || tv->tv_usec != 0);
}

std::string str_timeval(const timeval* tv)
{
    if (!tv) return std::string();
    return "  tv_sec: " + std::to_string(tv->tv_sec) + ", tv_usec: " + std::to_string(tv->tv_usec);
}
