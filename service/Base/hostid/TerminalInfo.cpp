/*
 * Fills a fixed-size record about this machine and keeps, apart from it, a heap copy of a text
 * supplied by the caller. Both live in one process-wide object that Instance() creates on first
 * use and that takes no lock. GetTerminalInfo() has to run before GetTerminalInfoStruct(),
 * otherwise the copied record still holds the initial type and empty strings.
 */
#include "TerminalInfo.h"

#include "ClientVersion.h"

#include <TvnLog.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>

CV4TermianlInfo* CV4TermianlInfo::m_pThis = nullptr;
CGetLastInputTime* CGetLastInputTime::m_pThis = nullptr;

CV4TermianlInfo::CV4TermianlInfo()
{
    memset(&m_stTermianlInfo, 0, sizeof(m_stTermianlInfo));
    m_stTermianlInfo.nTerminalType = TERMINAL_TYPE_INITIAL;
}

CV4TermianlInfo::~CV4TermianlInfo() { free(m_pTermianlInfo); }

CV4TermianlInfo* CV4TermianlInfo::Instance()
{
    // First use is on the main thread during start-up.
    if (m_pThis == nullptr) m_pThis = new CV4TermianlInfo();
    return m_pThis;
}

int CV4TermianlInfo::GetTerminalInfo()
{
    getOSType();
    getClientVersion();
    return 0;
}

int CV4TermianlInfo::GetTerminalInfoStruct(stTermianlInfo* out)
{
    if (out == nullptr) return -1;
    memcpy(out, &m_stTermianlInfo, sizeof(*out));
    return 0;
}

int CV4TermianlInfo::SetTerminalJsonstr(const char* text, int len)
{
    TvnWriteLog(V4LOG_INFO, "SetTerminalJsonstr bengin");
    if (text == nullptr || len <= 0) {
        TvnWriteLog(V4LOG_ERROR, "SetTerminalJsonstr invalid para");
        return -1;
    }
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
    if (copy == nullptr) return -1;
    // The text needs no terminator: the scan stops at a NUL or at len. For "ab", NUL, "cd" with
    // len 5, n is 2 and the other four of the six bytes are zeroed.
    size_t n = strnlen(text, static_cast<size_t>(len));
    memcpy(copy, text, n);
    memset(copy + n, 0, static_cast<size_t>(len) + 1 - n);
    // Freed only once the new copy is complete, so a failed call keeps the earlier text. Pointers
    // handed out by GetTerminalJsonstr() are invalid from here on.
    free(m_pTermianlInfo);
    m_pTermianlInfo = copy;
    TvnWriteLog(V4LOG_INFO, "SetTerminalJsonstr:%s", m_pTermianlInfo);
    return 0;
}

int CV4TermianlInfo::getOSType()
{
    m_stTermianlInfo.nTerminalType = TERMINAL_TYPE_LINUX;
    return 0;
}

int CV4TermianlInfo::getClientVersion()
{
    snprintf(m_stTermianlInfo.szClientVersion, sizeof(m_stTermianlInfo.szClientVersion), "%s", QG_CLIENT_VERSION);
    return 0;
}

CGetLastInputTime* CGetLastInputTime::Instance()
{
    if (m_pThis == nullptr) m_pThis = new CGetLastInputTime();
    return m_pThis;
}
