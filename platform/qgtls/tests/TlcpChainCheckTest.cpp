// The gateway chain check on libsmalgo against libcrypto's own: the same
// verdict, error and depth for good, forged and out-of-date certificates,
// with and without a callback that overrides errors, and again once the
// signatures and certificates are remembered.
#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include "TlcpCertCache.h"
#include "TlcpChainCheck.h"
#include "TlsTestSupport.h"

using namespace qgtls;
using namespace qgtls_test;

namespace {

// Gives an empty vector if the file cannot be loaded or encoded: der stays null and a negative
// length counts as 0. i2d_X509 allocates the buffer, so it is freed with OPENSSL_free.
std::vector<uint8_t> Der(const std::string& pemFile) {
    X509* cert = LoadCert(Pki(pemFile));
    unsigned char* der = nullptr;
    int n = cert ? i2d_X509(cert, &der) : 0;
    std::vector<uint8_t> out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

struct SVerdict {
    int ok;
    int error;
    int depth;
};

// Returning 1 overrides the error just reported, so verification goes on to the next check.
int AcceptEverything(int, X509_STORE_CTX*) { return 1; }

// Runs one verification with a new store and context, so what carries over between runs is only
// what the layer itself remembers.
SVerdict Check(const std::vector<uint8_t>& der, const char* ca, bool ours, bool acceptAll) {
    X509_STORE* store = X509_STORE_new();
    X509* anchor = LoadCert(Pki(ca));
    SetDefaultSm2Id(anchor);
    // The store takes its own reference, so the local one can be dropped right away.
    X509_STORE_add_cert(store, anchor);
    X509_free(anchor);
    // ours parses through the cache; libcrypto's run gets a fresh object
    X509* leaf = nullptr;
    if (ours) {
        leaf = ParseCertificate(der.data(), der.size());
    } else {
        const unsigned char* p = der.data();
        // An SM2 signature also covers a signer id, so the leaf must carry that id before
        // libcrypto checks it.
        leaf = d2i_X509(nullptr, &p, long(der.size()));
        if (leaf)
            SetDefaultSm2Id(leaf);
    }
    // These values stay if the leaf does not parse or the context cannot be set up. Two runs that
    // both stop there compare as equal.
    SVerdict v{-1, -1, -1};
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (leaf && X509_STORE_CTX_init(ctx, store, leaf, nullptr) == 1) {
        if (acceptAll)
            X509_STORE_CTX_set_verify_cb(ctx, AcceptEverything);
        // Must come after the init and before X509_verify_cert. libcrypto still builds the chain;
        // the replaced step is the one that goes through it checking signatures and dates.
        if (ours && ChainStepApplies(ctx))
            X509_STORE_CTX_set_verify(ctx, CheckChainStep);
        v.ok = X509_verify_cert(ctx);
        v.error = X509_STORE_CTX_get_error(ctx);
        v.depth = X509_STORE_CTX_get_error_depth(ctx);
    }
    X509_STORE_CTX_free(ctx);
    X509_free(leaf);
    X509_STORE_free(store);
    return v;
}

} // namespace

TEST(TlcpChainCheck, AgreesWithLibcrypto) {
    ASSERT_FALSE(PkiDir().empty()) << "test PKI could not be made";
    std::vector<uint8_t> good = Der("srv_sign.pem");
    ASSERT_GT(good.size(), 100u);
    std::vector<uint8_t> badSignature = good, badBody = good;
    badSignature[badSignature.size() - 1] ^= 0x01; // last byte of s
    badBody[good.size() / 3] ^= 0x01;              // inside the signed part
    struct SCase {
        const char* name;
        std::vector<uint8_t> der;
        const char* ca;
        int error; /* what libcrypto finds first; -1: some error */
    } cases[] = {
        {"signing certificate", good, "ca.pem", X509_V_OK},
        {"encryption certificate", Der("srv_enc.pem"), "ca.pem", X509_V_OK},
        {"signature altered", badSignature, "ca.pem", X509_V_ERR_CERT_SIGNATURE_FAILURE},
        {"signed part altered", badBody, "ca.pem", -1},
        {"expired", Der("srv_sign_expired.pem"), "ca.pem", X509_V_ERR_CERT_HAS_EXPIRED},
        {"not yet valid", Der("srv_sign_notyet.pem"), "ca.pem", X509_V_ERR_CERT_NOT_YET_VALID},
        {"other CA", good, "otherca.pem", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (const SCase& c : cases) {
        for (bool acceptAll : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (acceptAll ? ", callback accepting all" : ""));
            // libcrypto's verdict is the yardstick; the table's error only confirms that the case
            // fails for the intended reason.
            SVerdict theirs = Check(c.der, c.ca, false, acceptAll);
            // The exact error is compared only without the callback, since after an override
            // verification goes on and may record a later error.
            if (c.error >= 0 && !acceptAll) {
                EXPECT_EQ(theirs.error, c.error);
            } else if (c.error != X509_V_OK) {
                EXPECT_NE(theirs.error, X509_V_OK); // the altered body may not even parse
            }
            // Remembering must not hide a failure: an expired certificate has to fail in the
            // second round just as in the first.
            for (int round = 0; round < 2; ++round) { // the second one finds everything remembered
                SVerdict ours = Check(c.der, c.ca, true, acceptAll);
                EXPECT_EQ(ours.ok, theirs.ok) << round;
                EXPECT_EQ(ours.error, theirs.error) << round;
                EXPECT_EQ(ours.depth, theirs.depth) << round;
            }
        }
    }
}

TEST(TlcpChainCheck, RememberedCertificateIsTheSameObjectOnlyForTheSameBytes) {
    ASSERT_FALSE(PkiDir().empty()) << "test PKI could not be made";
    std::vector<uint8_t> der = Der("srv_enc.pem");
    X509* first = ParseCertificate(der.data(), der.size());
    X509* second = ParseCertificate(der.data(), der.size());
    ASSERT_NE(first, nullptr);
    // Equal pointers show that the second call parsed nothing new. Each call still hands out its
    // own reference, hence the two frees at the end.
    EXPECT_EQ(first, second);
    std::vector<uint8_t> longer = der;
    // One byte too many or too few must be refused, even though the certificate these bytes nearly
    // match is already remembered.
    longer.push_back(0);
    EXPECT_EQ(ParseCertificate(longer.data(), longer.size()), nullptr);
    EXPECT_EQ(ParseCertificate(der.data(), der.size() - 1), nullptr);
    X509_free(first);
    X509_free(second);
}
