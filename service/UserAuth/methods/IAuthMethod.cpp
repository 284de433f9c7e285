/*
 * Holds what the login factors share: the private credential copy and its wiping, the error
 * fields, and the reading of the final reply. A derived method runs its own records and then calls
 * ReadFinalReply, which turns the gateway's answer into a local code and sets m_authCompleteState
 * and m_NextAuthType for the factor that may follow. The per-method differences come in through
 * SReplyRules.
 */
#include "IAuthMethod.h"

#include <openssl/crypto.h>

#include <TvnLog.h>

#include <cstring>

#include "ChannelBase.h"
#include "GatewayReply.h"
#include "ServerErrorHandler.h"
#include "TvnSimpleClient.h"
#include "TEnvCheckAuthMethod.h"
#include "v4_error.h"

using namespace gwreply;

namespace {
}

IAuthMethod::IAuthMethod(const _st_UserCredential* cred, int authType) : m_authType(authType), m_pCredinfo(&m_Credinfo)
{
    // A null credential is allowed and leaves the copy as it was default-built.
    if (cred != nullptr) m_Credinfo = *cred;
}

IAuthMethod::~IAuthMethod()
{
    // The token lives on the heap: its bytes are wiped there, and the text
    // fields before it in place (wiping the string object itself would lose
    // its buffer unwiped).
    std::string& token = m_Credinfo.strToken;
    if (!token.empty()) OPENSSL_cleanse(&token[0], token.size());
    // cppcheck-suppress comparePointers ; both point into m_Credinfo: the token's offset in it
    const size_t texts = (size_t)(reinterpret_cast<char*>(&token) - reinterpret_cast<char*>(&m_Credinfo));
    OPENSSL_cleanse(&m_Credinfo, texts);
}

bool IAuthMethod::ChannelHidesSecrets(CChannelBase* ch)
{
    // Communication type 1 sends the records as they are.
    return ch != nullptr && dynamic_cast<CTvnSimpleClient*>(ch) == nullptr;
}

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
    return ReadFinalReply(ch, SReplyRules{unknownError, V4_E_RECV_DATA_FAILED, true, true}, resp);
}

int IAuthMethod::ReadFinalReply(CChannelBase* ch, const SReplyRules& rules, SAuthResponseHeader& resp)
{
    if (ch == nullptr) return V4_E_INNER_DATA_ERROR;
    unsigned char head[6];
    // All six bytes are read even for a refusal: four of error number, high byte first, then the
    // process state and the next type. 00 00 01 02 gives number 258.
    if (ch->ReadNData((char*)head, 6) != 1) return Fail(V4_E_RECV_DATA_FAILED, kServerGone);
    const uint32_t number = ((uint32_t)head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    resp.nErrNo = (int32_t)number;
    if (number != 0) {
        m_ErrorNo = (int)number;
        int local = CServerErrorHandler::V4Error(number);
        // Only a number the table lacks is replaced by the method's own code; known numbers keep
        // their row.
        if (local == V4_E_GATEWAY_UNKOWN_ERROR) local = rules.unknownError;
        unsigned len = 0;
        if (rules.errorText && (!ReadBe16(ch, len) || !ReadText(ch, len, m_ErrorBuf, sizeof(m_ErrorBuf)))) {
            return Fail(V4_E_RECV_DATA_FAILED, kServerGone);
        }
        TvnWriteLog(V4LOG_ERROR, "login method %d refused: gateway error %x, local %d, %s", m_authType, number, local,
                    m_ErrorBuf);
        return local;
    }
    const int state = head[4];
    const int next = head[5];
    resp.nAuthProcessState = (uint8_t)state;
    // State 0 means no further factor: the next type is ignored and m_NextAuthType keeps its old
    // value.
    if (state == 0) {
        m_authCompleteState = 0;
        return 0;
    }
    resp.nAuthType = (uint8_t)next;
    // Stored before the checks below, so after a refused reply it may name a type that was not
    // accepted. m_authCompleteState is set only once they have passed.
    m_NextAuthType = next;
    // A further factor's own 1 is its only "go on".
    if (m_authType >= 16 && state != 1) {
        TvnWriteLog(V4LOG_ERROR, "login method %d: process state %d invalid", m_authType, state);
        return Fail(rules.protocolError, "认证服务器出错");
    }
    // This gives a repeated further factor its own text. A first method naming itself has no row
    // and falls through: type 1 is caught by the 1 to 3 check, type 4 by the range check after it.
    if (next == m_authType) {
        static const struct {
            int type;
            const char* text;
        } kRepeat[] = {
            {16, "认证服务器出错，不需重复短信认证"},
            {17, "认证服务器出错，不需重复终端绑定认证"},
            {18, "认证服务器出错，不需重复终端环境检测认证"},
        };
        for (const auto& r : kRepeat) {
            if (r.type == next) return Fail(rules.protocolError, r.text);
        }
    }
    if (next >= 1 && next <= 3) return Fail(rules.protocolError, "认证服务器出错");
    if (next < 16 || next > 18) return Fail(rules.protocolError, "未知的从认证类型");
    if (next == 18 && rules.readsEnvFlag) {
        // Cleared first, so a broken read cannot leave the flag of an earlier login in force.
        CTEnvCheckAuthMethod::SetEnvCheckFlag(0);
        unsigned char flag[2];
        if (ch->ReadNData((char*)flag, 2) != 1) return Fail(V4_E_RECV_DATA_FAILED, kServerGone);
        // The gateway sends the flag low byte first.
        CTEnvCheckAuthMethod::SetEnvCheckFlag((uint16_t)(flag[0] | (flag[1] << 8)));
    }
    m_authCompleteState = state;
    TvnWriteLog(V4LOG_INFO, "login method %d passed, next factor %d", m_authType, next);
    return 0;
}

// Reached by a method that does not override DoAuth: the login fails with an error instead of
// passing unchecked.
int IAuthMethod::DoAuth(IAuthServer*)
{
    TvnWriteLog(V4LOG_ERROR, "login method %d has no gateway exchange in this build", m_authType);
    return Fail(V4_E_NOT_SUPPORT, "login method not available");
}

int IAuthMethod::VerifyCredential() { return 0; }
