/*
 * Sends the fingerprint data, with a domain and a user name, in one record and reads the final
 * reply. DoAuth first makes sure there is a channel and that it hides secrets, then calls
 * SendRequest and RecvResponse, which both use the channel member DoAuth has set. Whatever the
 * outcome, the channel is let go at the end, and a failure gets its text there.
 */
#include "PCFingerprintAuthMethod.h"

#include <openssl/crypto.h>

#include <TvnLog.h>

#include <cstring>
#include <string>

#include "ChannelBase.h"
#include "GatewayReply.h"
#include "IAuthServer.h"
#include "v4_error.h"

using namespace gwreply;

CPCFingerprintAuthMethod::CPCFingerprintAuthMethod(const _st_UserCredential* pUserCred) : IAuthMethod(pUserCred, 6)
{
    // The source field may be full, so its length is measured within its size. A longer value is
    // cut to the member's size less one: the last byte is not written here and must be zero for
    // the later strlen.
    const size_t f = strnlen(m_Credinfo.szFingerprintData, sizeof(m_Credinfo.szFingerprintData));
    memcpy(m_szFingerprintData, m_Credinfo.szFingerprintData, f < sizeof(m_szFingerprintData) ? f : sizeof(m_szFingerprintData) - 1);
    const size_t n = strnlen(m_Credinfo.szSystemUserName, sizeof(m_Credinfo.szSystemUserName));
    memcpy(m_szUserName, m_Credinfo.szSystemUserName, n < sizeof(m_szUserName) ? n : sizeof(m_szUserName) - 1);
}

CPCFingerprintAuthMethod::~CPCFingerprintAuthMethod()
{
    // This is a second copy beside the one in m_Credinfo, which the base destructor wipes.
    OPENSSL_cleanse(m_szFingerprintData, sizeof(m_szFingerprintData));
}

int CPCFingerprintAuthMethod::SendRequest()
{
    if (m_szFingerprintData[0] == '\0') {
        TvnWriteLog(V4LOG_ERROR, "CPCFingerprintAuthMethod::SendRequest: FingerprintData is NULL!");
        return V4_E_PARAMETER_INVALID;
    }
    if (!m_pSSLChannel) {
        TvnWriteLog(V4LOG_ERROR, "CPCFingerprintAuthMethod::SendRequest: m_pAuthenticate is NULL");
        return V4_E_INNER_DATA_ERROR;
    }
    // These lengths count no zero byte, and none is sent.
    const size_t d = strlen(m_szADDomain), n = strlen(m_szUserName), f = strlen(m_szFingerprintData);
    std::string record = {1, 6};
    // The 8 is the three length fields: two bytes each for domain and name, four for the
    // fingerprint. With no domain, a name of 5 and data of 100 the body is 113 bytes and the
    // record 119. An empty domain still sends its length 0.
    PutBe32(record, (uint32_t)(d + n + f + 8));
    PutBe16(record, (unsigned)d);
    record.append(m_szADDomain, d);
    PutBe16(record, (unsigned)n);
    record.append(m_szUserName, n);
    PutBe32(record, (uint32_t)f);
    record.append(m_szFingerprintData, f);
    const int written = m_pSSLChannel->WriteNData(record.data(), (int)record.size());
    // The record holds the fingerprint in plain form, so it is wiped before the result is checked
    // and a failed write leaves no copy in it.
    OPENSSL_cleanse(&record[0], record.size());
    if (written != 1) {
        TvnWriteLog(V4LOG_ERROR, "CPCFingerprintAuthMethod::SendRequest: WriteNData failed");
        return V4_E_SEND_DATA_FAILED;
    }
    return 0;
}

int CPCFingerprintAuthMethod::RecvResponse()
{
    if (!m_pSSLChannel) return V4_E_INNER_DATA_ERROR;
    // The first rule maps an unknown gateway number to the same code, so it stays as it is. No
    // refusal text is read.
    return ReadFinalReply(m_pSSLChannel.get(),
                          SReplyRules{V4_E_GATEWAY_UNKOWN_ERROR, V4_E_RECV_DATA_FAILED, true, false}, m_sResponse);
}

int CPCFingerprintAuthMethod::DoAuth(IAuthServer* server)
{
    int ret = 0;
    if (server == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CPCFingerprintAuthMethod::DoAuth server is null!");
        ret = V4_E_PARAMETER_INVALID;
    } else if (!(m_pSSLChannel = server->GetAuthChannel())) {
        TvnWriteLog(V4LOG_ERROR, "CPCFingerprintAuthMethod GetAuthChannel failed!");
        ret = V4_E_PARAMETER_INVALID;
    } else if (!ChannelHidesSecrets(m_pSSLChannel.get())) {
        TvnWriteLog(V4LOG_ERROR, "CPCFingerprintAuthMethod: the channel has no TLS, the fingerprint is not sent");
        // Decided before SendRequest runs, so none of the record has gone out.
        ret = V4_E_NOT_SUPPORT;
    } else if ((ret = SendRequest()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CPCFingerprintAuthMethod SendRequest failed!");
    } else if ((ret = RecvResponse()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CPCFingerprintAuthMethod RecvResponse failed!");
    }
    // Also run when server was null or gave no channel; resetting an empty pointer does nothing.
    m_pSSLChannel.reset();
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "CPCFingerprintAuthMethod failed,nRet=%d", ret);
        // The gateway sends no text: the user sees the number's own.
        setErrorInfo(ret == V4_E_NOT_SUPPORT ? "未加密的通道不支持指纹认证" : v4_err_desp(ret).c_str(), m_ErrorNo);
    }
    return ret;
}
