// Our TLCP client against the independent peer's tlcp_server: every suite,
// with and without client certificates, and the failures a real gateway can
// produce. Runs in its own network namespace (the peer binds every address).
#include <gtest/gtest.h>

#include <string>

#include "TlsTestSupport.h"

using namespace qgtls;
using namespace qgtls_test;

namespace {

struct SServerSpec {
    const char* suite;       /* the peer's suite name */
    const char* certs;       /* server certificate file */
    bool requestClientCert;
};

class TlcpInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveGmssl())
            GTEST_SKIP() << "GmSSL peer not built (" << QG_GMSSL_BIN << "): TLCP interop skipped";
        ASSERT_FALSE(PkiDir().empty()) << "test PKI could not be made";
    }

    bool StartServer(const SServerSpec& spec) {
        m_port = FreePort();
        std::vector<std::string> argv = {QG_GMSSL_BIN, "tlcp_server", "-port", std::to_string(m_port),
                                         "-cipher_suite", spec.suite, "-cert", Pki(spec.certs),
                                         "-key", Pki("server_keys.pem"), "-pass", "P@ssw0rd"};
        if (spec.requestClientCert) {
            argv.insert(argv.end(), {"-cert_request", "-cacert", Pki("ca.pem")});
        }
        return m_server.Start(argv, m_port);
    }

    /* A client context trusting ca, with the client's double certificate when asked. */
    CTlsContext* Client(const char* ciphers, bool withCert, const char* ca = "ca.pem") {
        CTlsContext* ctx = CTlsContext::New(GM_SSL_client_method());
        EXPECT_EQ(ctx->SetCipherList(ciphers), 1);
        EXPECT_TRUE(AddCa(ctx, Pki(ca)));
        if (withCert) {
            X509* sign = LoadCert(Pki("cli_sign.pem"));
            X509* enc = LoadCert(Pki("cli_enc.pem"));
            EVP_PKEY* signKey = LoadKey(Pki("cli_sign.key"));
            EVP_PKEY* encKey = LoadKey(Pki("cli_enc.key"));
            EXPECT_GT(SSL_CTX_use_certificate_sig(ctx, sign), 0);
            EXPECT_GT(SSL_CTX_use_certificate_enc(ctx, enc), 0);
            EXPECT_GT(SSL_CTX_use_PrivateKey_sig(ctx, signKey), 0);
            EXPECT_GT(SSL_CTX_use_PrivateKey_enc(ctx, encKey), 0);
            EXPECT_EQ(ctx->CheckPrivateKey(), 1);
            X509_free(sign);
            X509_free(enc);
            EVP_PKEY_free(signKey);
            EVP_PKEY_free(encKey);
        }
        return ctx;
    }

    CPeer m_server;
    int m_port = 0;
};

struct SSuiteCase {
    const char* peerSuite;
    const char* ourCiphers;
    uint16_t suite;
    bool clientCert;
};

TEST_F(TlcpInteropTest, EverySuiteHandshakesAndEchoes) {
    const SSuiteCase cases[] = {
        {"TLS_ECC_SM4_CBC_SM3", "ECC-SM4-CBC-SM3", TLCP_ECC_SM4_CBC_SM3, false},
        {"TLS_ECC_SM4_CBC_SM3", "ECC-SM4-SM3", TLCP_ECC_SM4_CBC_SM3, true},
        {"TLS_ECC_SM4_GCM_SM3", "ECC-SM4-SM3", TLCP_ECC_SM4_GCM_SM3, false},
        {"TLS_ECC_SM4_GCM_SM3", "ECC-SM4-GCM-SM3", TLCP_ECC_SM4_GCM_SM3, true},
        {"TLS_ECDHE_SM4_CBC_SM3", "ECDHE-SM4-SM3", TLCP_ECDHE_SM4_CBC_SM3, true},
        {"TLS_ECDHE_SM4_GCM_SM3", "ECDHE-SM4-SM3", TLCP_ECDHE_SM4_GCM_SM3, true},
    };
    for (const SSuiteCase& c : cases) {
        SCOPED_TRACE(std::string(c.peerSuite) + (c.clientCert ? " with client certificate" : ""));
        ASSERT_TRUE(StartServer({c.peerSuite, "server_certs.pem", c.clientCert}));
        CTlsContext* ctx = Client(c.ourCiphers, c.clientCert);
        SOutcome o = RunClient(ctx, m_port);
        EXPECT_EQ(o.result, 1) << "class " << o.errorClass << " reason " << o.reason << " verify " << o.verify << "\n" << o.errors;
        EXPECT_EQ(o.verify, X509_V_OK);
        EXPECT_EQ(o.echoed, "ping");
        ctx->Release();
        m_server.Stop();
    }
}

