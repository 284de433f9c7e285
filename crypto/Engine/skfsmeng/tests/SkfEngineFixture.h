// The engine loaded through OpenSSL's dynamic loader, the software device
// it drives (installed in the library folder of the private mount
// namespace), and certificates from a test CA.
#ifndef QG_SKFSMENG_TEST_FIXTURE_H
#define QG_SKFSMENG_TEST_FIXTURE_H

#include <SoftSkfControl.h>
#include <engine/TseCmd.h>

#include <QGConfig.h>

#include <gtest/gtest.h>

#include <openssl/engine.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace skftest {

extern const char* const kLibDir;  // "/opt/velmar/lib/"
extern const char* const kCfgDir;  // "/opt/velmar/etc/"

// Copies a built library into the library folder under a name.
void InstallLibrary(const char* built, const std::string& name);
void WriteFile(const std::string& path, const std::string& data, mode_t mode);

// The device's test controls, resolved from the instance the engine loads.
struct CSoftDevice {
    void* m_handle = nullptr;
#define SOFTDEV_FN(name) decltype(&::SoftSkf_##name) name = nullptr;
    SOFTDEV_FN(Reset)
    SOFTDEV_FN(AddDevice)
    SOFTDEV_FN(RemoveDevice)
    SOFTDEV_FN(RaiseEvent)
    SOFTDEV_FN(AddApplication)
    SOFTDEV_FN(AddContainer)
    SOFTDEV_FN(SetKey)
    SOFTDEV_FN(SetCertificate)
    SOFTDEV_FN(InjectError)
    SOFTDEV_FN(CallCount)
    SOFTDEV_FN(ConnectMisses)
    SOFTDEV_FN(WaiterCount)
    SOFTDEV_FN(IsLoggedIn)
    SOFTDEV_FN(PinRetries)
    SOFTDEV_FN(SetDevAuthKey)
    SOFTDEV_FN(VendorState)
#undef SOFTDEV_FN
    explicit CSoftDevice(const std::string& path);
    ~CSoftDevice();
    CSoftDevice(const CSoftDevice&) = delete;
    CSoftDevice& operator=(const CSoftDevice&) = delete;
};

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
class CEngineTest : public ::testing::Test {
protected:
    static CSoftDevice* s_dev;
    ENGINE* m_engine = nullptr;
    bool m_inited = false;

    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Adds device/app/container with a sign and encryption certificate.
    void AddContainer(const std::string& dev, const std::string& app, const std::string& cont,
                      const std::string& issuer = "Alpha CA", const char* userPin = "12345678",
                      ULONG retries = 5);
    // Adds device/app/container without keys or certificates.
    void AddBareContainer(const std::string& dev, const std::string& app, const std::string& cont,
                          const char* userPin = "12345678", ULONG retries = 5);
    // Gives a container's sign (sign != 0) or encryption slot kc's key and certificate.
    void SetContainerKey(const std::string& dev, const std::string& app, const std::string& cont, int sign,
                         const CKeyCert& kc);
    void StartEngine();
    int Ctrl(int cmd, void* p = nullptr) { return ENGINE_ctrl(m_engine, cmd, 0, p, nullptr); }
    int Login(const char* pin);
    // The common name of the certificate command 309 reads (type 0 or 1).
    std::string CertName(int type, int* result = nullptr);
};

}  // namespace skftest

#endif
