/*
 * Sits as a single shared object between the login code and the device utility: it converts
 * Base64, PEM and hex text to device bytes and back, and maps device codes to its own. Init
 * creates the device object, and Login must succeed before signing, certificate reads and imports,
 * which otherwise return -1. The client random drawn by GetRand is shared state that GetBlendSign
 * and VerifySign put in front of their data. PubkeyEncrypt and SM4EcbEnc run in software and need
 * no device. Close drops the device object, after which Init can build a new one.
 */
#include "TvnCryptoUtility.h"

#include <Base64.h>
#include <TvnLog.h>
#include <engutil/EngineTcErrors.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <smalgo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HTTPProtocol.h"
#include "Sm2Asn1Types.h"
#include "TFKeyTcUtility.h"

CTvnCryptoUtility* CTvnCryptoUtility::m_pThis = nullptr;

namespace {

const char* const kPemBegin = "-----BEGIN CERTIFICATE-----";
const char* const kPemEnd = "-----END CERTIFICATE-----";

// Base64 with the support library's CR LF breaks.
std::string Base64Lines(const void* data, int len)
{
    // The library names the room it needs, and n gives the length really written, so the zero
    // filling does not reach the returned string. An empty string stands for a failed encoding.
    std::vector<char> out(static_cast<size_t>(Base64EncodeBufferSize(len)) + 4, '\0');
    int n = 0;
    if (EncodeBase64(static_cast<const char*>(data), len, out.data(), static_cast<int>(out.size()), &n) != 1) return "";
    return std::string(out.data(), static_cast<size_t>(n));
}

std::vector<char> Base64Bytes(const char* text, int len)
{
    // Decoded Base64 is shorter than its text, so len + 1 bytes are enough. len must not be
    // negative. Text that cannot be decoded gives an empty vector, the same as empty text, and
    // callers test for that.
    std::vector<char> out(static_cast<size_t>(len) + 1, '\0');
    int n = 0;
    if (DecodeBase64(text, len, out.data(), static_cast<int>(out.size()), &n) != 1) return {};
    out.resize(static_cast<size_t>(n));
    return out;
}

// A GM/T 0009 SM2Cipher (DER, as openssl and most servers write it) in the
// device's own form: X, Y, hash, length (little-endian) and cipher; any
// other text is handed to the device as it came.
std::vector<char> DeviceCipherForm(const std::vector<char>& bytes)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    SM2Cipher_VALID* c = d2i_SM2Cipher_VALID(nullptr, &p, static_cast<long>(bytes.size()));
    if (c == nullptr) return bytes;
    std::vector<char> out;
    // d2i moves p past what it parsed, so p at the end shows that nothing follows the structure.
    // With bytes left over, the input is returned unconverted.
    bool whole = p == reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size();
    BIGNUM* x = ASN1_INTEGER_to_BN(c->XCoordinate, nullptr);
    BIGNUM* y = ASN1_INTEGER_to_BN(c->YCoordinate, nullptr);
    if (whole && x != nullptr && y != nullptr && ASN1_STRING_length(c->HASHText) == 32) {
        uint32_t len = static_cast<uint32_t>(ASN1_STRING_length(c->CipherText));
        // The fixed part is 32 + 32 + 32 + 4 = 100 bytes. A 16-byte cipher therefore gives 116
        // bytes, with 10 00 00 00 as the length at offset 96.
        out.resize(100 + len);
        unsigned char* o = reinterpret_cast<unsigned char*>(out.data());
        // DER integers drop leading zeros, so each coordinate is padded back to 32 bytes. One that
        // needs more than 32 makes the call fail, and the cleared out then selects the original
        // bytes below.
        if (BN_bn2binpad(x, o, 32) != 32 || BN_bn2binpad(y, o + 32, 32) != 32) {
            out.clear();
        } else {
            memcpy(o + 64, ASN1_STRING_get0_data(c->HASHText), 32);
            for (int i = 0; i < 4; ++i) o[96 + i] = static_cast<unsigned char>(len >> (8 * i));
            memcpy(o + 100, ASN1_STRING_get0_data(c->CipherText), len);
        }
    }
    BN_free(x);
    BN_free(y);
    SM2Cipher_VALID_free(c);
    return out.empty() ? bytes : out;
}

}  // namespace

