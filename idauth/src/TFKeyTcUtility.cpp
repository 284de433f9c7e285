/*
 * Wraps the device engine for login, certificates, signing, key generation and certificate
 * requests, with OpenSSL doing the hashing and encoding. A public key travels as 64 raw bytes, X
 * then Y, and is converted to and from OpenSSL keys. CKeyCertTcUtility caches that key and two
 * certificates, which Signature, GetPublicKey and PreaseCert work from. Signing and key generation
 * need Init and then Login, and m_bLogin is this object's own flag, apart from the engine's login
 * state. The key conversions report success as 1, while Login and Signature report it as 0.
 */
#include "TFKeyTcUtility.h"

#include <CertUtils.h>
#include <TvnLog.h>
#include <engine/TseCmd.h>
#include <engutil/EngineTcUtility.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kPemBegin = "-----BEGIN CERTIFICATE-----";
const char* const kPemEnd = "-----END CERTIFICATE-----";
const char* const kSm2WithSm3 = "1.2.156.10197.1.501";

// SEQUENCE { SEQUENCE { ecPublicKey, sm2 }, BIT STRING 04 X Y }.
const unsigned char kSpkiHead[27] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
                                     0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D, 0x03, 0x42, 0x00, 0x04};

CEngineTcUtility* Eng() { return CEngineTcUtility::Instance(); }

// PEM text of a certificate given as PEM, bare Base64 or Base64 with breaks.
std::string AsPem(const char* text, int len)
{
    // len decides, not a terminator. A zero byte counted in len is dropped below together with the
    // line breaks.
    std::string in(text, static_cast<size_t>(len));
    if (in.find(kPemBegin) != std::string::npos) return in;
    std::string body;
    for (char c : in) {
        if (c != '\r' && c != '\n' && c != '\0') body += c;
    }
    std::string pem = std::string(kPemBegin) + "\n";
    // PEM lines hold 64 characters, so a body of 150 gives lines of 64, 64 and 22. An empty body
    // gives two markers with nothing between them, which does not parse as a certificate.
    for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
    return pem + kPemEnd + "\n";
}

// Refuses a long value instead of cutting it: 127 characters and the zero byte fit, 128 characters
// do not. dst must have room for 128 bytes.
bool CopyField(char* dst, const std::string& src)
{
    if (src.size() >= 128) return false;
    memcpy(dst, src.data(), src.size());
    dst[src.size()] = '\0';
    return true;
}

// Z of GM/T 0009 for the key pub with the default signer identity, so that
// a request signed over Z | data verifies with standard SM2 verifiers.
std::string Sm2Z(const unsigned char pub[64])
{
    static const char kId[] = "1234567812345678";
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM* p = BN_new();
    BIGNUM* a = BN_new();
    BIGNUM* b = BN_new();
    BIGNUM* gx = BN_new();
    BIGNUM* gy = BN_new();
    std::string z;
    unsigned char field[6][32];
    // The hash input is the identity's bit length in two bytes, the identity, then a, b, Gx, Gy, X
    // and Y at 32 bytes each. BN_bn2binpad keeps leading zeros; without them a short number would
    // shift what follows and change the digest.
    if (group && p && a && b && gx && gy && EC_GROUP_get_curve(group, p, a, b, nullptr) == 1 &&
        EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx, gy, nullptr) == 1 &&
        BN_bn2binpad(a, field[0], 32) == 32 && BN_bn2binpad(b, field[1], 32) == 32 &&
        BN_bn2binpad(gx, field[2], 32) == 32 && BN_bn2binpad(gy, field[3], 32) == 32) {
        memcpy(field[4], pub, 32);
        memcpy(field[5], pub + 32, 32);
        std::string input;
        // sizeof counts the ending zero byte, hence the minus one. Sixteen characters are 128
        // bits, so the two bytes are 0x00 and 0x80.
        input += static_cast<char>(((sizeof(kId) - 1) * 8) >> 8);
        input += static_cast<char>(((sizeof(kId) - 1) * 8) & 0xff);
        input += kId;
        input.append(reinterpret_cast<const char*>(field), sizeof(field));
        unsigned char digest[32];
        unsigned int n = 0;
        if (EVP_Digest(input.data(), input.size(), digest, &n, EVP_sm3(), nullptr) == 1 && n == 32) {
            // z stays empty when any step fails, and CreatePKCS10 takes that as an error.
            z.assign(reinterpret_cast<char*>(digest), 32);
        }
    }
    // These free functions accept null, so a setup that failed halfway needs no cases of its own.
    BN_free(p);
    BN_free(a);
    BN_free(b);
    BN_free(gx);
    BN_free(gy);
    EC_GROUP_free(group);
    return z;
}

