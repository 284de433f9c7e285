/*
 * Sends the small gateway requests that are not policy downloads: fetching and deleting a
 * fingerprint key, reporting the terminal, and logging out. The first three share a pattern: check
 * sizes, Open a channel, write a length-prefixed body, read a 32-bit status, and Close whatever
 * happened. Their channel lives in m_pCommClient between Open and Close, so one object handles one
 * request at a time. Logout differs in using a local channel and writing no body.
 */
#include "SideRequests.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>

#include <cstring>
#include <memory>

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
// Covers the two length bytes and the terminating zero as well, so a device id may have up to 253
// characters: 253 + 1 + 2 = 256.
const size_t kMaxDeleteRequest = 256;
// Covers the four length bytes and the terminating zero as well, which leaves 2043 bytes for the
// JSON text.
const size_t kMaxReport = 2048;
// One less than the local key buffer in RecvResponse, so that a key of full length is still
// followed by a zero.
const size_t kMaxKey = 255;
}  // namespace

CSideRequest::~CSideRequest() { Close(); }

// Returns 0, V4_E_INNER_DATA_ERROR, or the channel's own Init result unchanged. A null session is
// reported with the noChannel text. If the address is missing or Init fails, the channel stays in
// m_pCommClient, so callers must call Close after a failed Open too.
int CSideRequest::Open(IAuthServer* ps, int domainType, const char* noChannel, const char* noAddress)
{
    Close();
    m_pCommClient = ps ? CCommFactory::Instance()->Create(ps) : nullptr;
    if (m_pCommClient == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "%s", noChannel);
        return V4_E_INNER_DATA_ERROR;
    }
    ServerAddrPTR addr = ps->GetCurServer();
    if (!addr) {
        TvnWriteLog(V4LOG_ERROR, "%s", noAddress);
        return V4_E_INNER_DATA_ERROR;
    }
    return m_pCommClient->Init(addr->szIp, addr->nPort, domainType, false);
}

// WriteNData reports success as 1, which is turned here into the 0 that the callers test for.
// Needs an opened channel.
int CSideRequest::Write(const std::string& body)
{
    return m_pCommClient->WriteNData(body.data(), (int)body.size()) == 1 ? 0 : V4_E_SEND_DATA_FAILED;
}

// The return value tells whether the status arrived, and *status what the gateway decided; callers
// have to check both, in that order.
int CSideRequest::ReadStatus(uint32_t* status)
{
    *status = 0;
    return gwreply::ReadBe32(m_pCommClient, *status) ? 0 : V4_E_RECV_DATA_FAILED;
}

// Clearing the pointer makes repeated calls harmless, which Open and the destructor rely on.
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
    // The 4 stands for the two 16-bit length fields. A name of 6 and an id of 2 characters give 7
    // + 3 + 4 = 14 bytes. Checking before Open avoids connecting for a request that would be
    // refused.
    if (l1 + l2 + 4 > kMaxKeyRequest) {
        TvnWriteLog(V4LOG_ERROR, "CRequestFingerPrintKey::DoRequest device name and id too long");
        return V4_E_PARAMETER_INVALID;
    }
    // From here on a failed request leaves an empty key, not the one of an earlier device.
    m_szKeyValue[0] = 0;
    int ret = Open(ps, GetDomainType(), "RequestFingerPrintKey Init error, create commclient failed!",
                   "RequestFingerPrintKey Init error, server addr list is NULL!");
    // The chain stops at the first step that fails and keeps that step's number in ret for the
    // caller; Close below runs in each case.
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "CRequestFingerPrintKey::DoRequest Init function failed");
    } else if ((ret = SendRequest(pDevName, pDevID)) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CRequestFingerPrintKey::DoRequest SendRequest function failed");
    } else if ((ret = RecvResponse()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CRequestFingerPrintKey::DoRequest RecvResponse function failed");
    }
    Close();
    return ret;
}

// Writes each text as a 16-bit length followed by its bytes, where the length includes the
// terminating zero: "laptop" goes out as 7 and then seven bytes.
int CRequestFingerPrintKey::SendRequest(const char* pDevName, const char* pDevID)
{
    size_t l1 = strlen(pDevName) + 1, l2 = strlen(pDevID) + 1;
    std::string body;
    gwreply::PutBe16(body, (unsigned)l1);
    body.append(pDevName, l1);
    gwreply::PutBe16(body, (unsigned)l2);
    body.append(pDevID, l2);
    // The device is named in the log; its key never is.
    TvnWriteLog(V4LOG_DEBUG, "DeviceName=%s, DeviceID=%s", pDevName, pDevID);
    if (Write(body) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CRequestFingerPrintKey::SendRequest Write Data failed!");
        return V4_E_SEND_DATA_FAILED;
    }
    return 0;
}

