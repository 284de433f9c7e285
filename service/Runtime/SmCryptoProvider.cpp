/*
 * Offers SM4, SM3, HMAC and SM2 over OpenSSL, with the device's engine tried before OpenSSL's own
 * algorithms. LoadEngine has to succeed before the SM2 calls can get their keys, which come from
 * the engine by name; ciphers and digests can still fall back to OpenSSL without it. Symmetric
 * calls turn an object identifier into an algorithm and run it either in one go on a temporary
 * context or on a context the caller keeps between packets. Results are codes, 0 for success, with
 * the failing step logged here or in the context classes.
 */
#include "SmCryptoProvider.h"

#include "SmCryptoContext.h"

#include "BaseConfigStorage.h"
#include "EngineManagement.h"
#include "EngineTcUtility.h"

#include <TvnLog.h>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>

#include <climits>
#include <cstdint>

namespace {

const char* const kSm4Oid = "1.2.156.10197.1.104";
const char* const kSm4KvqOid = "1.2.156.10197.1.901";
const char* const kSm3Oid = "1.2.156.10197.1.401";
// Passed to the engine unchanged, so the spelling must match what it knows. SM2Enc uses this name
// in both directions; SM2Sign and SM2Verify share the next one.
const char* const kEncKeyName = "edue gtzfeep";
const char* const kSignKeyName = "user verify";
// Login's answer for a wrong PIN, apart from the -2 it gives for other failures, so that a caller
// can tell them apart.
const int kWrongPinAnswer = 100;

ENGINE* LoadedEngine() { return CEngineTcUtility::Instance()->GetEngine(); }

// Place is the caller's own line number. The error is only peeked at: it stays in OpenSSL's queue,
// and a later call may show the same one. With an empty queue the reason is null and is logged as
// an empty text.
void LogOpenSslError(int place)
{
    const char* file = "";
    int line = 0;
    unsigned long err = ERR_peek_error_line(&file, &line);
    const char* reason = ERR_reason_error_string(err);
    TvnWriteLog(V4LOG_ERROR, "local line %d, error:file = %s, line = %d, reason:%s", place, file ? file : "", line,
                reason ? reason : "");
}

// The engine's own algorithm under the identifier first (it answers for the
// device and for identifiers OpenSSL lacks), then OpenSSL's by name.
template <typename Alg>
const Alg* EngineFirst(int nid, const Alg* (*fromEngine)(ENGINE*, int), const Alg* (*byName)(const char*))
{
    // OBJ_txt2nid answers NID_undef for an identifier it cannot resolve, so unknown algorithms end
    // here.
    if (nid == NID_undef) return nullptr;
    const Alg* alg = nullptr;
    if (ENGINE* e = LoadedEngine()) {
        // An engine without this algorithm may queue an error although the lookup by name can
        // still succeed. The mark lets just those entries be removed, so that LogOpenSslError does
        // not report them later, and older errors stay.
        ERR_set_mark();
        alg = fromEngine(e, nid);
        ERR_pop_to_mark();
    }
    const char* name = OBJ_nid2sn(nid);
    return alg ? alg : (name ? byName(name) : nullptr);
}

// The cipher, or null (logged).
const EVP_CIPHER* CipherByOid(const char* oid)
{
    const EVP_CIPHER* cipher = EngineFirst<EVP_CIPHER>(OBJ_txt2nid(oid), ENGINE_get_cipher, EVP_get_cipherbyname);
    if (!cipher) TvnWriteLog(V4LOG_ERROR, "EVP_get_cipherbyname() FAILED!!!!");
    return cipher;
}

// Logs nothing on failure, unlike CipherByOid; its callers write their own message.
const EVP_MD* DigestByNid(int nid)
{
    return EngineFirst<EVP_MD>(nid, ENGINE_get_digest, EVP_get_digestbyname);
}

// A device key through the engine, or null (logged).
EVP_PKEY* DeviceKey(const char* name, bool privateKey)
{
    ENGINE* e = LoadedEngine();
    EVP_PKEY* key = nullptr;
    if (e) {
        // The caller owns the key and must release it with EVP_PKEY_free. Without a loaded engine
        // no lookup is made and the answer is null.
        key = privateKey ? ENGINE_load_private_key(e, name, nullptr, nullptr)
                         : ENGINE_load_public_key(e, name, nullptr, nullptr);
    }
    if (!key) TvnWriteLog(V4LOG_ERROR, privateKey ? "ENGINE_load_private_key failed!" : "ENGINE_load_public_key failed!");
    return key;
}

EVP_PKEY_CTX* DeviceKeyContext(EVP_PKEY* key, ENGINE* engine)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, engine);
    if (!ctx) TvnWriteLog(V4LOG_ERROR, "EVP_PKEY_CTX_new failed!");
    return ctx;
}