// An EC key for the device key pub whose signing runs in the loaded engine.
EVP_PKEY* EngineBoundKey(const unsigned char pub[64])
{
    ENGINE* e = Eng()->GetEngine();
    EC_KEY* ec = e ? EC_KEY_new_method(e) : nullptr;
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM* x = BN_bin2bn(pub, 32, nullptr);
    BIGNUM* y = BN_bin2bn(pub + 32, 32, nullptr);
    EVP_PKEY* key = nullptr;
    // Setting the coordinates also checks that the point lies on the curve, so bytes that are no
    // valid key end in a null result.
    if (ec && group && x && y && EC_KEY_set_group(ec, group) == 1 &&
        EC_KEY_set_public_key_affine_coordinates(ec, x, y) == 1) {
        key = EVP_PKEY_new();
        if (key && EVP_PKEY_assign_EC_KEY(key, ec) == 1) {
            // key owns ec from here. Clearing the pointer keeps the EC_KEY_free below from
            // releasing it a second time.
            ec = nullptr;
            // The engine's key method signs with the device's private key.
            if (EVP_PKEY_set1_engine(key, e) != 1) {
                EVP_PKEY_free(key);
                key = nullptr;
            }
        } else {
            // key may be null here, which EVP_PKEY_free accepts. ec still belongs to this function
            // and is freed below.
            EVP_PKEY_free(key);
            key = nullptr;
        }
    }
    EC_KEY_free(ec);
    EC_GROUP_free(group);
    BN_free(x);
    BN_free(y);
    return key;
}

}  // namespace

// Puts 64 raw bytes, X then Y, into an EVP_PKEY that the caller has already created and goes on
// owning. Success is 1 and each failed step has its own negative code, so callers must compare
// with 1 and not with 0.
int PubKey_ref2eay(const void* pub, int len, EVP_PKEY** key)
{
    if (pub == nullptr || key == nullptr) return -1;
    if (len != 64) return -30;
    if (*key == nullptr) return -2;
    const unsigned char* p = static_cast<const unsigned char*>(pub);
    EC_KEY* ec = EC_KEY_new();
    if (ec == nullptr) return -3;
    int rc = 1;
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM* x = BN_bin2bn(p, 32, nullptr);
    BIGNUM* y = BN_bin2bn(p + 32, 32, nullptr);
    if (group == nullptr) {
        rc = -4;
    } else if (EC_KEY_set_group(ec, group) != 1) {
        rc = -6;
    } else if (x == nullptr) {
        rc = -7;
    } else if (y == nullptr) {
        rc = -8;
    } else if (EC_KEY_set_public_key_affine_coordinates(ec, x, y) != 1) {
        rc = -15;
    } else if (EVP_PKEY_assign_EC_KEY(*key, ec) != 1) {
        rc = -16;
    } else {
        // *key has taken ec over, so only the failed paths still leave one to free.
        ec = nullptr;
    }
    EC_KEY_free(ec);
    EC_GROUP_free(group);
    BN_free(x);
    BN_free(y);
    return rc;
}

// Writes n in exactly len bytes with zeros in front: 0x1234 in 4 bytes becomes 00 00 12 34.
// Returns 1 for success and 0 for a refusal. Zero is refused like a number too wide for len, and
// in both cases out is left alone.
int Tvn_ref_bn2bin(const BIGNUM* n, unsigned char* out, int len)
{
    if (n == nullptr || out == nullptr || len <= 0 || BN_is_zero(n) || BN_num_bytes(n) > len) return 0;
    return BN_bn2binpad(n, out, len) == len ? 1 : 0;
}

// The reverse of PubKey_ref2eay, with 1 for success again. out must have room for 64 bytes, since
// outLen is only written and never read.
int Tvn_PubKey_eay2ref(EVP_PKEY* key, void* out, unsigned* outLen)
{
    if (key == nullptr || out == nullptr || outLen == nullptr) return -1;
    // OpenSSL may report a key on the SM2 curve under either name, so both are accepted.
    if (!EVP_PKEY_is_a(key, "EC") && !EVP_PKEY_is_a(key, "SM2")) return -13;
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    int rc = 1;
    unsigned char* p = static_cast<unsigned char*>(out);
    // On -12 the X half is already in out. *outLen is set only when both halves are done.
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 || Tvn_ref_bn2bin(x, p, 32) != 1) {
        rc = -11;
    } else if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1 || Tvn_ref_bn2bin(y, p + 32, 32) != 1) {
        rc = -12;
    } else {
        *outLen = 64;
    }
    BN_free(x);
    BN_free(y);
    return rc;
}

int UAS_PubKey_eay2ref(EVP_PKEY* key, void* out, unsigned* outLen) { return Tvn_PubKey_eay2ref(key, out, outLen); }

// Takes a PEM certificate and gives its public key as 64 raw bytes, so out needs that much room
// whatever *outLen holds. The conversion's 1 for success is turned into 0 here.
int SK_GetPubKey(char* out, int* outLen, char* pem, int pemLen)
{
    if (out == nullptr || outLen == nullptr || pem == nullptr || pemLen <= 0) return -1;
    BIO* bio = BIO_new_mem_buf(pem, pemLen);
    X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    EVP_PKEY* key = cert != nullptr ? X509_get_pubkey(cert) : nullptr;
    // X509_get_pubkey returned a counted reference, so the key outlives the certificate. Both free
    // calls here accept null.
    X509_free(cert);
    if (key == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "X509_get_pubkey error!");
        return -1;
    }
    unsigned len = 0;
    int rc = UAS_PubKey_eay2ref(key, out, &len);
    EVP_PKEY_free(key);
    if (rc != 1) {
        TvnWriteLog(V4LOG_ERROR, "PubKey_eay2ref error!");
        return -1;
    }
    *outLen = static_cast<int>(len);
    return 0;
}

