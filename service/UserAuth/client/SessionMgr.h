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

    // An id is bytes (a gateway may hand out any 32 bytes, zeros included),
    // kept with its length. GetSession copies the id and a zero byte after
    // it and gives its length through idLen: -1 null key or length below 32
    // (or too small for the id), -2 none kept, 0 copied.
    int GetSession(const char* key, char* buffer, int bufferLen, int* idLen = nullptr);
    // Keeps idLen bytes of id; ignored below 32 bytes.
    void SetSession(const char* key, const char* id, int idLen);
    void DeleteSession(const char* key);
    void ClearSession();

    // The id as a log shows it: the text when it is printable, else hex.
    static std::string LogText(const char* id, size_t len);

private:
    CSessionMgr() = default;
    std::map<std::string, std::string> m_sessionMap;
    CMyMutex m_mutx;
};

#endif
