/*
 * Checks key usage, signatures and validity times along a chain that libcrypto has already built.
 * CheckChainStep walks from the top certificate down to the leaf; for each issued certificate
 * VerifySignature either hands over to X509_verify or recomputes the SM2 digest with
 * CertificateDigest and checks it with Sm2VerifyDigest. Signatures that pass go into a memo shared
 * by the whole process. Problems found in a certificate go through Report to the context's
 * callback, whose answer decides whether the walk goes on.
 */
#include "TlcpChainCheck.h"

#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "TlcpCertCache.h"
#include "TlcpCrypto.h"
#include "TlcpMemo.h"

namespace qgtls {

namespace {

const char kDefaultId[] = "1234567812345678";

// Signatures found valid, as issuer point || e || DER signature.
CMemo<Bytes, 32>& Verified() {
    static auto* memo = new CMemo<Bytes, 32>; // outlives exit handlers
    return *memo;
}

// Length of a DER element's header and content at p, or 0.
size_t DerElement(const uint8_t* p, size_t left, size_t* header) {
    if (left < 2)
        return 0;
    size_t n = p[1], h = 2;
    // Long form: the low seven bits count the length bytes. For 30 82 01 0A, bytes is 2, n becomes
    // 266 and h becomes 4, so 270 is returned. The indefinite form (0x80) and lengths of more than
    // three bytes are refused.
    if (n & 0x80) {
        size_t bytes = n & 0x7f;
        if (bytes == 0 || bytes > 3 || left < 2 + bytes)
            return 0;
        n = 0;
        for (size_t i = 0; i < bytes; ++i)
            n = n << 8 | p[2 + i];
        h += bytes;
    }
    // h never exceeds left here, so the subtraction cannot wrap.
    if (n > left - h)
        return 0;
    *header = h;
    return h + n;
}

// SM3(Z || TBSCertificate) of cert under the issuer's point.
bool CertificateDigest(X509* cert, const uint8_t point[65], uint8_t e[32]) {
    unsigned char* der = nullptr;
    int length = i2d_X509(cert, &der);
    if (length <= 0)
        return false;
    size_t header = 0, tbsHeader = 0;
    // The outer SEQUENCE must fill the whole encoding. The first element inside it is the
    // TBSCertificate, which is hashed together with its own header.
    bool ok = DerElement(der, size_t(length), &header) == size_t(length) && header < size_t(length);
    size_t tbs = ok ? DerElement(der + header, size_t(length) - header, &tbsHeader) : 0;
    uint8_t z[32];
    ok = ok && tbs > 0 && Sm2DefaultZ(point, z);
    if (ok) {
        CSm3 h;
        h.Update(z, 32);
        h.Update(der + header, tbs);
        h.Final(e);
    }
    OPENSSL_free(der);
    return ok;
}

bool DefaultId(X509* cert) {
    const ASN1_OCTET_STRING* id = X509_get0_distinguishing_id(cert);
    return !id || (ASN1_STRING_length(id) == 16 && std::memcmp(ASN1_STRING_get0_data(id), kDefaultId, 16) == 0);
}

// 1 valid, 0 not; SM2-with-SM3 under an SM2 key on libsmalgo, the rest on libcrypto.
int VerifySignature(X509* subject, X509* issuer, EVP_PKEY* issuerKey) {
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(&sig, &alg, subject);
    uint8_t point[65];
    // Another algorithm, another identity or an issuer key without an SM2 point goes to libcrypto,
    // since the digest below is built for the default identity only.
    if (!sig || !alg || OBJ_obj2nid(alg->algorithm) != NID_SM2_with_SM3 || !DefaultId(subject) ||
        !CertificatePoint(issuer, point))
        return X509_verify(subject, issuerKey) > 0 ? 1 : 0;
    // the two algorithm fields must agree, as X509_verify requires
    if (X509_ALGOR_cmp(alg, X509_get0_tbs_sigalg(subject)) != 0)
        return 0;
    uint8_t e[32];
    if (!CertificateDigest(subject, point, e))
        return 0;
    const uint8_t* s = ASN1_STRING_get0_data(sig);
    size_t sLength = size_t(ASN1_STRING_length(sig));
    // The point and the digest have fixed lengths (65 and 32 bytes), so two different triples
    // cannot give the same key.
    Bytes key(point, point + 65);
    key.insert(key.end(), e, e + 32);
    key.insert(key.end(), s, s + sLength);
    if (Verified().Find([&key](const Bytes& known) { return known == key; }, [](const Bytes&) {}))
        return 1;
    if (!Sm2VerifyDigest(point, e, s, sLength))
        return 0;
    // Only successes are stored; a signature that failed is checked afresh each time.
    Verified().Add([&key](Bytes& slot) { slot.swap(key); });
    return 1;
}

// Reports err on cert at depth through the callback, which decides.
int Report(X509_STORE_CTX* ctx, X509* cert, int depth, int err) {
    X509_STORE_CTX_set_error_depth(ctx, depth);
    X509_STORE_CTX_set_current_cert(ctx, cert);
    X509_STORE_CTX_set_error(ctx, err);
    return X509_STORE_CTX_get_verify_cb(ctx)(0, ctx);
}

bool KeyUsageRejects(X509* cert, uint32_t usage) {
    // Without a key usage extension nothing is restricted, so the certificate is not rejected.
    return (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & usage);
}

int CheckTime(X509_STORE_CTX* ctx, X509* cert, int depth) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    unsigned long flags = X509_VERIFY_PARAM_get_flags(param);
    // An explicit check time wins over the flag that turns time checks off.
    if (!(flags & X509_V_FLAG_USE_CHECK_TIME) && (flags & X509_V_FLAG_NO_CHECK_TIME))
        return 1;
    time_t when = 0;
    time_t* at = nullptr;
    if (flags & X509_V_FLAG_USE_CHECK_TIME) {
        when = X509_VERIFY_PARAM_get_time(param);
        at = &when;
    }
    // X509_cmp_time returns 0 for a field it cannot read, and takes a null at as the current time.
    int i = X509_cmp_time(X509_get0_notBefore(cert), at);
    if (i == 0 && !Report(ctx, cert, depth, X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD))
        return 0;
    if (i > 0 && !Report(ctx, cert, depth, X509_V_ERR_CERT_NOT_YET_VALID))
        return 0;
    i = X509_cmp_time(X509_get0_notAfter(cert), at);
    if (i == 0 && !Report(ctx, cert, depth, X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD))
        return 0;
    if (i < 0 && !Report(ctx, cert, depth, X509_V_ERR_CERT_HAS_EXPIRED))
        return 0;
    return 1;
}

} // namespace

