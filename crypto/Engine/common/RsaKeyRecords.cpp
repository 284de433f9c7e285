/*
 * Converts 1024-bit RSA keys between OpenSSL objects and fixed-size records, and takes a PKCS#12
 * blob apart into a key and certificate texts. The record conversions pass each number through
 * ref_bn2bin or ref_bin2bn, which translate between a BIGNUM and a padded field. Going to a
 * record, the target is cleared and then filled; going to OpenSSL, a new RSA object is built and
 * handed to the caller's EVP_PKEY. The conversions return 1 on success, whereas P12ParseWith
 * returns 0.
 */
#include "RsaKeyRecords.h"

#include "EngineFiles.h"

#include <openssl/pkcs12.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

namespace {

struct RsaFree {
    void operator()(RSA* r) const { RSA_free(r); }
};
using RsaPtr = std::unique_ptr<RSA, RsaFree>;

// The RSA part of a key of type RSA: null when the key is not RSA.
RsaPtr RsaOf(EVP_PKEY* key, int* notRsa)
{
    *notRsa = EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA;
    if (*notRsa) return nullptr;
    // The get1 call takes a reference of its own, which RsaPtr drops, so the caller's key is
    // unaffected.
    return RsaPtr(EVP_PKEY_get1_RSA(key));
}

}  // namespace

// Writes the number right-aligned over the full width: 65537 in a 128-byte field becomes 125 zero
// bytes, then 01 00 01. Null, zero and numbers wider than the field are refused.
bool ref_bn2bin(const BIGNUM* from, unsigned char* to, int max)
{
    int n = from ? BN_num_bytes(from) : 0;
    if (n <= 0 || n > max) return false;
    return BN_bn2binpad(from, to, max) == max;
}

BIGNUM* ref_bin2bn(const unsigned char* from, BIGNUM* to, int max)
{
    int skip = 0;
    while (skip < max && from[skip] == 0) ++skip;
    // An all-zero field holds no key number.
    if (skip == max) return nullptr;
    // At least one byte is left here. For the 65537 field skip is 125 and three bytes are read.
    // With a null target a new BIGNUM is returned, which the caller owns.
    return BN_bin2bn(from + skip, max - skip, to);
}

int PubKey_eay2ref(EVP_PKEY* from, RSArefPublicKey1024_st* to, unsigned int* tolen)
{
    if (!from || !to || !tolen) return -1;
    int notRsa = 0;
    RsaPtr rsa = RsaOf(from, &notRsa);
    if (notRsa) return -13;
    if (!rsa) return -2;
    if (RSA_bits(rsa.get()) != RSAref_MAX_BITS) return -3;
    memset(to, 0, sizeof(*to));
    to->bits = RSAref_MAX_BITS;
    // Failure here is 0 rather than a negative code, and tolen stays unset, so callers should test
    // for 1.
    if (!ref_bn2bin(RSA_get0_n(rsa.get()), to->m, RSAref_MAX_LEN) ||
        !ref_bn2bin(RSA_get0_e(rsa.get()), to->e, RSAref_MAX_LEN))
        return 0;
    *tolen = sizeof(*to);
    return 1;
}

int PriKey_eay2ref(EVP_PKEY* from, RSArefPrivateKey1024_st* to, unsigned int* tolen)
{
    if (!from || !to || !tolen) return -1;
    int notRsa = 0;
    RsaPtr rsa = RsaOf(from, &notRsa);
    if (notRsa) return -14;
    if (!rsa) return -1;
    if (RSA_bits(rsa.get()) != RSAref_MAX_BITS) return -20;
    memset(to, 0, sizeof(*to));
    to->bits = RSAref_MAX_BITS;
    const RSA* r = rsa.get();
    // The order of this table fixes the error codes: -2 for the modulus, -4 for the private
    // exponent, down to -9 for the coefficient. A key without its private part stops at -4.
    struct {
        const BIGNUM* bn;
        unsigned char* field;
        int size;
    } parts[] = {{RSA_get0_n(r), to->m, RSAref_MAX_LEN},          {RSA_get0_e(r), to->e, RSAref_MAX_LEN},
                 {RSA_get0_d(r), to->d, RSAref_MAX_LEN},          {RSA_get0_p(r), to->prime[0], RSAref_MAX_PLEN},
                 {RSA_get0_q(r), to->prime[1], RSAref_MAX_PLEN},  {RSA_get0_dmp1(r), to->pexp[0], RSAref_MAX_PLEN},
                 {RSA_get0_dmq1(r), to->pexp[1], RSAref_MAX_PLEN}, {RSA_get0_iqmp(r), to->coef, RSAref_MAX_PLEN}};
    int code = -2;
    for (const auto& p : parts) {
        if (!ref_bn2bin(p.bn, p.field, p.size)) {
            // Private numbers may already be in the record. OPENSSL_cleanse is used because a
            // compiler may drop a plain memset.
            OPENSSL_cleanse(to, sizeof(*to));
            return code;
        }
        --code;
    }
    *tolen = sizeof(*to);
    return 1;
}

