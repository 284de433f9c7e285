/*
 * Runs the certificate login over the session's authentication channel. DoAuth takes the channel,
 * SendRequest writes one fixed record, and RecvResponse hands the reply to the base's
 * ReadFinalReply, which leaves the completion state and the next factor in the base's fields. The
 * channel member is set only while DoAuth runs, so SendRequest and RecvResponse need it set first.
 */
#include "CertAuthMethod.h"

#include <TvnLog.h>

#include "ChannelBase.h"
#include "IAuthServer.h"
#include "v4_error.h"

CCertAuthMethod::CCertAuthMethod(const _st_UserCredential* pUserCred) : CertAuthMethodBase(pUserCred, 1)
{
    m_NextAuthType = 1;
    // Nonzero until RecvResponse sees success: a login that stops at the send does not leave 0
    // here.
    m_ErrorNo = 1;
}

int CCertAuthMethod::SendRequest()
{
    // The second byte is the auth type; the last four are the body length, 0 because nothing
    // follows.
    static const char request[6] = {1, 1, 0, 0, 0, 0};
    return m_pSSLChannel->WriteNData(request, sizeof(request)) == 1 ? 0 : -1;
}

int CCertAuthMethod::RecvResponse()
{
    int ret = ReadFinalReply(m_pSSLChannel.get(),
                             SReplyRules{V4_E_GATEWAY_CERT_AUTH_FAILED, V4_E_INNER_DATA_ERROR, true, true}, m_sResponse);
    // A refusal without a text still tells the user something.
    if (m_sResponse.nErrNo != 0 && ret != V4_E_RECV_DATA_FAILED && m_ErrorBuf[0] == '\0') {
        setErrorInfo("服务器未返回错误信息", m_ErrorNo);
    }
    // ReadFinalReply leaves m_ErrorNo alone on success, so the constructor's 1 is cleared here.
    if (ret == 0) m_ErrorNo = 0;
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR,
                    "Certificate Auth Recv Response error, nRet:%d, m_ErrorNo:%0x, m_authType:%d, m_ErrorBuf:%s", ret,
                    (unsigned)m_ErrorNo, m_authType, m_ErrorBuf);
    } else if (m_authCompleteState != 0) {
        TvnWriteLog(V4LOG_INFO, "Cert Auth Ok! Continue Next:%d", m_NextAuthType);
    }
    return ret;
}

int CCertAuthMethod::DoAuth(IAuthServer* server)
{
    if (server == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CCertAuthMethod::DoAuth server is null!");
        return V4_E_PARAMETER_INVALID;
    }
    m_pSSLChannel = server->GetAuthChannel();
    int ret = 0;
    if (!m_pSSLChannel) {
        TvnWriteLog(V4LOG_ERROR, "CCertAuthMethod GetAuthChannel failed!");
        ret = V4_E_PARAMETER_INVALID;
    } else if (SendRequest() != 0) {
        TvnWriteLog(V4LOG_ERROR, "CCertAuthMethod SendRequest failed!");
        ret = V4_E_SEND_REQUEST_FAILED;
    } else if ((ret = RecvResponse()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CCertAuthMethod RecvResponse failed!");
    }
    // The method lives on as the session's: it must not keep the connection open.
    m_pSSLChannel.reset();
    return ret;
}
