/*
 * Holds the single-record settings of the terminal configuration, each in a process-wide object
 * filled by its Update from one XML element's attributes. An absent attribute leaves the stored
 * value as it was, except in CUserInfo, which starts from empty texts. Plain numbers are atomics
 * that readers load directly; texts are guarded by a mutex and copied out to the caller.
 * CControlCfg also receives the IE proxy type, which CExcludeSvrList reads from another element.
 */
#include "TerminalCfgNodes.h"

#include <TvnLog.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "IAuthServer.h"
#include "PolicyXml.h"

using policyxml::Attr;
using policyxml::Copy;
using policyxml::Num;

CSessionTimeout* CSessionTimeout::Instance()
{
    static CSessionTimeout* self = new CSessionTimeout();
    return self;
}

int CSessionTimeout::Update(xmlNodePtr node)
{
    long n;
    if (Num(node, "enable", &n)) m_enable = (int)n;
    std::string text;
    if (Attr(node, "time", &text)) {
        // Minutes; a text without digits or a time whose seconds do not fit
        // is refused: it would end every session at once.
        char* end = nullptr;
        errno = 0;
        long minutes = strtol(text.c_str(), &end, 10);
        // INT_MAX / 60 is 35791394, the most minutes whose seconds still fit an int. "30" is
        // stored as 1800; "35791395" or "abc" keeps the old time.
        if (end == text.c_str() || errno == ERANGE || minutes > INT_MAX / 60 || minutes < INT_MIN / 60) {
            TvnWriteLog(V4LOG_ERROR, "SessionTimeout time %.32s refused, %d s kept", text.c_str(), m_nTime.load());
        } else {
            m_nTime = (int)(minutes * 60);
        }
    }
    TvnWriteLog(V4LOG_INFO, "SessionTimeout policy config enable %d timeout %d s", m_enable.load(), m_nTime.load());
    return 0;
}

CUserInfo* CUserInfo::Instance()
{
    static CUserInfo* self = new CUserInfo();
    return self;
}

int CUserInfo::Update(IAuthServer* server, xmlNodePtr node)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // Emptied before the server check, so neither a null server nor a missing attribute leaves the
    // previous user's name or id in the store.
    m_szUserName[0] = m_szUserUUID[0] = '\0';
    if (server == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CUserInfo::Update server is null");
        return -1;
    }
    std::string text;
    if (Attr(node, "UserName", &text)) {
        // The 200 includes the terminator, though the array is larger. The session gets the text
        // as stored, already cut.
        Copy(m_szUserName, 200, text);
        // Called with m_mutex held, which is not recursive: the session's setters must not come
        // back to CUserInfo on this thread.
        server->setUserName(m_szUserName);
    }
    if (Attr(node, "UserUUID", &text)) {
        Copy(m_szUserUUID, text);
        server->setUserUUID(m_szUserUUID);
    }
    TvnWriteLog(V4LOG_DEBUG, "%s UserName:=%s UserUUID %s!", server->tostring().c_str(), m_szUserName, m_szUserUUID);
    return 0;
}

int CUserInfo::GetName(char* pszUserName, size_t nLen)
{
    if (pszUserName == nullptr) return -1;
    std::lock_guard<std::mutex> g(m_mutex);
    Copy(pszUserName, nLen, m_szUserName);
    return 0;
}

void CUserInfo::GetUserUUID(char* pszUserUUID, size_t nLen)
{
    if (pszUserUUID == nullptr) return;
    std::lock_guard<std::mutex> g(m_mutex);
    Copy(pszUserUUID, nLen, m_szUserUUID);
}

COnlineUpdate* COnlineUpdate::Instance()
{
    static COnlineUpdate* self = new COnlineUpdate();
    return self;
}

int COnlineUpdate::Update(xmlNodePtr node)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // A char pointer carries no array size, so the loop uses szAndroidUpdateURL's size for both;
    // the two arrays must stay equally long.
    const std::pair<const char*, char*> fields[] = {{"AndroidUpdateURL", m_OnlineUpdate.szAndroidUpdateURL},
                                                    {"WindowsUpdateURL", m_OnlineUpdate.szWindowsUpdateURL}};
    for (const auto& f : fields) {
        std::string url;
        if (!Attr(node, f.first, &url)) continue;
        // A cut address would lead elsewhere: the old one stays.
        if (url.size() >= sizeof(m_OnlineUpdate.szAndroidUpdateURL)) {
            TvnWriteLog(V4LOG_ERROR, "OnlineUpdate %s of %zu characters refused", f.first, url.size());
            continue;
        }
        Copy(f.second, sizeof(m_OnlineUpdate.szAndroidUpdateURL), url);
    }
    return 0;
}

int COnlineUpdate::GetOnlineUpdate(OnlineUpdate* pOnlineUpdate)
{
    if (pOnlineUpdate == nullptr) return -1;
    std::lock_guard<std::mutex> g(m_mutex);
    *pOnlineUpdate = m_OnlineUpdate;
    return 0;
}

CControlCfg* CControlCfg::Instance()
{
    static CControlCfg* self = new CControlCfg();
    return self;
}

// The cast turns a negative mode into a huge number, so one comparison admits just 0 to 2. From
// mode 1, a 2 is taken while 0 and 1 change nothing. The log line shows the mode asked for, not
// the one in force.
void CControlCfg::SetWorkModeFromCfg(int mode)
{
    // The work mode only rises while the service runs.
    if ((unsigned)mode <= 2 && mode > nWorkMode) nWorkMode = (unsigned char)mode;
    TvnWriteLog(V4LOG_INFO, "CControlCfg UseNDIS,set work mode to %d", mode);
}

int CControlCfg::Update(xmlNodePtr node, int)
{
    long mode;
    if (Num(node, "UseNDIS", &mode)) SetWorkModeFromCfg((int)mode);
    return 0;
}

void CControlCfg::EnableSocksProxy(bool enable)
{
    IsSetIEProxy = enable;
    // The type is set even when enable is false, so IsSetIEProxy is what tells whether the proxy
    // is on.
    setIEProxyType = 1;
}

void CControlCfg::EnableHttpProxy(bool enable)
{
    IsSetIEProxy = enable;
    setIEProxyType = 2;
}

void CControlCfg::SetUseIEProxy(unsigned char isSet, unsigned char type)
{
    IsSetIEProxy = isSet;
    setIEProxyType = type;
}
