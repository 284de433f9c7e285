/*
 * Shares TLS sessions between connections through one mutex-guarded map from a string key to a
 * holder that owns one reference. Callers give up their own reference separately, since SetSession
 * adds one for the cache and GetSession adds one for the caller. That second reference is taken
 * under the lock, so a session replaced by another thread meanwhile stays alive.
 */
#include "SSLSessionMg.h"

#include "LockGuard.h"

void CSSLSession::SetSSLSession(SSL_SESSION_T* session)
{
    // Ref comes before Release so that storing the session already held is harmless: a count of 1
    // goes to 2 and back, not to 0.
    if (session != nullptr) {
        session->Ref();
    }
    if (m_pSSLSession != nullptr) {
        m_pSSLSession->Release();
    }
    m_pSSLSession = session;
}

CSSLSessionMg* CSSLSessionMg::Instance()
{
    static CSSLSessionMg s_this;
    return &s_this;
}

CSSLSessionMg::~CSSLSessionMg() { ClearSession(); }

SSL_SESSION_T* CSSLSessionMg::GetSession(const char* key)
{
    if (key == nullptr) {
        return nullptr;
    }
    V4Lock_Guard lock(m_mutx);
    auto it = m_sessionMap.find(key);
    SSL_SESSION_T* s = it == m_sessionMap.end() ? nullptr : it->second->GetSSLSession();
    if (s != nullptr) {
        s->Ref();
    }
    return s;
}

bool CSSLSessionMg::IsCached(const char* key, const SSL_SESSION_T* session)
{
    if (key == nullptr) {
        return false;
    }
    V4Lock_Guard lock(m_mutx);
    auto it = m_sessionMap.find(key);
    return it != m_sessionMap.end() && it->second->GetSSLSession() == session;
}

void CSSLSessionMg::SetSession(const char* key, SSL_SESSION_T* session)
{
    if (key == nullptr) {
        return;
    }
    V4Lock_Guard lock(m_mutx);
    CSSLSession*& entry = m_sessionMap[key];
    if (entry == nullptr) {
        entry = new CSSLSession();
    }
    entry->SetSSLSession(session);
}

void CSSLSessionMg::FreeSession(const char* key)
{
    if (key == nullptr) {
        return;
    }
    V4Lock_Guard lock(m_mutx);
    auto it = m_sessionMap.find(key);
    if (it != m_sessionMap.end()) {
        // The entry stays with a null session, so GetSession returns null until SetSession fills
        // it again.
        it->second->FreeSession();
    }
}

void CSSLSessionMg::DeleteSession(const char* key)
{
    if (key == nullptr) {
        return;
    }
    V4Lock_Guard lock(m_mutx);
    auto it = m_sessionMap.find(key);
    if (it != m_sessionMap.end()) {
        delete it->second;
        m_sessionMap.erase(it);
    }
}

void CSSLSessionMg::ClearSession()
{
    V4Lock_Guard lock(m_mutx);
    for (auto& e : m_sessionMap) {
        delete e.second;
    }
    m_sessionMap.clear();
}