// out needs 2 * len + 1 bytes, the last for the terminator. The byte 0x4F becomes the two
// characters "4F".
void Bin2Hex(char* out, const unsigned char* data, int len)
{
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < len; ++i) {
        out[2 * i] = hex[data[i] >> 4];
        out[2 * i + 1] = hex[data[i] & 15];
    }
    // For a len of zero or less the loop does not run and only the terminator is written, at
    // out[0].
    out[len > 0 ? 2 * len : 0] = '\0';
}

// len counts the bytes produced, so 2 * len digits are read and no terminator is added. The digits
// are not checked; the caller must pass hex text.
void Hex2Bin(char* out, const char* hex, int len)
{
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        // 'a' is 97 and gives 10 here; 'A' is 65 and gives 10 by the line below. "4f" thus becomes
        // 4 * 16 + 15 = 79.
        if (c >= 'a' && c <= 'z') return c - 87;
        return c - 55;
    };
    for (int i = 0; i < len; ++i) out[i] = static_cast<char>((nibble(hex[2 * i]) * 16 + nibble(hex[2 * i + 1])) & 0xff);
}

std::string CertificateBody(const std::string& text)
{
    size_t begin = text.find(kPemBegin);
    // Text without the PEM header is taken as raw certificate bytes and encoded, so both forms end
    // as Base64. A header without its end marker gives an empty string, which GetCert reports as
    // -3.
    if (begin == std::string::npos) return Base64Lines(text.data(), static_cast<int>(text.size()));
    begin += strlen(kPemBegin);
    size_t end = text.find(kPemEnd, begin);
    return end == std::string::npos ? std::string() : text.substr(begin, end - begin);
}

CTvnCryptoUtility::CTvnCryptoUtility()
{
    // An empty random is how VerifySign sees that none has been drawn, so the buffer must start
    // with a zero.
    memset(m_szClientRandom, 0, sizeof(m_szClientRandom));
    memset(m_szTokenId, 0, sizeof(m_szTokenId));
}

CTvnCryptoUtility* CTvnCryptoUtility::Instance()
{
    if (m_pThis == nullptr) m_pThis = new CTvnCryptoUtility();
    return m_pThis;
}

int CTvnCryptoUtility::Init()
{
    if (m_pKeyCertUtility == nullptr) m_pKeyCertUtility = new CKeyCertTcUtility();
    // A failed device start shows only in m_bInited, since 0 is returned either way. Login and
    // OnlineUpdateCert test the flag and answer -1.
    if (m_pKeyCertUtility->Init() == 0) m_bInited = true;
    return 0;
}

int CTvnCryptoUtility::Login(int, const char* pin, int pinLen, int& retries)
{
    if (m_pKeyCertUtility == nullptr) return -1;
    // An earlier login is ended first, so that the device judges the new PIN and not the old
    // session.
    if (m_bLogined) {
        m_pKeyCertUtility->Logout();
        m_bLogined = false;
    }
    if (!m_bInited) {
        m_pKeyCertUtility->Logout();
        return -1;
    }
    int rc = m_pKeyCertUtility->Login(1, pin, pinLen, retries);
    if (rc == 0) {
        m_bLogined = true;
        return 0;
    }
    m_pKeyCertUtility->Logout();
    // Wrong PIN and locked device keep codes of their own, 134 and 135, so the caller can tell
    // them apart and show the remaining tries. The other failures become -2.
    if (rc == -5) return 134;
    if (rc == -6) return 135;
    return -2;
}

int CTvnCryptoUtility::Logout()
{
    if (m_bLogined && m_pKeyCertUtility != nullptr) m_pKeyCertUtility->Logout();
    m_bLogined = false;
    return 0;
}

int CTvnCryptoUtility::GetSign(const char* data, int len, char* out, int* outLen)
{
    if (!m_bLogined || m_pKeyCertUtility == nullptr) return -1;
    if (data == nullptr || len < 0 || out == nullptr || outLen == nullptr) return -2;
    char sig[260];
    int sigLen = sizeof(sig);
    if (m_pKeyCertUtility->Signature(data, len, sig, &sigLen) != 0) return -2;
    std::string text = Base64Lines(sig, sigLen);
    // *outLen holds the room on entry and the text's length on return. No terminator is written,
    // so the caller must use the length.
    if (text.empty() || static_cast<int>(text.size()) > *outLen) return -2;
    memcpy(out, text.data(), text.size());
    *outLen = static_cast<int>(text.size());
    return 0;
}

