// Puts a user's SM2 signing and encryption pairs into a new software device
// ("KEY-1", application "APP", container "CONT") under the user PIN given.
// The pairs are files of the simulated gateway's SM2 layout in dir:
// client_sign.key/.pem and client_enc.key/.pem, the keys sealed with pass
// (plain PEM keys when pass is empty).
// The device's control functions are looked up in lib: RTLD_DEFAULT for a
// program linked with the device, or the handle of the copy the code under
// test loads (a copy is a separate device).
#ifndef QG_SOFTSKF_SEED_H
#define QG_SOFTSKF_SEED_H

#include <SoftSkfControl.h>
#include <dlfcn.h>
#include <openssl/pem.h>
#include <qg_testing/Sm2KeyFile.h>

#include <cstdio>
#include <string>

namespace softskf_seed {

struct SControls {
    decltype(&SoftSkf_AddDevice) addDevice = nullptr;
    decltype(&SoftSkf_AddApplication) addApplication = nullptr;
    decltype(&SoftSkf_AddContainer) addContainer = nullptr;
    decltype(&SoftSkf_SetKey) setKey = nullptr;
    decltype(&SoftSkf_SetCertificate) setCertificate = nullptr;
};

template <typename T>
bool Find(void* lib, const char* name, T& fn)
{
    fn = reinterpret_cast<T>(dlsym(lib, name));
    return fn != nullptr;
}

inline bool PutPair(const SControls& c, const std::string& dir, const char* name, int sign, const char* pass)
{
    EVP_PKEY* key = nullptr;
    if (*pass != '\0') {
        key = qg_testing::ReadSm2KeyFile(dir + "/" + name + ".key", pass);
    } else if (FILE* k = fopen((dir + "/" + name + ".key").c_str(), "r")) {  // a plain PEM key
        key = PEM_read_PrivateKey(k, nullptr, nullptr, nullptr);
        fclose(k);
    }
    FILE* f = fopen((dir + "/" + name + ".pem").c_str(), "r");
    X509* cert = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) fclose(f);
    bool ok = false;
    unsigned char* der = nullptr;
    int len = key != nullptr ? i2d_PrivateKey(key, &der) : 0;
    if (len > 0) ok = c.setKey("KEY-1", "APP", "CONT", sign, der, static_cast<ULONG>(len)) == 0;
    OPENSSL_clear_free(der, len > 0 ? static_cast<size_t>(len) : 0);
    der = nullptr;
    len = cert != nullptr ? i2d_X509(cert, &der) : 0;
    ok = ok && len > 0 && c.setCertificate("KEY-1", "APP", "CONT", sign, der, static_cast<ULONG>(len)) == 0;
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    X509_free(cert);
    return ok;
}

}  // namespace softskf_seed

// True when the device holds both pairs.
inline bool SoftSkfSeedPairs(void* lib, const std::string& dir, const char* pass, const char* pin)
{
    softskf_seed::SControls c;
    using softskf_seed::Find;
    if (!Find(lib, "SoftSkf_AddDevice", c.addDevice) || !Find(lib, "SoftSkf_AddApplication", c.addApplication) ||
        !Find(lib, "SoftSkf_AddContainer", c.addContainer) || !Find(lib, "SoftSkf_SetKey", c.setKey) ||
        !Find(lib, "SoftSkf_SetCertificate", c.setCertificate))
        return false;
    c.addDevice("KEY-1");
    c.addApplication("KEY-1", "APP", "admin123", 3, pin, 5);
    c.addContainer("KEY-1", "APP", "CONT");
    return softskf_seed::PutPair(c, dir, "client_sign", 1, pass) && softskf_seed::PutPair(c, dir, "client_enc", 0, pass);
}

#endif
