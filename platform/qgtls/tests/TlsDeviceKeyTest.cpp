// The standard-TLS backend with the client's RSA key on the software
// security device, reached through the RSA device engine, against
// `openssl s_server` asking for a client certificate. The device signs
// only with PKCS#1 v1.5 padding. Runs in private mount (installation
// paths) and network namespaces.
#include <gtest/gtest.h>

#include <EngineLoader.h>
#include <SkfEngineFixture.h>
#include <TestCertificates.h>
#include <openssl/engine.h>

#include <string>
#include <vector>

#include "TlsTestSupport.h"
#include "qg_testing/TestPaths.h"

using namespace qgtls;
using namespace qgtls_test;

namespace {

class TlsDeviceKeyTest : public qgtest::CSoftSkfTest {
protected:
    void SetUp() override {
        ASSERT_FALSE(PkiDir().empty()) << "test PKI could not be made";
        CSoftSkfTest::SetUp();
        EVP_PKEY* caKey = LoadKey(Pki("std_rsa_ca.key"));
        m_softKey = EVP_RSA_gen(2048);
        ASSERT_TRUE(caKey && m_softKey);
        m_cert = qgtest::IssueCert(m_softKey, caKey, EVP_sha256(), {"device user", "std_rsa_ca", 42, -60, 86400});
        EVP_PKEY_free(caKey);
        ASSERT_NE(m_cert, nullptr);
        AddBareContainer("KEY-1", "APP", "CONT");
        for (int sign = 0; sign < 2; ++sign)
            PutContainerKey("KEY-1", "APP", "CONT", sign, m_softKey, m_cert);
        skftest::SetSkfSettings("libsoftskf.so");
        m_engine = qgtest::StartEngineByFile(QG_RSA_ENGINE_PATH, "TvnRsaSKFEngine");
        ASSERT_NE(m_engine, nullptr);
        ASSERT_EQ(1, qgtest::EngineLogin(m_engine, "12345678"));
        m_deviceKey = ENGINE_load_private_key(m_engine, "user verify", nullptr, nullptr);
        ASSERT_NE(m_deviceKey, nullptr) << ErrorQueueText();
    }

    void TearDown() override {
        m_server.Stop();
        EVP_PKEY_free(m_deviceKey);
        EVP_PKEY_free(m_softKey);
        X509_free(m_cert);
        qgtest::StopEngine(m_engine);
        m_engine = nullptr;
    }

    // s_server with the RSA gateway, requiring a client certificate of the
    // RSA root; extra are further options.
    void StartServer(std::vector<std::string> extra) {
        m_port = FreePort();
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(m_port),
                                         "-cert", Pki("std_rsa_srv.pem"), "-key", Pki("std_rsa_srv.key"),
                                         "-Verify", "1", "-verify_return_error", "-CAfile", Pki("std_rsa_ca.pem"),
                                         "-quiet"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(m_server.Start(argv, m_port));
    }

    CTlsContext* Client(EVP_PKEY* key) {
        CTlsContext* ctx = CTlsContext::New(TLS_METHOD_STANDARD);
        EXPECT_TRUE(AddCa(ctx, Pki("std_rsa_ca.pem")));
        EXPECT_EQ(ctx->UseCertificate(TLS_ROLE_SINGLE, m_cert), 1);
        EXPECT_EQ(ctx->UsePrivateKey(TLS_ROLE_SINGLE, key), 1) << ErrorQueueText();
        EXPECT_EQ(ctx->CheckPrivateKey(), 1);
        return ctx;
    }

    ENGINE* m_engine = nullptr;
    EVP_PKEY* m_softKey = nullptr;
    EVP_PKEY* m_deviceKey = nullptr;
    X509* m_cert = nullptr;
    CPeer m_server;
    int m_port = 0;
};

// Whatever the gateway prefers (TLS 1.3, or PSS first in TLS 1.2), the
// device key signs the client's certificate check with PKCS#1 v1.5, which
// the gateway verifies; a software key keeps its usual handshake.
TEST_F(TlsDeviceKeyTest, DeviceKeySignsWithPkcs1) {
    const struct {
        const char* name;
        std::vector<std::string> serverOptions;
    } cases[] = {
        {"TLS 1.3 offered", {}},
        {"TLS 1.2, PSS preferred", {"-no_tls1_3", "-client_sigalgs", "RSA-PSS+SHA256:RSA+SHA256"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartServer(c.serverOptions);
        for (EVP_PKEY* key : {m_deviceKey, m_softKey}) {
            CTlsContext* ctx = Client(key);
            int before = s_dev->CallCount("SKF_RSASignData");
            SOutcome o = RunClient(ctx, m_port, nullptr, nullptr, false);
            EXPECT_EQ(o.result, 1) << "class " << o.errorClass << " reason " << o.reason << "\n" << o.errors;
            if (key == m_deviceKey)
                EXPECT_GT(s_dev->CallCount("SKF_RSASignData"), before) << "the key was not used on the device";
            else
                EXPECT_EQ(s_dev->CallCount("SKF_RSASignData"), before);
            ctx->Release();
        }
        m_server.Stop();
    }
}

// A gateway that accepts only PSS client signatures gets no certificate
// check from the device key: the handshake fails, the device signs nothing.
TEST_F(TlsDeviceKeyTest, PssOnlyGatewayFailsWithoutDeviceSignature) {
    StartServer({"-no_tls1_3", "-client_sigalgs", "RSA-PSS+SHA256"});
    CTlsContext* ctx = Client(m_deviceKey);
    int before = s_dev->CallCount("SKF_RSASignData");
    SOutcome o = RunClient(ctx, m_port, nullptr, nullptr, false);
    EXPECT_NE(o.result, 1);
    EXPECT_EQ(s_dev->CallCount("SKF_RSASignData"), before);
    ctx->Release();
}

} // namespace
