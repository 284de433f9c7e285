// Our TLCP client against the independent peer's tlcp_server with the
// client's private keys held on the software security device and reached
// through the SM2 engine: CertificateVerify signed on the device, and for
// ECDHE the SM2 key exchange made by the engine's derive. Runs in private
// mount (installation paths) and network namespaces.
#include <gtest/gtest.h>

#include <openssl/engine.h>

#include <string>

#include "SkfEngineFixture.h"
#include "TlsTestSupport.h"
#include "qg_testing/TestPaths.h"

using namespace qgtls;
using namespace qgtls_test;

namespace {

class TlcpEngineKeyTest : public skftest::CEngineTest {
protected:
    void SetUp() override {
        if (!HaveGmssl())
            GTEST_SKIP() << "GmSSL peer not built (" << QG_GMSSL_BIN << "): TLCP interop skipped";
        ASSERT_FALSE(PkiDir().empty()) << "test PKI could not be made";
        CEngineTest::SetUp();
        AddBareContainer("KEY-1", "APP", "CONT");
        // The client identity of the test PKI moves onto the device.
        for (int sign = 0; sign < 2; ++sign) {
            skftest::CKeyCert kc;
            kc.m_key = LoadKey(Pki(sign ? "cli_sign.key" : "cli_enc.key"));
            kc.m_cert = LoadCert(Pki(sign ? "cli_sign.pem" : "cli_enc.pem"));
            ASSERT_TRUE(kc.m_key && kc.m_cert);
            unsigned char* der = nullptr;
            int len = i2d_X509(kc.m_cert, &der);
            kc.m_der.assign(reinterpret_cast<char*>(der), size_t(len));
            OPENSSL_free(der);
            SetContainerKey("KEY-1", "APP", "CONT", sign, kc);
        }
        StartEngine();
        ASSERT_EQ(1, Login("12345678"));
        m_signKey = ENGINE_load_private_key(m_engine, "user verify", nullptr, nullptr);
        m_encKey = ENGINE_load_private_key(m_engine, "1", nullptr, nullptr);
        ASSERT_TRUE(m_signKey && m_encKey) << ErrorQueueText();
    }

    void TearDown() override {
        EVP_PKEY_free(m_signKey);
        EVP_PKEY_free(m_encKey);
        m_signKey = m_encKey = nullptr;
        CEngineTest::TearDown();
    }

    bool StartServer(const char* suite) {
        m_port = FreePort();
        return m_server.Start({QG_GMSSL_BIN, "tlcp_server", "-port", std::to_string(m_port), "-cipher_suite", suite,
                               "-cert", Pki("server_certs.pem"), "-key", Pki("server_keys.pem"), "-pass",
                               "P@ssw0rd", "-cert_request", "-cacert", Pki("ca.pem")},
                              m_port);
    }

    /* A client context with the double certificate and the device's keys. */
    CTlsContext* Client(const char* ciphers) {
        CTlsContext* ctx = CTlsContext::New(GM_SSL_client_method());
        EXPECT_EQ(ctx->SetCipherList(ciphers), 1);
        EXPECT_TRUE(AddCa(ctx, Pki("ca.pem")));
        X509* sign = LoadCert(Pki("cli_sign.pem"));
        X509* enc = LoadCert(Pki("cli_enc.pem"));
        EXPECT_GT(SSL_CTX_use_certificate_sig(ctx, sign), 0);
        EXPECT_GT(SSL_CTX_use_certificate_enc(ctx, enc), 0);
        EXPECT_GT(SSL_CTX_use_PrivateKey_sig(ctx, m_signKey), 0);
        EXPECT_GT(SSL_CTX_use_PrivateKey_enc(ctx, m_encKey), 0);
        EXPECT_EQ(ctx->CheckPrivateKey(), 1);
        X509_free(sign);
        X509_free(enc);
        return ctx;
    }

    EVP_PKEY* m_signKey = nullptr;
    EVP_PKEY* m_encKey = nullptr;
    CPeer m_server;
    int m_port = 0;
};

TEST_F(TlcpEngineKeyTest, EverySuiteHandshakesWithDeviceKeys) {
    struct SCase {
        const char* peerSuite;
        const char* ourCiphers;
        const char* deviceCall; /* the device entry point the suite must use */
    } cases[] = {
        {"TLS_ECC_SM4_CBC_SM3", "ECC-SM4-CBC-SM3", "SKF_ECCSignData"},
        {"TLS_ECC_SM4_GCM_SM3", "ECC-SM4-GCM-SM3", "SKF_ECCSignData"},
        {"TLS_ECDHE_SM4_CBC_SM3", "ECDHE-SM4-CBC-SM3", "SKF_GenerateAgreementDataAndKeyWithECCEx"},
        {"TLS_ECDHE_SM4_GCM_SM3", "ECDHE-SM4-GCM-SM3", "SKF_GenerateAgreementDataAndKeyWithECCEx"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.peerSuite);
        ASSERT_TRUE(StartServer(c.peerSuite));
        CTlsContext* ctx = Client(c.ourCiphers);
        int before = s_dev->CallCount(c.deviceCall);
        SOutcome o = RunClient(ctx, m_port);
        EXPECT_EQ(o.result, 1) << "class " << o.errorClass << " reason " << o.reason << "\n" << o.errors;
        EXPECT_EQ(o.verify, X509_V_OK);
        EXPECT_EQ(o.echoed, "ping");
        EXPECT_GT(s_dev->CallCount(c.deviceCall), before) << "the private key was not used on the device";
        ctx->Release();
        m_server.Stop();
    }
}

// A device that fails its operation ends the handshake with an error, not a
// hang or a success.
TEST_F(TlcpEngineKeyTest, DeviceFailureEndsTheHandshake) {
    struct SCase {
        const char* peerSuite;
        const char* ourCiphers;
        const char* failingCall;
    } cases[] = {
        {"TLS_ECC_SM4_CBC_SM3", "ECC-SM4-CBC-SM3", "SKF_ECCSignData"},
        {"TLS_ECDHE_SM4_GCM_SM3", "ECDHE-SM4-GCM-SM3", "SKF_GenerateAgreementDataAndKeyWithECCEx"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.peerSuite);
        ASSERT_TRUE(StartServer(c.peerSuite));
        CTlsContext* ctx = Client(c.ourCiphers);
        s_dev->InjectError(c.failingCall, SAR_FAIL, 1);
        SOutcome o = RunClient(ctx, m_port);
        EXPECT_LE(o.result, 0);
        EXPECT_EQ(o.errorClass, SSL_ERROR_SSL);
        EXPECT_NE(o.reason, 0);
        ctx->Release();
        m_server.Stop();
    }
}

} // namespace