// True means refused. A null input passes only with length 0, and the output pointer is needed in
// every case.
bool BadBuffers(const void* in, int len, const void* out, int outLen)
{
    if ((in || len == 0) && len >= 0 && out && outLen >= 0) return false;
    TvnWriteLog(V4LOG_ERROR, "SmCryptoProvider: bad buffer arguments");
    return true;
}

// One pass over whole blocks: -2 set-up, 3 update and 4 final failures.
int SymmPass(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, unsigned char* key, unsigned char* iv, unsigned char* in,
             int len, unsigned char* out, int& outLen, bool encrypt)
{
    if ((encrypt ? EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv)
                 : EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv)) != 1) {
        TvnWriteLog(V4LOG_ERROR, encrypt ? "EVP_EncryptInit_ex failed!" : "EVP_DecryptInit_ex failed!");
        return -2;
    }
    // Without padding the input must be whole blocks. In OpenSSL's own block modes with 16-byte
    // blocks, 20 bytes give 16 from the update, and then the final step fails with 4.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    if ((encrypt ? EVP_EncryptUpdate(ctx, out, &outLen, in, len) : EVP_DecryptUpdate(ctx, out, &outLen, in, len)) !=
        1) {
        TvnWriteLog(V4LOG_ERROR, encrypt ? "EVP_EncryptUpdate failed!" : "EVP_DecryptUpdate failed!");
        return 3;
    }
    // The final step writes behind the update's bytes and reports only its own count, hence the
    // sum. After a failure outLen is no valid length; the code decides.
    int tail = 0;
    if ((encrypt ? EVP_EncryptFinal_ex(ctx, out + outLen, &tail) : EVP_DecryptFinal_ex(ctx, out + outLen, &tail)) !=
        1) {
        TvnWriteLog(V4LOG_ERROR, encrypt ? "EVP_EncryptFinal_ex failed!" : "EVP_DecryptFinal_ex failed!");
        return 4;
    }
    outLen += tail;
    return 0;
}

int NotImplemented(const char* what)
{
    TvnWriteLog(V4LOG_ERROR, "%s() not impl!", what);
    return -1;
}

}  // namespace

SmCryptoProvider* SmCryptoProvider::inst()
{
    // Made on first use and never deleted, so the pointer stays good while other static objects
    // are torn down.
    static SmCryptoProvider* self = new SmCryptoProvider();
    return self;
}

SmCryptoProvider::SmCryptoProvider()
{
    // CheckCurEngine looks only at the keys, so the value merely repeats the identifier. The
    // identifier behind SM4Kvq is not entered, and an engine configured with it is refused.
    for (const char* oid : {kSm3Oid, kSm4Oid}) mEncMap[oid] = oid;
}

int SmCryptoProvider::Init()
{
    // Fills the tables that the lookup by name in EngineFirst falls back on.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    return 0;
}

// Answers 1 both for missing engine information and for a symmetric algorithm that the constructor
// did not enter.
int SmCryptoProvider::CheckCurEngine(const _st_qg_engne_info* engine)
{
    if (!engine) {
        TvnWriteLog(V4LOG_ERROR, "IPSec获取加密引擎信息失败！请检查相关引擎配置文件。");
        return 1;
    }
    if (mEncMap.find(engine->szSym) == mEncMap.end()) {
        TvnWriteLog(V4LOG_ERROR, "IPSec该加密算法不支持[Sym]：%s！请检查相关引擎配置文件", engine->szSym);
        return 1;
    }
    return 0;
}

