/*
 * Signs challenges for the browser commands. A handler takes the challenge text from the request,
 * decodes it from base64, signs the bytes, packs the signature with what belongs to it and leaves
 * the base64 result in a member, from which DealUIRequest builds the reply. The plain signature
 * and the token command sign with the CSoftKey singleton, the certificate command with the engine
 * utility's key. The result members hold something only after their Get method has returned 0.
 */
#include "ActiveSignHandlers.h"

#include "ActiveDocument.h"
#include "ActiveKeyData.h"
#include "ActiveTokenHandlers.h"
#include "ActiveUserInfoHandler.h"
#include "AuthClientService.h"
#include "SoftKey.h"
#include "v4_error.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// A challenge of at most 1023 characters decodes to no more than 767 bytes, so this room is enough
// for each one that passes the length check.
const size_t kChallengeRoom = 1024;
const int kSignRoom = 260;
const int kTokenSignRoom = 1024;
const int kCertRoom = 16000;
// The sign-and-certificate block and each base64 text of 209.
const size_t kSignCertBlockRoom = 10240;
// With 57 bytes to a line of 78 characters, line end included, this holds about 7480 bytes, so the
// text limit is reached before the block limit above.
const size_t kSignCertTextRoom = 10240;
const int kSignTokenRoom = 40960;
const int kNonceLen = 16;
const int kPlainRoom = 16384;

std::string LastSslError()
{
    char text[256] = {0};
    // Peeking leaves the error in the thread's OpenSSL queue, so logging it does not hide it from
    // later code.
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof(text));
    return text;
}

// The request's challenge text: 0, or -104.
int ReadChallenge(const unsigned char* data, int len, std::string& challenge)
{
    // The different parse failures become one code, as the client is told only that its data was
    // invalid.
    return ParseActiveFirstChild(data, len, kActiveChallengeMax, challenge) == 0 ? 0 : V4_E_INNER_DATA_ERROR;
}

}  // namespace

int CActiveGetSignCMDDeal::GetSign(const std::string& challenge)
{
    std::string plain;
    unsigned char sig[kSignRoom] = {0};
    int sigLen = kSignRoom;
    // A challenge that does not decode and a failed signature share one code, and the first keeps
    // Sign from being called. Sign wants a non-const pointer, hence &plain[0].
    if (!DecodeBase64Text(challenge, kChallengeRoom, plain) ||
        CSoftKey::Instance()->Sign(reinterpret_cast<unsigned char*>(&plain[0]), static_cast<int>(plain.size()), sig,
                                   &sigLen) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CActiveGetSignCMDDeal::GetSign GetSign Failed!,Error is:%s", LastSslError().c_str());
        return V4_E_KEY_SIG_ERROR;
    }
    m_strSign = EncodeBase64Text(sig, static_cast<size_t>(sigLen));
    return m_strSign.empty() ? V4_E_KEY_SIG_ERROR : 0;
}

int CActiveGetSignCMDDeal::DealUIRequest(const unsigned char* data, int len)
{
    if (data == nullptr || len <= 0) return -1;
    std::string challenge;
    int code = ReadChallenge(data, len, challenge);
    if (code == 0) code = GetSign(challenge);
    // Errors leave before m_strSign is read, so the reply below carries a finished signature.
    if (code != 0) return SendActiveError(*this, GetCMD(), code);
    CActiveReplyDoc doc;
    doc.AddLongText(doc.Root(), "Sign", m_strSign);
    return SendActiveDoc(*this, GetCMD(), doc);
}

int CActiveGetSignAndCertCMDDeal::GetSignAndCert(const std::string& challenge)
{
    // The gateway session is checked first, then the key's login, and only then is the challenge
    // decoded, so a caller without a session gets that error whatever it sent.
    if (!CAuthClientService::Instance()->m_bAuthed) return V4_E_NOT_AUTH_SUCCESS;
    if (!KeyLoggedIn()) return V4_E_AUTH_TYPE_ERROR;
    std::string plain;
    if (!DecodeBase64Text(challenge, kChallengeRoom, plain)) return V4_E_INNER_DATA_ERROR;
    unsigned char sig[kSignRoom] = {0};
    // Room on the way in, the signature's length on the way out; the lengths below depend on the
    // updated value.
    int sigLen = kSignRoom;
    if (KeySign(plain.data(), static_cast<int>(plain.size()), sig, &sigLen) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CActiveGetSignAndCertCMDDeal::GetSignAndCert sign failed:%s", LastSslError().c_str());
        return V4_E_KEY_SIG_ERROR;
    }
    std::string cert;
    if (ReadKeyCert(kSignCertType, kCertRoom, cert) != 0) return V4_E_KEY_GET_CERT_FAIL;
    // A certificate and signature that do not fit the block are refused,
    // not cut.
    if (cert.size() + static_cast<size_t>(sigLen) + 8 > kSignCertBlockRoom) return V4_E_INNER_DATA_ERROR;
    std::string block;
    // Each part follows its length, low byte first: 1500 is written as DC 05 00 00. The
    // certificate precedes the signature, and a reader finds the second length only by skipping
    // the first part.
    AppendLe32(block, static_cast<uint32_t>(cert.size()));
    block += cert;
    AppendLe32(block, static_cast<uint32_t>(sigLen));
    block.append(reinterpret_cast<const char*>(sig), static_cast<size_t>(sigLen));
    m_strSignAndCert = EncodeBase64Text(block.data(), block.size(), kSignCertTextRoom);
    m_strCert = EncodeBase64Text(cert.data(), cert.size(), kSignCertTextRoom);
    // One text that is empty, for instance because it passed its limit, refuses the whole answer,
    // so the client does not get a block without its certificate.
    return m_strSignAndCert.empty() || m_strCert.empty() ? V4_E_INNER_DATA_ERROR : 0;
}

