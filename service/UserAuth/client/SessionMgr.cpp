/*
 * Keeps one session id per key in a map behind a process-wide instance, with every access to the
 * map under one mutex. SetSession stores or replaces an id, GetSession copies it into the caller's
 * buffer, and DeleteSession and ClearSession drop it, after which GetSession answers -2. Nothing
 * handed out points into the map, so a caller's copy outlives a later delete.
 */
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

// One byte outside 0x20 to 0x7e turns the whole id into hex: the bytes 41 00 ff give "hex:4100ff".
// It touches no member, so callers may hold the lock.
std::string CSessionMgr::LogText(const char* id, size_t len)
{
    bool printable = true;
    for (size_t i = 0; i < len && printable; ++i) printable = id[i] >= 0x20 && id[i] < 0x7f;
    if (printable) return std::string(id, len);
    static const char kHex[] = "0123456789abcdef";
    std::string hex = "hex:";
    for (size_t i = 0; i < len; ++i) {
        hex += kHex[(static_cast<unsigned char>(id[i]) >> 4) & 0xf];
        hex += kHex[static_cast<unsigned char>(id[i]) & 0xf];
    }
    return hex;
}

int CSessionMgr::GetSession(const char* key, char* buffer, int bufferLen, int* idLen)
{
    V4Lock_Guard lock(m_mutx);
    if (key == nullptr || buffer == nullptr || bufferLen < 32) {
        return -1;
    }
    auto it = m_sessionMap.find(key);
    if (it == m_sessionMap.end()) {
        return -2;
    }
    // The zero byte needs room too: a 32-byte id with bufferLen 32 is refused, with 33 it fits.
    if ((int)it->second.size() >= bufferLen) {
        return -1;
    }
    memcpy(buffer, it->second.data(), it->second.size());
    buffer[it->second.size()] = '\0';
    if (idLen != nullptr) *idLen = static_cast<int>(it->second.size());
    return 0;
}

void CSessionMgr::SetSession(const char* key, const char* id, int idLen)
{
    // The lower bound also stops a negative idLen, which the cast to size_t would turn into a huge
    // length.
    if (key == nullptr || id == nullptr || idLen < 32) {
        return;
    }
    std::string value(id, static_cast<size_t>(idLen));
    V4Lock_Guard lock(m_mutx);
    m_sessionMap[key] = value;
    TvnWriteLog(20000, "%s", kRule);
    TvnWriteLog(20000, "QuillGateSessionMgr insert session[%s:%s]", key, LogText(value.data(), value.size()).c_str());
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
        TvnWriteLog(20000, "QuillGateSessionMgr  delete session[%s:%s]", key,
                    LogText(it->second.data(), it->second.size()).c_str());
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
