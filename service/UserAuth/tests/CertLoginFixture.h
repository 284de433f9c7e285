// Fixture of certificate logins: the software device behind the SM2 or RSA
// device engine as the engine utility loads it, a container holding the
// simulated gateway's user pairs, and the key's root certificate file.
#ifndef USERAUTH_TESTS_CERTLOGINFIXTURE_H
#define USERAUTH_TESTS_CERTLOGINFIXTURE_H

#include <SkfEngineFixture.h>
#include <openssl/pem.h>
#include <TestCertificates.h>
#include <qg_testing/Sm2KeyFile.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "DeviceEngine.h"
#include "KeyDevice.h"
#include "SSLSessionFixture.h"

namespace certlogin {

inline const char kPin[] = "12345678";

inline X509* ReadCert(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return x;
}

class CertLoginTest : public ssltest::SSLAuthServerTest {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(0, system("mkdir -p /opt/velmar/lib /opt/velmar/etc /opt/velmar/data"));
        skftest::InstallLibrary(QG_SOFTSKF_PATH, "libsoftskf.so");
        SetLibraryDirPath(skftest::kLibDir);
        s_dev = new skftest::CSoftDevice(std::string(skftest::kLibDir) + "libsoftskf.so");
    }
    static void TearDownTestSuite()
    {
        delete s_dev;
        s_dev = nullptr;
    }
    void SetUp() override
    {
        SSLAuthServerTest::SetUp();
        ASSERT_TRUE(s_dev && s_dev->m_handle);
        s_dev->Reset();
        skftest::SetSkfSettings("libsoftskf.so");
        m_requireClientCert = true;
    }
    void TearDown() override
    {
        KeyDevice()->Logout();
        devengine::Release();
        SSLAuthServerTest::TearDown();
    }

    // Device KEY-1, application APP, container CONT with the given pairs.
    void PutContainer(EVP_PKEY* signKey, X509* signCert, EVP_PKEY* encKey, X509* encCert)
    {
        s_dev->AddDevice("KEY-1");
        s_dev->AddApplication("KEY-1", "APP", "admin123", 3, kPin, 5);
        ASSERT_EQ(0, s_dev->AddContainer("KEY-1", "APP", "CONT"));
        const std::pair<EVP_PKEY*, X509*> slots[2] = {{encKey, encCert}, {signKey, signCert}};
        for (int sign = 0; sign < 2; ++sign) {
            ASSERT_TRUE(slots[sign].first && slots[sign].second);
            unsigned char* der = nullptr;
            int len = i2d_PrivateKey(slots[sign].first, &der);
            ASSERT_EQ(0, s_dev->SetKey("KEY-1", "APP", "CONT", sign, der, static_cast<ULONG>(len)));
            OPENSSL_free(der);
            der = nullptr;
            len = i2d_X509(slots[sign].second, &der);
            ASSERT_EQ(0, s_dev->SetCertificate("KEY-1", "APP", "CONT", sign, der, static_cast<ULONG>(len)));
            OPENSSL_free(der);
        }
    }
    // The gateway's SM2 user pairs in the device.
    void PutGatewaySm2User()
    {
        std::string ca = m_gw.CertFile("sm2_ca");
        std::string dir = ca.substr(0, ca.rfind('/') + 1);
        std::string pass = m_gw.CertFile("sm2_pass");
        EVP_PKEY* signKey = qg_testing::ReadSm2KeyFile(dir + "client_sign.key", pass.c_str());
        EVP_PKEY* encKey = qg_testing::ReadSm2KeyFile(dir + "client_enc.key", pass.c_str());
        X509* signCert = ReadCert(dir + "client_sign.pem");
        X509* encCert = ReadCert(dir + "client_enc.pem");
        PutContainer(signKey, signCert, encKey, encCert);
        EVP_PKEY_free(signKey);
        EVP_PKEY_free(encKey);
        X509_free(signCert);
        X509_free(encCert);
    }
    // An RSA pair issued by the gateway's transport CA, as sign and
    // encryption pair of the device.
    void PutGatewayRsaUser()
    {
        std::string caPath = m_gw.CertFile("ca");
        std::string dir = caPath.substr(0, caPath.rfind('/') + 1);
        X509* ca = ReadCert(caPath);
        FILE* f = fopen((dir + "ca.key").c_str(), "r");
        ASSERT_NE(f, nullptr);
        EVP_PKEY* caKey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        fclose(f);
        ASSERT_TRUE(ca && caKey);
        EVP_PKEY* key = EVP_RSA_gen(2048);
        ASSERT_NE(key, nullptr);
        X509* cert = qgtest::IssueCert(key, caKey, EVP_sha256(), {"qg-rsa-user", "unused", 7, -60, 86400});
        ASSERT_NE(cert, nullptr);
        X509_set_issuer_name(cert, X509_get_subject_name(ca));
        ASSERT_GT(X509_sign(cert, caKey, EVP_sha256()), 0);
        PutContainer(key, cert, key, cert);
        EVP_PKEY_free(key);
        X509_free(cert);
        EVP_PKEY_free(caKey);
        X509_free(ca);
    }
    // The key's root certificate file: the certificate context trusts it.
    void TrustGatewayCaAsKeyRoot()
    {
        std::ifstream in(m_gw.CertFile(m_transportCa));
        std::stringstream pem;
        pem << in.rdbuf();
        skftest::WriteFile(std::string(skftest::kCfgDir) + "tvnrootcer.pem", pem.str(), 0644);
    }
    // A wrong PIN stops at the key, with the engine's text; the right one
    // opens it and the certificate login succeeds.
    void LogInWithTheKey()
    {
        EXPECT_EQ(KeyDevice()->CheckKeyExist(), 1);
        EXPECT_EQ(KeyDevice()->Login("87654321", 8), V4_E_KEY_PIN_ERROR);
        EXPECT_FALSE(KeyDevice()->GetErrorDesp().empty());
        ASSERT_EQ(KeyDevice()->Login(kPin, 8), 0);
        ASSERT_EQ(Login(Certificate()), 0) << ErrorText();
        EXPECT_TRUE(m_session->IsAuthed());
        EXPECT_EQ(m_session->GetAuthType(), 1);
        std::string rec = Records();
        EXPECT_NE(rec.find("\"auth_type\": 1"), std::string::npos) << rec;
    }
    static IAuthMethodPTR Certificate()
    {
        _st_UserCredential cred;
        cred.nAuthType = 1;
        return std::make_shared<CCertAuthMethod>(&cred);
    }

    inline static skftest::CSoftDevice* s_dev = nullptr;
};

}  // namespace certlogin

#endif
