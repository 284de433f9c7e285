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
    ASSERT_EQ(KeyDevice()->Login(kPin, 8), 0);
    // The terminator refuses the handshake: the key's certificate is not the gateway's.
    EXPECT_EQ(Login(Certificate()), V4_E_SSL_BAD_USER_CERT);
    EXPECT_FALSE(m_session->IsAuthed());
    EXPECT_EQ(Count(Records(), "\"auth_type\": 1"), 0);
}

}  // namespace