// Decrypts SM4-ECB and returns the plaintext length, or -1. key must point to 16 bytes, and out
// should have room for inLen plus one block. The default padding is checked and removed: 48 bytes
// with 5 of padding give 43. A bad last block shows only in the final step, when out may already
// hold the blocks before it.
int SK_DecryptPriKey(char* in, int inLen, char* key, char* out)
{
    if (in == nullptr || inLen < 0 || key == nullptr || out == nullptr) return -1;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
    EVP_CIPHER_CTX* ctx = cipher != nullptr ? EVP_CIPHER_CTX_new() : nullptr;
    // ECB uses no IV, so this only fills the parameter.
    const unsigned char iv[16] = {0};
    unsigned char* o = reinterpret_cast<unsigned char*>(out);
    int n = 0;
    int last = 0;
    int rc = -1;
    if (ctx != nullptr &&
        EVP_DecryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key), iv) == 1 &&
        EVP_DecryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(in), inLen) == 1 &&
        EVP_DecryptFinal_ex(ctx, o + n, &last) == 1) {
        // The update step holds back the last block until its padding is checked, so the total is
        // the sum of both counts.
        rc = n + last;
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return rc;
}

CKeyCertTcUtility::CKeyCertTcUtility()
{
    memset(m_acPubKey, 0, sizeof(m_acPubKey));
    memset(&m_EngineInfo, 0, sizeof(m_EngineInfo));
    memset(m_acSignCert, 0, sizeof(m_acSignCert));
    memset(m_acEncCert, 0, sizeof(m_acEncCert));
}

bool CKeyCertTcUtility::EngineLoaded(const char* op) const
{
    if (Eng()->IsLoadEngine()) return true;
    TvnWriteLog(V4LOG_INFO, "%s : Engine not loaded!\n", op);
    return false;
}

// Both conditions count: a login that someone else made on the engine does not set m_bLogin, and
// the flag alone is worth nothing without a loaded engine.
bool CKeyCertTcUtility::LoggedIn(const char* op) const
{
    if (Eng()->IsLoadEngine() && m_bLogin) return true;
    TvnWriteLog(V4LOG_INFO, "%s : Engine not loaded or unlogin : login=%d!\n", op, m_bLogin ? 1 : 0);
    return false;
}

// SHA1 for nAgrithType 1 and SM3 for other values, including the zero the constructor leaves. The
// lookup gives null for a digest the library lacks; Signature, Hash and CreatePKCS10 test for
// that.
const EVP_MD* CKeyCertTcUtility::Digest() const
{
    return EVP_get_digestbyname(m_EngineInfo.nAgrithType == 1 ? "SHA1" : "SM3");
}

int CKeyCertTcUtility::Init()
{
    if (Eng()->IsLoadEngine()) {
        TvnWriteLog(V4LOG_INFO, "%s", Eng()->IsSKFApiEngine() ? "SKF Engine Loaded." : "Engine Loaded.");
        return 0;
    }
    // No engine description of its own: the host loads the engine.
    memset(&m_EngineInfo, 0, sizeof(m_EngineInfo));
    TvnWriteLog(V4LOG_INFO, "EngFile : %s", m_EngineInfo.szEngineFile);
    TvnWriteLog(V4LOG_INFO, "EngineID : %s", m_EngineInfo.szEngineID);
    // The outcome does not enter the return value. A failed load shows when a later call finds no
    // engine through EngineLoaded.
    Eng()->LoadEngine(&m_EngineInfo, false);
    return 0;
}

// Returns 0 for success, -5 for a wrong PIN, -6 for a locked device and the engine's own code
// otherwise. retries is written only with -5, so callers must not read it after other results.
int CKeyCertTcUtility::Login(int, const char* pin, int pinLen, int& retries)
{
    TvnWriteLog(V4LOG_INFO, "******* Login\n");
    if (!EngineLoaded("Login")) return -1;
    // Once logged in, a further call ends here without looking at the PIN. Logout has to come
    // first for a PIN to be checked.
    if (m_bLogin) return 0;
    m_bLogin = true;
    // The engine's login outlives ours: a PIN given again is checked again
    // (or any PIN would open a device left logged in), and the certificates
    // are read anew (an import may have replaced them).
    if (Eng()->IsLogined()) Eng()->Logout();
    int rc = Eng()->Login(pin, pinLen);
    TvnWriteLog(V4LOG_INFO, "SD Card Login : %s!\n", rc == 0 ? "success" : "failure");
    if (rc == 0) return 0;
    m_bLogin = false;
    if (rc == V4_E_KEY_WRONG_PIN) {
        retries = Eng()->GetTryCount();
        return -5;
    }
    if (rc == V4_E_KEY_LOCKED) return -6;
    return rc;
}

