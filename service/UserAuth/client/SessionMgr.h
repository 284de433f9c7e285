// Gateway session ids by gateway address, presented in every domain handshake.
#ifndef USERAUTH_SESSIONMGR_H
#define USERAUTH_SESSIONMGR_H

#include <qg_lock.h>

#include <map>
#include <string>

class CSessionMgr {
public:
    static CSessionMgr* Instance();
    ~CSessionMgr();

    // -1 null key or length below 32 (or too small for the id), -2 none kept, 0 copied.
    int GetSession(const char* key, char* buffer, int bufferLen);
    void SetSession(const char* key, const char* id, int idBufferLen);
    void DeleteSession(const char* key);
    void ClearSession();

private:
    CSessionMgr() = default;
    std::map<std::string, std::string> m_sessionMap;
    CMyMutex m_mutx;
};

#endif
