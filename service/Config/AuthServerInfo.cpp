/*
 * Fills, copies and logs one gateway record. AddServerInfo files an address into one of two lists
 * of shared pointers, assignment carries the record over, and Show walks both lists. No method
 * takes a lock, so callers must not change a record while another thread reads it.
 */
#include "AuthServerInfo.h"

#include <TvnLog.h>

AuthServerInfo& AuthServerInfo::operator=(const AuthServerInfo& other)
{
    if (this == &other) return *this;
    vpn_id = other.vpn_id;
    vpn_name = other.vpn_name;
    vpn_name_gbk = other.vpn_name_gbk;
    // Only the pointers are copied: afterwards both records refer to the same ServerAddr objects,
    // and an edit made through one shows in the other.
    listServerAddr_Intranet = other.listServerAddr_Intranet;
    listServerAddr_Extranet = other.listServerAddr_Extranet;
    nIsUpdata = other.nIsUpdata;
    nAddrNetFlag = other.nAddrNetFlag;
    nProtocol = other.nProtocol;
    requestCertAddr = other.requestCertAddr;
    dwCheckTime = other.dwCheckTime;
    nHearBeatErrorCount = other.nHearBeatErrorCount;
    sLocalIP = other.sLocalIP;
    nSvrFlag = other.nSvrFlag;
    return *this;
}

void AuthServerInfo::AddServerInfo(int net, ServerAddr& addr)
{
    // The list gets its own duplicate, so the caller may reuse or change addr afterwards.
    auto copy = std::make_shared<ServerAddr>(addr);
    if (net == 0) {
        listServerAddr_Intranet.push_back(copy);
    } else {
        listServerAddr_Extranet.push_back(copy);
    }
}

void AuthServerInfo::Show() const
{
    TvnWriteLog(V4LOG_INFO, "AuthServer id:%s name:%s protocol:%d flag:%u netflag:%d certaddr:%s", vpn_id.c_str(),
                vpn_name.c_str(), nProtocol, nSvrFlag, nAddrNetFlag, requestCertAddr.c_str());
    for (const auto& a : listServerAddr_Intranet) {
        TvnWriteLog(V4LOG_INFO, "  intranet host:%s ip:%s port:%u prior:%d", a->szHost, a->szIp, a->nPort,
                    a->bPriorFlag ? 1 : 0);
    }
    for (const auto& a : listServerAddr_Extranet) {
        TvnWriteLog(V4LOG_INFO, "  extranet host:%s ip:%s port:%u prior:%d", a->szHost, a->szIp, a->nPort,
                    a->bPriorFlag ? 1 : 0);
    }
}