int SmCryptoProvider::LoadEngine()
{
    if (mInit == 1) {
        TvnWriteLog(V4LOG_INFO, "LoadEngine(), mInit == 1");
        return 0;
    }
    CEngineManagement* mgmt = CEngineManagement::Instance();
    int rc = mgmt->ReadEngineInfo();
    if (rc != 0) {
        LogOpenSslError(__LINE__);
        return rc;
    }
    rc = CEngineTcUtility::Instance()->LoadEngine(mgmt->GetEngineInfo().get(), false);
    if (rc == 0) {
        // Set only after a full success, so a failed load is tried again from reading the engine
        // information on the next call, while a repeated call after success does nothing.
        mInit = 1;
        return 0;
    }
    TvnWriteLog(V4LOG_ERROR, "first load engine:Load Engine failed!");
    // A token driver that does not load gets its own hint to the user; for other failures the
    // OpenSSL queue is logged.
    if (rc == V4_E_ENGINE_SKF_LOAD) {
        TvnWriteLog(V4LOG_ERROR, "引擎加载失败,请确认系统已正确安装KEY驱动!");
    } else {
        LogOpenSslError(__LINE__);
    }
    return rc;
}

int SmCryptoProvider::Login(char* pin, int len)
{
    TvnWriteLog(V4LOG_DEBUG, "SmCryptoProvider::Login() called!!!");
    CEngineTcUtility* util = CEngineTcUtility::Instance();
    int rc = util->Login(pin, len);
    if (rc == 0) return 0;
    if (rc == V4_E_KEY_WRONG_PIN) {
        TvnWriteLog(V4LOG_ERROR, "KEY password error, EXIT\n");
        rc = kWrongPinAnswer;
    } else {
        TvnWriteLog(V4LOG_ERROR, "please insert KEY ......");
        rc = -2;
    }
    // Both kinds of failure end with a logout, so no half-open login is left for the next attempt.
    util->Logout();
    return rc;
}

int SmCryptoProvider::DoSymm(const EVP_CIPHER* cipher, unsigned char* key, unsigned char* iv, unsigned char* in,
                             int len, unsigned char* out, int& outLen, int enc)
{
    // Here outLen is purely a result and may be unset on entry, so 0 is passed in its place. The
    // caller must provide an output buffer large enough for len bytes, as its size is not checked.
    if (BadBuffers(in, len, out, 0)) return -1;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return -1;
    // Must happen before SymmPass, whose initialisation hands over the key: with the mark set, key
    // holds a session-key handle instead of key bytes. The input goes on unchanged here, whereas
    // CSmCipherContext wraps it in a record itself.
    if (!CBaseConfigStorage::Instance()->IsEnableSM4SoftEncrpty())
        SmMarkSessionHandle(ctx);
    int result = SymmPass(ctx, cipher, key, iv, in, len, out, outLen, enc == 1);
    EVP_CIPHER_CTX_free(ctx);
    return result;
}

int SmCryptoProvider::SymmByOid(const char* oid, unsigned char* key, unsigned char* iv, unsigned char* in, int len,
                                unsigned char* out, int& outLen, int enc)
{
    const EVP_CIPHER* cipher = CipherByOid(oid);
    if (!cipher) return -1;
    return DoSymm(cipher, key, iv, in, len, out, outLen, enc);
}

int SmCryptoProvider::SM4(unsigned char* key, unsigned char* iv, unsigned char* in, int len, unsigned char* out,
                          int& outLen, int enc)
{
    return SymmByOid(kSm4Oid, key, iv, in, len, out, outLen, enc);
}

// Same identifier and same path as SM4, so both give the same result.
int SmCryptoProvider::SM4Org(unsigned char* key, unsigned char* iv, unsigned char* in, int len, unsigned char* out,
                             int& outLen, int enc)
{
    return SymmByOid(kSm4Oid, key, iv, in, len, out, outLen, enc);
}

// The customer's variant has no public definition: no engine or OpenSSL
// knows its identifier, so it answers as an unknown cipher.
int SmCryptoProvider::SM4Kvq(unsigned char* key, unsigned char* iv, unsigned char* in, int len, unsigned char* out,
                             int& outLen, int enc)
{
    return SymmByOid(kSm4KvqOid, key, iv, in, len, out, outLen, enc);
}