int PubKey_ref2eay(const RSArefPublicKey1024_st* from, unsigned int fromlen, EVP_PKEY** to)
{
    if (!from || !to || fromlen != sizeof(*from)) return -1;
    if (!*to) return -2;
    if (from->bits != RSAref_MAX_BITS) return -4;
    BIGNUM* n = ref_bin2bn(from->m, nullptr, RSAref_MAX_LEN);
    BIGNUM* e = ref_bin2bn(from->e, nullptr, RSAref_MAX_LEN);
    RSA* rsa = RSA_new();
    // RSA_set0_key takes over n and e only when it succeeds, so this branch still owns all three
    // objects and frees them.
    if (!n || !e || !rsa || !RSA_set0_key(rsa, n, e, nullptr)) {
        BN_free(n);
        BN_free(e);
        RSA_free(rsa);
        return -3;
    }
    if (EVP_PKEY_assign_RSA(*to, rsa) != 1) {
        RSA_free(rsa);
        return -5;
    }
    return 1;
}

int PriKey_ref2eay(const RSArefPrivateKey1024_st* from, unsigned int fromlen, EVP_PKEY** to)
{
    if (!from || !to) return -1;
    if (fromlen != sizeof(*from)) return -12;
    if (!*to) return -2;
    if (from->bits != RSAref_MAX_BITS) return -4;
    // The order matters twice: a bad field i returns -3 - i, so -3 for the modulus and -10 for the
    // coefficient, and the setters below pick the numbers by index.
    const struct {
        const unsigned char* field;
        int size;
    } parts[] = {{from->m, RSAref_MAX_LEN},       {from->e, RSAref_MAX_LEN},       {from->d, RSAref_MAX_LEN},
                 {from->prime[0], RSAref_MAX_PLEN}, {from->prime[1], RSAref_MAX_PLEN}, {from->pexp[0], RSAref_MAX_PLEN},
                 {from->pexp[1], RSAref_MAX_PLEN}, {from->coef, RSAref_MAX_PLEN}};
    // Holds just the numbers this function still owns. Each successful set0 call moves some into
    // rsa, and their slots are nulled so that the final loop does not free them too.
    BIGNUM* bn[8] = {};
    int rc = 1;
    for (int i = 0; i < 8 && rc == 1; ++i) {
        bn[i] = ref_bin2bn(parts[i].field, nullptr, parts[i].size);
        if (!bn[i]) rc = -3 - i;
    }
    RSA* rsa = rc == 1 ? RSA_new() : nullptr;
    if (rc == 1 && (!rsa || !RSA_set0_key(rsa, bn[0], bn[1], bn[2]))) rc = -11;
    if (rc == 1) {
        bn[0] = bn[1] = bn[2] = nullptr;
        if (!RSA_set0_factors(rsa, bn[3], bn[4])) rc = -11;
    }
    if (rc == 1) {
        bn[3] = bn[4] = nullptr;
        if (!RSA_set0_crt_params(rsa, bn[5], bn[6], bn[7])) rc = -11;
    }
    if (rc == 1) {
        bn[5] = bn[6] = bn[7] = nullptr;
        if (EVP_PKEY_assign_RSA(*to, rsa) != 1) rc = -11;
    }
    for (BIGNUM* b : bn) BN_clear_free(b);
    // Frees the numbers already handed to rsa as well. On success the EVP_PKEY owns it.
    if (rc != 1) RSA_free(rsa);
    return rc;
}

int P12ParseWith(const SP12TextMakers& makers, const unsigned char* pszP12, int nLen, const char* pszPWD,
                 char** ppRootOut, int* nOutRootLen, char** ppCertOut, int* nOutCertLen, EVP_PKEY** pOutKey)
{
    if (!pszP12 || !pszPWD || !ppRootOut || !ppCertOut || !nOutCertLen || nLen <= 0) return -1;
    // d2i_PKCS12 advances the pointer it is given, so it gets a copy.
    const unsigned char* p = pszP12;
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, nLen);
    if (!p12) return -2;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    int rc = PKCS12_parse(p12, pszPWD, &key, &cert, &ca) == 1 ? 0 : -3;
    PKCS12_free(p12);
    *ppRootOut = nullptr;
    *ppCertOut = nullptr;
    // A null nOutRootLen just skips the chain text, while nOutCertLen is mandatory. No length is
    // set here when a text is skipped, so the null text pointer is the sign to check.
    if (rc == 0 && ca && sk_X509_num(ca) > 0 && nOutRootLen) makers.chainToPem(ca, ppRootOut, nOutRootLen);
    if (rc == 0 && cert) makers.certToPem(cert, ppCertOut, nOutCertLen);
    // Without a pOutKey the parsed key has no owner and is freed.
    if (rc == 0 && pOutKey)
        *pOutKey = key;
    else
        EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(ca, X509_free);
    return rc;
}