int CTvnCryptoUtility::GetBlendSign(const char* data, int len, char* out, int* outLen)
{
    if (!m_bLogined || m_pKeyCertUtility == nullptr) return -1;
    if (data == nullptr || len < 0) return -2;
    // The client random comes first and the server's data second. VerifySign joins them in the
    // same order, and both sides of the exchange must agree on it.
    std::string blend = std::string(m_szClientRandom) + std::string(data, static_cast<size_t>(len));
    TvnWriteLog(V4LOG_INFO, "*** client random ***:  %s", m_szClientRandom);
    TvnWriteLog(V4LOG_INFO, "*** server random ***:  %.*s", len, data);
    m_pKeyCertUtility->CleanPubKeyCache();
    return GetSign(blend.data(), static_cast<int>(blend.size()), out, outLen);
}

int CTvnCryptoUtility::VerifySign(const char* data, int len, const char* sig, int sigLen, const char* cert,
                                  int certLen)
{
    if (!m_bLogined || m_pKeyCertUtility == nullptr) return -1;
    // Without a client random the signature could not be tied to this exchange, so the check is
    // refused before the device is asked.
    if (m_szClientRandom[0] == '\0') return -2;
    std::vector<char> certBytes = Base64Bytes(cert, certLen);
    std::vector<char> sigBytes = Base64Bytes(sig, sigLen);
    // data is joined as it came, while the certificate and signature are Base64 and decoded above.
    // A GetRand call between the peer's signing and this check changes the prefix and makes the
    // check fail.
    std::string blend = std::string(m_szClientRandom) + std::string(data, static_cast<size_t>(len));
    int rc = m_pKeyCertUtility->Verify(blend.data(), static_cast<int>(blend.size()), sigBytes.data(),
                                       static_cast<int>(sigBytes.size()), certBytes.data(),
                                       static_cast<int>(certBytes.size()));
    return rc == 0 ? 0 : -4;
}

int CTvnCryptoUtility::GetCert(int type, char* out, int* outLen)
{
    if (!m_bLogined || m_pKeyCertUtility == nullptr) return -1;
    if (type < 0 || type > 2) return -2;
    if (out == nullptr || outLen == nullptr) return -2;
    std::vector<char> cert(10240, '\0');
    int len = static_cast<int>(cert.size());
    if (m_pKeyCertUtility->GetCert(type, cert.data(), &len) != 0 || len <= 0) return -3;
    // The device's answer may be PEM or raw bytes; CertificateBody brings either to Base64 without
    // the marker lines.
    std::string body = CertificateBody(std::string(cert.data(), static_cast<size_t>(len)));
    if (body.empty() || static_cast<int>(body.size()) > *outLen) return -3;
    memcpy(out, body.data(), body.size());
    *outLen = static_cast<int>(body.size());
    return 0;
}

int CTvnCryptoUtility::GetPublicKey(int type, char* out, int* outLen, char* err, int errSize)
{
    if (!m_bLogined || m_pKeyCertUtility == nullptr) return -1;
    unsigned char spki[256];
    int spkiLen = sizeof(spki);
    if (m_pKeyCertUtility->GetPublicKey(type, spki, &spkiLen, err, errSize) != 0) return -2;
    int n = 0;
    if (*outLen < Base64EncodeBufferSize(spkiLen) ||
        EncodeBase64(reinterpret_cast<char*>(spki), spkiLen, out, *outLen, &n) != 1) {
        return -2;
    }
    *outLen = n;
    return 0;
}

int CTvnCryptoUtility::ImportCert(int type, const char* data, int len, char*, int)
{
    if (!m_bLogined || m_pKeyCertUtility == nullptr) return -1;
    // Other types are answered with 0 and do not reach the device, so 0 alone does not prove that
    // a certificate was stored.
    if (type != 0 && type != 1) return 0;
    if (data == nullptr || len <= 0) return -2;
    // Type 1 arrives as Base64 and is decoded; type 0 is handed on byte for byte.
    std::vector<char> bytes = type == 1 ? Base64Bytes(data, len) : std::vector<char>(data, data + len);
    if (bytes.empty()) return -3;
    return m_pKeyCertUtility->ImportCert(type, bytes.data(), static_cast<int>(bytes.size())) == 0 ? 0 : -3;
}

