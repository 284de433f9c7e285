/*
 * Runs the password login as a fixed exchange over the channel that DoAuth takes from the session:
 * a random challenge goes out, the gateway's challenge comes back, the proof is sent and the
 * verdict is read. The order matters, because SendUserAuthInfo builds its key from m_szR1 and from
 * the first m_nR2Len bytes of m_szR2, which the two steps before it fill. RecvR2 also sets
 * bSecEnhaced, which decides what the proof is computed over. Each step returns 0 or a local error
 * code, and the first nonzero code ends the chain.
 */
#include "PwdAuthMethod.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <TvnLog.h>

#include <cstring>
#include <string>

#include "ChannelBase.h"
#include "GatewayReply.h"
#include "IAuthServer.h"
#include "ServerErrorHandler.h"
#include "v4_error.h"

using namespace gwreply;

namespace {


// A refusal the error table does not name is told apart by its text.
int RefineByText(const char* text)
{
    // Searched from the top, and the first phrase found wins. strstr compares bytes, so a phrase
    // matches only a text in the same encoding as this source.
    static const struct {
        const char* phrase;
        int code;
    } kPhrases[] = {
        {"账号被锁定", V4_E_GATEWAY_ACCOUNT_LOCKED},
        {"口令错误", V4_E_GATEWAY_PWD_ERROR},
        {"口令已过期", V4_E_GATEWAY_PWD_EXPIRED},
        {"口令为默认口令", V4_E_GATEWAY_DEFAULT_PWD},
    };
    for (const auto& p : kPhrases) {
        if (strstr(text, p.phrase) != nullptr) return p.code;
    }
    // A text with none of the phrases, an empty one included, still yields an error code, so a
    // refusal cannot turn into 0 here.
    return V4_E_GATEWAY_USERPWD_AUTH_FAILED;
}

}  // namespace

CPwdAuthMethod::CPwdAuthMethod(const _st_UserCredential* pUserCred) : IAuthMethod(pUserCred, 2)
{
    // strnlen stops at the end of the field, so a name that fills it without a terminating zero is
    // not read beyond it.
    CopyCut(std::string(m_Credinfo.szUserName, strnlen(m_Credinfo.szUserName, sizeof(m_Credinfo.szUserName))),
            m_szUserName, sizeof(m_szUserName));
    // At most 199 bytes are copied into the 200-byte array, which starts zeroed, so the last byte
    // stays zero and the later strlen finds an end. With n = 250, for example, 199 bytes are
    // taken.
    const size_t n = strnlen(m_Credinfo.szPassword, sizeof(m_Credinfo.szPassword));
    // Passwords are bytes: cut without regard to characters, and no copy on the heap.
    memcpy(m_szPassword, m_Credinfo.szPassword, n < sizeof(m_szPassword) ? n : sizeof(m_szPassword) - 1);
}

CPwdAuthMethod::~CPwdAuthMethod()
{
    // OPENSSL_cleanse is used because a plain memset on memory about to be released may be
    // optimised away. The two challenges are wiped as well, since together they form the HMAC key.
    OPENSSL_cleanse(m_szPassword, sizeof(m_szPassword));
    OPENSSL_cleanse(m_szR1, sizeof(m_szR1));
    OPENSSL_cleanse(m_szR2, sizeof(m_szR2));
}

int CPwdAuthMethod::VerifyCredential()
{
    // Looks only at whether both fields are filled. Nothing is sent, so 0 does not mean that the
    // password is right.
    if (m_szUserName[0] == '\0' || m_szPassword[0] == '\0') return Fail(V4_E_PARAMETER_INVALID, "用户名或密码为空");
    return 0;
}

int CPwdAuthMethod::SendRequest()
{
    // DoAuth does not call VerifyCredential, so the empty fields are tested here too, before
    // anything is written.
    if (m_szUserName[0] == '\0' || m_szPassword[0] == '\0') {
        TvnWriteLog(V4LOG_ERROR, "UserName or UserPassword is NULL!");
        return V4_E_PARAMETER_INVALID;
    }
    // Only a return of 1 promises random bytes; going on after any other result could put a
    // predictable challenge into the key.
    if (RAND_bytes(m_szR1, sizeof(m_szR1)) != 1) {
        TvnWriteLog(V4LOG_ERROR, "CPwdAuthMethod::SendRequest RAND_bytes failed");
        return V4_E_INNER_DATA_ERROR;
    }
    if (!m_pSSLChannel) {
        TvnWriteLog(V4LOG_ERROR, "CPwdAuthMethod::SendRequest:m_pSSLChannel is NULL");
        return V4_E_INNER_DATA_ERROR;
    }
    // The second byte is the auth type. The length 34 covers what follows it: 2 bytes for the
    // challenge length and the 32 challenge bytes.
    std::string request = {1, 2};
    PutBe32(request, 34);
    PutBe16(request, m_nR1Len);
    request.append((const char*)m_szR1, sizeof(m_szR1));
    if (m_pSSLChannel->WriteNData(request.data(), (int)request.size()) != 1) {
        TvnWriteLog(V4LOG_ERROR, "CPwdAuthMethod::SendRequest WriteNData");
        return V4_E_SEND_DATA_FAILED;
    }
    return 0;
}

