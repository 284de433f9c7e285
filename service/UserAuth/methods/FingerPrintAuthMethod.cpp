/*
 * Runs the fingerprint-key login as four steps on one channel: send the random R1, receive the
 * gateway's R2, send an HMAC made from both, read the final reply. DoAuth keeps that order and
 * stops at the first step that fails; the HMAC step needs the R1 and R2 that the earlier steps
 * left in the members. The user, device and key values come from the credential, or from
 * SetUserInfo when it is called before DoAuth. The channel is held only while DoAuth runs.
 */
#include "FingerPrintAuthMethod.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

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

// Copies at most 256 bytes and leaves the rest of out zero, so the result always ends. room bounds
// the search for the end of text: with 257 and a text of 300 characters, n is 257 and 256 bytes
// are copied. text must not point into out, which is wiped first.
void CopyValue(char (&out)[257], const char* text, size_t room)
{
    OPENSSL_cleanse(out, sizeof(out));
    const size_t n = strnlen(text, room);
    memcpy(out, text, n < sizeof(out) ? n : sizeof(out) - 1);
}

}  // namespace

CFingerPrintAuthMethod::CFingerPrintAuthMethod(const _st_UserCredential* pUserCred) : IAuthMethod(pUserCred, 4)
{
    // The room is the source field's own size, as a full field may have no zero byte.
    CopyValue(m_szUserUUID, m_Credinfo.szUserUUID, sizeof(m_Credinfo.szUserUUID));
    CopyValue(m_szDeviceID, m_Credinfo.szDeviceID, sizeof(m_Credinfo.szDeviceID));
    CopyValue(m_szFingerKey, m_Credinfo.szFingerKey, sizeof(m_Credinfo.szFingerKey));
}

CFingerPrintAuthMethod::~CFingerPrintAuthMethod()
{
    // The base destructor wipes only m_Credinfo; these are separate buffers and need their own
    // wipe.
    OPENSSL_cleanse(m_szFingerKey, sizeof(m_szFingerKey));
    OPENSSL_cleanse(m_szR1, sizeof(m_szR1));
    OPENSSL_cleanse(m_szR2, sizeof(m_szR2));
}

int CFingerPrintAuthMethod::SetUserInfo(const char* pUserUUID, const char* pDeviceID, const char* pFingerKey)
{
    // All three are checked before the first copy, so a refused call never leaves a mix of old and
    // new values.
    if (pUserUUID == nullptr || pDeviceID == nullptr || pFingerKey == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CFingerPrintAuthMethod::SetUserInfo Param is invalid!");
        return V4_E_PARAMETER_INVALID;
    }
    CopyValue(m_szUserUUID, pUserUUID, sizeof(m_szUserUUID));
    CopyValue(m_szDeviceID, pDeviceID, sizeof(m_szDeviceID));
    CopyValue(m_szFingerKey, pFingerKey, sizeof(m_szFingerKey));
    return 0;
}

int CFingerPrintAuthMethod::SendRequest()
{
    if (m_szUserUUID[0] == '\0' || m_szDeviceID[0] == '\0' || m_szFingerKey[0] == '\0') {
        TvnWriteLog(V4LOG_ERROR, "CFingerPrintAuthMethod::SendRequest: UserUUID or DeviceID or FingerKey is NULL!");
        return V4_E_PARAMETER_INVALID;
    }
    // R1 is drawn anew for each request and stays in the member, because SendFingerPrintAuthInfo
    // must key the HMAC with the same bytes the gateway received.
    if (RAND_bytes(m_szR1, sizeof(m_szR1)) != 1) return V4_E_INNER_DATA_ERROR;
    if (!m_pSSLChannel) {
        TvnWriteLog(V4LOG_ERROR, "CFingerPrintAuthMethod::SendRequest:m_pAuthenticate is NULL");
        return V4_E_INNER_DATA_ERROR;
    }
    std::string request = {1, 4};
    // The body is a two-byte length and the 32 bytes of R1, 34 in all; with the six-byte head the
    // record is 40 bytes.
    PutBe32(request, 34);
    PutBe16(request, sizeof(m_szR1));
    request.append((const char*)m_szR1, sizeof(m_szR1));
    if (m_pSSLChannel->WriteNData(request.data(), (int)request.size()) != 1) {
        TvnWriteLog(V4LOG_ERROR, "CFingerPrintAuthMethod::SendRequest: WriteNData failed");
        return V4_E_SEND_DATA_FAILED;
    }
    return 0;
}

