/*
 * Holds a mutex-guarded list of sessions waiting for re-authentication, each at most once.
 * Sessions leave it singly or all together, and are cancelled as they do. After Exit the list
 * takes no new sessions until Init clears the flag.
 */
#include "AutoAuthTrigger.h"

#include <TvnLog.h>

CAutoAuthTrigger* CAutoAuthTrigger::Instance()
{
    static CAutoAuthTrigger* self = new CAutoAuthTrigger();
    return self;
}

int CAutoAuthTrigger::AddServerToList(IAuthServer* ps)
{
    std::lock_guard<std::mutex> g(m_lock);
    // Checked before the null test, so after Exit even a null session is answered with 0.
    if (m_bExit) {
        TvnWriteLog(V4LOG_INFO, "AutoAuthTrigger has set exit flag!");
        return 0;
    }
    if (ps == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "AutoAuthTrigger parameter invalid!");
        return -1;
    }
    TvnWriteLog(V4LOG_INFO, "AutoAuthTrigger add %s to auto reauth list!", ps->tostring().c_str());
    for (const CAuthServerRef& item : m_ServerList) {
        if (item.get() == ps) {
            TvnWriteLog(V4LOG_INFO, "AutoAuthTrigger server %s has existed in reauth list!", ps->tostring().c_str());
            return 0;
        }
    }
    m_ServerList.emplace_back(ps);
    return 0;
}

bool CAutoAuthTrigger::IsServerInReAuthList(IAuthServer* ps)
{
    std::lock_guard<std::mutex> g(m_lock);
    for (const CAuthServerRef& item : m_ServerList) {
        if (item.get() == ps) return true;
    }
    return false;
}

int CAutoAuthTrigger::CloseAutoReAuth(IAuthServer* ps)
{
    CAuthServerRef found;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto it = m_ServerList.begin(); it != m_ServerList.end(); ++it) {
            if (it->get() == ps) {
                // Takes a second reference before the erase drops the list's own, so the session
                // can be cancelled after the lock is released.
                found = *it;
                m_ServerList.erase(it);
                break;
            }
        }
    }
    if (found) found->Cancel();
    return 0;
}

int CAutoAuthTrigger::CancelReAuth()
{
    std::list<CAuthServerRef> items;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Empties the list in one step; Cancel then runs without the lock, so it may call back
        // into this class without deadlock.
        items.swap(m_ServerList);
    }
    for (const CAuthServerRef& item : items) item->Cancel();
    return 0;
}

void CAutoAuthTrigger::WakeThread(int) {}

void CAutoAuthTrigger::Exit(int)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Set before the list is emptied, so no session can be added behind the final cancel.
        m_bExit = true;
    }
    CancelReAuth();
}

int CAutoAuthTrigger::Init()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_bExit = false;
    return 0;
}

int CAutoAuthTrigger::AutoAuthenticate(IAuthServer* ps)
{
    if (ps == nullptr) return -1;
    return ps->IsAuthed() ? 0 : -1;
}