TEST_F(TlcpInteropTest, ServerWithoutSessionIdGivesFullHandshakesAgain) {
    ASSERT_TRUE(StartServer({"TLS_ECC_SM4_CBC_SM3", "server_certs.pem", false}));
    CTlsContext* ctx = Client("ECC-SM4-SM3", false);
    CTlsSession* session = nullptr;
    ASSERT_EQ(RunClient(ctx, m_port, nullptr, &session).result, 1);
    ASSERT_NE(session, nullptr);
    SOutcome again = RunClient(ctx, m_port, session);
    EXPECT_EQ(again.result, 1);
    EXPECT_FALSE(again.reused);
    EXPECT_EQ(again.echoed, "ping");
    session->Release();
    ctx->Release();
}

struct SFailureCase {
    const char* name;
    SServerSpec server;
    const char* ourCiphers;
    bool clientCert;
    const char* ca;
    int errorClass;
    int reason;
    long verify; /* -1: not looked at */
};

TEST_F(TlcpInteropTest, GatewayFaultsEndInTheirErrorClassAndReason) {
    const SFailureCase cases[] = {
        {"wrong CA", {"TLS_ECC_SM4_CBC_SM3", "server_certs.pem", false}, "ECC-SM4-SM3", false, "otherca.pem",
         SSL_ERROR_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"issuer of another CA", {"TLS_ECC_SM4_CBC_SM3", "server_certs_other.pem", false}, "ECC-SM4-SM3", false,
         "ca.pem", SSL_ERROR_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"expired", {"TLS_ECC_SM4_CBC_SM3", "server_certs_expired.pem", false}, "ECC-SM4-SM3", false, "ca.pem",
         SSL_ERROR_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED, X509_V_ERR_CERT_HAS_EXPIRED},
        {"not yet valid", {"TLS_ECC_SM4_CBC_SM3", "server_certs_notyet.pem", false}, "ECC-SM4-SM3", false,
         "ca.pem", SSL_ERROR_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED, X509_V_ERR_CERT_NOT_YET_VALID},
        {"signing certificate without signature usage", {"TLS_ECC_SM4_CBC_SM3", "server_certs_badku.pem", false},
         "ECC-SM4-SM3", false, "ca.pem", SSL_ERROR_SSL, TLS_REASON_ALERT_BAD_CERTIFICATE, -1},
        {"suite not offered", {"TLS_ECC_SM4_CBC_SM3", "server_certs.pem", false}, "ECDHE-SM4-GCM-SM3", true,
         "ca.pem", SSL_ERROR_SSL, -1, -1},
        {"ECDHE without client certificate", {"TLS_ECDHE_SM4_CBC_SM3", "server_certs.pem", true},
         "ECDHE-SM4-SM3", false, "ca.pem", SSL_ERROR_SSL, TLS_REASON_HANDSHAKE_FAILURE, -1},
    };
    for (const SFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(StartServer(c.server));
        CTlsContext* ctx = Client(c.ourCiphers, c.clientCert, c.ca);
        SOutcome o = RunClient(ctx, m_port);
        EXPECT_LE(o.result, 0);
        EXPECT_EQ(o.errorClass, c.errorClass);
        if (c.reason >= 0) {
            EXPECT_EQ(o.reason, c.reason) << o.errors;
        } else {
            EXPECT_NE(o.reason, 0);
        }
        if (c.verify >= 0) {
            EXPECT_EQ(o.verify, c.verify);
        }
        ctx->Release();
        m_server.Stop();
    }
}

} // namespace
