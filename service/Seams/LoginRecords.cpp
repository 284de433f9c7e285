// Gateway records of the certificate and password login methods and the
// final reply that ends every method's exchange. Integers are big-endian.
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <TvnLog.h>

#include <cstring>
#include <string>
#include <vector>

#include "AuthMethods.h"
#include "ChannelBase.h"
#include "DomainStatus.h"
#include "GatewayReply.h"
#include "IAuthServer.h"
#include "v4_error.h"

using namespace gwreply;

namespace {

const char kServerGone[] = "服务器断开";

int GatewayError(uint32_t number, int unknownError)
{
    int local = DomainStatusToError(number);
    return local == V4_E_GATEWAY_UNKOWN_ERROR ? unknownError : local;
}

}  // namespace

int IAuthMethod::ReadFinalReply(IAuthServer* server, int unknownError)
{
    CChannelBasePTR ch = server ? server->GetAuthChannel() : CChannelBasePTR();
    if (!ch) return V4_E_INNER_DATA_ERROR;
    unsigned char head[6];
    if (ch->ReadNData((char*)head, 6) != 1) return Fail(V4_E_RECV_DATA_FAILED, kServerGone);
    uint32_t number = ((uint32_t)head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    if (number != 0) {
        m_ErrorNo = (int)number;
        int local = GatewayError(number, unknownError);
        unsigned char len[2];
        if (ch->ReadNData((char*)len, 2) != 1 || !ReadText(ch.get(), (len[0] << 8) | len[1], m_ErrorBuf, sizeof(m_ErrorBuf))) {
            return Fail(V4_E_RECV_DATA_FAILED, kServerGone);
        }
        TvnWriteLog(V4LOG_ERROR, "login method %d refused: gateway error %x, local %d, %s", m_authType, number, local,
                    m_ErrorBuf);
        return local;
    }
    if (head[4] != 0 && head[5] == 18) {
        // The environment-check flag; its factor reads it.
        unsigned char flag[2];
        if (ch->ReadNData((char*)flag, 2) != 1) return Fail(V4_E_RECV_DATA_FAILED, kServerGone);
    }
    m_authCompleteState = head[4];
    m_NextAuthType = head[5];
    return 0;
}

int CCertAuthMethod::DoAuth(IAuthServer* server)
{
    CChannelBasePTR ch = server ? server->GetAuthChannel() : CChannelBasePTR();
    if (!ch) return V4_E_INNER_DATA_ERROR;
    static const char request[6] = {1, 1, 0, 0, 0, 0};
    if (ch->WriteNData(request, sizeof(request)) != 1) return Fail(V4_E_SEND_DATA_FAILED, kServerGone);
    return ReadFinalReply(server, V4_E_GATEWAY_CERT_AUTH_FAILED);
}

int CPwdAuthMethod::DoAuth(IAuthServer* server)
{
    CChannelBasePTR ch = server ? server->GetAuthChannel() : CChannelBasePTR();
    if (!ch) return V4_E_INNER_DATA_ERROR;
    const std::string user(m_Credinfo.szUserName, strnlen(m_Credinfo.szUserName, sizeof(m_Credinfo.szUserName)));
    const std::string pwd(m_Credinfo.szPassword, strnlen(m_Credinfo.szPassword, sizeof(m_Credinfo.szPassword)));
    if (user.empty() || pwd.empty()) return Fail(V4_E_PARAMETER_INVALID, "用户名或密码为空");

    unsigned char r1[32];
    if (RAND_bytes(r1, sizeof(r1)) != 1) return Fail(V4_E_INNER_DATA_ERROR, "random bytes unavailable");
    std::string request = {1, 2};
    PutBe32(request, 34);
    PutBe16(request, 32);
    request.append((const char*)r1, sizeof(r1));
    if (ch->WriteNData(request.data(), (int)request.size()) != 1) return Fail(V4_E_SEND_DATA_FAILED, kServerGone);

    unsigned char word[4];
    if (ch->ReadNData((char*)word, 4) != 1) return Fail(V4_E_RECV_DATA_FAILED, kServerGone);
    uint32_t number = ((uint32_t)word[0] << 24) | (word[1] << 16) | (word[2] << 8) | word[3];
    if (number != 0) {
        int local = GatewayError(number, V4_E_RECV_RANDOM_FAILED);
        m_ErrorNo = (int)number;
        if (ch->ReadNData((char*)word, 4) != 1 || !ReadText(ch.get(), (word[2] << 8) | word[3], m_ErrorBuf, sizeof(m_ErrorBuf))) {
            return Fail(V4_E_RECV_DATA_FAILED, kServerGone);
        }
        return local;
    }
    if (ch->ReadNData((char*)word, 2) != 1) return Fail(V4_E_RECV_DATA_FAILED, kServerGone);
    unsigned r2Len = (word[0] << 8) | word[1];
    if (r2Len == 0 || r2Len > 48) return Fail(V4_E_GATEWAY_RANDOM_LENGTH_INVALID, "challenge length invalid");
    unsigned char key[32 + 48];
    memcpy(key, r1, 32);
    if (ch->ReadNData((char*)key + 32, (int)r2Len) != 1) return Fail(V4_E_RECV_DATA_FAILED, kServerGone);

    // A challenge of another length asks for the proof over the password's SHA-1 in hex.
    std::string message = pwd;
    if (r2Len != 32) {
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1((const unsigned char*)pwd.data(), pwd.size(), digest);
        static const char hex[] = "0123456789ABCDEF";
        message.clear();
        for (unsigned char b : digest) {
            message += hex[b >> 4];
            message += hex[b & 15];
        }
    }
    unsigned char mac[20];
    unsigned macLen = 0;
    HMAC(EVP_sha1(), key, (int)(32 + r2Len), (const unsigned char*)message.data(), message.size(), mac, &macLen);
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(&message[0], message.size());

    std::string proof;
    PutBe32(proof, (uint32_t)(user.size() + 25));
    PutBe16(proof, (unsigned)user.size() + 1);
    proof.append(user.c_str(), user.size() + 1);
    PutBe16(proof, macLen);
    proof.append((const char*)mac, macLen);
    if (ch->WriteNData(proof.data(), (int)proof.size()) != 1) return Fail(V4_E_SEND_DATA_FAILED, kServerGone);
    return ReadFinalReply(server, V4_E_GATEWAY_UNKOWN_ERROR);
}
