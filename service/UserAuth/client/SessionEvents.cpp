/*
 * Keeps one listener list per event, sorted by stage on insertion, so that publishing is a plain
 * walk from front to back. The lock guards the lists only, never a running listener.
 */
#include "SessionEvents.h"

#include <algorithm>

#include "LockGuard.h"

CSessionEvents* CSessionEvents::Instance()
{
    static CSessionEvents* self = new CSessionEvents();
    return self;
}

void CSessionEvents::Subscribe(ESessionEvent event, int stage, Listener listener)
{
    if (event < 0 || event >= SESSION_EVENT_COUNT || !listener) return;
    V4Lock_Guard g(m_lock);
    std::vector<SEntry>& list = m_listeners[event];
    // The first entry with a higher stage: adding 20 to 10, 20, 30 lands before 30, behind the
    // earlier 20.
    auto at = std::upper_bound(list.begin(), list.end(), stage, [](int s, const SEntry& e) { return s < e.stage; });
    list.insert(at, SEntry{stage, std::move(listener)});
}

void CSessionEvents::Clear()
{
    V4Lock_Guard g(m_lock);
    for (std::vector<SEntry>& list : m_listeners) list.clear();
}

void CSessionEvents::Publish(ESessionEvent event, IAuthServer* session)
{
    if (event < 0 || event >= SESSION_EVENT_COUNT) return;
    // A copy: listeners run outside the lock and may publish in turn.
    std::vector<SEntry> list;
    {
        V4Lock_Guard g(m_lock);
        list = m_listeners[event];
    }
    for (const SEntry& e : list) e.listener(event, session);
}
