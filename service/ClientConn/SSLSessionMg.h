// The TLS session of the last successful connection to each gateway
// address, offered for resumption. The cache holds a reference on every
// session it keeps and releases it when the entry is replaced or forgotten.
#ifndef CLIENTCONN_SSLSESSIONMG_H
#define CLIENTCONN_SSLSESSIONMG_H

#include <qg_lock.h>
#include <qgtls/QgTls.h>

#include <map>
#include <string>

typedef qgtls::CTlsSession SSL_SESSION_T;

class CSSLSession {
public:
    CSSLSession() = default;
    ~CSSLSession() { FreeSession(); }
    SSL_SESSION_T* GetSSLSession() const { return m_pSSLSession; }
    // Takes a reference on the new session, releases the old one.
    void SetSSLSession(SSL_SESSION_T* session);
    void FreeSession() { SetSSLSession(nullptr); }

private:
    SSL_SESSION_T* m_pSSLSession = nullptr;
};

class CSSLSessionMg {
public:
    static CSSLSessionMg* Instance();
    ~CSSLSessionMg();

    // A new reference to the cached session (release it), or null.
    SSL_SESSION_T* GetSession(const char* key);
    // True when session is the one cached for key (no reference is taken).
    bool IsCached(const char* key, const SSL_SESSION_T* session);
    void SetSession(const char* key, SSL_SESSION_T* session);
    void FreeSession(const char* key);
    void DeleteSession(const char* key);
    void ClearSession();

private:
    CSSLSessionMg() = default;
    std::map<std::string, CSSLSession*> m_sessionMap;
    CMyMutex m_mutx;
};

#endif