// CheckChainStep does not check a self-issued top's own signature and has no case for a chain that
// ends at a trusted intermediate, so either flag rules it out.
bool ChainStepApplies(X509_STORE_CTX* ctx) {
    return !(X509_VERIFY_PARAM_get_flags(X509_STORE_CTX_get0_param(ctx)) &
             (X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_CHECK_SS_SIGNATURE));
}

int CheckChainStep(X509_STORE_CTX* ctx) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    int n = sk_X509_num(chain) - 1;
    if (n < 0)
        return 0;
    X509* xi = sk_X509_value(chain, n);
    X509* xs = xi;
    // A self-signed top is trusted as it is; any other top was accepted
    // unverified by the callback, and its signer is missing.
    if (X509_STORE_CTX_get_check_issued(ctx)(ctx, xi, xi) != 1) {
        // A lone certificate whose issuer is absent has no key to be checked with, so it passes
        // only if the callback accepts the error.
        if (n == 0) {
            if (!Report(ctx, xi, 0, X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE) || !CheckTime(ctx, xi, 0))
                return 0;
            X509_STORE_CTX_set_current_cert(ctx, xi);
            X509_STORE_CTX_set_error_depth(ctx, 0);
            return X509_STORE_CTX_get_verify_cb(ctx)(1, ctx);
        }
        --n;
        xs = sk_X509_value(chain, n);
    }
    // For a chain of leaf, CA and root the passes are n = 2 (root, time only, as xs == xi), n = 1
    // (CA under root) and n = 0 (leaf under CA). The issuer stands at depth n + 1.
    while (n >= 0) {
        if (xs != xi) {
            if (KeyUsageRejects(xi, KU_KEY_CERT_SIGN) && !Report(ctx, xi, n + 1, X509_V_ERR_KEYUSAGE_NO_CERTSIGN))
                return 0;
            EVP_PKEY* key = X509_get0_pubkey(xi);
            if (!key) {
                if (!Report(ctx, xi, n + 1, X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY))
                    return 0;
            } else if (!VerifySignature(xs, xi, key) && !Report(ctx, xs, n, X509_V_ERR_CERT_SIGNATURE_FAILURE)) {
                return 0;
            }
        }
        if (!CheckTime(ctx, xs, n))
            return 0;
        X509_STORE_CTX_set_current_cert(ctx, xs);
        X509_STORE_CTX_set_error_depth(ctx, n);
        if (!X509_STORE_CTX_get_verify_cb(ctx)(1, ctx))
            return 0;
        if (--n >= 0) {
            xi = xs;
            xs = sk_X509_value(chain, n);
        }
    }
    return 1;
}

} // namespace qgtls