int CFingerPrintAuthMethod::RecvR2()
{
    if (!m_pSSLChannel) return V4_E_INNER_DATA_ERROR;
    uint32_t number = 0;
    if (!ReadBe32(m_pSSLChannel.get(), number)) {
        TvnWriteLog(V4LOG_ERROR, "CFingerPrintAuthMethod::RecvR2:Read ErrorNo failed");
        return V4_E_RECV_DATA_FAILED;
    }
    // m_ErrorNo keeps the gateway's own number, while the return value is the local code for it. A
    // refusal ends here, before a challenge length is read.
    m_ErrorNo = (int)number;
    TvnWriteLog(V4LOG_ERROR, "CFingerPrintAuthMethod::RecvR2:m_ErrorNo=%0x", number);
    if (number != 0) return CServerErrorHandler::V4Error(number);
    unsigned len = 0;
    if (!ReadBe16(m_pSSLChannel.get(), len) || len == 0) {
        TvnWriteLog(V4LOG_ERROR, "CFingerPrintAuthMethod::RecvR2:Read R2Len failed");
        return V4_E_RECV_DATA_FAILED;
    }
    // m_szR2 holds 32 bytes: a longer challenge is refused before it is read.
    if (len > sizeof(m_szR2)) {
        TvnWriteLog(V4LOG_ERROR, "CFingerPrintAuthMethod::RecvR2: challenge length %u invalid", len);
        return V4_E_GATEWAY_RANDOM_LENGTH_INVALID;
    }
    m_nR2Len = (uint16_t)len;
    if (m_pSSLChannel->ReadNData((char*)m_szR2, (int)len) != 1) {
        TvnWriteLog(V4LOG_ERROR, "CFingerPrintAuthMethod::RecvR2:Read m_szR2 failed!");
        return V4_E_RECV_DATA_FAILED;
    }
    return 0;
}

int CFingerPrintAuthMethod::SendFingerPrintAuthInfo()
{
    if (!m_pSSLChannel) return V4_E_INNER_DATA_ERROR;
    // The HMAC key is 64 bytes whatever m_nR2Len says: R1 first, then the whole R2 buffer.
    // Swapping the halves would give another result than the gateway's.
    unsigned char key[sizeof(m_szR1) + sizeof(m_szR2)];
    memcpy(key, m_szR1, sizeof(m_szR1));
    memcpy(key + sizeof(m_szR1), m_szR2, sizeof(m_szR2));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned macLen = 0;
    // The signed message is the finger key without its zero byte, unlike the two ids below, which
    // are sent with theirs.
    const bool ok = HMAC(EVP_sha1(), key, (int)sizeof(key), (const unsigned char*)m_szFingerKey, strlen(m_szFingerKey),
                         mac, &macLen) != nullptr;
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok) return V4_E_INNER_DATA_ERROR;
    const size_t u = strlen(m_szUserUUID), d = strlen(m_szDeviceID);
    std::string proof;
    // Three fields, each after a two-byte length: 2 + (u + 1), 2 + 20 for the SHA-1 result, 2 + (d
    // + 1), together u + d + 28. With u = 8 and d = 10 that is 11 + 22 + 13 = 46. This record
    // starts with the length; the type bytes went out with R1.
    PutBe32(proof, (uint32_t)(u + d + 28));
    PutBe16(proof, (unsigned)(u + 1));
    proof.append(m_szUserUUID, u + 1);
    PutBe16(proof, macLen);
    proof.append((const char*)mac, macLen);
    PutBe16(proof, (unsigned)(d + 1));
    proof.append(m_szDeviceID, d + 1);
    if (m_pSSLChannel->WriteNData(proof.data(), (int)proof.size()) != 1) {
        TvnWriteLog(V4LOG_ERROR, "CFingerPrintAuthMethod::SendFingerPrintAuthInfo:WriteData failed");
        return V4_E_SEND_DATA_FAILED;
    }
    return 0;
}

int CFingerPrintAuthMethod::RecvResponse()
{
    if (!m_pSSLChannel) return V4_E_INNER_DATA_ERROR;
    // The last rule is false: a refusal is taken to end with the six-byte head, and no text is
    // read after it.
    return ReadFinalReply(m_pSSLChannel.get(),
                          SReplyRules{V4_E_GATEWAY_FINGER_AUTH_FAILED, V4_E_RECV_DATA_FAILED, true, false}, m_sResponse);
}

int CFingerPrintAuthMethod::DoAuth(IAuthServer* server)
{
    if (server == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CFingerPrintAuthMethod::DoAuth server is null!");
        return Fail(V4_E_PARAMETER_INVALID, v4_err_desp(V4_E_PARAMETER_INVALID).c_str());
    }
    m_pSSLChannel = server->GetAuthChannel();
    int ret = 0;
    if (!m_pSSLChannel) {
        TvnWriteLog(V4LOG_ERROR, "CFingerPrintAuthMethod GetAuthChannel failed!");
        ret = V4_E_PARAMETER_INVALID;
    } else if ((ret = SendRequest()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CFingerPrintAuthMethod SendRequest failed!");
    } else if ((ret = RecvR2()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CFingerPrintAuthMethod RecvR2 failed!");
    } else if ((ret = SendFingerPrintAuthInfo()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CFingerPrintAuthMethod SendUserAuthInfo failed!");
    } else if ((ret = RecvResponse()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CFingerPrintAuthMethod RecvResponse failed!");
    }
    // Dropped on success and failure alike, so the method does not keep the connection open after
    // its exchange.
    m_pSSLChannel.reset();
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "CFingerPrintAuthMethod failed,nRet=%d", ret);
        // The gateway sends no text: the user sees the number's own.
        setErrorInfo(v4_err_desp(ret).c_str(), m_ErrorNo);
    }
    return ret;
}
