// The RSA device engine loaded through OpenSSL's dynamic loader over the
// software device, with RSA containers holding a sign and an encryption
// key and certificate.
#ifndef QG_RSASKFENG_TEST_FIXTURE_H
#define QG_RSASKFENG_TEST_FIXTURE_H

#include <SkfEngineFixture.h>

namespace rsatest {

using skftest::CSoftDevice;

struct CRsaPair {
    EVP_PKEY* m_key = nullptr;
    X509* m_cert = nullptr;
    std::string m_pem;
    ~CRsaPair();
};

class CRsaEngineTest : public qgtest::CSoftSkfTest {
protected:
    ENGINE* m_engine = nullptr;
    std::unique_ptr<CRsaPair> m_sign, m_enc;

    void TearDown() override;

    // Device "dev1", application "app", container "rsa" with keys of the
    // given size; user PIN "12345678" with the given tries.
    void AddRsaContainer(int bits = 1024, ULONG retries = 4);
    // Loads and initialises the engine with the settings given.
    void Start(const std::string& library = "libsoftskf.so", int certMode = 0);
    int Ctrl(int cmd, void* p = nullptr) { return ENGINE_ctrl(m_engine, cmd, 0, p, nullptr); }
    int Login(const char* pin) { return qgtest::EngineLogin(m_engine, pin); }
};

}  // namespace rsatest

#endif