int CTvnCryptoUtility::ImportCertAndKey(int type, int noKey, const char* sign, int signLen, const char* enc,
                                        int encLen, const char* key, int keyLen, const char* work, int workLen)
{
    if (!m_bLogined || m_pKeyCertUtility == nullptr) return -1;
    auto present = [](const char* p, int n) { return p != nullptr && n > 0; };
    // Only type 1 together with noKey 1 may come without a key. The work key is the other way
    // round: it is required for the types other than 1.
    bool keyless = type == 1 && noKey == 1;
    int rc = 0;
    if (!present(sign, signLen) || !present(enc, encLen) || (!keyless && !present(key, keyLen)) ||
        (type != 1 && !present(work, workLen))) {
        rc = -2;
    }
    if (rc == 0) {
        std::vector<char> signBytes = Base64Bytes(sign, signLen);
        std::vector<char> encBytes = Base64Bytes(enc, encLen);
        // The whole key text is one Base64 value.
        std::vector<char> keyBytes =
            keyless ? std::vector<char>(static_cast<size_t>(keyLen > 0 ? keyLen : 0), '\0') : Base64Bytes(key, keyLen);
        std::vector<char> workBytes = type != 1 ? Base64Bytes(work, workLen) : std::vector<char>();
        // A piece whose text decodes to nothing would import silently without it.
        bool decoded = !signBytes.empty() && !encBytes.empty() && (keyless || !keyBytes.empty()) &&
                       (type == 1 || !workBytes.empty());
        int r = !decoded ? -2 : m_pKeyCertUtility->ImportCertAndKey(
            0, signBytes.data(), static_cast<int>(signBytes.size()), encBytes.data(),
            static_cast<int>(encBytes.size()), keyBytes.data(), static_cast<int>(keyBytes.size()),
            type != 1 ? workBytes.data() : nullptr, type != 1 ? static_cast<int>(workBytes.size()) : 0);
        // The decoded key and work key are wiped before their vectors free the memory, whether or
        // not the import was tried.
        if (!keyBytes.empty()) OPENSSL_cleanse(keyBytes.data(), keyBytes.size());
        if (!workBytes.empty()) OPENSSL_cleanse(workBytes.data(), workBytes.size());
        if (!decoded) {
            rc = -2;
        } else if (r != 0) {
            TvnWriteLog(V4LOG_INFO, "------ImportCertAndKey failed: %d.\n", r);
            rc = -3;
        } else {
            TvnWriteLog(V4LOG_INFO, "------%s success", "ImportCertAndKey");
        }
    }
    if (rc != 0) TvnWriteLog(V4LOG_INFO, "ImportCertificate failed : %d.\n", rc);
    // The device is logged out after a failed import as well as a good one; only the early return
    // for a missing login skips this.
    m_pKeyCertUtility->Logout();
    return rc;
}

int CTvnCryptoUtility::Hash(char* data, int len, char* out, int* outLen)
{
    // Hashing needs no login and may be the first call made. Init leaves a device object behind
    // even when the device did not start, so the pointer can be used below.
    if (m_pKeyCertUtility == nullptr) Init();
    return m_pKeyCertUtility->Hash(data, len, out, outLen);
}

int CTvnCryptoUtility::GetRand(char* out, int* outLen)
{
    // The old random goes first, so a failed call leaves none behind and VerifySign refuses
    // instead of checking against a stale value.
    memset(m_szClientRandom, 0, sizeof(m_szClientRandom));
    if (m_pKeyCertUtility == nullptr || out == nullptr || outLen == nullptr) return -1;
    unsigned char random[16];
    if (m_pKeyCertUtility->GetRand(random, sizeof(random)) != 0) return -1;
    // 16 bytes become 24 Base64 characters. Line breaks have to go because this text itself is
    // later signed as the prefix.
    std::string text = TrimCrLf(Base64Lines(random, sizeof(random)));
    OPENSSL_cleanse(random, sizeof(random));
    // The test uses >= to keep room for the terminator: 24 characters need an *outLen of at least
    // 25.
    if (text.empty() || static_cast<int>(text.size()) >= *outLen) return -1;
    memcpy(out, text.c_str(), text.size() + 1);
    *outLen = static_cast<int>(text.size());
    snprintf(m_szClientRandom, sizeof(m_szClientRandom), "%s", text.c_str());
    return 0;
}