// Clears this object's flag only. The engine stays logged in until the next Login, which logs it
// out before trying the PIN.
int CKeyCertTcUtility::Logout()
{
    if (!EngineLoaded("Logout")) return -1;
    m_bLogin = false;
    TvnWriteLog(V4LOG_INFO, "%s : Logout successful", "Logout");
    return 0;
}

// Has the same effect as Logout: the engine is not unloaded, and the next guarded call needs a new
// Login.
int CKeyCertTcUtility::Release()
{
    if (!EngineLoaded("Release")) return -1;
    m_bLogin = false;
    TvnWriteLog(V4LOG_INFO, "%s : Release successful", "Release");
    return 0;
}

// Asks the engine each time and neither reads nor fills the cached certificates. An engine error
// becomes -1, with the real code only in the log.
int CKeyCertTcUtility::GetCert(int type, char* out, int* len)
{
    if (!LoggedIn("GetCert")) return -1;
    int rc = Eng()->GetCert(type, out, len);
    if (rc != 0) {
        TvnWriteLog(V4LOG_INFO, "GetCert failed : %d\n", rc);
        return -1;
    }
    TvnWriteLog(V4LOG_INFO, "GetCert successful : len=%d\n", *len);
    return 0;
}

// Hashes data with Digest() and has the engine sign the hash. *sigLen is the room in sig on entry
// and the signature's length on success; on an error it is left alone. -1 means no login or no
// certificate, -2 bad arguments or no usable key, and -3 to -5 a failed signing step.
int CKeyCertTcUtility::Signature(const char* data, int len, char* sig, int* sigLen)
{
    if (!LoggedIn("Signature")) return -1;
    if (data == nullptr || len < 0 || sig == nullptr || sigLen == nullptr || *sigLen <= 0) return -2;
    TvnWriteLog(V4LOG_INFO, "******* Signature\n");
    // With neither key nor certificate cached, the signing certificate is read from the device so
    // that its public key can be taken.
    if (PubKeyIsEmpty() && m_nSignCertLen == 0) {
        int certLen = sizeof(m_acSignCert);
        int rc = Eng()->GetCert(1, m_acSignCert, &certLen);
        if (rc != 0) {
            TvnWriteLog(V4LOG_INFO, "Get Cert failed : %d!", rc);
            return -1;
        }
        m_nSignCertLen = certLen;
        unsigned char spki[128];
        int spkiLen = sizeof(spki);
        // Called for its side effect of filling m_acPubKey. The 91 bytes it puts in spki are not
        // used.
        rc = GetPublicKey(1, spki, &spkiLen, nullptr, 0);
        if (rc != 0) TvnWriteLog(V4LOG_INFO, "Get public key from cert failed : %d", rc);
    }
    EVP_PKEY* key = EngineBoundKey(m_acPubKey);
    if (key == nullptr) return -2;
    const EVP_MD* md = Digest();
    TvnWriteLog(V4LOG_DEBUG, "  |- digest by name : nid=%p.", static_cast<const void*>(md));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_SignFinal is not told the size of its buffer, so the buffer is made from the longest
    // signature the key can give, plus 16 bytes.
    std::vector<unsigned char> out(static_cast<size_t>(EVP_PKEY_get_size(key)) + 16);
    unsigned int outLen = 0;
    int rc = 0;
    if (ctx == nullptr || md == nullptr || EVP_SignInit(ctx, md) != 1) {
        TvnWriteLog(V4LOG_INFO, "  |- SignInit failed : md=%p, ret=%d.", static_cast<const void*>(md), -3);
        rc = -3;
    } else if (EVP_SignUpdate(ctx, data, static_cast<size_t>(len)) != 1) {
        TvnWriteLog(V4LOG_INFO, "  |- SignUpdate failed.\n");
        rc = -4;
    } else if (EVP_SignFinal(ctx, out.data(), &outLen, key) != 1) {
        TvnWriteLog(V4LOG_INFO, "  |- SignFinal failed.\n");
        rc = -5;
    } else if (static_cast<int>(outLen) > *sigLen) {
        // A signature too long for the caller's buffer is refused whole, with the same code as a
        // failed final step.
        rc = -5;
    } else {
        memcpy(sig, out.data(), outLen);
        *sigLen = static_cast<int>(outLen);
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return rc;
}

// The key comes from cert, not from the cache, yet a login is still required. The digest has to be
// the one used for signing, so both sides need the same nAgrithType.
int CKeyCertTcUtility::Verify(const char* data, int len, const char* sig, int sigLen, const char* cert, int certLen)
{
    if (!LoggedIn("Verify")) return -1;
    TvnWriteLog(V4LOG_INFO, "*********Verify : ");
    X509* x = CertToX509(cert, certLen);
    EVP_PKEY* key = x ? X509_get_pubkey(x) : nullptr;
    X509_free(x);
    if (key == nullptr) return -1;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    int rc = 0;
    if (ctx == nullptr || EVP_VerifyInit(ctx, Digest()) != 1) {
        rc = -3;
    } else if (EVP_VerifyUpdate(ctx, data, static_cast<size_t>(len)) != 1) {
        rc = -4;
    } else if (EVP_VerifyFinal(ctx, reinterpret_cast<const unsigned char*>(sig), static_cast<unsigned>(sigLen), key) !=
               1) {
        // EVP_VerifyFinal tells a mismatch (0) from an error (negative); here both become -6.
        rc = -6;
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return rc;
}

// Needs neither engine nor login. *outLen is the room on entry, 32 bytes for SM3 or 20 for SHA1,
// and too little gives -3 before anything is written.
int CKeyCertTcUtility::Hash(const void* data, int len, void* out, int* outLen)
{
    TvnWriteLog(V4LOG_DEBUG, "*********Hash : ");
    if (data == nullptr || out == nullptr || outLen == nullptr || len < 0) return -1;
    const EVP_MD* md = Digest();
    if (md == nullptr) return -2;
    if (*outLen < EVP_MD_get_size(md)) return -3;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int n = 0;
    int rc = 0;
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        rc = -4;
    } else if (EVP_DigestUpdate(ctx, data, static_cast<size_t>(len)) != 1) {
        rc = -5;
    } else if (EVP_DigestFinal_ex(ctx, static_cast<unsigned char*>(out), &n) != 1) {
        rc = -6;
    } else {
        *outLen = static_cast<int>(n);
    }
    EVP_MD_CTX_free(ctx);
    return rc;
}

// The output is binary DER and not PEM text: the 27-byte head and 64 bytes of key make 91. The
// length parameter is ignored, so pub must hold 64 bytes.
int CKeyCertTcUtility::PubKeyToPem(const unsigned char* pub, int, unsigned char* out, int* outLen)
{
    if (pub == nullptr || out == nullptr || outLen == nullptr || *outLen < 91) return -1;
    memcpy(out, kSpkiHead, sizeof(kSpkiHead));
    memcpy(out + sizeof(kSpkiHead), pub, 64);
    *outLen = 91;
    return 0;
}

// Creates a key pair in the device, then returns the public key as DER and a request built by the
// engine. *pubLen must be at least 91 on entry, and a null subject means empty names. When -4
// comes back the new pair already exists and pubOut is filled.
int CKeyCertTcUtility::GenKeyPair(const _REQUEST_INFO_st_* subject, unsigned char* pubOut, int* pubLen, char* reqOut,
                                  int* reqLen)
{
    if (!LoggedIn("GenKeyPair")) return -1;
    char pub[64];
    int len = sizeof(pub);
    int rc = Eng()->GenKeyPair(pub, &len);
    if (rc != 0 || len != 64) {
        TvnWriteLog(V4LOG_INFO, "  |- GenKeyPair failed! ret %d", rc);
        return -1;
    }
    // The new key replaces the cached one at once, so it stays cached even if a later step fails.
    memcpy(m_acPubKey, pub, 64);
    if (PubKeyToPem(m_acPubKey, 64, pubOut, pubLen) != 0) return -1;
    PKCS10Req req;
    memset(&req, 0, sizeof(req));
    _REQUEST_INFO_st_ empty;
    const _REQUEST_INFO_st_& s = subject ? *subject : empty;
    if (!CopyField(req.szCountryName, s.strCountryName) || !CopyField(req.szProvinceName, s.strProvinceName) ||
        !CopyField(req.szCityName, s.strCityName) || !CopyField(req.szOrganizeName, s.strOrganizeName) ||
        !CopyField(req.szCommonName, s.strCommonName) || !CopyField(req.szDepartName, s.strDepartName) ||
        !CopyField(req.szEmail, s.strEmail)) {
        return -4;
    }
    rc = Eng()->CreatePKCS10(&req, reqOut, reqLen);
    if (rc != 0) {
        TvnWriteLog(V4LOG_INFO, "******* CreatePKCS10 failed : ret=%d\n", rc);
        return -4;
    }
    TvnWriteLog(V4LOG_INFO, "******* GenKeyPair : ret=%d\n", 0);
    return 0;
}

// Takes the key from a cached certificate, 1 for signing and 0 for encryption, without asking the
// device, and returns it as 91 bytes of DER. It also leaves the raw key in m_acPubKey, which
// Signature depends on. err gets a text only when the certificate is missing.
int CKeyCertTcUtility::GetPublicKey(int type, unsigned char* out, int* outLen, char* err, int errSize)
{
    auto message = [&](const char* text) {
        if (err != nullptr && errSize > 0) snprintf(err, static_cast<size_t>(errSize), "%s", text);
    };
    std::string pem;
    if (type == 1) {
        if (m_nSignCertLen < 1) {
            message("未找到签名证书");
            return -1;
        }
        pem = AsPem(m_acSignCert, m_nSignCertLen);
    } else if (type == 0) {
        if (m_nEncCertLen < 1) {
            message("未找到加密证书证书");
            return -2;
        }
        pem = AsPem(m_acEncCert, m_nEncCertLen);
    } else {
        pem = AsPem("", 0);
    }
    EVP_PKEY* key = GetCertEvpPubKey(pem.data(), static_cast<int>(pem.size()));
    // A DER certificate carries no markers to find.
    if (key == nullptr && type == 1) key = GetCertEvpPubKey(m_acSignCert, m_nSignCertLen);
    if (key == nullptr && type == 0) key = GetCertEvpPubKey(m_acEncCert, m_nEncCertLen);
    if (key == nullptr) return -3;
    unsigned char pub[64];
    unsigned len = 0;
    int rc = Tvn_PubKey_eay2ref(key, pub, &len);
    EVP_PKEY_free(key);
    if (rc != 1) return -4;
    // Stored before the DER is written, so a too small out gives -5 but still leaves the key
    // cached.
    memcpy(m_acPubKey, pub, 64);
    return PubKeyToPem(m_acPubKey, 64, out, outLen) == 0 ? 0 : -5;
}

// Builds a request with OpenSSL: subject and key go in, the part to be signed is encoded,
// Signature signs it behind Z, and algorithm and signature are attached by hand. It needs a login
// because Signature does. *req comes from calloc, so the caller releases it with free; it holds
// *reqLen bytes and no ending zero.
int CKeyCertTcUtility::CreatePKCS10(const _REQUEST_INFO_st_* subject, const unsigned char* pub, int pubLen, char** req,
                                    int* reqLen)
{
    if (req == nullptr || reqLen == nullptr || subject == nullptr) return -1;
    if (Digest() == nullptr) return -1;
    EVP_PKEY* key = EVP_PKEY_new();
    // Success is 1 here. A length other than 64 is refused, so Sm2Z can later read 64 bytes from
    // pub.
    if (key == nullptr || PubKey_ref2eay(pub, pubLen, &key) != 1) {
        EVP_PKEY_free(key);
        return -2;
    }
    X509_REQ* x = X509_REQ_new();
    int rc = 0;
    // PKCS#10 writes its version 1 as the number 0.
    if (x == nullptr || X509_REQ_set_pubkey(x, key) != 1 || X509_REQ_set_version(x, 0) != 1) rc = -3;
    EVP_PKEY_free(key);
    const std::pair<const char*, const std::string*> entries[] = {
        {"countryName", &subject->strCountryName},   {"stateOrProvinceName", &subject->strProvinceName},
        {"localityName", &subject->strCityName},     {"organizationName", &subject->strOrganizeName},
        {"commonName", &subject->strCommonName},     {"organizationalUnitName", &subject->strDepartName},
        {"emailAddress", &subject->strEmail}};
    X509_NAME* name = x ? X509_REQ_get_subject_name(x) : nullptr;
    for (const auto& e : entries) {
        // Empty fields are left out of the name instead of becoming empty entries. The test of rc
        // also keeps a null name from being used when x could not be made.
        if (rc != 0 || e.second->empty()) continue;
        if (X509_NAME_add_entry_by_txt(name, e.first, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(e.second->c_str()),
                                       static_cast<int>(e.second->size()), -1, 0) != 1) {
            rc = -3;
        }
    }
    unsigned char* tbs = nullptr;
    // These bytes must match what the finished request holds, so subject and key may not change
    // after this call.
    int tbsLen = rc == 0 ? i2d_re_X509_REQ_tbs(x, &tbs) : -1;
    if (rc == 0 && tbsLen <= 0) rc = -3;
    std::string signedData = rc == 0 ? Sm2Z(pub) : std::string();
    if (rc == 0 && signedData.empty()) rc = -3;
    if (rc == 0) {
        // Signature hashes its whole input, so Z in front of the request gives the hash over both
        // that SM2 signing calls for.
        signedData.append(reinterpret_cast<char*>(tbs), static_cast<size_t>(tbsLen));
        char sig[512];
        int sigLen = sizeof(sig);
        int s = Signature(signedData.data(), static_cast<int>(signedData.size()), sig, &sigLen);
        if (s != 0) {
            // One more try after a failed signing. sigLen is input and output at once, so it is
            // set back to the full room first.
            sigLen = sizeof(sig);
            s = Signature(signedData.data(), static_cast<int>(signedData.size()), sig, &sigLen);
        }
        const ASN1_BIT_STRING* sigStr = nullptr;
        const X509_ALGOR* alg = nullptr;
        // Both pointers lead to parts that x owns. Writing through the casts changes the request
        // itself, and X509_REQ_free releases them.
        X509_REQ_get0_signature(x, &sigStr, &alg);
        ASN1_BIT_STRING* bits = const_cast<ASN1_BIT_STRING*>(sigStr);
        if (s != 0) {
            TvnWriteLog(V4LOG_INFO, "Req sign error!\n");
            rc = -3;
        } else if (X509_ALGOR_set0(const_cast<X509_ALGOR*>(alg), OBJ_txt2obj(kSm2WithSm3, 1), V_ASN1_NULL,
                                   nullptr) != 1 ||
                   ASN1_BIT_STRING_set(bits, reinterpret_cast<unsigned char*>(sig), sigLen) != 1) {
            rc = -3;
        } else {
            // Marks the string as having no unused bits. Otherwise the encoder would drop trailing
            // zero bits: a signature ending in 0x40 would be written with six unused bits.
            bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
            bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
        }
    }
    if (tbs != nullptr) {
        OPENSSL_cleanse(tbs, static_cast<size_t>(tbsLen));
        OPENSSL_free(tbs);
    }
    if (rc == 0) {
        BIO* mem = BIO_new(BIO_s_mem());
        char* text = nullptr;
        long len = 0;
        if (mem == nullptr || PEM_write_bio_X509_REQ(mem, x) != 1 || (len = BIO_get_mem_data(mem, &text)) <= 0) {
            rc = -4;
        } else if ((*req = static_cast<char*>(calloc(static_cast<size_t>(len), 1))) == nullptr) {
            rc = -4;
        } else {
            // text points into the BIO's own memory, so it has to be copied before BIO_free.
            memcpy(*req, text, static_cast<size_t>(len));
            *reqLen = static_cast<int>(len);
        }
        BIO_free(mem);
    }
    X509_REQ_free(x);
    return rc;
}

// Hands everything to the engine and returns the engine's code. A certificate that is null, empty
// or larger than its buffer does not replace the cached one, so ImportCert can pass just one of
// the two.
int CKeyCertTcUtility::ImportCertAndKey(int, const char* sign, int signLen, const char* enc, int encLen,
                                        const char* key, int keyLen, const char* work, int workLen)
{
    TvnWriteLog(V4LOG_INFO, "%s: signlen=%d, enclen=%d, keylen=%d\n", "ImportCertAndKey", signLen, encLen, keyLen);
    int rc = Eng()->ImportCertAndKey(0, sign, signLen, enc, encLen, key, keyLen, work, workLen);
    if (sign != nullptr && signLen > 0 && signLen <= static_cast<int>(sizeof(m_acSignCert))) {
        memcpy(m_acSignCert, sign, static_cast<size_t>(signLen));
        m_nSignCertLen = signLen;
    }
    if (enc != nullptr && encLen > 0 && encLen <= static_cast<int>(sizeof(m_acEncCert))) {
        memcpy(m_acEncCert, enc, static_cast<size_t>(encLen));
        m_nEncCertLen = encLen;
    }
    TvnWriteLog(V4LOG_INFO, "  |- Import Cert : %d", rc);
    return rc;
}

// Uses the type numbers of GetPublicKey, 1 for signing and 0 for encryption. Other types do
// nothing and return 0.
int CKeyCertTcUtility::ImportCert(int type, const char* data, int len)
{
    if (type == 1) return ImportCertAndKey(0, data, len, nullptr, 0, nullptr, 0, nullptr, 0);
    if (type == 0) return ImportCertAndKey(0, nullptr, 0, data, len, nullptr, 0, nullptr, 0);
    return 0;
}

// The engine's code comes back unchanged, while its message text is dropped.
int CKeyCertTcUtility::ChangePassword(int, const char* oldPin, const char* newPin)
{
    if (!LoggedIn("ChangePassword")) return -1;
    char message[256] = {0};
    int rc = Eng()->ChangePin(oldPin, newPin, message);
    TvnWriteLog(V4LOG_INFO, "%s : change pwsswd : %d", "ChangePassword", rc);
    return rc;
}

// The engine's code comes back unchanged here, where GetCert turns errors into -1.
int CKeyCertTcUtility::PrivateKeyCalc(const void* in, int inLen, void* out, int* outLen)
{
    int rc = Eng()->SM2Enc(static_cast<const char*>(in), inLen, out, outLen, 0);
    if (rc != 0) TvnWriteLog(V4LOG_INFO, "PrivateKeyCalc SM2 Private Decrypt Fail, nRet:%d", rc);
    return rc;
}

// Reads the cached signing certificate only, so Signature, ImportCertAndKey or IsDevProduce must
// have filled it first; with none cached the result is -2. info must point to an SCertInfoV3 of
// infoSize bytes.
int CKeyCertTcUtility::PreaseCert(void* info, int infoSize, char* err, int errSize)
{
    TvnWriteLog(V4LOG_INFO, "*********PreaseCert : ");
    auto message = [&](const char* text) {
        if (err != nullptr && errSize > 0) snprintf(err, static_cast<size_t>(errSize), "%s", text);
    };
    X509* x = m_nSignCertLen > 0 ? PemToX509(m_acSignCert, m_nSignCertLen) : nullptr;
    // The cached bytes may be PEM or DER, so what does not parse as the one is tried as the other.
    if (x == nullptr && m_nSignCertLen > 0) x = DerToX509(m_acSignCert, m_nSignCertLen);
    if (x == nullptr) {
        message("证书转化X509格式失败.");
        return -2;
    }
    int rc = GetCertInfoX(x, static_cast<SCertInfoV3*>(info), infoSize, 2);
    X509_free(x);
    if (rc != 0) {
        message("证书解析失败 .");
        return -3;
    }
    return 0;
}

int CKeyCertTcUtility::GetRand(unsigned char* out, int len)
{
    return RAND_bytes(out, len) == 1 ? 0 : -1;
}

// Answers 1 or 0 and not an error code: the device counts as ready when its signing certificate
// can be read. That certificate is cached on the way, and no login through this class is required.
int CKeyCertTcUtility::IsDevProduce(int)
{
    TvnWriteLog(V4LOG_INFO, "*********IsDevProduce : ");
    if (!EngineLoaded("IsDevProduce")) return 0;
    int len = sizeof(m_acSignCert);
    if (Eng()->GetCert(1, m_acSignCert, &len) != 0) return 0;
    m_nSignCertLen = len;
    return 1;
}

// Only checks that a signing certificate of up to 2048 bytes can be read. The arguments are
// ignored and the caches stay as they are.
int CKeyCertTcUtility::DevProduce(int, const char*, const unsigned char*, const char*)
{
    if (!EngineLoaded("DevProduce")) return -1;
    char cert[2048];
    int len = sizeof(cert);
    int rc = Eng()->GetCert(1, cert, &len);
    if (rc != 0) {
        TvnWriteLog(V4LOG_ERROR, "ExportCertificate failed : %d.\n", rc);
        return -1;
    }
    if (len <= 0) {
        TvnWriteLog(V4LOG_ERROR, "ExportCertificate Cert failed : %d.\n", len);
        return -1;
    }
    TvnWriteLog(V4LOG_INFO, "%s success : %d.\n", "DevProduce", len);
    return 0;
}

int CKeyCertTcUtility::ImportKey(char*, int, char*, int) { return 0; }

// Blanks comments in place, so length, offsets and line breaks stay the same. The mark itself
// remains: "a=1 #xy z" becomes "a=1 #" and four spaces.
void CKeyCertTcUtility::IgnoreComments(char* text)
{
    if (text == nullptr) return;
    bool comment = false;
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == '\r' || *p == '\n') {
            comment = false;
        } else if (comment) {
            *p = ' ';
        } else if (*p == '#' || *p == ';') {
            comment = true;
        }
    }
}