int CActiveGetSignAndCertCMDDeal::DealUIRequest(const unsigned char* data, int len)
{
    if (data == nullptr || len <= 0) return -1;
    std::string challenge;
    int code = ReadChallenge(data, len, challenge);
    if (code == 0) code = GetSignAndCert(challenge);
    if (code != 0) return SendActiveError(*this, GetCMD(), code);
    CActiveReplyDoc doc;
    doc.AddLongText(doc.Root(), "SignAndCert", m_strSignAndCert);
    doc.AddLongText(doc.Root(), "Cert", m_strCert);
    return SendActiveDoc(*this, GetCMD(), doc);
}

CActiveGetSignAndTokenCMDDeal::~CActiveGetSignAndTokenCMDDeal()
{
    // The base64 text contains the session token, so it is overwritten when the handler goes away,
    // whether or not the reply was sent.
    WipeText(m_strSignAndToken);
}

int CActiveGetSignAndTokenCMDDeal::GetSignAndToken(const std::string& challenge)
{
    if (!CAuthClientService::Instance()->m_bAuthed) {
        TvnWriteLog(V4LOG_ERROR, "CActiveGetSignAndTokenCMDDeal::GetSignAndToken vpn not login");
        return V4_E_NOT_AUTH_SUCCESS;
    }
    CAuthServerRef ps = DefaultSslSession();
    if (!ps) {
        TvnWriteLog(V4LOG_ERROR, "CActiveGetSignAndTokenCMDDeal::get default auth server failed ");
        return V4_E_NOT_AUTH_SUCCESS;
    }
    std::string token;
    if (ReadSessionToken(ps.get(), kSignTokenRoom, token) < 0) {
        TvnWriteLog(V4LOG_ERROR, "CActiveGetSignAndTokenCMDDeal::GetTicket Failed!");
        return V4_E_GET_TOKEN_FAILED;
    }
    std::string signedBytes;
    if (!DecodeBase64Text(challenge, kChallengeRoom, signedBytes)) return V4_E_INNER_DATA_ERROR;
    unsigned char nonce[kNonceLen] = {0};
    CSoftKey* key = CSoftKey::Instance();
    if (key->GenRandom(nonce, kNonceLen) != 0) return V4_E_KEY_SIG_ERROR;
    // The signature covers the challenge followed by the nonce: 32 challenge bytes make 48 signed
    // bytes. A verifier needs the nonce in the block to rebuild them, so the order here must not
    // change.
    signedBytes.append(reinterpret_cast<const char*>(nonce), kNonceLen);
    std::vector<unsigned char> sig(kTokenSignRoom, 0);
    int sigLen = kTokenSignRoom;
    int rc = key->Sign(reinterpret_cast<unsigned char*>(&signedBytes[0]), static_cast<int>(signedBytes.size()),
                       sig.data(), &sigLen);
    if (rc != 0) {
        TvnWriteLog(V4LOG_ERROR, "CActiveGetSignAndTokenCMDDeal::GetSign Failed!, Ret %d:Error is:%s", rc,
                    LastSslError().c_str());
        WipeText(token);
        return V4_E_KEY_SIG_ERROR;
    }
    std::string block;
    // Lengths are high byte first here, unlike the certificate block, so the two helpers cannot be
    // swapped. The order is token, signature, nonce: 100 bytes of token and 256 of signature give
    // 4 + 100 + 4 + 256 + 4 + 16 = 384 bytes.
    AppendBe32(block, static_cast<uint32_t>(token.size()));
    block += token;
    AppendBe32(block, static_cast<uint32_t>(sigLen));
    block.append(reinterpret_cast<const char*>(sig.data()), static_cast<size_t>(sigLen));
    AppendBe32(block, kNonceLen);
    block.append(reinterpret_cast<const char*>(nonce), kNonceLen);
    m_strSignAndToken = EncodeBase64Text(block.data(), block.size());
    // The raw block holds the token as well, so both are wiped before the result is judged, also
    // when encoding failed.
    WipeText(block);
    WipeText(token);
    return m_strSignAndToken.empty() ? V4_E_KEY_SIG_ERROR : 0;
}

int CActiveGetSignAndTokenCMDDeal::DealUIRequest(const unsigned char* data, int len)
{
    if (data == nullptr || len <= 0) return -1;
    std::string challenge;
    int code = 0;
    // A non-empty action selects JSON for the request and, further down, for the reply; otherwise
    // both are XML.
    if (!m_strAction.empty()) {
        neb::CJsonObject req;
        code = ParseJsonRequest(data, len, kPlainRoom, req);
        if (code != 0) TvnWriteLog(V4LOG_ERROR, "GetSignAndToken: DecData failed!");
        req.Get("data", challenge);
        // The XML path has this limit inside ReadChallenge; the JSON path has to apply it itself.
        if (challenge.size() > kActiveChallengeMax) code = V4_E_INNER_DATA_ERROR;
    } else {
        code = ReadChallenge(data, len, challenge);
    }
    if (code == 0) code = GetSignAndToken(challenge);
    if (!m_strAction.empty()) {
        neb::CJsonObject out;
        // Added on failure too, when the text is empty; SendActiveJson leaves the data out of an
        // error reply.
        out.Add("signandtoken", m_strSignAndToken);
        return SendActiveJson(*this, m_strAction, code, &out);
    }
    if (code != 0) return SendActiveError(*this, GetCMD(), code);
    CActiveReplyDoc doc;
    doc.AddLongText(doc.Root(), "SignValAndToken", m_strSignAndToken);
    return SendActiveDoc(*this, GetCMD(), doc);
}