int CTvnCryptoUtility::OnlineUpdateCert(const _REQUEST_INFO_st_& subject, int type, int noLogin,
                                        const std::string& pin, std::string& pubText, std::string& request)
{
    if (!m_bInited || m_pKeyCertUtility == nullptr) return -1;
    // Login is left out only when type and noLogin are both 1; in the other cases the PIN must be
    // accepted, or the result is -2 and no key pair is made.
    if (!(type == 1 && noLogin == 1)) {
        int retries = 0;
        // A login left by an earlier step would let any PIN through.
        m_pKeyCertUtility->Logout();
        if (m_pKeyCertUtility->Login(1, pin.c_str(), static_cast<int>(pin.size()), retries) != 0) return -2;
    }
    m_bLogined = true;
    unsigned char pub[256] = {0};
    int pubLen = sizeof(pub);
    std::vector<char> req(8192, '\0');
    int reqLen = static_cast<int>(req.size());
    // The reported length is checked against the buffer before request is cut from it, so a wrong
    // length cannot lead to a read past its end.
    if (m_pKeyCertUtility->GenKeyPair(&subject, pub, &pubLen, req.data(), &reqLen) != 0 || reqLen <= 0 ||
        reqLen > static_cast<int>(req.size())) {
        return -4;
    }
    pubText = Base64Lines(reinterpret_cast<char*>(pub), pubLen);
    request.assign(req.data(), static_cast<size_t>(reqLen));
    return 0;
}

int CTvnCryptoUtility::PrivateKeyCalc(const void* in, int inLen, void* out, int* outLen)
{
    if (m_pKeyCertUtility == nullptr) return -1;
    std::vector<char> bytes = Base64Bytes(static_cast<const char*>(in), inLen);
    if (bytes.empty() || bytes.size() > 255) return -2;
    // Servers may send the cipher as DER, which is rearranged here; bytes that do not parse as DER
    // go to the device unchanged. The limit of 255 above applies to the decoded input, before this
    // step.
    bytes = DeviceCipherForm(bytes);
    return m_pKeyCertUtility->PrivateKeyCalc(bytes.data(), static_cast<int>(bytes.size()), out, outLen) == 0 ? 0 : -2;
}

int CTvnCryptoUtility::IsHaveCert(int kind)
{
    return m_pKeyCertUtility == nullptr ? 0 : m_pKeyCertUtility->IsDevProduce(kind);
}

int CTvnCryptoUtility::PreaseCert(int, void* info, int infoSize, char* err, int errSize)
{
    return m_pKeyCertUtility == nullptr ? -1 : m_pKeyCertUtility->PreaseCert(info, infoSize, err, errSize);
}

int CTvnCryptoUtility::ChangePassword(int, const char* oldPin, const char* newPin, char* msg)
{
    if (m_pKeyCertUtility == nullptr) return -1;
    int rc = m_pKeyCertUtility->ChangePassword(0, oldPin, newPin);
    if (rc == 0) return 0;
    // The engine utility answers with its own codes (-30x, -312); the
    // device's (134, 135, 103, 100) are kept for devices that pass them.
    const char* text = "登录安全模块出现未知错误！";
    // The unknown-error text stands unless one of these tests replaces it. Since the function
    // returns -2 for a wrong PIN and a locked device alike, msg is the only place where the caller
    // sees the difference.
    if (rc == 134 || rc == V4_E_KEY_WRONG_PIN) text = "登录pin码不正确！";
    if (rc == 135 || rc == V4_E_KEY_LOCKED) text = "设备被锁定！";
    if (rc == -1 || rc == 103 || rc == V4_E_KEY_OPEN) text = "打开设备失败，请确认是否插入安全设备！";
    if (rc == 100 || rc == V4_E_KEY_PIN_CHANGE) text = "修改PIN码出错！";
    // msg may be null. Otherwise it must have room for the longest of these texts and its
    // terminator, as no size is passed in.
    if (msg != nullptr) strcpy(msg, text);
    return -2;
}

