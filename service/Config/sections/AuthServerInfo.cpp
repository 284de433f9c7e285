/*
 * Copies, resolves and prints gateway addresses and guards the one in use. GetIp fills szIp from
 * the host text on first need and keeps it, while GetRemoteIp resolves anew on each call and
 * stores nothing. Assigning an AuthServerInfo clones its addresses, so the two records can resolve
 * them independently. SetCurServer, ClearCurServer and CurServer reach p_Curserver_ under
 * mSetSvrMutex; the address lists are not covered by that lock.
 */
#include "AuthServerInfo.h"

#include <TvnLog.h>

#include <cstring>

#include "v4_util.h"

const int VPNSERVER_CHECK_INTERAL = 30;

namespace {

// Taking the array by reference makes sizeof(dst) 24. dst is cleared before src is read, so src
// must not point into dst.
void CopyAddrText(char (&dst)[24], const char* src)
{
    // At most 23 characters, the rest zero-filled.
    memset(dst, 0, sizeof(dst));
    memcpy(dst, src, strnlen(src, sizeof(dst) - 1));
}

// Each record owns its addresses: resolving one (GetIp) must not write into
// another record's.
ServerAddrList CopyAddrs(const ServerAddrList& from)
{
    ServerAddrList out;
    // A null entry stays null in the copy, as there is no address to clone.
    for (const ServerAddrPTR& a : from) out.push_back(a ? std::make_shared<ServerAddr>(*a) : a);
    return out;
}

}  // namespace

ServerAddr& ServerAddr::operator=(const ServerAddr& other)
{
    // Without this check CopyAddrText would zero each text before copying it from itself.
    if (this == &other) return *this;
    CopyAddrText(szHost, other.szHost);
    CopyAddrText(szIp, other.szIp);
    CopyAddrText(szGw, other.szGw);
    CopyAddrText(szLocIp, other.szLocIp);
    nPort = other.nPort;
    ipVersion = other.ipVersion;
    bPriorFlag = other.bPriorFlag;
    server_addr = other.server_addr;
    return *this;
}

// The pointer leads into this object's own szIp, so it is valid only as long as the object. While
// szIp stays empty, each call resolves again.
const char* ServerAddr::GetIp()
{
    if (szIp[0] == '\0') {
        char resolved[24] = {0};
        ParseDomainName(szHost, resolved, sizeof(resolved));
        CopyAddrText(szIp, resolved);
    }
    return szIp;
}

std::string ServerAddr::GetRemoteIp() const
{
    char resolved[24] = {0};
    if (ParseDomainName(szHost, resolved, sizeof(resolved)) != 1) return std::string();
    return resolved;
}

void ServerAddr::SetLocIp(const char* ip) { CopyAddrText(szLocIp, ip != nullptr ? ip : ""); }

// Nothing is resolved here: with szIp empty and port 443 the text is "[:443]".
std::string ServerAddr::Describe() const { return "[" + std::string(szIp) + ":" + std::to_string(nPort) + "]"; }

AuthServerInfo::AuthServerInfo() = default;

AuthServerInfo::~AuthServerInfo()
{
    listServerAddr_Intranet.clear();
    listServerAddr_Extranet.clear();
    p_Curserver_.reset();
}

// cppcheck-suppress operatorEqVarError ; the adapter record (m_NetInterface) stays the target's own, as the header says
AuthServerInfo& AuthServerInfo::operator=(const AuthServerInfo& other)
{
    if (this == &other) return *this;
    vpn_id = other.vpn_id;
    vpn_name = other.vpn_name;
    vpn_name_gbk = other.vpn_name_gbk;
    listServerAddr_Intranet = CopyAddrs(other.listServerAddr_Intranet);
    listServerAddr_Extranet = CopyAddrs(other.listServerAddr_Extranet);
    nIsUpdata = other.nIsUpdata;
    nAddrNetFlag = other.nAddrNetFlag;
    nProtocol = other.nProtocol;
    requestCertAddr = other.requestCertAddr;
    bCascade_GW_ = other.bCascade_GW_;
    bServerDown = other.bServerDown;
    dwCheckTime = other.dwCheckTime;
    nHearBeatErrorCount = other.nHearBeatErrorCount;
    sLocalIP = other.sLocalIP;
    nSvrFlag = other.nSvrFlag;
    // One std::atomic cannot be assigned from another, so the value is loaded first.
    bSvrAddrDetecting = other.bSvrAddrDetecting.load();
    return *this;
}

void AuthServerInfo::AddServerInfo(int net, ServerAddr& addr)
{
    auto copy = std::make_shared<ServerAddr>(addr);
    if (net == 0) {
        listServerAddr_Intranet.push_back(copy);
    } else {
        listServerAddr_Extranet.push_back(copy);
    }
}

void AuthServerInfo::Show() const
{
    const char* stars = "*****************************";
    TvnWriteLog(V4LOG_INFO, "%s", stars);
    TvnWriteLog(V4LOG_INFO, "GateWay id:%s , name:%s", vpn_id.c_str(), vpn_name.c_str());
    for (const auto& a : listServerAddr_Intranet) TvnWriteLog(V4LOG_INFO, "server addr:%s", a->Describe().c_str());
    TvnWriteLog(V4LOG_INFO, "%s", stars);
}

// The lock is held just for the pointer copy; the returned pointer keeps the address alive even if
// ClearCurServer runs next.
ServerAddrPTR AuthServerInfo::CurServer()
{
    mSetSvrMutex.Lock();
    ServerAddrPTR cur = p_Curserver_;
    mSetSvrMutex.UnLock();
    return cur;
}

// Falls back in steps: the address in use, then the first intranet host, then vpn_name. With no
// address in use, host gw1 and port 443 give "[gw1:443]".
std::string AuthServerInfo::tostring()
{
    ServerAddrPTR cur = CurServer();
    if (cur) return cur->Describe();
    if (!listServerAddr_Intranet.empty()) {
        const ServerAddrPTR& first = listServerAddr_Intranet.front();
        return "[" + std::string(first->szHost) + ":" + std::to_string(first->nPort) + "]";
    }
    return vpn_name;
}

void AuthServerInfo::SetCurServer(ServerAddrPTR& addr)
{
    mSetSvrMutex.Lock();
    p_Curserver_ = addr;
    mSetSvrMutex.UnLock();
}

void AuthServerInfo::ClearCurServer()
{
    mSetSvrMutex.Lock();
    p_Curserver_.reset();
    mSetSvrMutex.UnLock();
}
