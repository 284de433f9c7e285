/*
 * Generates a key pair in memory, exports its public half as PEM and signs with it, using the
 * algorithm of the engine selected in CEngineManagement. The algorithm is looked up anew for
 * generation, export and local signing, so the pair must have been generated under the engine that
 * is current when it is used. Sign prefers the crypto device while that is logged in and turns to
 * the pair in memory otherwise.
 */
#include "SoftKey.h"

#include "EngineManagement.h"
#include "EngineTcUtility.h"

#include <TvnLog.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

CSoftKey* CSoftKey::m_pSelf = nullptr;

namespace {

// Compared as exact text with szAsym, which the configuration key Asymmetry fills. Both SM2
// identifiers lead to the same algorithm.
const char* const kOidRsa = "1.2.840.113549.1.1.1";
const char* const kOidSm2a = "1.2.156.10197.1.501";
const char* const kOidSm2b = "1.2.156.10197.1.502";
const int kSm2Curve = 6;
// PubKey_eay2ref accepts only this size, so a longer key would no longer fit the reference record.
const int kRsaBits = 1024;
const unsigned long kRsaExponent = 65537;
const int kPemLimit = 1024;

struct Sm2Curve {
    SM13_ECCParameter_st param;
    SM13_EC_GROUP group;
};

// The order matters: the group is initialised from the parameters. Callers keep the result on
// their own stack, so no curve state is shared between calls.
void InitSm2(Sm2Curve* c)
{
    memset(c, 0, sizeof(*c));
    SM2_Get_Paramter(&c->param, kSm2Curve);
    SM2_ECC_InitParameter(&c->param, &c->group);
}

// Returns the code it logs, so a caller can log and leave in one statement.
int Failed(int code)
{
    TvnWriteLog(V4LOG_ERROR, "SoftKey sign failed ,ret %d", code);
    return code;
}

}  // namespace

CSoftKey* CSoftKey::Instance()
{
    static CSoftKey* self = new CSoftKey();  // made once, thread-safe
    m_pSelf = self;
    return self;
}

// Without a selected engine the result is RSA as well, with the error logged.
int CSoftKey::CheckArithType()
{
    std::shared_ptr<_st_qg_engne_info> engine = CEngineManagement::Instance()->GetEngineInfo();
    std::string asym = engine ? engine->szAsym : "";
    if (asym == kOidRsa) {
        m_arithType = SOFTKEY_RSA1024;
    } else if (asym == kOidSm2a || asym == kOidSm2b) {
        m_arithType = SOFTKEY_SM2;
    } else {
        TvnWriteLog(V4LOG_ERROR, "CheckArithType unknown type! Set default rsa1024");
        m_arithType = SOFTKEY_RSA1024;
    }
    return m_arithType;
}

int CSoftKey::GenKeyPair() { return CheckArithType() == SOFTKEY_SM2 ? GenSm2() : GenRsa(); }

int CSoftKey::GenRsa()
{
    // The earlier key is dropped first, so after a failed generation there is none: GetPubKey then
    // returns -7 and SignRsa -3.
    EVP_PKEY_free(m_pRSAKey);
    m_pRSAKey = nullptr;
    RSA* rsa = RSA_new();
    if (rsa == nullptr) return -1;
    BIGNUM* e = BN_new();
    int ret = 0;
    if (e == nullptr) {
        ret = -2;
    } else if (BN_set_word(e, kRsaExponent) != 1) {
        ret = -3;
    } else if (RSA_generate_key_ex(rsa, kRsaBits, e, nullptr) != 1) {
        ret = -4;
    } else if ((m_pRSAKey = EVP_PKEY_new()) == nullptr) {
        ret = -5;
    } else if (EVP_PKEY_assign_RSA(m_pRSAKey, rsa) != 1) {
        EVP_PKEY_free(m_pRSAKey);
        m_pRSAKey = nullptr;
        ret = -6;
    } else {
        rsa = nullptr;  // owned by the key now
    }
    BN_free(e);
    // On success rsa is null here and the call does nothing; after any failure the local object is
    // still ours to free.
    RSA_free(rsa);
    return ret;
}

int CSoftKey::GenSm2()
{
    Sm2Curve c;
    InitSm2(&c);
    SM2_ECC_GenerateKeyPair(&c.group, &m_ecPubKey, &m_ecPriKey);
    return 0;
}

