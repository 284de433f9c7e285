#include "SessionMgr.h"

#include <TvnLog.h>

#include "LockGuard.h"

#include <cstring>

namespace {
const char kRule[] = "------------------------------------";
}

CSessionMgr* CSessionMgr::Instance()
{
    static CSessionMgr s_this;
    return &s_this;
}

CSessionMgr::~CSessionMgr() { ClearSession(); }

int CSessionMgr::GetSession(const char* key, char* buffer, int bufferLen)
{
    V4Lock_Guard lock(m_mutx);
    if (key == nullptr || buffer == nullptr || bufferLen < 32) {
        return -1;
    }
    auto it = m_sessionMap.find(key);
    if (it == m_sessionMap.end()) {
        return -2;
    }
    if ((int)it->second.size() >= bufferLen) {
        return -1;
    }
    memcpy(buffer, it->second.c_str(), it->second.size() + 1);
    return 0;
}

void CSessionMgr::SetSession(const char* key, const char* id, int idBufferLen)
{
    if (key == nullptr || id == nullptr || idBufferLen < 32) {
        return;
    }
    std::string value(id, strnlen(id, (size_t)idBufferLen));
    V4Lock_Guard lock(m_mutx);
    m_sessionMap[key] = value;
    TvnWriteLog(20000, "%s", kRule);
    TvnWriteLog(20000, "QuillGateSessionMgr insert session[%s:%s]", key, value.c_str());
    TvnWriteLog(20000, "%s", kRule);
}

void CSessionMgr::DeleteSession(const char* key)
{
    if (key == nullptr) {
        return;
    }
    V4Lock_Guard lock(m_mutx);
    auto it = m_sessionMap.find(key);
    if (it != m_sessionMap.end()) {
        TvnWriteLog(20000, "%s", kRule);
        TvnWriteLog(20000, "QuillGateSessionMgr  delete session[%s:%s]", key, it->second.c_str());
        TvnWriteLog(20000, "%s", kRule);
        m_sessionMap.erase(it);
    }
}

void CSessionMgr::ClearSession()
{
    V4Lock_Guard lock(m_mutx);
    if (!m_sessionMap.empty()) {
        TvnWriteLog(20000, "%s", kRule);
        TvnWriteLog(20000, "QuillGateSessionMgr  clean all session");
        TvnWriteLog(20000, "%s", kRule);
        m_sessionMap.clear();
    }
}
