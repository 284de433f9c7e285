// Preloaded into the installed service by the end-to-end run: puts the
// simulated gateway's SM2 user pairs into the software device before the
// service opens it. QG_E2E_SKF_SEED names the gateway's SM2 folder (its
// client_sign/client_enc key and certificate files), QG_E2E_SKF_PASS the
// key files' password (empty: plain PEM keys) and QG_E2E_SKF_PIN the
// device's user PIN.
#include <SoftSkfControl.h>
#include <openssl/pem.h>
#include <qg_testing/Sm2KeyFile.h>

#include <cstdlib>
#include <string>

namespace {

void PutPair(const std::string& dir, const char* name, int sign, const char* pass)
{
    EVP_PKEY* key = nullptr;
    if (*pass != '\0') {
        key = qg_testing::ReadSm2KeyFile(dir + "/" + name + ".key", pass);
    } else if (FILE* k = fopen((dir + "/" + name + ".key").c_str(), "r")) {
        key = PEM_read_PrivateKey(k, nullptr, nullptr, nullptr);
        fclose(k);
    }
    FILE* f = fopen((dir + "/" + name + ".pem").c_str(), "r");
    X509* cert = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) fclose(f);
    unsigned char* der = nullptr;
    int len = key != nullptr ? i2d_PrivateKey(key, &der) : 0;
    if (len > 0) SoftSkf_SetKey("KEY-1", "APP", "CONT", sign, der, static_cast<ULONG>(len));
    OPENSSL_free(der);
    der = nullptr;
    len = cert != nullptr ? i2d_X509(cert, &der) : 0;
    if (len > 0) SoftSkf_SetCertificate("KEY-1", "APP", "CONT", sign, der, static_cast<ULONG>(len));
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    X509_free(cert);
}

__attribute__((constructor)) void Seed()
{
    const char* dir = getenv("QG_E2E_SKF_SEED");
    const char* pass = getenv("QG_E2E_SKF_PASS");
    const char* pin = getenv("QG_E2E_SKF_PIN");
    if (dir == nullptr || pass == nullptr || pin == nullptr) return;
    SoftSkf_AddDevice("KEY-1");
    SoftSkf_AddApplication("KEY-1", "APP", "admin123", 3, pin, 5);
    SoftSkf_AddContainer("KEY-1", "APP", "CONT");
    PutPair(dir, "client_sign", 1, pass);
    PutPair(dir, "client_enc", 0, pass);
}

}  // namespace
