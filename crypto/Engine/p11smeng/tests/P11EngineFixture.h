// The token engine loaded through OpenSSL's dynamic loader in a process
// that has the software PKCS#11 token linked (its C_* functions global),
// with SM2 sign and encryption pairs whose certificates a P-256 test CA
// issued.
#ifndef QG_P11SMENG_TEST_FIXTURE_H
#define QG_P11SMENG_TEST_FIXTURE_H

#include <EngineLoader.h>
#include <SoftP11Control.h>
#include <engine/TseCmd.h>

#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace p11test {

struct CSm2Pair {
    EVP_PKEY* m_key = nullptr;
    X509* m_cert = nullptr;
    std::vector<unsigned char> m_certDer, m_keyDer;
    ~CSm2Pair();
};

class CP11EngineTest : public ::testing::Test {
public:
    static ENGINE* s_engine;

protected:
    static CSm2Pair* s_sign;
    static CSm2Pair* s_enc;
    static CSm2Pair* s_other;  // a second issuer's sign pair

    static void SetUpTestSuite();
    static void TearDownTestSuite();
    // The pairs alone, for a suite whose engine something else loads.
    static void MakePairs();
    void SetUp() override;
    void TearDown() override;

    // A pair's certificate (and key) in a container and role.
    static void Add(const CSm2Pair& pair, unsigned long keyspec, const char* container, bool withKey = true);
    int Ctrl(int cmd, void* p = nullptr) { return ENGINE_ctrl(s_engine, cmd, 0, p, nullptr); }
    int Login(const char* pin) { return qgtest::EngineLogin(s_engine, pin); }
    int SetContainer(int type, const char* name);
};

// While it lives, OpenSSL's own SM2 implementation serves: the engine's
// methods, registered for every SM2 key, leave the tables.
class CWithoutEngine {
public:
    CWithoutEngine() { ENGINE_unregister_pkey_meths(CP11EngineTest::s_engine); }
    ~CWithoutEngine() { ENGINE_register_pkey_meths(CP11EngineTest::s_engine); }
};

// SM3(Z || M) with the default identity, as the signer must hash.
std::vector<unsigned char> Sm2Digest(EVP_PKEY* key, const std::string& msg);
// Verifies a DER signature over msg with OpenSSL (SM2 identity set).
bool OpensslVerifies(EVP_PKEY* key, const std::string& msg, const std::vector<unsigned char>& sig);
std::string ToPem(X509* cert);

}  // namespace p11test

#endif