int SmCryptoProvider::KeyedByOid(const char* oid, CSmCipherContext& ctx, const unsigned char* key, int enc)
{
    bool sessionHandle = !CBaseConfigStorage::Instance()->IsEnableSM4SoftEncrpty();
    // Compares only mode and direction, not the key or the identifier: once a context is keyed,
    // another key passed here is ignored. Use one context per key and algorithm. If the soft SM4
    // setting changes in between, the context is keyed anew.
    if (ctx.KeyedFor(sessionHandle, enc == 1)) return 0;
    const EVP_CIPHER* cipher = CipherByOid(oid);
    if (!cipher) return -1;
    return ctx.Init(cipher, key, sessionHandle, enc == 1);
}

int SmCryptoProvider::SM4Keyed(CSmCipherContext& ctx, const unsigned char* key, int enc)
{
    return KeyedByOid(kSm4Oid, ctx, key, enc);
}

int SmCryptoProvider::SM4KvqKeyed(CSmCipherContext& ctx, const unsigned char* key, int enc)
{
    return KeyedByOid(kSm4KvqOid, ctx, key, enc);
}

int SmCryptoProvider::HmacSM3Keyed(CSmHmacContext& ctx, const unsigned char* key, unsigned long keyLen)
{
    // As with the ciphers, a keyed context keeps its first key and the arguments are not looked
    // at.
    if (ctx.Keyed()) return 0;
    int nid = OBJ_txt2nid(kSm3Oid);
    const EVP_MD* md = DigestByNid(nid);
    if (!md) {
        TvnWriteLog(V4LOG_ERROR, "digest == NULL, txt2nid:%d", nid);
        return -1;
    }
    return ctx.Init(md, key, keyLen);
}

// The first two arguments are ignored: this is the plain digest, and HmacSM3 is the keyed form.
// The digest buffer needs room for SM3's 32 bytes.
int SmCryptoProvider::SM3(unsigned char*, unsigned, unsigned char* data, unsigned len, unsigned char* digest,
                          unsigned* digestLen)
{
    const EVP_MD* md = DigestByNid(OBJ_txt2nid(kSm3Oid));
    if (!md) {
        TvnWriteLog(V4LOG_ERROR, "EVP_get_cipherbyname() FAILED!!!!");
        return -1;
    }
    if (!digest || (!data && len > 0)) {
        TvnWriteLog(V4LOG_ERROR, "SmCryptoProvider: bad buffer arguments");
        return -1;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) {
        TvnWriteLog(V4LOG_ERROR, "EVP_MD_CTX_create() FAILED!!!!");
        return -1;
    }
    // The chain stops at the first failing step and keeps its code, so that the context is freed
    // at one place whatever happened.
    int result = 0;
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        TvnWriteLog(V4LOG_ERROR, "EVP_DigestInit failed!");
        result = 2;
    } else if (EVP_DigestUpdate(ctx, data, len) != 1) {
        TvnWriteLog(V4LOG_ERROR, "EVP_EncryptUpdate failed!");
        result = 3;
    } else if (EVP_DigestFinal_ex(ctx, digest, digestLen) != 1) {
        TvnWriteLog(V4LOG_ERROR, "EVP_EncryptFinal_ex failed!");
        result = 4;
    }
    EVP_MD_CTX_free(ctx);
    return result;
}

int SmCryptoProvider::Hmac(const EVP_MD* md, const unsigned char* key, unsigned long keyLen,
                           const unsigned char* data, unsigned long len, unsigned char* mac, unsigned* macLen)
{
    // Lives for this one MAC; its destructor frees it on each return. Codes are 1 for keying, 2
    // for the data and 3 for the final step.
    CSmHmacContext ctx;
    int result = ctx.Init(md, key, keyLen);
    return result != 0 ? result : ctx.Mac(data, len, mac, macLen);
}

int SmCryptoProvider::HmacSM3(const unsigned char* key, unsigned long keyLen, const unsigned char* data,
                              unsigned long len, unsigned char* mac, unsigned* macLen)
{
    CSmHmacContext ctx;
    // A new context is never keyed yet, so the key given here is really used. A missing digest
    // adds -1 to the codes of Hmac.
    int result = HmacSM3Keyed(ctx, key, keyLen);
    return result != 0 ? result : ctx.Mac(data, len, mac, macLen);
}