// Copies the first word after the next "=": "Key = abc def" gives "abc". Returns -1 when the line
// ends before a "=", and -2 when the word does not fit. A null text, or one that ends without "=",
// gives 0 and an empty out.
int CKeyCertTcUtility::GetString(const char* text, char* out, size_t outSize)
{
    if (out == nullptr || outSize == 0) return -2;
    out[0] = '\0';
    if (text == nullptr) return 0;
    const char* p = text;
    for (; *p != '\0' && *p != '='; ++p) {
        if (*p == '\r' || *p == '\n') return -1;
    }
    if (*p == '\0') return 0;
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    size_t n = strcspn(p, " \t\r\n");
    // The word needs n + 1 bytes, so five characters want an outSize of 6. A longer one is refused
    // whole and out stays empty.
    if (n >= outSize) return -2;
    memcpy(out, p, n);
    out[n] = '\0';
    return 0;
}

// Walks the sections Engine1, Engine2 and so on until one has an EngineShowName equal to showName,
// ignoring case, then copies the value of key found after that header. -1 means a null argument or
// no EngineNumbers, -2 too little room, -4 a missing section, -5 a missing show name, -6 a missing
// key and -7 no match.
int CKeyCertTcUtility::GetItemValue(char* out, const char* text, const char* key, const char* showName,
                                    size_t outSize)
{
    if (out == nullptr || outSize == 0) return -2;
    out[0] = '\0';
    if (text == nullptr || key == nullptr || showName == nullptr) return -1;
    const char* at = strstr(text, "EngineNumbers");
    if (at == nullptr) return -1;
    char value[32];
    // A count that does not fit is no count: no section is looked at.
    const long count = GetString(at, value, sizeof(value)) == 0 ? strtol(value, nullptr, 10) : 0;
    // Each pass moves past a header found in the text, so the text bounds
    // the loop whatever the count says.
    for (long i = 1;; ++i) {
        // With a count of 2 and no match, the third pass ends here with -7.
        if (i > count) return -7;
        const std::string header = "Engine" + std::to_string(i);
        const char* section = strstr(at, header.c_str());
        if (section == nullptr) return -4;
        const char* show = strstr(section + header.size(), "EngineShowName");
        if (show == nullptr) return -5;
        char name[256];
        if (GetString(show, name, sizeof(name)) == 0 && strcasecmp(name, showName) == 0) {
            const char* item = strstr(section + header.size(), key);
            if (item == nullptr) return -6;
            // Only a value that does not fit is an error. A line without "=" gives 0 and an empty
            // value.
            return GetString(item, out, outSize) == -2 ? -2 : 0;
        }
        // The next search starts behind this header, so the sections must stand in rising order in
        // the text.
        at = section + header.size();
    }
}

// Zero bytes stand for no cached key, which is how the constructor and CleanPubKeyCache leave the
// field. A single nonzero byte counts as a key.
int CKeyCertTcUtility::PubKeyIsEmpty() const
{
    for (unsigned char b : m_acPubKey) {
        if (b != 0) return 0;
    }
    return 1;
}

// The certificate bytes stay in place; a length of zero is what marks them as absent. The next
// Signature then reads the signing certificate from the device again, which is needed once the
// device holds another key.
void CKeyCertTcUtility::CleanPubKeyCache()
{
    memset(m_acPubKey, 0, sizeof(m_acPubKey));
    m_nSignCertLen = 0;
    m_nEncCertLen = 0;
}
