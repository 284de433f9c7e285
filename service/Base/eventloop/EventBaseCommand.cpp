/*
 * Passes each report from the poller to the callback stored in the event, with the socket, the
 * kind of event and the user argument. Destroying the handler returns its event to the base.
 */
#include "EventBaseCommand.h"

#include "ep_event.h"
#include "ep_event_base.h"

#include <TvnLog.h>

CEventBaseCommand::~CEventBaseCommand()
{
    Clean();
}

void CEventBaseCommand::readEventReceived()
{
    ep_event_st* ev = m_pevent;
    if (!ev || !ev->pfnCallBack) return;
    // Read before the callback, because the event may be gone afterwards.
    const bool verbose = ev->isDebug();
    if (verbose) TvnWriteLog(V4LOG_DEBUG, "EventBaseCommand handle %s read event begin!", ev->getName());
    ev->pfnCallBack(ev, ev->iSock, EventPoll::EVENT_READ, ev->pUsrArg);
    if (!verbose) return;
    // The callback may have deleted its event; only the handler's link is trusted.
    ev = m_pevent;
    if (!ev) return;
    ep_event_base* base = ev->get_event_base();
    if (base)
        TvnWriteLog(V4LOG_DEBUG, "EventBaseCommand handle %s read event end by %s(%p)!", ev->getName(),
                    base->getName(), static_cast<void*>(base));
    else
        TvnWriteLog(V4LOG_ERROR, "EventBaseCommand handle %s get base is empty!", ev->getName());
}

void CEventBaseCommand::writeEventReceived()
{
    ep_event_st* ev = m_pevent;
    if (ev && ev->pfnCallBack) ev->pfnCallBack(ev, ev->iSock, EventPoll::EVENT_WRITE, ev->pUsrArg);
}

// The poller reports a bad descriptor here just before it drops the socket.
void CEventBaseCommand::errorEventReceived()
{
    ep_event_st* ev = m_pevent;
    if (ev && ev->pfnCallBack) ev->pfnCallBack(ev, ev->iSock, EventPoll::EVENT_ERROR, ev->pUsrArg);
}

void CEventBaseCommand::Clean()
{
    ep_event_st* ev = m_pevent;
    if (!ev) return;
    ep_event_base* base = ev->get_event_base();
    if (!base) return;
    // The link is cleared before the base is called, so a nested or later Clean finds no event and
    // returns.
    m_pevent = nullptr;
    base->delete_event(ev);
}
