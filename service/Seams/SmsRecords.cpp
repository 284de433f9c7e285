// Gateway records of the SMS code factor: the code submission and its final
// reply. Integers are big-endian.
#include <openssl/crypto.h>

#include <TvnLog.h>

#include <cstring>
#include <string>

#include "AuthDefs.h"
#include "AuthMethods.h"
#include "AutoAuthTrigger.h"
#include "ChannelBase.h"
#include "GatewayReply.h"
#include "IAuthServer.h"
#include "v4_error.h"

using namespace gwreply;

namespace {
const char kServerGone[] = "服务器断开";
}

// OPENSSL_cleanse is used because a plain memset just before destruction may be optimised away.
CMessageAuthMethod::~CMessageAuthMethod() { OPENSSL_cleanse(m_szMessageCode, sizeof(m_szMessageCode)); }

int CMessageAuthMethod::SetMessageCode(const char* pMessageCode, int nCodeLen)
{
    int ret = -1;
    if (pMessageCode != nullptr && nCodeLen >= 1 && nCodeLen <= 99) {
        // Wiping first removes the tail of a longer earlier code: without it, "1234" stored over
        // "567890" would read "123490". A rejected call never gets here and leaves the earlier
        // code in place.
        OPENSSL_cleanse(m_szMessageCode, sizeof(m_szMessageCode));
        memcpy(m_szMessageCode, pMessageCode, static_cast<size_t>(nCodeLen));
        ret = 0;
    } else {
        TvnWriteLog(V4LOG_ERROR, "Set MessageCode is invalid!");
    }
    // The code is a secret: only its length is logged.
    TvnWriteLog(V4LOG_INFO, " CMessageAuthMethod SetMessageCode end =%d, code length %zu", ret,
                strlen(m_szMessageCode));
    return ret;
}

// Sends the code stored by SetMessageCode as one record and lets RecvResponse decide the result,
// so SetMessageCode must have succeeded first.
int CMessageAuthMethod::DoAuth(IAuthServer* server)
{
    if (server == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CMessageAuthMethod::DoAuth server is null!");
        return V4_E_PARAMETER_INVALID;
    }
    CChannelBasePTR ch = server->GetAuthChannel();
    if (!ch) {
        TvnWriteLog(V4LOG_ERROR, "CMessageAuthMethod GetAuthChannel failed!");
        return V4_E_PARAMETER_INVALID;
    }
    // Only a login waiting for its code goes on: an automatic
    // re-authentication cannot ask the user.
    if (server->IsAuthing() && !server->IsEnableFlag(AUTHSERVER_FLAG_ENABLE_ASYN_LOGIN)) {
        CAutoAuthTrigger::Instance()->CloseAutoReAuth(server);
        TvnWriteLog(V4LOG_ERROR, "CMessageAuthMethod::DoAuth:unsupport reconnect mobile msg!");
        return Fail(-1, "不支持自动重连短信认证");
    }
    // A missing handler is only logged; the exchange goes on without it.
    if (!m_pUILoginCMDHandler) TvnWriteLog(V4LOG_ERROR, "GetCMDHandler is null");
    const size_t n = strlen(m_szMessageCode);
    if (n == 0) return Fail(V4_E_PARAMETER_INVALID, "短信验证码为空");
    std::string record = {1, 16};
    // The outer length covers a type byte, a two-byte inner length and the code with its
    // terminator. A six-digit code gives an outer length of 10 and an inner length of 7.
    PutBe32(record, static_cast<uint32_t>(n + 4));
    record += '\2';
    PutBe16(record, static_cast<unsigned>(n + 1));
    record.append(m_szMessageCode, n + 1);
    int written = ch->WriteNData(record.data(), static_cast<int>(record.size()));
    // The record holds a second copy of the code, so it is wiped before the write result is looked
    // at, which covers the failure path too.
    OPENSSL_cleanse(&record[0], record.size());
    if (written != 1) {
        TvnWriteLog(V4LOG_ERROR, "SendMessageCode failed!");
        return Fail(V4_E_SEND_REQUEST_FAILED, kServerGone);
    }
    int ret = RecvResponse(server);
    TvnWriteLog(V4LOG_INFO, "CMessageAuthMethod DoAuth nRet=%d", ret);
    return ret;
}

// Reads a six-byte head: a four-byte error number, then a state byte and the next login type. Only
// a nonzero error number is followed by a length and a text, which must then be read as well.
int CMessageAuthMethod::RecvResponse(IAuthServer* server)
{
    CChannelBasePTR ch = server->GetAuthChannel();
    unsigned char head[6];
    if (!ch || ch->ReadNData(reinterpret_cast<char*>(head), 6) != 1) {
        return Fail(V4_E_RECV_DATA_FAILED, kServerGone);
    }
    uint32_t number = (static_cast<uint32_t>(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    m_ErrorNo = static_cast<int>(number);
    if (number != 0) {
        unsigned len = 0;
        if (!ReadBe16(ch.get(), len) || !ReadText(ch.get(), len, m_ErrorBuf, sizeof(m_ErrorBuf))) {
            return Fail(V4_E_RECV_DATA_FAILED, "短信认证异常");
        }
        TvnWriteLog(V4LOG_ERROR, "CMessageAuthMethod:RecvResponse auth failed! Error Info is:%s", m_ErrorBuf);
        // Returned without Fail, so m_ErrorBuf keeps the gateway's own text and m_ErrorNo its
        // number.
        return V4_E_RECV_DATA_FAILED;
    }
    const int state = head[4];
    const int next = head[5];
    if (state == 0) {
        m_authCompleteState = 0;
        return 0;
    }
    if (state != 1) return Fail(V4_E_INNER_DATA_ERROR, "认证服务器出错");
    m_NextAuthType = next;
    // Types 17 and 18 also return 0, so a caller must look at m_authCompleteState to tell a
    // finished login (0) from one that needs another factor (1).
    if (next == 17 || next == 18) {
        m_authCompleteState = 1;
        TvnWriteLog(V4LOG_INFO, "CMessageAuthMethod Auth Ok! Continue Next:%d", next);
        return 0;
    }
    if (next == 16) return Fail(V4_E_INNER_DATA_ERROR, "认证服务器出错，不需重复短信认证");
    if (next >= 1 && next <= 3) return Fail(V4_E_INNER_DATA_ERROR, "认证服务器出错");
    return Fail(V4_E_INNER_DATA_ERROR, "未知的从认证类型");
}