int CSoftKey::GetPubKey(char* buf, unsigned size)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        TvnWriteLog(V4LOG_FATAL, "new Bio failed!");
        return -6;
    }
    int ret = 0;
    if (CheckArithType() == SOFTKEY_SM2) {
        // The SM2 pair exists only as raw records, so a temporary OpenSSL key is built for the PEM
        // writer.
        EVP_PKEY* key = EVP_PKEY_new();
        if (key == nullptr) {
            TvnWriteLog(V4LOG_FATAL, "new EVP_PKEY failed!");
            ret = -6;
        } else if (SM2_PubKey_ref2eay(&m_ecPubKey, sizeof(m_ecPubKey), &key) != 1) {
            TvnWriteLog(V4LOG_ERROR, "SM2_PubKey_ref2eay failed!!");
            ret = -7;
        } else if (PEM_write_bio_PUBKEY(bio, key) != 1) {
            ret = -8;
        }
        EVP_PKEY_free(key);
    } else if (m_pRSAKey == nullptr || PEM_write_bio_PUBKEY(bio, m_pRSAKey) != 1) {
        ret = -8;
    }
    // -8 is an internal mark for a missing RSA key or a failed PEM write in either branch; it is
    // logged once and leaves as -7.
    if (ret == -8) {
        TvnWriteLog(V4LOG_ERROR, "i2b_PublicKey_bio failed!!");
        ret = -7;
    }
    if (ret == 0) {
        char text[kPemLimit + 1] = {0};
        int n = BIO_read(bio, text, kPemLimit);
        if (n < 0) n = 0;
        // n does not count a terminator. For a text of 272 characters, a size of 271 returns 272
        // and leaves buf alone, 272 copies the text without a terminator, and 273 or more adds
        // one.
        if (size < static_cast<unsigned>(n)) {
            ret = n;
        } else {
            memcpy(buf, text, static_cast<size_t>(n));
            if (size > static_cast<unsigned>(n)) buf[n] = '\0';
        }
    }
    BIO_free(bio);
    return ret;
}

// The code tells the failing step: -1 and -2 are signing and verifying on the device, -3 is RSA,
// -6 and -7 are the SM2 user hash and self-check.
int CSoftKey::Sign(unsigned char* data, int len, unsigned char* sig, int* sigLen)
{
    CEngineTcUtility* engine = CEngineTcUtility::Instance();
    if (engine->IsLogined()) {
        if (engine->Signature(data, static_cast<unsigned>(len), sig, sigLen) != 0) return Failed(-1);
        if (engine->Verify(data, static_cast<unsigned>(len), sig, static_cast<unsigned>(*sigLen), nullptr) != 0) {
            return Failed(-2);
        }
        return 0;
    }
    int ret = CheckArithType() == SOFTKEY_SM2 ? SignSm2(data, len, sig, sigLen) : SignRsa(data, len, sig, sigLen);
    return ret == 0 ? 0 : Failed(ret);
}

int CSoftKey::SignRsa(const unsigned char* data, int len, unsigned char* sig, int* sigLen)
{
    // get0 only lends the RSA object, so it is not freed here. The const_cast below is needed
    // because RSA_sign takes a non-const key.
    const RSA* rsa = m_pRSAKey ? EVP_PKEY_get0_RSA(m_pRSAKey) : nullptr;
    if (rsa == nullptr) return -3;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(data, static_cast<size_t>(len), digest);
    unsigned int n = 0;
    if (RSA_sign(NID_sha1, digest, sizeof(digest), sig, &n, const_cast<RSA*>(rsa)) != 1) return -3;
    *sigLen = static_cast<int>(n);
    return 0;
}

int CSoftKey::SignSm2(const unsigned char* data, int len, unsigned char* sig, int* sigLen)
{
    Sm2Curve c;
    InitSm2(&c);
    unsigned char z[32];
    // SM2 does not sign the plain digest of the data but e = SM3(z | data), with z binding the
    // user id, curve and public key. A verifier has to build z from the same values.
    if (SM3_algrithm_userid_hash(&m_ecPubKey, &c.param, z) != 0) return -6;
    SM3_CTX ctx;
    unsigned char e[32];
    SM3_Init(&ctx);
    SM3_Update(&ctx, z, sizeof(z));
    SM3_Update(&ctx, data, len);
    SM3_Final(&ctx, e);
    SM13_ECC_SIGNATURE rs;
    SM2_ECDSA_Signature(&c.group, e, &m_ecPriKey, &rs);
    // The signature is checked against the public key before anything is written to sig.
    if (SM2_ECDSA_Verification(&c.group, e, &m_ecPubKey, &rs) != 1) return -7;
    // The output is r followed by s as raw bytes, not a DER structure.
    memcpy(sig, rs.r, sizeof(rs.r));
    memcpy(sig + sizeof(rs.r), rs.s, sizeof(rs.s));
    *sigLen = static_cast<int>(sizeof(rs.r) + sizeof(rs.s));
    return 0;
}

int CSoftKey::GenRandom(unsigned char* buf, int len)
{
    if (buf == nullptr || len <= 0) return -1;
    // RAND_bytes reports failure as 0 or -1, hence the comparison with 1.
    return RAND_bytes(buf, len) == 1 ? 0 : -2;
}
