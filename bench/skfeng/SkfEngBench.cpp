// SM2 signing and verification through the device engine and the software
// SKF device, against OpenSSL's own SM2 with the same key, message and
// identity, in one run. The device signs with OpenSSL too, so the ratio is
// the engine's own cost (digest with Z, key method, device binding) over it.
// Runs itself in a private mount namespace (the installation paths).
#include <QGConfig.h>
#include <SoftSkfControl.h>
#include <engine/TseCmd.h>

#include "SoftSkfDevice.h"

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

typedef std::chrono::steady_clock Clock;
// With five tries a side and at least 0.1 s a try, one Compare whose calls succeed measures for a
// second or more: 2 * 5 * 0.1 s.
const double kSecondsPerTry = 0.1;
const int kTries = 5;
const char kId[] = "1234567812345678";

// Calls per second of fn, or 0 as soon as one call fails. Batches double so that clock reads stay
// rare for fast operations. At 100 us a call, the batches 1, 2, 4 up to 512 add up to 1023 calls
// in 0.1023 s, which ends the loop and gives 10,000 per second.
double OneTry(const std::function<bool()>& fn)
{
    long calls = 0, batch = 1;
    auto start = Clock::now();
    double elapsed = 0;
    while (elapsed < kSecondsPerTry) {
        for (long i = 0; i < batch; ++i)
            if (!fn()) return 0;
        calls += batch;
        batch *= 2;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    return calls / elapsed;
}

// Best rate of each side, the sides taking turns.
bool Compare(const char* what, const std::function<bool()>& ours, const std::function<bool()>& theirs)
{
    // One unmeasured call of each side first, so a broken side is reported as failed and first-use
    // setup stays out of the timing.
    if (!ours() || !theirs()) {
        printf("%-24s failed\n", what);
        return false;
    }
    // A failed try yields 0 and never replaces a better rate, so a side ends at 0 only when none
    // of its tries succeeded.
    double a = 0, b = 0;
    for (int i = 0; i < kTries; ++i) {
        double x = OneTry(ours), y = OneTry(theirs);
        if (x > a) a = x;
        if (y > b) b = y;
    }
    printf("%-24s engine %10.1f/s  openssl %10.1f/s  ratio %.2f\n", what, a, b, a / b);
    return a > 0 && b > 0;
}

// Self-signed certificate over key, which must hold the private half as well. It is valid for one
// hour from now, and the caller frees it.
X509* SelfCert(EVP_PKEY* key)
{
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    // The issuer is a copy of the subject, so the name entry has to be added before this.
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    // Signing comes last because the signature covers every field set above.
    X509_sign(x, key, EVP_sm3());
    return x;
}

// Signs msg in one shot, through the engine when e is given and through OpenSSL when it is null.
// sig may be null, as in the timed runs, which drop the result.
bool Sign(EVP_PKEY* key, const EVP_MD* md, ENGINE* e, const std::string& msg, std::vector<unsigned char>* sig)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // A DER SM2 signature needs at most 72 bytes: two integers of up to 35 bytes with their
    // headers, plus 2 for the sequence. len goes in as the capacity and comes back as the length
    // written.
    unsigned char buf[80];
    size_t len = sizeof(buf);
    // The identity feeds Z, which is hashed ahead of the message, so it is set between init and
    // signing. Only the OpenSSL side sets it here. pctx belongs to ctx and goes with it.
    bool ok = EVP_DigestSignInit(ctx, &pctx, md, e, key) == 1 &&
              (e || EVP_PKEY_CTX_set1_id(pctx, kId, 16) == 1) &&
              EVP_DigestSign(ctx, buf, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (ok && sig) sig->assign(buf, buf + len);
    return ok;
}

bool Verify(EVP_PKEY* key, const EVP_MD* md, ENGINE* e, const std::string& msg, const std::vector<unsigned char>& sig)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // Compared with 1 because a bad signature gives 0 and other errors may give a negative value,
    // which would count as true.
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, e, key) == 1 &&
              (e || EVP_PKEY_CTX_set1_id(pctx, kId, 16) == 1) &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                               msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