int CPwdAuthMethod::RecvR2()
{
    if (!m_pSSLChannel) {
        TvnWriteLog(V4LOG_ERROR, "m_pSSLChannel is NULL!");
        return V4_E_INNER_DATA_ERROR;
    }
    uint32_t number = 0;
    if (!ReadBe32(m_pSSLChannel.get(), number)) {
        TvnWriteLog(V4LOG_ERROR, "Read nErrorNo failed!");
        return Fail(V4_E_RECV_DATA_FAILED, kServerGone);
    }
    // Holds the gateway's raw number only for the time being: DoAuth replaces it with the local
    // code before it returns.
    m_ErrorNo = (int)number;
    if (number != 0) {
        // A number the table lacks gets the code for a failed challenge, which at least names the
        // step that went wrong.
        int local = CServerErrorHandler::V4Error(number);
        if (local == V4_E_GATEWAY_UNKOWN_ERROR) local = V4_E_RECV_RANDOM_FAILED;
        uint32_t versionAndLen = 0;
        if (!ReadBe32(m_pSSLChannel.get(), versionAndLen)) {
            TvnWriteLog(V4LOG_ERROR, "Read nErrorLen failed!");
            return Fail(V4_E_RECV_DATA_FAILED, kServerGone);
        }
        // Only the low 16 bits of the word are the text length: 0x00010020 asks for 0x20, that is
        // 32 bytes.
        if (!ReadText(m_pSSLChannel.get(), versionAndLen & 0xFFFF, m_ErrorBuf, sizeof(m_ErrorBuf))) {
            TvnWriteLog(V4LOG_ERROR, "CPwdAuthMethod::RecvR2 Read m_ErrorBuf failed!");
            return Fail(V4_E_RECV_DATA_FAILED, kServerGone);
        }
        TvnWriteLog(V4LOG_ERROR, "CPwdAuthMethod::RecvR2 GatewayErrorNo=%0x, clientErrorNo=%d, m_ErrorBuf=%s", number,
                    local, m_ErrorBuf);
        return local;
    }
    unsigned len = 0;
    if (!ReadBe16(m_pSSLChannel.get(), len)) {
        TvnWriteLog(V4LOG_ERROR, "Read nR2Len failed!");
        return V4_E_RECV_DATA_FAILED;
    }
    // m_szR2 holds 48 bytes: a longer challenge is refused before it is read.
    if (len == 0 || len > sizeof(m_szR2)) {
        TvnWriteLog(V4LOG_ERROR, "CPwdAuthMethod::RecvR2 challenge length %u invalid", len);
        return V4_E_GATEWAY_RANDOM_LENGTH_INVALID;
    }
    m_nR2Len = (uint16_t)len;
    if (len != 32) bSecEnhaced = true;
    if (m_pSSLChannel->ReadNData((char*)m_szR2, (int)len) != 1) {
        TvnWriteLog(V4LOG_ERROR, "Read m_szR2 failed!");
        return Fail(V4_E_RECV_DATA_FAILED, kServerGone);
    }
    return 0;
}

