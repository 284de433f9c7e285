// The soft engine loaded through OpenSSL's dynamic loader, with its files
// under the installation root of the private mount namespace, and RSA keys
// and certificates from a test CA.
#ifndef QG_SOFTRSAENG_TEST_FIXTURE_H
#define QG_SOFTRSAENG_TEST_FIXTURE_H

#include <EngineLoader.h>
#include <TestFiles.h>
#include <engine/TseCmd.h>

#include <gtest/gtest.h>

#include <openssl/engine.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace softtest {

extern const char* const kDir;       // "/opt/velmar/authclient/"
extern const char* const kP12;       // default PKCS#12 path
extern const char* const kRoot;      // default root-certificate path
extern const char* const kKeyPair;   // key-pair file
extern const char* const kSettings;  // engine settings file
extern const char* const kDefaultPw;

struct CRsaCert {
    EVP_PKEY* m_key = nullptr;
    X509* m_cert = nullptr;
    std::string m_pem;
    ~CRsaCert();
};
// A key of the given size with a certificate from the test CA.
std::unique_ptr<CRsaCert> MakeRsaCert(int bits, const std::string& cn);
const CRsaCert& TestCa();

using qgtest::ReadFile;
using qgtest::WriteFile;
// DER PKCS#12 of the key and certificate, with the CA in its chain.
std::string MakeP12(const CRsaCert& kc, const char* password);

ENGINE* LoadEngine();

class CSoftEngineTest : public ::testing::Test {
protected:
    ENGINE* m_engine = nullptr;
    std::unique_ptr<CRsaCert> m_user;

    void SetUp() override;
    void TearDown() override;
    // The user's files alone, for a case whose engine something else loads.
    void PrepareFiles();
    int Ctrl(int cmd, void* rec) { return ENGINE_ctrl(m_engine, cmd, 0, rec, nullptr); }
    int Login(const char* pw) { return qgtest::EngineLogin(m_engine, pw); }
};

}  // namespace softtest

#endif