int Run()
{
    void* dev = qgbench::InstallSoftSkfDevice();
    if (dev == nullptr) return 1;
    auto addDevice = reinterpret_cast<int (*)(const char*)>(dlsym(dev, "SoftSkf_AddDevice"));
    auto addApp = reinterpret_cast<int (*)(const char*, const char*, const char*, ULONG, const char*, ULONG)>(
        dlsym(dev, "SoftSkf_AddApplication"));
    auto addCont = reinterpret_cast<int (*)(const char*, const char*, const char*)>(dlsym(dev, "SoftSkf_AddContainer"));
    auto setKey = reinterpret_cast<int (*)(const char*, const char*, const char*, int, const BYTE*, ULONG)>(
        dlsym(dev, "SoftSkf_SetKey"));
    auto setCert = reinterpret_cast<int (*)(const char*, const char*, const char*, int, const BYTE*, ULONG)>(
        dlsym(dev, "SoftSkf_SetCertificate"));
    if (!addDevice || !addApp || !addCont || !setKey || !setCert) return 1;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    X509* cert = SelfCert(key);
    unsigned char *keyDer = nullptr, *certDer = nullptr;
    // Starting from null pointers, i2d allocates both buffers, hence the OPENSSL_free calls once
    // the device has been given the contents.
    int keyLen = i2d_PrivateKey(key, &keyDer), certLen = i2d_X509(cert, &certDer);
    addDevice("BENCH");
    addApp("BENCH", "APP", "admin123", 3, "12345678", 5);
    addCont("BENCH", "APP", "CONT");
    // Both values of the sign flag get the same key pair and certificate.
    for (int sign = 0; sign < 2; ++sign) {
        setKey("BENCH", "APP", "CONT", sign, keyDer, static_cast<ULONG>(keyLen));
        setCert("BENCH", "APP", "CONT", sign, certDer, static_cast<ULONG>(certLen));
    }
    OPENSSL_free(keyDer);
    OPENSSL_free(certDer);

    ENGINE* e = ENGINE_by_id("dynamic");
    // The dynamic engine needs its path and ID before LOAD, which turns e into the loaded engine.
    // ENGINE_init then takes a second, functional reference, so cleanup needs ENGINE_finish as
    // well as ENGINE_free.
    if (!e || !ENGINE_ctrl_cmd_string(e, "SO_PATH", QG_SKF_ENGINE_PATH, 0) ||
        !ENGINE_ctrl_cmd_string(e, "ID", "Tvn234SKFEngine", 0) || !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0) ||
        ENGINE_init(e) != 1) {
        fprintf(stderr, "cannot load the engine\n");
        return 1;
    }
    login_st login;
    memset(&login, 0, sizeof(login));
    // The same string that addApp received above; nPwdLen counts it without the terminating zero.
    strcpy(reinterpret_cast<char*>(login.pwd), "12345678");
    login.nPwdLen = 8;
    EVP_PKEY* engineKey = nullptr;
    const EVP_MD* sm3 = ENGINE_get_digest(e, NID_sm3);
    // The login runs before the key is loaded, and a failed login skips the load, leaving
    // engineKey null.
    bool ok = ENGINE_ctrl(e, TSE_LOGIN, 0, &login, nullptr) == 1 &&
              (engineKey = ENGINE_load_private_key(e, "user verify", nullptr, nullptr)) != nullptr && sm3;
    if (ok) {
        const std::string msg(256, 'm');
        std::vector<unsigned char> ours, theirs;
        // Each side verifies the other's signature, so a difference in digest, identity or key
        // shows up before anything is timed.
        ok = Sign(engineKey, sm3, e, msg, &ours) && Sign(key, EVP_sm3(), nullptr, msg, &theirs) &&
             Verify(key, EVP_sm3(), nullptr, msg, ours) && Verify(engineKey, sm3, e, msg, theirs);
        printf("signatures interoperate: %s\n", ok ? "yes" : "NO");
        ok = ok && Compare("SM2 sign (256 bytes)", [&] { return Sign(engineKey, sm3, e, msg, nullptr); },
                           [&] { return Sign(key, EVP_sm3(), nullptr, msg, nullptr); });
        // Both sides verify the same signature, the one OpenSSL made, so they do equal work.
        ok = ok && Compare("SM2 verify (256 bytes)", [&] { return Verify(engineKey, sm3, e, msg, theirs); },
                           [&] { return Verify(key, EVP_sm3(), nullptr, msg, theirs); });
    }
    // Also reached after a failure, since EVP_PKEY_free accepts null. The engine's key is released
    // before the engine itself.
    EVP_PKEY_free(engineKey);
    ENGINE_finish(e);
    ENGINE_free(e);
    X509_free(cert);
    EVP_PKEY_free(key);
    // The device's keys go while OpenSSL is still there to free them.
    if (auto reset = reinterpret_cast<void (*)()>(dlsym(dev, "SoftSkf_Reset"))) reset();
    // Unloaded last, because the reset function just called lives in this library.
    dlclose(dev);
    return ok ? 0 : 1;
}

}  // namespace

int main(int, char** argv)
{
    return qgbench::RunWithPrivateInstallRoot(argv[0], Run);
}