char* CTvnCryptoUtility::TrimStr(const char* src, char* dst) { return ::TrimStr(src, dst); }

int CTvnCryptoUtility::sm2_encrypt(const unsigned char* pub, const unsigned char* plain, int len, unsigned char* out,
                                   int* outLen)
{
    SM13_ECCParameter_st param;
    SM13_EC_GROUP group;
    SM2_Get_Paramter(&param, 6);
    SM2_ECC_InitParameter(&param, &group);
    SM13_ECC_PUBLIC_KEY key;
    // pub is the bare X and Y, 64 bytes without the leading 04. out is written as a cipher record,
    // so it must be aligned for that type and hold the record's header plus len bytes.
    memcpy(key.Qx, pub, 32);
    memcpy(key.Qy, pub + 32, 32);
    SM2_ECES_Encryption(&group, plain, len, &key, reinterpret_cast<SM13_ECC_CIPHER_BLOB*>(out));
    *outLen = len + SM13_ECC_CIPHER_BLOB_HEADER;
    return 0;
}

int CTvnCryptoUtility::PubkeyEncrypt(const void* plain, int len, void* hexOut, int* hexLen, const void* pubHex,
                                     int pubHexLen)
{
    // Only a 16-byte plaintext, the size of an SM4 key, is accepted. 130 hex digits are the 65
    // bytes of an uncompressed point: 04, X and Y.
    if (plain == nullptr || len != 16 || hexOut == nullptr || hexLen == nullptr || pubHex == nullptr ||
        pubHexLen < 130) {
        TvnWriteLog(V4LOG_INFO, "sm2_encrypt failed");
        return -1;
    }
    unsigned char point[65];
    Hex2Bin(reinterpret_cast<char*>(point), static_cast<const char*>(pubHex), 65);
    alignas(4) unsigned char blob[256];
    int blobLen = 0;
    // point + 1 steps over the leading 04, which sm2_encrypt does not expect.
    sm2_encrypt(point + 1, static_cast<const unsigned char*>(plain), len, blob, &blobLen);
    // The 16 bytes of plaintext plus the record's 100 bytes of fixed fields make 116; the offsets
    // used below hold only for that layout.
    if (blobLen != 116) {
        TvnWriteLog(V4LOG_INFO, "sm2_encrypt failed");
        return -1;
    }
    // 04 X Y C3 C2: the record without its length field.
    unsigned char cipher[97 + 16];
    cipher[0] = 0x04;
    memcpy(cipher + 1, blob, 96);
    // Bytes 0 to 95 of the record are X, Y and the hash, 96 to 99 the length, and the cipher
    // starts at 100, hence the jump.
    memcpy(cipher + 97, blob + 100, 16);
    // 1 + 96 + 16 = 113 bytes give 226 digits, so hexOut needs 227 bytes with the terminator.
    // *hexLen is only written, not read as a limit.
    Bin2Hex(static_cast<char*>(hexOut), cipher, sizeof(cipher));
    *hexLen = 2 * static_cast<int>(sizeof(cipher));
    TvnWriteLog(V4LOG_INFO, "sm2_encrypt success");
    return 0;
}

// Returns 1 on success and a negative step code on failure, unlike the methods here that use 0.
// Padding is switched off before the update, so len must be a multiple of 16 or the final step
// fails with -4; SM4EcbEnc pads beforehand.
int CTvnCryptoUtility::sm4_ecb_enc(const unsigned char* key, int len, const unsigned char* in, unsigned char* out)
{
    const EVP_CIPHER* cipher = EVP_get_cipherbyname("SM4-ECB");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // ECB does not use an IV; this one only fills the argument.
    unsigned char iv[16] = {0};
    int n = 0, tail = 0, rc = 1;
    if (cipher == nullptr || ctx == nullptr || EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv) != 1) {
        TvnWriteLog(V4LOG_ERROR, "EVP_EncryptInit_ex failed!");
        rc = -2;
    } else if (EVP_CIPHER_CTX_set_padding(ctx, 0), EVP_EncryptUpdate(ctx, out, &n, in, len) != 1) {
        TvnWriteLog(V4LOG_ERROR, "EVP_EncryptUpdate failed!");
        rc = -3;
    } else if (EVP_EncryptFinal_ex(ctx, out + n, &tail) != 1) {
        TvnWriteLog(V4LOG_ERROR, "EVP_EncryptFinal_ex failed!");
        rc = -4;
    }
    // Reached on each path; freeing a null context is allowed, so a failed allocation needs no
    // branch of its own.
    EVP_CIPHER_CTX_free(ctx);
    return rc;
}

