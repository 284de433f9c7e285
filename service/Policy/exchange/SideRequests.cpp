#include "SideRequests.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>

#include <cstring>

#include "ChannelBase.h"
#include "CommFactory.h"
#include "GatewayReply.h"
#include "IAuthServer.h"
#include "ServerErrorHandler.h"
#include "TerminalInfo.h"
#include "v4_error.h"

namespace {
// The bodies' buffers of the gateway's side: what does not fit is refused.
const size_t kMaxKeyRequest = 1024;
const size_t kMaxDeleteRequest = 256;
const size_t kMaxReport = 2048;
const size_t kMaxKey = 255;
}  // namespace

CSideRequest::~CSideRequest() { Close(); }

int CSideRequest::Open(IAuthServer* ps, int domainType, const char* logName)
{
    Close();
    m_pCommClient = ps ? CCommFactory::Instance()->Create(ps) : nullptr;
    if (m_pCommClient == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "%s Init error, create commclient failed!", logName);
        return V4_E_INNER_DATA_ERROR;
    }
    ServerAddrPTR addr = ps->GetCurServer();
    if (!addr) {
        TvnWriteLog(V4LOG_ERROR, "%s Init error, server addr list is NULL!", logName);
        return V4_E_INNER_DATA_ERROR;
    }
    return m_pCommClient->Init(addr->szIp, addr->nPort, domainType, false);
}

int CSideRequest::Write(const std::string& body)
{
    return m_pCommClient->WriteNData(body.data(), (int)body.size()) == 1 ? 0 : V4_E_SEND_DATA_FAILED;
}

int CSideRequest::ReadStatus()
{
    uint32_t status = 0;
    if (!gwreply::ReadBe32(m_pCommClient, status)) return V4_E_RECV_DATA_FAILED;
    return status == 0 ? 0 : CServerErrorHandler::V4Error(status);
}

void CSideRequest::Close()
{
    if (m_pCommClient == nullptr) return;
    m_pCommClient->Close();
    delete m_pCommClient;
    m_pCommClient = nullptr;
}

int CRequestFingerPrintKey::DoRequest(IAuthServer* ps, const char* pDevName, const char* pDevID)
{
    if (ps == nullptr || pDevName == nullptr || pDevID == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CRequestFingerPrintKey::DoRequest ps or pDevName or pDevID is null");
        return V4_E_PARAMETER_INVALID;
    }
    size_t l1 = strlen(pDevName) + 1, l2 = strlen(pDevID) + 1;
    if (l1 + l2 + 4 > kMaxKeyRequest) {
        TvnWriteLog(V4LOG_ERROR, "CRequestFingerPrintKey::DoRequest device name and id too long");
        return V4_E_PARAMETER_INVALID;
    }
    std::string body;
    gwreply::PutBe16(body, (unsigned)l1);
    body.append(pDevName, l1);
    gwreply::PutBe16(body, (unsigned)l2);
    body.append(pDevID, l2);
    m_szKeyValue[0] = 0;
    int ret = Open(ps, GetDomainType(), "RequestFingerPrintKey");
    if (ret != 0) TvnWriteLog(V4LOG_ERROR, "CRequestFingerPrintKey::DoRequest Init function failed");
    // The device is named in the log; its key never is.
    if (ret == 0) TvnWriteLog(V4LOG_DEBUG, "DeviceName=%s, DeviceID=%s", pDevName, pDevID);
    if (ret == 0 && (ret = Write(body)) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CRequestFingerPrintKey::SendRequest Write Data failed!");
    }
    if (ret == 0) ret = ReadStatus();
    unsigned keyLen = 0;
    if (ret == 0 && !gwreply::ReadBe16(m_pCommClient, keyLen)) ret = V4_E_RECV_DATA_FAILED;
    if (ret == 0 && (keyLen == 0 || keyLen > kMaxKey)) {
        // An empty key is none; a longer one would not be this key once cut.
        TvnWriteLog(V4LOG_ERROR, "RequestFingerPrintKey::RecvResponse Read keylen error,keylen=%u", keyLen);
        ret = V4_E_RECV_DATA_FAILED;
    }
    char key[256] = {0};
    if (ret == 0 && m_pCommClient->ReadNData(key, (int)keyLen) != 1) {
        TvnWriteLog(V4LOG_ERROR, "RequestFingerPrintKey::RecvResponse Read key value failed");
        ret = V4_E_RECV_DATA_FAILED;
    }
    if (ret == 0) memcpy(m_szKeyValue, key, sizeof(m_szKeyValue));
    else TvnWriteLog(V4LOG_ERROR, "CRequestFingerPrintKey::DoRequest failed, ret=%d", ret);
    memset(key, 0, sizeof(key));
    Close();
    return ret;
}

