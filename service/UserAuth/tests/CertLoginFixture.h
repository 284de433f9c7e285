// Fixture of certificate logins: the software device behind the SM2 or RSA
// device engine as the engine utility loads it, a container holding the
// simulated gateway's user pairs, and the key's root certificate file.
#ifndef USERAUTH_TESTS_CERTLOGINFIXTURE_H
#define USERAUTH_TESTS_CERTLOGINFIXTURE_H

#include <SkfEngineFixture.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <TestCertificates.h>
#include <qg_testing/Sm2KeyFile.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "DeviceEngine.h"
#include "EngineTcUtility.h"
#include "SSLSessionFixture.h"
#include "qg_testing/TestPaths.h"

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
        CEngineTcUtility::Instance()->Logout();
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
    // An RSA pair issued by the gateway's transport CA, or by an intermediate
    // CA that it issued, as sign and encryption pair of the device. The
    // key's root certificate file holds the transport CA, then the
    // intermediate when there is one.
    void PutGatewayRsaUser(bool throughIntermediate = false)
    {
        std::string caPath = m_gw.CertFile("ca");
        std::string dir = caPath.substr(0, caPath.rfind('/') + 1);
        X509* ca = ReadCert(caPath);
        FILE* f = fopen((dir + "ca.key").c_str(), "r");
        ASSERT_NE(f, nullptr);
        EVP_PKEY* caKey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        fclose(f);
        ASSERT_TRUE(ca && caKey);
        PutUserOf(ca, caKey, throughIntermediate, [] { return EVP_RSA_gen(2048); });
        EVP_PKEY_free(caKey);
        X509_free(ca);
    }
    // The same with SM2 pairs under the gateway's SM2 CA.
    void PutGatewaySm2UserThroughIntermediate()
    {
        std::string caPath = m_gw.CertFile("sm2_ca");
        std::string dir = caPath.substr(0, caPath.rfind('/') + 1);
        X509* ca = ReadCert(caPath);
        EVP_PKEY* caKey = qg_testing::ReadSm2KeyFile(dir + "sm2ca.key", m_gw.CertFile("sm2_pass").c_str());
        ASSERT_TRUE(ca && caKey);
        PutUserOf(ca, caKey, true, [] { return EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"); });
        EVP_PKEY_free(caKey);
        X509_free(ca);
    }
    void PutUserOf(X509* ca, EVP_PKEY* caKey, bool throughIntermediate, const std::function<EVP_PKEY*()>& newKey)
    {
        std::string rootFile = qgtest::CertPem(ca);
        X509* issuer = X509_dup(ca);
        EVP_PKEY* issuerKey = caKey;
        EVP_PKEY_up_ref(issuerKey);
        if (throughIntermediate) {
            EVP_PKEY* subKey = newKey();
            X509* sub = IssueBy(subKey, issuer, issuerKey, "qg-sub-ca", "critical,keyCertSign,cRLSign", true);
            ASSERT_NE(sub, nullptr);
            rootFile += qgtest::CertPem(sub);
            X509_free(issuer);
            EVP_PKEY_free(issuerKey);
            issuer = sub;
            issuerKey = subKey;
        }
        EVP_PKEY* signKey = newKey();
        EVP_PKEY* encKey = newKey();
        X509* sign = IssueBy(signKey, issuer, issuerKey, "qg-user-sign", "critical,digitalSignature", false);
        X509* enc = IssueBy(encKey, issuer, issuerKey, "qg-user-enc",
                            "critical,keyEncipherment,dataEncipherment,keyAgreement", false);
        PutContainer(signKey, sign, encKey, enc);
        skftest::WriteFile(std::string(skftest::kCfgDir) + "tvnrootcer.pem", rootFile, 0644);
        EVP_PKEY_free(signKey);
        EVP_PKEY_free(encKey);
        X509_free(sign);
        X509_free(enc);
        EVP_PKEY_free(issuerKey);
        X509_free(issuer);
    }
    // A certificate for key under issuer's name (a CA when ca is set), signed
    // with SHA-256, or with SM3 and the usual SM2 identity for an SM2 issuer.
    static X509* IssueBy(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const char* cn, const char* usage, bool ca)
    {
        static long serial = 0x10203040;
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);  // the TLCP peer wants four bytes at least
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_NAME* subject = qgtest::TestCertName(nullptr, cn);
        X509_set_subject_name(cert, subject);
        X509_NAME_free(subject);
        X509_set_issuer_name(cert, X509_get_subject_name(issuer));
        X509_set_pubkey(cert, key);
        X509_EXTENSION* ku = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, usage);
        X509_add_ext(cert, ku, -1);
        X509_EXTENSION_free(ku);
        if (ca) {
            X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
            X509_add_ext(cert, bc, -1);
            X509_EXTENSION_free(bc);
        }
        bool sm2 = EVP_PKEY_is_a(issuerKey, "SM2");
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, issuerKey, nullptr);
        static const char kId[] = "1234567812345678";
        if (sm2) EVP_PKEY_CTX_set1_id(pctx, kId, sizeof(kId) - 1);
        EVP_MD_CTX_set_pkey_ctx(md, pctx);
        bool signedOk = EVP_DigestSignInit(md, nullptr, sm2 ? EVP_sm3() : EVP_sha256(), nullptr, issuerKey) == 1 &&
                        X509_sign_ctx(cert, md) > 0;
        EVP_MD_CTX_free(md);
        EVP_PKEY_CTX_free(pctx);
        if (!signedOk) {
            X509_free(cert);
            return nullptr;
        }
        return cert;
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
        EXPECT_EQ(CEngineTcUtility::Instance()->CheckKeyExist(), 1);
        EXPECT_EQ(CEngineTcUtility::Instance()->Login("87654321", 8), V4_E_KEY_PIN_ERROR);
        char text[256] = {0};
        CEngineTcUtility::Instance()->GetErrorDesp(text, sizeof(text));
        EXPECT_NE(text[0], '\0');
        ASSERT_EQ(CEngineTcUtility::Instance()->Login(kPin, 8), 0);
        ASSERT_EQ(Login(Certificate()), 0) << ErrorText();
        EXPECT_TRUE(m_session->IsAuthed());
        EXPECT_EQ(m_session->GetAuthType(), 1);
        std::string rec = Records();
        EXPECT_NE(rec.find("\"auth_type\": 1"), std::string::npos) << rec;
    }
    static IAuthMethodPTR Certificate(const char* pin = "")
    {
        _st_UserCredential cred;
        cred.nAuthType = 1;
        snprintf(cred.szPin, sizeof(cred.szPin), "%s", pin);
        return std::make_shared<CCertAuthMethod>(&cred);
    }

    inline static skftest::CSoftDevice* s_dev = nullptr;
};

}  // namespace certlogin

#endif
