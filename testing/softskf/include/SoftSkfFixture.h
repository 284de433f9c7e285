// The software device as the engine tests use it: both builds installed in
// the library folder of the private mount namespace, the settings pointed
// there, and the test controls resolved from the very instance the engines
// load. Header only: the fixtures using it are compiled into several test
// programs, each defining QG_SOFTSKF_PATH and QG_SOFTSKF_LACKING_PATH.
#ifndef QG_SOFTSKF_FIXTURE_H
#define QG_SOFTSKF_FIXTURE_H

#include "SoftSkfControl.h"
#include "SoftSkfRsaControl.h"

#include <QGConfig.h>
#include <TestCertificates.h>
#include <TestFiles.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include "qg_testing/TestPaths.h"

namespace qgtest {

inline constexpr const char* kLibDir = "/opt/velmar/lib/";
inline constexpr const char* kCfgDir = "/opt/velmar/etc/";

// Copies a built library into the library folder under a name.
inline void InstallLibrary(const char* built, const std::string& name)
{
    std::string data = ReadFile(built);
    ASSERT_FALSE(data.empty()) << built;
    WriteFile(std::string(kLibDir) + name, data, 0755);
}

// clang-format off
#define SOFTSKF_CONTROLS(X)                                                                                  \
    X(Reset) X(AddDevice) X(RemoveDevice) X(RaiseEvent) X(AddApplication) X(AddContainer) X(SetKey)          \
    X(SetKeyDer) X(SetCertificate) X(InjectError) X(CallCount) X(ConnectMisses) X(WaiterCount) X(IsLoggedIn) \
    X(PinRetries) X(SetDevAuthKey) X(VendorState) X(LastSymmAlg) X(ShortenOutput)
// clang-format on

// The device's test controls in a loaded instance of it.
struct CSoftDevice {
    void* m_handle = nullptr;
#define SOFTSKF_MEMBER(name) decltype(&::SoftSkf_##name) name = nullptr;
    SOFTSKF_CONTROLS(SOFTSKF_MEMBER)
#undef SOFTSKF_MEMBER

    explicit CSoftDevice(const std::string& path)
    {
        m_handle = dlopen(path.c_str(), RTLD_NOW);
        if (!m_handle) return;
#define SOFTSKF_BIND(name) name = reinterpret_cast<decltype(name)>(dlsym(m_handle, "SoftSkf_" #name));
        SOFTSKF_CONTROLS(SOFTSKF_BIND)
#undef SOFTSKF_BIND
    }
    ~CSoftDevice()
    {
        if (m_handle) dlclose(m_handle);
    }
    CSoftDevice(const CSoftDevice&) = delete;
    CSoftDevice& operator=(const CSoftDevice&) = delete;
};

// Suites over the software device: installed and opened once per suite,
// emptied (and no root certificate file) before each test.
class CSoftSkfTest : public ::testing::Test {
protected:
    inline static CSoftDevice* s_dev = nullptr;

    static void SetUpTestSuite()
    {
        ASSERT_EQ(0, system((std::string("mkdir -p ") + kLibDir + " " + kCfgDir + " /opt/velmar/data").c_str()));
        InstallLibrary(QG_SOFTSKF_PATH, "libsoftskf.so");
        InstallLibrary(QG_SOFTSKF_LACKING_PATH, "libsoftskf_lacking.so");
        SetLibraryDirPath(kLibDir);
        s_dev = new CSoftDevice(std::string(kLibDir) + "libsoftskf.so");
        ASSERT_NE(nullptr, s_dev->m_handle) << dlerror();
    }

    static void TearDownTestSuite()
    {
        delete s_dev;
        s_dev = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_dev && s_dev->m_handle);
        s_dev->Reset();
        unlink((std::string(kCfgDir) + "tvnrootcer.pem").c_str());
    }

    // Adds device/app/container (a device already present is fine) without
    // keys or certificates; administrator PIN "admin123" with three tries.
    void AddBareContainer(const std::string& dev, const std::string& app, const std::string& cont,
                          const char* userPin = "12345678", ULONG retries = 5)
    {
        s_dev->AddDevice(dev.c_str());
        s_dev->AddApplication(dev.c_str(), app.c_str(), "admin123", 3, userPin, retries);
        ASSERT_EQ(0, s_dev->AddContainer(dev.c_str(), app.c_str(), cont.c_str()));
    }

    // Gives a container's sign (sign != 0) or encryption slot a key and its
    // certificate; RSA keys through the control that takes any key type.
    void PutContainerKey(const std::string& dev, const std::string& app, const std::string& cont, int sign,
                         EVP_PKEY* key, X509* cert)
    {
        std::string der = PrivateKeyDer(key);
        auto setKey = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? s_dev->SetKeyDer : s_dev->SetKey;
        ASSERT_NE(nullptr, setKey);
        ASSERT_EQ(0, setKey(dev.c_str(), app.c_str(), cont.c_str(), sign, reinterpret_cast<const BYTE*>(der.data()),
                            static_cast<ULONG>(der.size())));
        der = CertDer(cert);
        ASSERT_EQ(0, s_dev->SetCertificate(dev.c_str(), app.c_str(), cont.c_str(), sign,
                                           reinterpret_cast<const BYTE*>(der.data()), static_cast<ULONG>(der.size())));
    }
};

}  // namespace qgtest

#endif