// Reads the status, then the key length, then the key. The length is read only after a zero
// status; any other status is translated by V4Error and returned.
int CRequestFingerPrintKey::RecvResponse()
{
    uint32_t status = 0;
    if (ReadStatus(&status) != 0) {
        TvnWriteLog(V4LOG_ERROR, "RequestFingerPrintKey::RecvResponse Read errno failed!");
        return V4_E_RECV_DATA_FAILED;
    }
    TvnWriteLog(V4LOG_DEBUG, "RequestFingerPrintKey::RecvResponse nErrNo=%0x\n", status);
    if (status != 0) {
        int v4 = CServerErrorHandler::V4Error(status);
        TvnWriteLog(V4LOG_ERROR,
                    "CRequestFingerPrintKey::RecvResponse Read key from server failed,errno=%0x!, v4errno=%d", status,
                    v4);
        return v4;
    }
    unsigned keyLen = 0;
    if (!gwreply::ReadBe16(m_pCommClient, keyLen)) {
        TvnWriteLog(V4LOG_ERROR, "RequestFingerPrintKey::RecvResponse Read keylen failed!");
        return V4_E_RECV_DATA_FAILED;
    }
    if (keyLen == 0 || keyLen > kMaxKey) {
        // An empty key is none; a longer one would not be this key once cut.
        TvnWriteLog(V4LOG_ERROR, "RequestFingerPrintKey::RecvResponse Read keylen error,keylen=%d", (int)keyLen);
        return V4_E_RECV_DATA_FAILED;
    }
    // The key is read into a zeroed local buffer first, so m_szKeyValue changes only after the
    // whole key has arrived.
    char key[256] = {0};
    int ret = 0;
    if (m_pCommClient->ReadNData(key, (int)keyLen) != 1) {
        TvnWriteLog(V4LOG_ERROR, "RequestFingerPrintKey::RecvResponse Read key value failed");
        ret = V4_E_RECV_DATA_FAILED;
    } else {
        memcpy(m_szKeyValue, key, sizeof(m_szKeyValue));
    }
    memset(key, 0, sizeof(key));
    return ret;
}

// The result is terminated for any valid size, because the last byte is left out of the copy. A
// 16-byte buffer takes at most 15 characters and a longer key is cut without an error, so callers
// need 256 bytes for the longest accepted key. After a failed exchange the result is an empty
// string with return value 0.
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

int CDeleteFingerPrintKey::Init(IAuthServer* ps)
{
    if (ps == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CDeleteFingerPrintKey Init error, auth server is NULL!");
        return V4_E_INNER_DATA_ERROR;
    }
    return Open(ps, GetDomainType(), "CDeleteFingerPrintKey Init error, create comm client failed!",
                "CDeleteFingerPrintKey Init error, server addr list is NULL!");
}

// The id is checked before Init connects; a null session is caught by Init itself. As in the key
// request, ret holds the first failing step and Close follows every attempt to connect.
int CDeleteFingerPrintKey::DoDelete(IAuthServer* ps, const char* pDevID)
{
    if (pDevID == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CDeleteFingerPrintKey::DoDelete pDevID is null");
        return V4_E_INNER_DATA_ERROR;
    }
    if (strlen(pDevID) + 1 + 2 > kMaxDeleteRequest) {
        TvnWriteLog(V4LOG_ERROR, "CDeleteFingerPrintKey::DoDelete device id too long");
        return V4_E_PARAMETER_INVALID;
    }
    int ret = Init(ps);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "CDeleteFingerPrintKey::DoDelete Init function failed");
    } else if ((ret = SendRequest(pDevID)) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CDeleteFingerPrintKey::DoDelete SendRequest function failed");
    } else if ((ret = RecvResponse()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CDeleteFingerPrintKey::DoDelete RecvResponse function failed");
    }
    Close();
    return ret;
}

// The body is a 16-bit length and the id with its terminating zero; an id of 10 characters gives
// 11 as the length and 13 bytes in all. DoDelete has already bounded the size.
int CDeleteFingerPrintKey::SendRequest(const char* pDevID)
{
    size_t l = strlen(pDevID) + 1;
    std::string body;
    gwreply::PutBe16(body, (unsigned)l);
    body.append(pDevID, l);
    TvnWriteLog(V4LOG_DEBUG, "DeviceID=%s", pDevID);
    if (Write(body) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CDeleteFingerPrintKey::SendRequest Write Data failed!");
        return V4_E_SEND_DATA_FAILED;
    }
    return 0;
}

int CDeleteFingerPrintKey::RecvResponse()
{
    uint32_t status = 0;
    if (ReadStatus(&status) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CDeleteFingerPrintKey::RecvResponse Read errno failed!");
        return V4_E_RECV_DATA_FAILED;
    }
    TvnWriteLog(V4LOG_DEBUG, "CDeleteFingerPrintKey::RecvResponse nErrNo=%0X\n", status);
    // The status is the whole answer to a deletion; nothing more is read after it.
    if (status == 0) return 0;
    int v4 = CServerErrorHandler::V4Error(status);
    TvnWriteLog(V4LOG_ERROR, "CDeleteFingerPrintKey::RecvResponse Read errno=%d!", v4);
    return v4;
}

