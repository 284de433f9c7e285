// Certificate login end to end: the key's PIN through the engine utility,
// the software device behind the SM2 or RSA device engine, and the simulated
// gateway checking the client certificate, behind the TLCP terminator or
// over standard TLS.
#include "CertLoginFixture.h"

namespace {

using certlogin::CertLoginTest;
using certlogin::kPin;

TEST_F(CertLoginTest, Sm2KeyOverNationalTlsThroughTheTerminator)
{
    if (qg_testing::CGatewaySim::TlcpArgs().empty()) GTEST_SKIP() << "TLCP peer not built";
    m_transportCa = "sm2_ca";
    Start(R"({"1": {}})", "tlcp");
    PutGatewaySm2User();
    TrustGatewayCaAsKeyRoot();
    ASSERT_EQ(0, devengine::LoadSm2());
    LogInWithTheKey();
    EXPECT_EQ(m_session->Logout(false), 0);
}

// The device signs only with PKCS#1 v1.5: the gateway offers TLS 1.3 and
// prefers PSS, the client still signs its certificate check on the device.
TEST_F(CertLoginTest, RsaKeyOverStandardTls)
{
    m_tlsMax = "1.3";
    Start(R"({"1": {}})");
    PutGatewayRsaUser();
    ASSERT_EQ(0, devengine::LoadRsa());
    LogInWithTheKey();
    std::string rec = Records();
    EXPECT_NE(rec.find("client_cert_subject"), std::string::npos) << rec;
    EXPECT_NE(rec.find("qg-user-sign"), std::string::npos) << rec;
    EXPECT_NE(rec.find("TLSv1.2"), std::string::npos) << rec;
    EXPECT_EQ(m_session->Logout(false), 0);
}

// The gateway trusts only its CA; the key's certificates come from an
// intermediate CA in the key's root file, which the client sends along.
TEST_F(CertLoginTest, Sm2KeyIssuedThroughAnIntermediateSendsIt)
{
    if (qg_testing::CGatewaySim::TlcpArgs().empty()) GTEST_SKIP() << "TLCP peer not built";
    m_transportCa = "sm2_ca";
    Start(R"({"1": {}})", "tlcp");
    PutGatewaySm2UserThroughIntermediate();
    ASSERT_EQ(0, devengine::LoadSm2());
    LogInWithTheKey();
    EXPECT_EQ(m_session->Logout(false), 0);
}

TEST_F(CertLoginTest, RsaKeyIssuedThroughAnIntermediateSendsIt)
{
    Start(R"({"1": {}})");
    PutGatewayRsaUser(true);
    ASSERT_EQ(0, devengine::LoadRsa());
    LogInWithTheKey();
    EXPECT_NE(Records().find("qg-user-sign"), std::string::npos) << Records();
    EXPECT_EQ(m_session->Logout(false), 0);
}

TEST_F(CertLoginTest, Sm2KeyOfAnotherIssuerIsRefusedByTheGateway)
{
    if (qg_testing::CGatewaySim::TlcpArgs().empty()) GTEST_SKIP() << "TLCP peer not built";
    m_transportCa = "sm2_ca";
    Start(R"({"1": {}})", "tlcp");
    auto sign = skftest::MakeKeyCert("Other CA", "qg-user/sign");
    auto enc = skftest::MakeKeyCert("Other CA", "qg-user/enc");
    PutContainer(sign->m_key, sign->m_cert, enc->m_key, enc->m_cert);
    TrustGatewayCaAsKeyRoot();
    ASSERT_EQ(0, devengine::LoadSm2());
    ASSERT_EQ(CEngineTcUtility::Instance()->Login(kPin, 8), 0);
    // The terminator refuses the handshake: the key's certificate is not the gateway's.
    EXPECT_EQ(Login(Certificate()), V4_E_SSL_BAD_USER_CERT);
    EXPECT_FALSE(m_session->IsAuthed());
    EXPECT_EQ(Count(Records(), "\"auth_type\": 1"), 0);
}

// A renewed certificate on the key is the one presented at the next login
// after a refused login and after a logout: both drop the process's TLS
// contexts, which hold the certificate they were made with.
TEST_F(CertLoginTest, RenewedCertificateIsPresentedAfterRefusalAndLogout)
{
    Start(R"({"1": [{"steps": [{"errno": "0x12345678", "text": "refused"}]}, {"steps": [{}]}, {"steps": [{}]}]})");
    std::string caPath = m_gw.CertFile("ca");
    X509* ca = certlogin::ReadCert(caPath);
    FILE* f = fopen((caPath.substr(0, caPath.rfind('/') + 1) + "ca.key").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY* caKey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    EVP_PKEY* signKey = EVP_RSA_gen(2048);
    EVP_PKEY* encKey = EVP_RSA_gen(2048);
    ASSERT_TRUE(ca && caKey && signKey && encKey);
    X509* enc = IssueBy(encKey, ca, caKey, "qg-user-enc", "critical,keyEncipherment,dataEncipherment", false);
    auto issueSign = [&](const char* cn) {
        return IssueBy(signKey, ca, caKey, cn, "critical,digitalSignature", false);
    };
    X509* first = issueSign("qg-user-first");
    PutContainer(signKey, first, encKey, enc);
    TrustGatewayCaAsKeyRoot();
    ASSERT_EQ(0, devengine::LoadRsa());
    ASSERT_EQ(CEngineTcUtility::Instance()->Login(kPin, 8), 0);
    // The subject of the client certificate of the last connection.
    auto presented = [&] {
        std::string rec = Records();
        size_t p = rec.rfind("client_cert_subject");
        size_t end = p == std::string::npos ? p : rec.find('}', p);
        return p == std::string::npos ? std::string() : rec.substr(p, end - p);
    };
    auto renew = [&](const char* cn) {
        X509* cert = issueSign(cn);
        ASSERT_NE(cert, nullptr);
        unsigned char* der = nullptr;
        int len = i2d_X509(cert, &der);
        ASSERT_EQ(0, s_dev->SetCertificate("KEY-1", "APP", "CONT", 1, der, static_cast<ULONG>(len)));
        OPENSSL_free(der);
        X509_free(cert);
        // The key is opened again, as after plugging it in anew: the engine
        // reads its certificates afresh.
        CEngineTcUtility::Instance()->Logout();
        ASSERT_EQ(CEngineTcUtility::Instance()->Login(kPin, 8), 0);
    };

    EXPECT_EQ(Login(Certificate()), V4_E_GATEWAY_CERT_AUTH_FAILED);
    EXPECT_NE(presented().find("qg-user-first"), std::string::npos) << presented();
    renew("qg-user-second");
    ASSERT_EQ(Login(Certificate()), 0) << ErrorText();
    EXPECT_NE(presented().find("qg-user-second"), std::string::npos) << "after the refusal: " << presented();
    EXPECT_EQ(m_session->Logout(false), 0);
    renew("qg-user-third");
    ASSERT_EQ(Login(Certificate()), 0) << ErrorText();
    EXPECT_NE(presented().find("qg-user-third"), std::string::npos) << "after the logout: " << presented();
    EXPECT_EQ(m_session->Logout(false), 0);
    X509_free(first);
    X509_free(enc);
    X509_free(ca);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(signKey);
    EVP_PKEY_free(encKey);
}

// The key is checked before anything is sent: absent, wrong PIN, a PIN
// longer than any field (no try is used up), and a PIN locked by wrong tries.
TEST_F(CertLoginTest, KeyIsCheckedBeforeTheCertificateLogin)
{
    Start(R"({"1": {}})");
    EXPECT_EQ(Login(Certificate(kPin)), -311);
    EXPECT_EQ(ErrorText(), v4_err_desp(-311));
    PutGatewayRsaUser();
    ASSERT_EQ(0, devengine::LoadRsa());
    struct Case {
        std::string pin;
        int code;
    } cases[] = {
        {"87654321", V4_E_KEY_PIN_ERROR},
        {std::string(300, '1'), V4_E_KEY_PIN_LEN_ERROR},
        {"87654321", V4_E_KEY_PIN_ERROR},
    };
    for (const Case& c : cases) {
        CCertAuthMethod m(nullptr);
        EXPECT_EQ(m.CheckUKeyLogin(c.pin.c_str()), c.code) << c.pin.size();
        EXPECT_EQ(m.m_ErrorNo, c.code);
        EXPECT_NE(m.m_ErrorBuf[0], '\0');
    }
    // Two wrong tries of five so far: three more lock the PIN.
    EXPECT_EQ(Login(Certificate("87654321")), V4_E_KEY_PIN_ERROR);
    EXPECT_EQ(Login(Certificate("87654321")), V4_E_KEY_PIN_ERROR);
    EXPECT_EQ(Login(Certificate("87654321")), -301);
    EXPECT_EQ(ErrorText(), v4_err_desp(-301));
    EXPECT_EQ(Login(Certificate(kPin)), -301) << "a locked PIN stays locked";
    EXPECT_EQ(Records().find("login_record"), std::string::npos) << "no failed key check reaches the gateway";
}

// The gateway's final reply to the certificate record, over standard TLS.
TEST_F(CertLoginTest, CertificateFinalReplies)
{
    struct Case {
        const char* steps;
        int result;
        const char* text;
    } cases[] = {
        {"[{}]", 0, ""},
        {R"([{"next": 2}])", V4_E_INNER_DATA_ERROR, "认证服务器出错"},
        {R"([{"next": 9}])", V4_E_INNER_DATA_ERROR, "未知的从认证类型"},
        {R"([{"errno": "0xFFDDED05", "text": ""}])", -525, "服务器未返回错误信息"},
        {R"([{"errno": "0x12345678", "text": ""}])", V4_E_GATEWAY_CERT_AUTH_FAILED, "服务器未返回错误信息"},
        {R"([{"errno": "0x12345678", "text": "refused"}])", V4_E_GATEWAY_CERT_AUTH_FAILED, "refused"},
        {R"([{"raw": "00000000", "close": true}])", V4_E_RECV_DATA_FAILED, "服务器断开"},
        // Certificate, then terminal bind on the same channel.
        {R"([{"next": 17}, {}])", 0, ""},
    };
    std::string scenario = "[";
    for (const Case& c : cases) scenario += std::string(scenario.size() > 1 ? "," : "") + R"({"steps": )" + c.steps + "}";
    Start(R"({"1": )" + scenario + "]}");
    PutGatewayRsaUser();
    ASSERT_EQ(0, devengine::LoadRsa());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        IAuthMethodPTR m = Certificate(kPin);
        EXPECT_EQ(Login(m), c.result) << Records();
        EXPECT_EQ(ErrorText(), c.text);
        if (c.result == 0) {
            EXPECT_EQ(m->m_ErrorNo, 0);
            m_session->Logout(false);
        }
    }
    // The record is the bare header.
    EXPECT_NE(Records().find("\"hex\": \"010100000000\""), std::string::npos);
}

}  // namespace