int SmCryptoProvider::SM2Enc(unsigned char* in, int len, unsigned char* out, int& outLen, int enc)
{
    if (BadBuffers(in, len, out, outLen)) return -1;
    bool encrypt = enc == 1;
    // Encryption takes the public key and decryption the private one; an enc other than 1 means
    // decrypt.
    EVP_PKEY* key = DeviceKey(kEncKeyName, !encrypt);
    if (!key) return -1;
    // The engine's record format both ways, so that the device opens it.
    EVP_PKEY_CTX* ctx = DeviceKeyContext(key, LoadedEngine());
    int result = ctx ? 0 : -2;
    // On entry outLen is the room in out, on success the length written. After a failure it keeps
    // the caller's value.
    size_t n = static_cast<size_t>(outLen);
    if (ctx && (encrypt ? EVP_PKEY_encrypt_init(ctx) != 1 || EVP_PKEY_encrypt(ctx, out, &n, in, len) != 1
                        : EVP_PKEY_decrypt_init(ctx) != 1 || EVP_PKEY_decrypt(ctx, out, &n, in, len) != 1)) {
        TvnWriteLog(V4LOG_ERROR, encrypt ? "EVP_PKEY_encrypt failed!" : "EVP_PKEY_decrypt failed!");
        result = -3;
    }
    if (result == 0) outLen = static_cast<int>(n);
    // Reached with a null context too, which the OpenSSL call accepts, so the key is released on
    // this path as well.
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return result;
}

// The bytes are signed as they are: the caller hands over the digest.
int SmCryptoProvider::SM2Sign(unsigned char* in, int len, unsigned char* sig, int& sigLen)
{
    if (BadBuffers(in, len, sig, sigLen)) return -1;
    EVP_PKEY* key = DeviceKey(kSignKeyName, true);
    if (!key) return -1;
    EVP_PKEY_CTX* ctx = DeviceKeyContext(key, LoadedEngine());
    int result = ctx ? 0 : -2;
    size_t n = static_cast<size_t>(sigLen);
    // The init must succeed before the signing call is made; || skips the second after a failed
    // first. As in SM2Enc, sigLen brings in the room and takes back the length.
    if (ctx && (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_sign(ctx, sig, &n, in, len) != 1)) {
        TvnWriteLog(V4LOG_ERROR, "EVP_PKEY_sign failed!");
        result = -3;
    }
    if (result == 0) sigLen = static_cast<int>(n);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return result;
}

int SmCryptoProvider::SM2Verify(unsigned char* in, int len, unsigned char* sig, int sigLen)
{
    if (BadBuffers(in, len, sig, sigLen)) return -1;
    EVP_PKEY* key = DeviceKey(kSignKeyName, false);
    if (!key) return -1;
    // The public key comes from the device's certificate: it verifies on
    // the engine that made it (none: OpenSSL's SM2, over the bare digest).
    EVP_PKEY_CTX* ctx = DeviceKeyContext(key, EVP_PKEY_get0_engine(key));
    int result = ctx ? 0 : -2;
    // OpenSSL answers 0 for a signature that does not match and a negative value for an error.
    // Comparing with 1 turns both into -3, so only a verified signature gives 0.
    if (ctx && (EVP_PKEY_verify_init(ctx) != 1 || EVP_PKEY_verify(ctx, sig, sigLen, in, len) != 1)) {
        TvnWriteLog(V4LOG_ERROR, "EVP_PKEY_verify failed!");
        result = -3;
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return result;
}

int SmCryptoProvider::DES(unsigned char*, unsigned, unsigned char*, unsigned char*, unsigned char*, int)
{
    // Logs the name and answers -1 without touching the buffers, as do the four methods below;
    // callers must not read an output after it.
    return NotImplemented("DES");
}

int SmCryptoProvider::DES3(unsigned char*, unsigned, unsigned char*, unsigned char*, unsigned char*, int)
{
    return NotImplemented("DES3");
}

int SmCryptoProvider::AES(unsigned char*, unsigned, unsigned char*, unsigned char*, unsigned char*, int)
{
    return NotImplemented("AES");
}

int SmCryptoProvider::MD5(unsigned char*, unsigned, unsigned char*, unsigned, unsigned char*)
{
    return NotImplemented("MD5");
}

int SmCryptoProvider::SHA1(unsigned char*, unsigned, unsigned char*, unsigned, unsigned char*)
{
    return NotImplemented("SHA1");
}
