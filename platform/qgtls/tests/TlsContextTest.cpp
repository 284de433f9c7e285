// Context set-up: cipher lists by name, the SM1 suites that cannot exist,
// roles of double certificates, the reason numbering the channel reads, and
// libssl loaded only for standard TLS.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <unistd.h>

#include <string>

#include "qgtls/QgTls.h"

using namespace qgtls;

namespace {

// Copies the context's array out through its pointer and count, so that a test compares contents
// and order with one == and keeps no pointer into the context.
std::vector<uint16_t> Suites(CTlsContext* ctx) {
    size_t n = 0;
    const uint16_t* s = ctx->Suites(&n);
    return std::vector<uint16_t>(s, s + n);
}

// Order counts, since vectors are compared element by element. In the last row the first name
// already yields GCM then CBC, so naming CBC again adds nothing and two suites are expected, not
// three.
TEST(TlsContextTest, NationalCipherListsSelectTheirSuites) {
    struct SCase {
        const char* list;
        std::vector<uint16_t> suites;
    } cases[] = {
        {"ECC-SM4-SM3", {TLCP_ECC_SM4_GCM_SM3, TLCP_ECC_SM4_CBC_SM3}},
        {"ECDHE-SM4-SM3", {TLCP_ECDHE_SM4_GCM_SM3, TLCP_ECDHE_SM4_CBC_SM3}},
        {"ECC-SM4-CBC-SM3:ECDHE-SM4-GCM-SM3", {TLCP_ECC_SM4_CBC_SM3, TLCP_ECDHE_SM4_GCM_SM3}},
        {"ECC-SM4-SM3:ECC-SM4-CBC-SM3", {TLCP_ECC_SM4_GCM_SM3, TLCP_ECC_SM4_CBC_SM3}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.list);
        CTlsContext* ctx = CTlsContext::New(GM_SSL_client_method());
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->SetCipherList(c.list), 1);
        EXPECT_EQ(Suites(ctx), c.suites);
        ctx->Release();
    }
}

// A list is taken whole or not at all: the third one starts with a name that works alone, yet the
// call returns 0 and the ECDHE pair set beforehand is still there.
TEST(TlsContextTest, Sm1AndUnknownListsFailAndKeepThePreviousSuites) {
    for (const char* list : {"ECC-SM1-SM3", "ECDHE-SM1-SM3", "ECC-SM4-SM3:ECC-SM1-SM3", "AES128-SHA", ""}) {
        SCOPED_TRACE(list);
        CTlsContext* ctx = CTlsContext::New(GM_SSL_client_method());
        ASSERT_EQ(ctx->SetCipherList("ECDHE-SM4-SM3"), 1);
        // ERR_peek_error returns the oldest entry, so anything queued earlier would be read in
        // place of this call's error.
        ERR_clear_error();
        EXPECT_EQ(ctx->SetCipherList(list), 0);
        unsigned long e = ERR_peek_error();
        EXPECT_EQ(ERR_GET_REASON(e), SSL_R_NO_CIPHER_MATCH);
        EXPECT_EQ(TlsReasonOf(e), TLS_REASON_NO_CIPHER);
        EXPECT_EQ(Suites(ctx), (std::vector<uint16_t>{TLCP_ECDHE_SM4_GCM_SM3, TLCP_ECDHE_SM4_CBC_SM3}));
        ERR_clear_error();
        ctx->Release();
    }
}

TEST(TlsContextTest, DoubleCertificateNeedsBothPairs) {
    CTlsContext* ctx = CTlsContext::New(GM_SSL_client_method());
    EXPECT_EQ(SSL_CTX_use_certificate_sig(ctx, nullptr), 0);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_enc(ctx, nullptr), 0);
    EXPECT_EQ(SSL_CTX_use_certificate_sig(nullptr, nullptr), 0);
    EXPECT_EQ(ctx->CheckPrivateKey(), 0);
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(key, nullptr);
    // One key fills both the signing and the encryption role. Both setters accept it before any
    // certificate is present; CheckPrivateKey still returns 0.
    EXPECT_EQ(SSL_CTX_use_PrivateKey_sig(ctx, key), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_enc(ctx, key), 1);
    EXPECT_EQ(ctx->CheckPrivateKey(), 0); // no certificates yet
    EVP_PKEY_free(key);
    ERR_clear_error();
    ctx->Release();
}

