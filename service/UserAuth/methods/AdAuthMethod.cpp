/*
 * Authenticates a user against an AD domain through the gateway's login channel. The server
 * address, user name and password are taken from the credential at construction or replaced later
 * through SetADAuthInfo, and are kept as terminated 199-byte texts. DoAuth borrows the channel
 * from the server, refuses one that would expose the password, then sends the record and reads the
 * final reply; SendRequest and RecvResponse rely on the channel it has set.
 */
#include "AdAuthMethod.h"

#include <openssl/crypto.h>

#include <TvnLog.h>

#include <cstring>
#include <string>

#include "ChannelBase.h"
#include "GatewayReply.h"
#include "IAuthServer.h"
#include "v4_error.h"

using namespace gwreply;

namespace {

// Copies text cut to 199 bytes as bytes: a password is no character text.
void CopyField(char (&out)[200], const char* text, size_t room)
{
    // Clearing first removes the rest of a longer earlier value and leaves the terminator in
    // place: of 250 bytes, 199 are copied and out[199] stays 0. For the same reason text must not
    // point into out.
    OPENSSL_cleanse(out, sizeof(out));
    const size_t n = strnlen(text, room);
    memcpy(out, text, n < sizeof(out) ? n : sizeof(out) - 1);
}

}  // namespace

CAdAuthMethod::CAdAuthMethod(const _st_UserCredential* pUserCred) : IAuthMethod(pUserCred, 3)
{
    CopyField(m_szAdAddr, m_Credinfo.szAdServer, sizeof(m_Credinfo.szAdServer));
    CopyField(m_szUserName, m_Credinfo.szUserName, sizeof(m_Credinfo.szUserName));
    CopyField(m_szPassword, m_Credinfo.szPassword, sizeof(m_Credinfo.szPassword));
}

CAdAuthMethod::~CAdAuthMethod() { OPENSSL_cleanse(m_szPassword, sizeof(m_szPassword)); }

int CAdAuthMethod::SetADAuthInfo(const char* pAdServer, const char* pUserName, const char* pPassword)
{
    if (pAdServer == nullptr || pUserName == nullptr || pPassword == nullptr) {
        TvnWriteLog(V4LOG_ERROR, " CAdAuthMethod::SetADAuthInfo Param is invalid!");
        return -1;
    }
    CopyField(m_szAdAddr, pAdServer, sizeof(m_szAdAddr));
    CopyField(m_szUserName, pUserName, sizeof(m_szUserName));
    CopyField(m_szPassword, pPassword, sizeof(m_szPassword));
    return 0;
}

int CAdAuthMethod::SendRequest()
{
    if (m_szAdAddr[0] == '\0' || m_szUserName[0] == '\0' || m_szPassword[0] == '\0') {
        TvnWriteLog(V4LOG_ERROR, "UserName or UserPassword is NULL!");
        return -1;
    }
    const size_t a = strlen(m_szAdAddr) + 1, u = strlen(m_szUserName) + 1, p = strlen(m_szPassword) + 1;
    // The braces make a string of two bytes, 1 and 3, not a repeated character.
    std::string record = {1, 3};
    // Each length includes the text's terminator, and the 6 stands for the three 16-bit length
    // fields. For "ad", "bob" and "secret" that is 3 + 4 + 7 + 6 = 20, in a record of 26 bytes.
    PutBe32(record, (uint32_t)(a + u + p + 6));
    PutBe16(record, (unsigned)a);
    record.append(m_szAdAddr, a);
    PutBe16(record, (unsigned)u);
    record.append(m_szUserName, u);
    PutBe16(record, (unsigned)p);
    record.append(m_szPassword, p);
    const int written = m_pSSLChannel->WriteNData(record.data(), (int)record.size());
    // The record holds the password in clear, so it is wiped before the result is looked at, on
    // success and failure alike.
    OPENSSL_cleanse(&record[0], record.size());
    if (written != 1) {
        TvnWriteLog(V4LOG_ERROR, "CAdAuthMethod::SendRequest WriteNData");
        return V4_E_SEND_REQUEST_FAILED;
    }
    return 0;
}

int CAdAuthMethod::RecvResponse()
{
    int ret = ReadFinalReply(m_pSSLChannel.get(), V4_E_GATEWAY_AD_AUTH_FAILED, m_sResponse);
    // The next method is cleared only when the reply succeeded and its process state is 0;
    // otherwise m_NextAuthType keeps its value.
    if (ret == 0 && m_sResponse.nAuthProcessState == 0) m_NextAuthType = 0;
    return ret;
}

int CAdAuthMethod::DoAuth(IAuthServer* server)
{
    if (server == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CAdAuthMethod::DoAuth server is null!");
        return V4_E_PARAMETER_INVALID;
    }
    m_pSSLChannel = server->GetAuthChannel();
    int ret = 0;
    if (!m_pSSLChannel) {
        TvnWriteLog(V4LOG_ERROR, "CAdAuthMethod GetAuthChannel failed!");
        ret = V4_E_PARAMETER_INVALID;
    } else if (!ChannelHidesSecrets(m_pSSLChannel.get())) {
        TvnWriteLog(V4LOG_ERROR, "CAdAuthMethod: the channel has no TLS, the password is not sent");
        ret = Fail(V4_E_NOT_SUPPORT, "未加密的通道不支持AD域认证");
    } else if (SendRequest() != 0) {
        TvnWriteLog(V4LOG_ERROR, "CAdAuthMethod SendRequest failed!");
        // Replaces SendRequest's own code, so its -1 for an empty field also reaches the caller as
        // a send failure.
        ret = V4_E_SEND_REQUEST_FAILED;
    } else if ((ret = RecvResponse()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CAdAuthMethod::DoAuth Failed, nRet:%d", ret);
    }
    // Every branch above ends here, so the object keeps no hold on the channel between calls.
    m_pSSLChannel.reset();
    return ret;
}