std::string CReportTerminalInfo::MakeTernimalJsonStr()
{
    stTermianlInfo info;
    // Fields that GetTerminalInfoStruct leaves alone thus read as empty texts and are dropped
    // below.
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
        // Takes the text up to its first zero or 260 bytes, whichever comes first. Empty texts are
        // left out of the report, so the receiver sees a missing name instead of an empty value;
        // OSType is added in any case.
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
    // The report is built and measured before the channel is opened, so one that is too long costs
    // no connection.
    std::string json = MakeTernimalJsonStr();
    if (json.size() + 1 + 4 > kMaxReport) {
        TvnWriteLog(V4LOG_ERROR, "ReportTerminalInfo::SendRequest report of %d bytes too long", (int)json.size());
        return V4_E_PARAMETER_INVALID;
    }
    int ret = Open(ps, GetDomainType(), "ReportTerminalInfo Init error, create commclient failed!",
                   "ReportTerminalInfo GetCurServer failed");
    // Compared with the result of Open only, so nothing is sent in this case. Other failures of
    // Open are returned as they are.
    if (ret == -600) {
        // A gateway that does not know this request counts as reported.
        TvnWriteLog(V4LOG_INFO, "ReportTerminalInfo::DoRequest Init server not supported ReportTerminalinfo");
        TvnWriteLog(V4LOG_ERROR, "ReportTerminalInfo::DoRequest Init function failed");
        ret = 0;
    } else if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "ReportTerminalInfo::DoRequest Init function failed");
    } else if ((ret = SendRequest(json)) != 0) {
        TvnWriteLog(V4LOG_ERROR, "ReportTerminalInfo::DoRequest SendRequest function failed");
    } else if ((ret = RecvResponse()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "ReportTerminalInfo::DoRequest RecvResponse function failed");
    }
    Close();
    return ret;
}

// The 32-bit length counts the terminating zero, which is sent too: 300 bytes of JSON give a
// length of 301 and a body of 305 bytes.
int CReportTerminalInfo::SendRequest(const std::string& json)
{
    std::string body;
    gwreply::PutBe32(body, (uint32_t)json.size() + 1);
    body.append(json.c_str(), json.size() + 1);
    TvnWriteLog(V4LOG_DEBUG, "CReportTerminalInfo;SendRequest:%s", json.c_str());
    if (Write(body) != 0) {
        TvnWriteLog(V4LOG_ERROR, "ReportTerminalInfo::SendRequest Write Data failed!");
        return V4_E_SEND_DATA_FAILED;
    }
    return 0;
}

// Returns 0 for a zero status, V4_E_RECV_DATA_FAILED if no status could be read, and otherwise the
// gateway's number as translated by V4Error.
int CReportTerminalInfo::RecvResponse()
{
    uint32_t status = 0;
    if (ReadStatus(&status) != 0) {
        TvnWriteLog(V4LOG_ERROR, "ReportTerminalInfo::RecvResponse Read errno failed!");
        return V4_E_RECV_DATA_FAILED;
    }
    TvnWriteLog(V4LOG_DEBUG, "ReportTerminalInfo::RecvResponse nErrNo=%0x\n", status);
    if (status == 0) {
        TvnWriteLog(V4LOG_INFO, "ReportTerminalInfo::RecvResponse from server success");
        return 0;
    }
    int v4 = CServerErrorHandler::V4Error(status);
    TvnWriteLog(V4LOG_ERROR, "ReportTerminalInfo::RecvResponse from server failed,errno=%0x!, v4errno=%d", status, v4);
    return v4;
}

// The instance is created on the first call, which C++11 makes safe between threads, and it lasts
// until the program ends. Callers must not delete it.
CLogoutAuth* CLogoutAuth::Instance()
{
    static CLogoutAuth s_instance;
    return &s_instance;
}

// Opening the channel with the logout domain type is the whole request: a zero from Init counts as
// logged out, and no body is written or status read. Returns -1 for a missing session or channel,
// -3 for a missing address and -2 if Init fails.
int CLogoutAuth::LogoutAuth(IAuthServer* ps)
{
    if (ps == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "LogoutAuth get local vpn server point is null");
        return -1;
    }
    ServerAddrPTR addr = ps->GetCurServer();
    if (!addr) return -3;
    // Owned locally instead of through a member, so the shared instance keeps no channel between
    // calls and the early return needs no cleanup.
    std::unique_ptr<CChannelBase> ch(CCommFactory::Instance()->Create(ps));
    if (!ch) {
        TvnWriteLog(V4LOG_ERROR, "LogoutAuth Create CommClient Failed!");
        return -1;
    }
    int ret = 0;
    if (ch->Init(addr->szIp, addr->nPort, GetDomainType(), false) == 0) {
        TvnWriteLog(V4LOG_INFO, "LogoutAuth %s Success!", ps->server_name().c_str());
    } else {
        std::string where = std::string("[") + addr->szIp + ":" + std::to_string(addr->nPort) + "]";
        TvnWriteLog(V4LOG_ERROR, "LogoutAuth Send Logout CMD to Server Failed!%s", where.c_str());
        ret = -2;
    }
    // Close is called after a failed Init as well; the unique_ptr then frees the channel on
    // return.
    ch->Close();
    return ret;
}