int CTvnCryptoUtility::SM4EcbEnc(const void* key, const void* data, int len, void* hexOut, int* hexLen)
{
    if (key == nullptr || data == nullptr || len < 0 || len > 1023 || hexOut == nullptr || hexLen == nullptr) return -1;
    // The padding is 1 to 16 bytes and is added even to full blocks: a len of 20 gets 12 and a len
    // of 16 gets 16, both making 32 bytes and 64 hex digits.
    int pad = 16 - len % 16;
    // The whole buffer is filled with the pad value and the data is copied over its front, which
    // leaves the padding in place at the end.
    std::vector<unsigned char> padded(static_cast<size_t>(len + pad), static_cast<unsigned char>(pad));
    memcpy(padded.data(), data, static_cast<size_t>(len));
    std::vector<unsigned char> out(padded.size() + 16);
    int rc = sm4_ecb_enc(static_cast<const unsigned char*>(key), static_cast<int>(padded.size()), padded.data(),
                         out.data());
    // The copy of the plaintext is wiped before rc is tested, so a failed encryption does not
    // leave it in freed memory.
    OPENSSL_cleanse(padded.data(), padded.size());
    if (rc != 1) return -1;
    // hexOut needs two characters for each padded byte plus a terminator; the longest input, 1023
    // bytes, pads to 1024 and needs 2049.
    Bin2Hex(static_cast<char*>(hexOut), out.data(), static_cast<int>(padded.size()));
    *hexLen = 2 * static_cast<int>(padded.size());
    return 0;
}

int CTvnCryptoUtility::SetToken(const char* token, int len, const char* id)
{
    // The old token is dropped before the arguments are checked, so a failed call leaves no token
    // at all.
    ClearToken();
    if (token == nullptr || len <= 0) return -1;
    // The extra zeroed byte keeps the stored token terminated; m_nTokenLen does not count it.
    m_pToken = static_cast<char*>(calloc(static_cast<size_t>(len) + 1, 1));
    if (m_pToken == nullptr) return -1;
    memcpy(m_pToken, token, static_cast<size_t>(len));
    m_nTokenLen = len;
    snprintf(m_szTokenId, sizeof(m_szTokenId), "%s", id ? id : "");
    return 0;
}

int CTvnCryptoUtility::GetToken(char* out, int* len, char* id)
{
    if (m_pToken == nullptr || m_nTokenLen <= 0 || len == nullptr) return -1;
    // With a null out or too little room nothing is copied, *len is set to the size needed and 0
    // is still returned. For a 40-byte token and a *len of 20, the caller finds 40 there and has
    // to call again with a larger buffer.
    if (out != nullptr && *len >= m_nTokenLen) {
        memcpy(out, m_pToken, static_cast<size_t>(m_nTokenLen));
        if (id != nullptr) strcpy(id, m_szTokenId);
    } else {
        *len = m_nTokenLen;
    }
    return 0;
}

void CTvnCryptoUtility::ClearToken()
{
    if (m_pToken != nullptr) {
        // The wipe needs the token's length, so it must come before the free and before
        // m_nTokenLen is reset.
        OPENSSL_cleanse(m_pToken, static_cast<size_t>(m_nTokenLen));
        free(m_pToken);
    }
    m_pToken = nullptr;
    m_nTokenLen = 0;
    memset(m_szTokenId, 0, sizeof(m_szTokenId));
}

int CTvnCryptoUtility::Close()
{
    if (m_pKeyCertUtility != nullptr) {
        // Logout and Release both need the live object, so they come before the delete. The
        // pointer is then nulled, which makes a second Close harmless and lets Init create a new
        // object. The stored token and client random are not touched.
        m_pKeyCertUtility->Logout();
        m_pKeyCertUtility->Release();
        delete m_pKeyCertUtility;
        m_pKeyCertUtility = nullptr;
    }
    m_bInited = false;
    m_bLogined = false;
    return 0;
}
