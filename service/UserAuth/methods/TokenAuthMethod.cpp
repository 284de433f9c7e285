/*
 * Sends the token to the gateway in one record and reads the verdict through ReadFinalReply.
 * DoAuth asks ChannelHidesSecrets about the channel before it calls SendRequest, which does not
 * ask again, so that order must be kept. Whatever step fails after the channel was requested, the
 * common tail releases the channel and sets a text for the error.
 */
#include "TokenAuthMethod.h"

#include <openssl/crypto.h>

#include <TvnLog.h>

#include <cstring>

#include "ChannelBase.h"
#include "GatewayReply.h"
#include "IAuthServer.h"
#include "v4_error.h"

using namespace gwreply;

CTokenAuthMethod::CTokenAuthMethod(const _st_UserCredential* pUserCred) : IAuthMethod(pUserCred, 5)
{
    // The token's characters end at its first zero byte.
    const std::string& token = m_Credinfo.strToken;
    // A token "abc", zero, "def" is stored as "abc". The size then equals the C string's length,
    // which SendRequest relies on when it appends size plus one bytes.
    m_strToken.assign(token.c_str(), strnlen(token.c_str(), token.size()));
}

CTokenAuthMethod::~CTokenAuthMethod()
{
    // Has to happen in the destructor's body, before the string member releases its storage.
    if (!m_strToken.empty()) OPENSSL_cleanse(&m_strToken[0], m_strToken.size());
}

int CTokenAuthMethod::SendRequest()
{
    const size_t t = m_strToken.size();
    if (t == 0) {
        TvnWriteLog(V4LOG_ERROR, "CTokenAuthMethod::SendRequest:m_szToken is NULL!");
        return V4_E_PARAMETER_INVALID;
    }
    // The limit also keeps the token length plus its zero, at most 15991, within the 16-bit field.
    if (t > kMaxToken) {
        TvnWriteLog(V4LOG_ERROR, "CTokenAuthMethod::SendRequest: token of %zu bytes does not fit", t);
        return V4_E_PARAMETER_INVALID;
    }
    if (!m_pSSLChannel) {
        TvnWriteLog(V4LOG_ERROR, "CTokenAuthMethod::SendRequest:m_pSSLChannel is NULL");
        return V4_E_INNER_DATA_ERROR;
    }
    std::string record = {1, 5};
    // The 4 extra bytes are the single byte 1, the 2-byte token length and the token's zero: a
    // token of 100 bytes gives 104 here and 101 in the inner length.
    PutBe32(record, (uint32_t)(t + 4));
    record += '\1';
    PutBe16(record, (unsigned)(t + 1));
    record.append(m_strToken.c_str(), t + 1);
    const int written = m_pSSLChannel->WriteNData(record.data(), (int)record.size());
    // The record holds a readable copy of the token, so it is wiped before the result is looked
    // at, for success and failure alike.
    OPENSSL_cleanse(&record[0], record.size());
    if (written != 1) {
        TvnWriteLog(V4LOG_ERROR, "CTokenAuthMethod::SendRequest: WriteNData failed");
        return V4_E_SEND_DATA_FAILED;
    }
    return 0;
}

int CTokenAuthMethod::RecvResponse()
{
    if (!m_pSSLChannel) {
        TvnWriteLog(V4LOG_ERROR, "CTokenAuthMethod::RecvResponse:m_pSSLChannel is null");
        return V4_E_INNER_DATA_ERROR;
    }
    return ReadFinalReply(m_pSSLChannel.get(),
                          SReplyRules{V4_E_GATEWAY_UNKOWN_ERROR, V4_E_RECV_DATA_FAILED, true, false}, m_sResponse);
}

int CTokenAuthMethod::DoAuth(IAuthServer* server)
{
    if (server == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CTokenAuthMethod::DoAuth server is null!");
        return Fail(V4_E_PARAMETER_INVALID, v4_err_desp(V4_E_PARAMETER_INVALID).c_str());
    }
    m_pSSLChannel = server->GetAuthChannel();
    int ret = 0;
    if (!m_pSSLChannel) {
        TvnWriteLog(V4LOG_ERROR, "CTokenAuthMethod GetAuthChannel failed!");
        ret = V4_E_PARAMETER_INVALID;
    } else if (!ChannelHidesSecrets(m_pSSLChannel.get())) {
        TvnWriteLog(V4LOG_ERROR, "CTokenAuthMethod: the channel has no TLS, the token is not sent");
        // The tail recognises this code and shows a message about the unencrypted channel instead
        // of the code's general text.
        ret = V4_E_NOT_SUPPORT;
    } else if ((ret = SendRequest()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CTokenAuthMethod SendRequest failed!");
    } else if ((ret = RecvResponse()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CTokenAuthMethod RecvResponse failed!");
    }
    m_pSSLChannel.reset();
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "CTokenAuthMethod failed,nRet=%d", ret);
        // The gateway sends no text: the user sees the number's own.
        const int gateway = m_ErrorNo;
        // The second argument is the number already held in m_ErrorNo, not the local code in ret.
        setErrorInfo(ret == V4_E_NOT_SUPPORT ? "未加密的通道不支持令牌认证" : v4_err_desp(ret).c_str(), gateway);
    }
    return ret;
}