int CRequestFingerPrintKey::GetFingerPrintKey(char* pKeyValue, int nsize)
{
    if (pKeyValue == nullptr || nsize <= 0) {
        TvnWriteLog(V4LOG_ERROR, "CRequestFingerPrintKey::GetFingerPrintKey para is invalid");
        return V4_E_PARAMETER_INVALID;
    }
    memset(pKeyValue, 0, (size_t)nsize);
    strncpy(pKeyValue, m_szKeyValue, (size_t)nsize - 1);
    return 0;
}

int CDeleteFingerPrintKey::DoDelete(IAuthServer* ps, const char* pDevID)
{
    if (pDevID == nullptr || ps == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CDeleteFingerPrintKey::DoDelete pDevID is null");
        return V4_E_INNER_DATA_ERROR;
    }
    size_t l = strlen(pDevID) + 1;
    if (l + 2 > kMaxDeleteRequest) {
        TvnWriteLog(V4LOG_ERROR, "CDeleteFingerPrintKey::DoDelete device id too long");
        return V4_E_PARAMETER_INVALID;
    }
    std::string body;
    gwreply::PutBe16(body, (unsigned)l);
    body.append(pDevID, l);
    int ret = Open(ps, GetDomainType(), "CDeleteFingerPrintKey");
    if (ret != 0) TvnWriteLog(V4LOG_ERROR, "CDeleteFingerPrintKey::DoDelete Init function failed");
    if (ret == 0) TvnWriteLog(V4LOG_DEBUG, "DeviceID=%s", pDevID);
    if (ret == 0) ret = Write(body);
    if (ret == 0) ret = ReadStatus();
    if (ret != 0) TvnWriteLog(V4LOG_ERROR, "CDeleteFingerPrintKey::DoDelete failed, ret=%d", ret);
    Close();
    return ret;
}

std::string CReportTerminalInfo::MakeTernimalJsonStr()
{
    stTermianlInfo info;
    memset(&info, 0, sizeof(info));
    CV4TermianlInfo::Instance()->GetTerminalInfoStruct(&info);
    neb::CJsonObject o;
    o.Add("OSType", (int32)info.nTerminalType);
    const struct {
        const char* name;
        const char* value;
    } texts[] = {{"OSName", info.szOSName},     {"OSVersion", info.szOSVersion}, {"OSCurUserName", info.szOSCurUserName},
                 {"OSExtend", info.szOSExtend}, {"CPU", info.szCPUInfo},         {"DeviceID", info.szDeviceID},
                 {"DeviceName", info.szDeviceName}, {"ClientVersion", info.szClientVersion}};
    for (const auto& t : texts) {
        std::string v(t.value, strnlen(t.value, 260));
        if (!v.empty()) o.Add(t.name, v);
    }
    return o.ToString();
}

int CReportTerminalInfo::DoRequest(IAuthServer* ps)
{
    if (ps == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "ReportTerminalInfo::DoRequest ps or pDevName or pDevID is null");
        return V4_E_PARAMETER_INVALID;
    }
    std::string json = MakeTernimalJsonStr();
    if (json.size() + 1 + 4 > kMaxReport) {
        TvnWriteLog(V4LOG_ERROR, "ReportTerminalInfo::SendRequest report of %d bytes too long", (int)json.size());
        return V4_E_PARAMETER_INVALID;
    }
    std::string body;
    gwreply::PutBe32(body, (uint32_t)json.size() + 1);
    body.append(json.c_str(), json.size() + 1);
    int ret = Open(ps, GetDomainType(), "ReportTerminalInfo");
    if (ret == -600) {
        // A gateway that does not know this request counts as reported.
        TvnWriteLog(V4LOG_INFO, "ReportTerminalInfo::DoRequest Init server not supported ReportTerminalinfo");
        Close();
        return 0;
    }
    if (ret != 0) TvnWriteLog(V4LOG_ERROR, "ReportTerminalInfo::DoRequest Init function failed");
    if (ret == 0) TvnWriteLog(V4LOG_DEBUG, "CReportTerminalInfo;SendRequest:%s", json.c_str());
    if (ret == 0) ret = Write(body);
    if (ret == 0) ret = ReadStatus();
    if (ret == 0) TvnWriteLog(V4LOG_INFO, "ReportTerminalInfo::RecvResponse from server success");
    else TvnWriteLog(V4LOG_ERROR, "ReportTerminalInfo::DoRequest failed, ret=%d", ret);
    Close();
    return ret;
}
