// Speed of libsmalgo against OpenSSL 3's EVP implementations, on the same
// data in one run. Prints each figure and the ratio ours / OpenSSL.
#include <OsslRef.h>
#include <smalgo.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

const double kSecondsPerTry = 0.1;
const int kTries = 7;

typedef std::chrono::steady_clock Clock;

// Calls per second of fn over about kSecondsPerTry.
double OneTry(const std::function<void()>& fn)
{
    long calls = 0, batch = 1;
    auto start = Clock::now();
    double elapsed = 0;
    while (elapsed < kSecondsPerTry) {
        for (long i = 0; i < batch; ++i) fn();
        calls += batch;
        batch *= 2;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    return calls / elapsed;
}

// Best calls per second of each side, the two sides taking turns so that a
// busy machine slows both alike.
void Rates(const std::function<void()>& ours, const std::function<void()>& theirs, double& oursRate,
           double& theirsRate)
{
    ours();
    theirs();
    oursRate = theirsRate = 0;
    for (int i = 0; i < kTries; ++i) {
        double a = OneTry(ours), b = OneTry(theirs);
        if (a > oursRate) oursRate = a;
        if (b > theirsRate) theirsRate = b;
    }
}

void Report(const char* what, const char* unit, double ours, double theirs)
{
    printf("%-22s %12.1f %12.1f %-6s ratio %.2f\n", what, ours, theirs, unit, ours / theirs);
}

Bytes RandomBytes(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& c : b) c = (unsigned char)rng();
    return b;
}

void BenchSm3(std::mt19937& rng)
{
    EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (size_t size : {16, 1024, 16384}) {
        Bytes data = RandomBytes(rng, size);
        unsigned char out[32];
        unsigned int len = 0;
        double ours, theirs;
        Rates([&] { SM3_HASH(data.data(), (int)size, out); },
              [&] {
                  EVP_DigestInit_ex(ctx, md, nullptr);
                  EVP_DigestUpdate(ctx, data.data(), size);
                  EVP_DigestFinal_ex(ctx, out, &len);
              },
              ours, theirs);
        char name[32];
        snprintf(name, sizeof(name), "SM3 %zu B", size);
        Report(name, "MB/s", ours * size / 1e6, theirs * size / 1e6);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}

void BenchSm4(std::mt19937& rng)
{
    const size_t size = 16384;
    Bytes key = RandomBytes(rng, 16), iv = RandomBytes(rng, 16), data = RandomBytes(rng, size), out(size + 16);
    uint32_t rk[32];
    SM4_KEY_INIT(key.data(), 16, rk, 128);
    struct Mode {
        const char* name;
        const char* cipher;
        bool encrypt;
        std::function<void()> ours;
    } modes[] = {
        {"SM4-ECB encrypt", "SM4-ECB", true, [&] { SM4_X_ECB_EN_MODE(data.data(), (int)size, rk, out.data()); }},
        {"SM4-ECB decrypt", "SM4-ECB", false, [&] { SM4_X_ECB_DE_MODE(data.data(), (int)size, rk, out.data()); }},
        {"SM4-CBC encrypt", "SM4-CBC", true,
         [&] { SM4_X_CBC_EN_MODE(data.data(), (int)size, rk, iv.data(), out.data()); }},
        {"SM4-CBC decrypt", "SM4-CBC", false,
         [&] { SM4_X_CBC_DE_MODE(data.data(), (int)size, rk, iv.data(), out.data()); }},
    };
    for (auto& m : modes) {
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, m.cipher, nullptr);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), m.encrypt);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int len = 0;
        double ours, theirs;
        Rates(m.ours, [&] { EVP_CipherUpdate(ctx, out.data(), &len, data.data(), (int)size); }, ours, theirs);
        Report(m.name, "MB/s", ours * size / 1e6, theirs * size / 1e6);
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
    }
}

// An OpenSSL context for one operation with the key.
EVP_PKEY_CTX* KeyContext(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*))
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    init(ctx);
    return ctx;
}

void BenchSm2(std::mt19937& rng)
{
    SM13_ECCParameter_st param;
    SM13_EC_GROUP group;
    SM2_Get_Paramter(&param, 6);
    SM2_ECC_InitParameter(&param, &group);
    SM13_ECC_PUBLIC_KEY pub;
    SM13_ECC_PRIVATE_KEY pri;
    SM2_ECC_GenerateKeyPair(&group, &pub, &pri);
    osslref::CSm2Key theirKey(pri);
    EVP_PKEY_CTX* sctx = KeyContext(theirKey.Get(), EVP_PKEY_sign_init);
    EVP_PKEY_CTX* vctx = KeyContext(theirKey.Get(), EVP_PKEY_verify_init);
    EVP_PKEY_CTX* ectx = KeyContext(theirKey.Get(), EVP_PKEY_encrypt_init);
    EVP_PKEY_CTX* dctx = KeyContext(theirKey.Get(), EVP_PKEY_decrypt_init);
    Bytes e = RandomBytes(rng, 32), msg = RandomBytes(rng, 32);
    double ours, theirs;

    SM13_ECC_SIGNATURE sig;
    unsigned char der[80];
    size_t derLen = sizeof(der);
    Rates([&] { SM2_ECDSA_Signature(&group, e.data(), &pri, &sig); },
          [&] {
              derLen = sizeof(der);
              EVP_PKEY_sign(sctx, der, &derLen, e.data(), e.size());
          },
          ours, theirs);
    Report("SM2 sign", "op/s", ours, theirs);

    Rates([&] { SM2_ECDSA_Verification(&group, e.data(), &pub, &sig); },
          [&] { EVP_PKEY_verify(vctx, der, derLen, e.data(), e.size()); }, ours, theirs);
    Report("SM2 verify", "op/s", ours, theirs);

    Bytes blob(100 + msg.size()), plain(msg.size()), ct(256), back(256);
    auto* b = reinterpret_cast<SM13_ECC_CIPHER_BLOB*>(blob.data());
    size_t ctLen = ct.size();
    Rates([&] { SM2_ECES_Encryption(&group, msg.data(), (int)msg.size(), &pub, b); },
          [&] {
              ctLen = ct.size();
              EVP_PKEY_encrypt(ectx, ct.data(), &ctLen, msg.data(), msg.size());
          },
          ours, theirs);
    Report("SM2 encrypt (32 B)", "op/s", ours, theirs);

    Rates([&] { SM2_ECES_Decryption(&group, b, &pri, plain.data()); },
          [&] {
              size_t len = back.size();
              EVP_PKEY_decrypt(dctx, back.data(), &len, ct.data(), ctLen);
          },
          ours, theirs);
    Report("SM2 decrypt (32 B)", "op/s", ours, theirs);

    EVP_PKEY_CTX_free(sctx);
    EVP_PKEY_CTX_free(vctx);
    EVP_PKEY_CTX_free(ectx);
    EVP_PKEY_CTX_free(dctx);
}

}  // namespace

int main()
{
    std::mt19937 rng(1);
    printf("%-22s %12s %12s\n", "", "libsmalgo", "OpenSSL");
    BenchSm3(rng);
    BenchSm4(rng);
    BenchSm2(rng);
    return 0;
}
