/*
 * Handles the SMS code factor in two phases. First SendAuthRequest asks for a code and
 * RecvIntervalTime reads the answer, both on a channel the caller passes in. Later SetMessageCode
 * stores what the user typed, and DoAuth submits it and reads the final reply on the server's
 * authentication channel. The code is good for one submission, since SendMessageCode wipes it.
 */
#include "MessageAuthMethod.h"

#include <openssl/crypto.h>

#include <TvnLog.h>

#include <cstring>
#include <string>

#include "AuthDefs.h"
#include "AutoAuthTrigger.h"
#include "ChannelBase.h"
#include "GatewayReply.h"
#include "IAuthServer.h"
#include "ServerErrorHandler.h"
#include "v4_error.h"

using namespace gwreply;

namespace {
// The longest refusal text the gateway may send with an interval reply.
const unsigned kMaxIntervalText = 1024;
}  // namespace

CMessageAuthMethod::~CMessageAuthMethod() { OPENSSL_cleanse(m_szMessageCode, sizeof(m_szMessageCode)); }

int CMessageAuthMethod::SetMessageCode(const char* pMessageCode, int nCodeLen)
{
    int ret = -1;
    // At most 99 bytes, so the 100-byte buffer keeps a zero at its end for the strlen calls.
    if (pMessageCode != nullptr && nCodeLen >= 1 && nCodeLen <= 99) {
        // Without the wipe a shorter code would keep the old one's tail: 9876 over 123456 would
        // read 987656.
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

int CMessageAuthMethod::SendAuthRequest(CChannelBase* ch)
{
    // The body is one byte, 1, which asks for a code; the record that submits the code starts its
    // body with 2 instead.
    static const char request[7] = {1, 16, 0, 0, 0, 1, 1};
    if (ch == nullptr || ch->WriteNData(request, sizeof(request)) != 1) {
        TvnWriteLog(V4LOG_ERROR, "CMessageAuthMethod::SendAuthRequest Write Data failed!");
        return V4_E_SEND_REQUEST_FAILED;
    }
    return 0;
}

// The answer starts with a four-byte error number. After 0 comes the two-byte interval, which is
// both stored and returned, so a result of 0 to 65535 is an interval and not a status. After any
// other number come two bytes, a text length and the text.
int CMessageAuthMethod::RecvIntervalTime(CChannelBase* ch, char* pszErrorInfo, int len)
{
    std::string text;
    int ret = 0;
    uint32_t number = 0;
    unsigned value = 0;
    if (ch == nullptr || !ReadBe32(ch, number)) {
        text = kServerGone;
        ret = V4_E_RECV_DATA_FAILED;
    } else if (number == 0) {
        if (ReadBe16(ch, value)) {
            m_nIntervalTime = (uint16_t)value;
            ret = (int)value;
        } else {
            text = kServerGone;
            ret = V4_E_RECV_DATA_FAILED;
        }
    } else {
        TvnWriteLog(V4LOG_ERROR, "Server Response Auth ErrNo:%x", number);
        // version is not used, but its two bytes must be read to reach the text length.
        unsigned version = 0, n = 0;
        char refusal[256] = {0};
        if (!ReadBe16(ch, version) || !ReadBe16(ch, n)) {
            text = kServerGone;
            // The length is checked before any text is read, so a zero or oversized one ends the
            // call with a fixed text instead of the gateway's.
            ret = V4_E_RECV_DATA_FAILED;
        } else if (n == 0 || n > kMaxIntervalText) {
            TvnWriteLog(V4LOG_WARN, "Recv Errorinfo len is invalid!len:%u", n);
            text = "服务器数据错误";
            ret = V4_E_RECV_DATA_FAILED;
        } else if (!ReadText(ch, n, refusal, sizeof(refusal))) {
            text = kServerGone;
            ret = V4_E_RECV_DATA_FAILED;
        } else {
            text = refusal;
            ret = CServerErrorHandler::V4Error(number);
            if (ret == V4_E_GATEWAY_UNKOWN_ERROR) ret = V4_E_INNER_DATA_ERROR;
            TvnWriteLog(V4LOG_ERROR, "SMS code request refused: %s", refusal);
        }
    }
    if (pszErrorInfo != nullptr && len > 0) CopyCut(text, pszErrorInfo, (size_t)len);
    TvnWriteLog(V4LOG_INFO, " CMessageAuthMethod RecvIntervalTime=%d", ret);
    return ret;
}

// Expects a non-null channel, which DoAuth has checked. An empty code is refused before anything
// is written.
int CMessageAuthMethod::SendMessageCode(CChannelBase* ch)
{
    const size_t n = strlen(m_szMessageCode);
    if (n == 0) return Fail(V4_E_PARAMETER_INVALID, "短信验证码为空");
    std::string record = {1, 16};
    // The body is the kind byte, a two-byte length and the code with its zero byte: 1 + 2 + (n +
    // 1) = n + 4. For 123456 that is 10, and the whole record is 16 bytes.
    PutBe32(record, static_cast<uint32_t>(n + 4));
    record += '\2';
    PutBe16(record, static_cast<unsigned>(n + 1));
    record.append(m_szMessageCode, n + 1);
    int written = ch->WriteNData(record.data(), static_cast<int>(record.size()));
    // Both copies are wiped before the result is looked at, so a failed write loses the code too:
    // another try needs SetMessageCode first.
    OPENSSL_cleanse(&record[0], record.size());
    OPENSSL_cleanse(m_szMessageCode, sizeof(m_szMessageCode));
    if (written != 1) {
        TvnWriteLog(V4LOG_ERROR, "Send MessageCode failed!");
        return Fail(V4_E_SEND_REQUEST_FAILED, kServerGone);
    }
    return 0;
}

int CMessageAuthMethod::DoAuth(IAuthServer* server)
{
    if (server == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CMessageAuthMethod::DoAuth server is null!");
        return V4_E_PARAMETER_INVALID;
    }
    // Held in a local, so this method's share of the channel ends with the call.
    CChannelBasePTR ch = server->GetAuthChannel();
    if (!ch) {
        TvnWriteLog(V4LOG_ERROR, "CMessageAuthMethod GetAuthChannel failed!");
        return V4_E_PARAMETER_INVALID;
    }
    // Only a login waiting for its code goes on: an automatic
    // re-authentication cannot ask the user.
    if (server->IsAuthing() && !server->IsEnableFlag(AUTHSERVER_FLAG_ENABLE_ASYN_LOGIN)) {
        // Automatic re-authentication is switched off for this server, as another round would meet
        // the same factor with no user to ask.
        CAutoAuthTrigger::Instance()->CloseAutoReAuth(server);
        TvnWriteLog(V4LOG_ERROR, "CMessageAuthMethod::DoAuth:unsupport reconnect mobile msg!");
        return Fail(V4_E_NOT_SUPPORT, "不支持自动重连短信认证");
    }
    if (!m_pReply) TvnWriteLog(V4LOG_ERROR, "no one waits for the login's answer");
    int ret = SendMessageCode(ch.get());
    if (ret != 0) {
        // The false rule keeps the reader from expecting environment-check flag bytes after next
        // type 18; those follow only the first methods' replies. A refusal's text is read.
        TvnWriteLog(V4LOG_ERROR, "SendMessageCode failed!");
    } else if ((ret = ReadFinalReply(ch.get(), SReplyRules{V4_E_RECV_DATA_FAILED, V4_E_INNER_DATA_ERROR, false, true},
                                     m_sResponse)) != 0) {
        TvnWriteLog(V4LOG_ERROR, "RecvResponse failed!");
    }
    TvnWriteLog(V4LOG_INFO, "CMessageAuthMethod DoAuth nRet=%d", ret);
    return ret;
}