int CPwdAuthMethod::SendUserAuthInfo()
{
    if (!m_pSSLChannel) {
        TvnWriteLog(V4LOG_ERROR, "CPwdAuthMethod::SendUserAuthInfo:m_pAuthenticate is NULL");
        return V4_E_INNER_DATA_ERROR;
    }
    // The key is our challenge followed by the gateway's, 64 bytes for a 32-byte challenge and 80
    // for the longest one. RecvR2 refuses lengths above 48, which keeps the second memcpy inside
    // this buffer.
    unsigned char key[sizeof(m_szR1) + sizeof(m_szR2)];
    memcpy(key, m_szR1, sizeof(m_szR1));
    memcpy(key + sizeof(m_szR1), m_szR2, m_nR2Len);
    const unsigned char* message = (const unsigned char*)m_szPassword;
    size_t messageLen = strlen(m_szPassword);
    // Exactly 40 characters without a terminating zero, so the length must travel in messageLen
    // and strlen must not be used on it.
    char hex[SHA_DIGEST_LENGTH * 2];
    if (bSecEnhaced) {
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(message, messageLen, digest);
        static const char kDigits[] = "0123456789ABCDEF";
        // High half first, in capitals: the byte 0x3F becomes "3F". The HMAC runs over these
        // characters, so small letters would give a different proof.
        for (size_t i = 0; i < sizeof(digest); i++) {
            hex[2 * i] = kDigits[digest[i] >> 4];
            hex[2 * i + 1] = kDigits[digest[i] & 15];
        }
        OPENSSL_cleanse(digest, sizeof(digest));
        message = (const unsigned char*)hex;
        messageLen = sizeof(hex);
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned macLen = 0;
    const bool ok = HMAC(EVP_sha1(), key, (int)(sizeof(m_szR1) + m_nR2Len), message, messageLen, mac, &macLen) != nullptr;
    // Wiped before the result is tested, so that the failure path does not leave the key or the
    // password's hash on the stack.
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(hex, sizeof(hex));
    if (!ok) {
        TvnWriteLog(V4LOG_ERROR, "CPwdAuthMethod::SendUserAuthInfo HMAC failed");
        return V4_E_INNER_DATA_ERROR;
    }
    const size_t u = strlen(m_szUserName);
    std::string proof;
    // Unlike the first record, this one starts with its length and has no type bytes. The 25 is 2
    // for the name length, 1 for the name's zero, 2 for the MAC length and 20 for a SHA-1 MAC; a
    // name of 5 characters gives 30. Another digest would need another constant.
    PutBe32(proof, (uint32_t)(u + 25));
    PutBe16(proof, (unsigned)u + 1);
    proof.append(m_szUserName, u + 1);
    PutBe16(proof, macLen);
    proof.append((const char*)mac, macLen);
    if (m_pSSLChannel->WriteNData(proof.data(), (int)proof.size()) != 1) {
        TvnWriteLog(V4LOG_ERROR, "CPwdAuthMethod::SendUserAuthInfo:WriteNData failed");
        return V4_E_SEND_DATA_FAILED;
    }
    return 0;
}

int CPwdAuthMethod::RecvResponse()
{
    int ret = ReadFinalReply(m_pSSLChannel.get(), V4_E_GATEWAY_UNKOWN_ERROR, m_sResponse);
    // Only the unknown-error code is refined by the text in m_ErrorBuf; other results pass through
    // unchanged.
    if (ret == V4_E_GATEWAY_UNKOWN_ERROR) ret = RefineByText(m_ErrorBuf);
    if (m_sResponse.nErrNo != 0 && ret != V4_E_RECV_DATA_FAILED) {
        TvnWriteLog(V4LOG_ERROR, "PasswordAuth::RecvRespone error,GatewayErrorNo=%0x, clientErrorNo=%d",
                    (uint32_t)m_sResponse.nErrNo, ret);
    } else if (ret == 0 && m_sResponse.nAuthProcessState == 0) {
        TvnWriteLog(V4LOG_INFO, "UserPassword Auth Ok!");
    } else if (ret == 0) {
        TvnWriteLog(V4LOG_INFO, "UserPassword Auth Ok! Continue Next:%d", m_sResponse.nAuthType);
    }
    return ret;
}

int CPwdAuthMethod::DoAuth(IAuthServer* server)
{
    if (server == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CPwdAuthMethod::DoAuth server is null!");
        // This early return skips the common tail below, so it has to record the error itself.
        m_ErrorNo = V4_E_PARAMETER_INVALID;
        return V4_E_PARAMETER_INVALID;
    }
    m_pSSLChannel = server->GetAuthChannel();
    int ret = 0;
    if (!m_pSSLChannel) {
        TvnWriteLog(V4LOG_ERROR, "CPwdAuthMethod GetAuthChannel failed!");
        ret = V4_E_PARAMETER_INVALID;
    } else if ((ret = SendRequest()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CPwdAuthMethod SendRequest failed!");
    } else if ((ret = RecvR2()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CPwdAuthMethod RecvR2 failed!");
    } else if ((ret = SendUserAuthInfo()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CPwdAuthMethod SendUserAuthInfo failed!");
    } else if ((ret = RecvResponse()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CPwdAuthMethod RecvResponse failed!");
    } else {
        // Reached only when all four steps returned 0; a failed attempt leaves the earlier state
        // as it was.
        m_authCompleteState = m_sResponse.nAuthProcessState;
    }
    // The method lives on in the session's list: holding the channel would
    // keep the gateway connection open after the session closed it.
    m_pSSLChannel.reset();
    m_ErrorNo = ret;
    return ret;
}
