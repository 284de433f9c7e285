#include "IAuthMethod.h"

#include <openssl/crypto.h>

#include <TvnLog.h>

#include <cstring>

#include "ChannelBase.h"
#include "GatewayReply.h"
#include "ServerErrorHandler.h"
#include "v4_error.h"

using namespace gwreply;

namespace {
const char kServerGone[] = "服务器断开";
}

IAuthMethod::IAuthMethod(const _st_UserCredential* cred, int authType) : m_authType(authType), m_pCredinfo(&m_Credinfo)
{
    if (cred != nullptr) m_Credinfo = *cred;
}

IAuthMethod::~IAuthMethod() { OPENSSL_cleanse(&m_Credinfo, sizeof(m_Credinfo)); }

void IAuthMethod::setErrorInfo(const char* errBuf, int errNo)
{
    CopyCut(errBuf ? errBuf : "", m_ErrorBuf, sizeof(m_ErrorBuf));
    m_ErrorNo = errNo;
}

int IAuthMethod::Fail(int code, const char* text)
{
    setErrorInfo(text, code);
    return code;
}

int IAuthMethod::ReadFinalReply(CChannelBase* ch, int unknownError, SAuthResponseHeader& resp)
{
    if (ch == nullptr) return V4_E_INNER_DATA_ERROR;
    unsigned char head[6];
    if (ch->ReadNData((char*)head, 6) != 1) return Fail(V4_E_RECV_DATA_FAILED, kServerGone);
    const uint32_t number = ((uint32_t)head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    resp.nErrNo = (int32_t)number;
    if (number != 0) {
        m_ErrorNo = (int)number;
        int local = CServerErrorHandler::V4Error(number);
        if (local == V4_E_GATEWAY_UNKOWN_ERROR) local = unknownError;
        unsigned len = 0;
        if (!ReadBe16(ch, len) || !ReadText(ch, len, m_ErrorBuf, sizeof(m_ErrorBuf))) {
            return Fail(V4_E_RECV_DATA_FAILED, kServerGone);
        }
        TvnWriteLog(V4LOG_ERROR, "login method %d refused: gateway error %x, local %d, %s", m_authType, number, local,
                    m_ErrorBuf);
        return local;
    }
    resp.nAuthProcessState = head[4];
    resp.nAuthType = head[5];
    if (head[4] != 0 && head[5] == 18) {
        // The environment-check flag; its factor reads it.
        unsigned flag = 0;
        if (!ReadBe16(ch, flag)) return Fail(V4_E_RECV_DATA_FAILED, kServerGone);
    }
    m_authCompleteState = head[4];
    m_NextAuthType = head[5];
    return 0;
}

int IAuthMethod::DoAuth(IAuthServer*)
{
    TvnWriteLog(V4LOG_ERROR, "login method %d has no gateway exchange in this build", m_authType);
    return Fail(V4_E_NOT_SUPPORT, "login method not available");
}

int IAuthMethod::VerifyCredential() { return 0; }