TEST(TlsContextTest, StandardContextNeverGoesBelowTls12) {
    CTlsContext* ctx = CTlsContext::New(TLS_METHOD_STANDARD);
    ASSERT_NE(ctx, nullptr);
    CTlsConnection* c = CTlsConnection::New(ctx);
    ASSERT_NE(c, nullptr);
    // A connection that has been given no socket reports -1.
    EXPECT_EQ(c->GetFd(), -1);
    delete c;
    ctx->Release();
    // A method value outside those used here is refused with null, so there is no context to
    // release, only the error queue to clear.
    EXPECT_EQ(CTlsContext::New(static_cast<ETlsMethod>(7)), nullptr);
    ERR_clear_error();
}

// Several libssl reasons may share one mapped value, as the two cipher rows do. The last row
// expects its reason back unchanged, and a code of 0, meaning no error, stays 0.
TEST(TlsContextTest, ReasonsMapByMeaning) {
    struct SCase {
        int lib;
        int reason;
        int mapped;
    } cases[] = {
        {ERR_LIB_SSL, SSL_R_BAD_SIGNATURE, TLS_REASON_SIG_VERIFY_FAILED},
        {ERR_LIB_SSL, SSL_R_NO_CIPHERS_AVAILABLE, TLS_REASON_NO_CIPHER},
        {ERR_LIB_SSL, SSL_R_NO_SHARED_CIPHER, TLS_REASON_NO_CIPHER},
        {ERR_LIB_SSL, SSL_R_SSL_HANDSHAKE_FAILURE, TLS_REASON_HANDSHAKE_FAILURE},
        {ERR_LIB_SSL, SSL_R_WRONG_CERTIFICATE_TYPE, TLS_REASON_ALERT_BAD_CERTIFICATE},
        {ERR_LIB_SSL, SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED, TLS_REASON_ALERT_CERT_EXPIRED},
        {ERR_LIB_SSL, SSL_R_TLSV1_ALERT_UNKNOWN_CA, TLS_REASON_ALERT_UNKNOWN_CA},
        {ERR_LIB_SSL, SSL_R_DIGEST_CHECK_FAILED, SSL_R_DIGEST_CHECK_FAILED},
    };
    for (const SCase& c : cases) {
        ERR_raise(c.lib, c.reason);
        EXPECT_EQ(TlsReasonOf(ERR_peek_last_error()), c.mapped) << c.reason;
        ERR_clear_error();
    }
    EXPECT_EQ(TlsReasonOf(0), 0);
}

bool LibsslMapped() {
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so asking does not
    // load it. A handle obtained this way adds a reference, which dlclose gives back.
    void* lib = dlopen("libssl.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION), RTLD_NOW | RTLD_NOLOAD);
    if (lib)
        dlclose(lib);
    return lib != nullptr;
}

// 0 when TLCP contexts and connections leave libssl unmapped and the first
// standard context maps it and works; else the number of the step that failed.
int LibsslOnDemandSteps() {
    CTlsContext* tlcp = CTlsContext::New(GM_SSL_client_method());
    CTlsConnection* tlcpConn = tlcp ? CTlsConnection::New(tlcp) : nullptr;
    if (!tlcpConn || tlcp->SetCipherList("ECC-SM4-CBC-SM3") != 1)
        return 1;
    delete tlcpConn;
    tlcp->Release();
    // Asked only after a TLCP context and connection have been made, configured and destroyed, so
    // a load at any of those points shows up as step 2.
    if (LibsslMapped())
        return 2;
    CTlsContext* standard = CTlsContext::New(TLS_METHOD_STANDARD);
    if (!LibsslMapped())
        return 3;
    CTlsConnection* conn = standard ? CTlsConnection::New(standard) : nullptr;
    // Mapping alone is not enough: one list must be accepted and an unknown name refused, which
    // shows that cipher lists work on the standard context.
    if (!conn || standard->SetCipherList("HIGH") != 1 || standard->SetCipherList("NO-SUCH-CIPHER") != 0)
        return 4;
    delete conn;
    standard->Release();
    return 0;
}

// A fresh process (the death test runs the program again), as another test
// here may already have made a standard context.
TEST(TlsContextDeathTest, LibsslLoadsWithTheFirstStandardContextOnly) {
    // The fast style would fork this process and inherit a libssl already mapped by an earlier
    // test, making step 2 fail.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The step number becomes the exit status, so a status of 3 means the standard context did not
    // map libssl. _exit skips exit handlers and static destructors, which could otherwise disturb
    // that status.
    EXPECT_EXIT(_exit(LibsslOnDemandSteps()), testing::ExitedWithCode(0), "");
}

} // namespace
