// The engine loaded through OpenSSL's dynamic loader, the software device
// it drives (installed in the library folder of the private mount
// namespace), and certificates from a test CA.
#ifndef QG_SKFSMENG_TEST_FIXTURE_H
#define QG_SKFSMENG_TEST_FIXTURE_H

#include <EngineLoader.h>
#include <QGConfig.h>
#include <SoftSkfFixture.h>
#include <engine/TseCmd.h>

#include <gtest/gtest.h>

#include <openssl/engine.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace skftest {

using qgtest::CSoftDevice;
using qgtest::InstallLibrary;
using qgtest::kCfgDir;  // "/opt/velmar/etc/"
using qgtest::kLibDir;  // "/opt/velmar/lib/"
using qgtest::WriteFile;

// An SM2 key pair with a certificate issued by a named test CA.
struct CKeyCert {
    EVP_PKEY* m_key = nullptr;
    X509* m_cert = nullptr;
    std::string m_der;
    std::string m_pem;
    ~CKeyCert();
};
std::unique_ptr<CKeyCert> MakeKeyCert(const std::string& issuerCn, const std::string& subjectCn);
std::string CommonNameOfPem(const std::string& pem);

// The SKF module settings the engine reads at init and reset.
void SetSkfSettings(const std::string& library, const std::string& dev = "", const std::string& app = "",
                    const std::string& cont = "", const std::string& issuer = "", int certMode = 0);

// Loads the engine by file through the dynamic loader; null on failure.
ENGINE* LoadEngine();
void UnloadEngine(ENGINE* e);

// Each test starts with an empty device, the full library installed as
// "libsoftskf.so", no engine settings file and the engine initialised.
class CEngineTest : public qgtest::CSoftSkfTest {
protected:
    ENGINE* m_engine = nullptr;
    bool m_inited = false;

    void SetUp() override;
    void TearDown() override;

    // Adds device/app/container with a sign and encryption certificate.
    void AddContainer(const std::string& dev, const std::string& app, const std::string& cont,
                      const std::string& issuer = "Alpha CA", const char* userPin = "12345678",
                      ULONG retries = 5);
    // Gives a container's sign (sign != 0) or encryption slot kc's key and certificate.
    void SetContainerKey(const std::string& dev, const std::string& app, const std::string& cont, int sign,
                         const CKeyCert& kc);
    void StartEngine();
    int Ctrl(int cmd, void* p = nullptr) { return ENGINE_ctrl(m_engine, cmd, 0, p, nullptr); }
    int Login(const char* pin) { return qgtest::EngineLogin(m_engine, pin); }
    // The common name of the certificate command 309 reads (type 0 or 1).
    std::string CertName(int type, int* result = nullptr);
};

}  // namespace skftest

#endif
