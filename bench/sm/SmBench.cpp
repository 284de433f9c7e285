// Speed of libsmalgo against GmSSL 3 and OpenSSL 3 on the same data in one
// run. Prints each figure and the ratios ours / GmSSL and ours / OpenSSL.
#include "BenchRates.h"
#ifdef QG_HAVE_GMSSL
#include "GmsslSide.h"
#include "qg_testing/TestPaths.h"
#endif

#include <OsslRef.h>
#include <Sm2BaseTable.h>
#include <Sm4Path.h>
#include <smalgo.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

using smbench::Op;

namespace {

typedef std::vector<unsigned char> Bytes;

// Keeps the low eight bits of one generator word per byte, so a generator with the same seed
// yields the same data.
Bytes RandomBytes(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& c : b) c = (unsigned char)rng();
    return b;
}

// A side whose operation fails would be measured on its error path.
void Require(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "benchmark set-up failed: %s\n", what);
        exit(1);
    }
}

#ifdef QG_HAVE_GMSSL
typedef smbench::CGmsslSide Gm;
#else
// An empty type, so the functions below keep one parameter list with or without the peer.
struct Gm {};
#endif

// The GmSSL operation of a row, or none when the peer is not built.
#ifdef QG_HAVE_GMSSL
#define GM_OP(body) Op([&] { body; })
#else
// The body is dropped by the preprocessor, so the gm calls in it need not exist.
#define GM_OP(body) Op()
#endif

// SM4 in counter mode over our ECB, 32-bit big-endian counter in the last
// four bytes of iv (no wrap within the lengths measured here), a chunk of
// counter blocks per call.
void CounterMode(const uint32_t rk[32], const unsigned char iv[16], const unsigned char* in, size_t size,
                 unsigned char* out)
{
    // 64 blocks, or 1024 bytes, go through one ECB call.
    const size_t kChunk = 64 * 16;
    unsigned char counters[kChunk], stream[kChunk];
    // The benchmark's iv of sixteen 0x5A bytes gives 0x5A5A5A5A. Its 16384 bytes use 1024
    // counters, so the last one is 0x5A5A5E59.
    uint32_t first = (uint32_t)iv[12] << 24 | (uint32_t)iv[13] << 16 | (uint32_t)iv[14] << 8 | iv[15];
    for (size_t done = 0; done < size; done += kChunk) {
        size_t n = size - done < kChunk ? size - done : kChunk;
        for (size_t b = 0; b * 16 < n; ++b) {
            // done / 16 counts the blocks of earlier chunks: the second chunk has done = 1024 and
            // starts at first + 64.
            uint32_t c = first + (uint32_t)((done / 16) + b);
            memcpy(counters + 16 * b, iv, 12);
            counters[16 * b + 12] = (unsigned char)(c >> 24);
            counters[16 * b + 13] = (unsigned char)(c >> 16);
            counters[16 * b + 14] = (unsigned char)(c >> 8);
            counters[16 * b + 15] = (unsigned char)c;
        }
        // Rounded up to whole blocks, as ECB needs. A last chunk of 20 bytes encrypts 2 counter
        // blocks, 32 bytes, and the loop below uses only the first 20 of them.
        SM4_X_ECB_EN_MODE(counters, (int)((n + 15) / 16 * 16), rk, stream);
        for (size_t i = 0; i < n; ++i) out[done + i] = in[done + i] ^ stream[i];
    }
}

void BenchSm3(std::mt19937& rng, Gm& gm)
{
    (void)gm;
    // Fetched once, outside the timed code, so that no measured digest pays for the algorithm
    // lookup.
    EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (size_t size : {64, 1024, 16384}) {
        Bytes data = RandomBytes(rng, size);
        unsigned char out[32];
        unsigned int len = 0;
        char name[32];
        snprintf(name, sizeof(name), "SM3 %zu B", size);
        // Megabytes are decimal here: a call over 1024 bytes counts as 0.001024 MB.
        smbench::Row(name, "MB/s", (double)size / 1e6, [&] { SM3_HASH(data.data(), (int)size, out); },
                     GM_OP(gm.Sm3(data.data(), size, out)), [&] {
                         EVP_DigestInit_ex(ctx, md, nullptr);
                         EVP_DigestUpdate(ctx, data.data(), size);
                         EVP_DigestFinal_ex(ctx, out, &len);
                     });
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}

void BenchSm4(std::mt19937& rng, Gm& gm)
{
    (void)gm;
    const size_t size = 16384;
    // the GmSSL side keys itself with the same fixed key
    Bytes key(16), iv(16, 0x5A), data = RandomBytes(rng, size), out(size + 16);
    for (int i = 0; i < 16; ++i) key[i] = (unsigned char)(i * 7 + 1);
    uint32_t rk[32];
    SM4_KEY_INIT(key.data(), 16, rk, 128);
    // The order of the entries matters: the index m is also the mode number given to gm.Sm4, so
    // CBC decryption must stay at 3 and CTR at 4.
    struct Mode {
        const char* name;
        const char* cipher;
        bool encrypt;
        Op ours;
    } modes[] = {
        {"SM4-ECB encrypt", "SM4-ECB", true, [&] { SM4_X_ECB_EN_MODE(data.data(), (int)size, rk, out.data()); }},
        {"SM4-ECB decrypt", "SM4-ECB", false, [&] { SM4_X_ECB_DE_MODE(data.data(), (int)size, rk, out.data()); }},
        {"SM4-CBC encrypt", "SM4-CBC", true,
         [&] { SM4_X_CBC_EN_MODE(data.data(), (int)size, rk, iv.data(), out.data()); }},
        {"SM4-CBC decrypt", "SM4-CBC", false,
         [&] { SM4_X_CBC_DE_MODE(data.data(), (int)size, rk, iv.data(), out.data()); }},
        {"SM4-CTR", "SM4-CTR", true, [&] { CounterMode(rk, iv.data(), data.data(), size, out.data()); }},
    };
    for (int m = 0; m < 5; ++m) {
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, modes[m].cipher, nullptr);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // Keyed once per mode, so the timed OpenSSL operation is the update alone. The context
        // carries its chaining value or counter from one update to the next.
        EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), modes[m].encrypt);
        // The data is whole blocks. With padding on, a decrypting context would hold back the last
        // block of an update.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int len = 0;
        // Counter mode is put together in CounterMode above, so its output is compared with
        // OpenSSL's before its speed counts.
        if (modes[m].name == std::string("SM4-CTR")) {
            Bytes theirs(size);
            modes[m].ours();
            EVP_CipherUpdate(ctx, theirs.data(), &len, data.data(), (int)size);
            // The null cipher keeps the one already set; the call puts the counter back to iv
            // after the update used for the comparison.
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.data(), 1);
            Require(Bytes(out.begin(), out.begin() + (long)size) == theirs, "our counter mode");
        }
        smbench::Row(modes[m].name, "MB/s", (double)size / 1e6, modes[m].ours,
                     GM_OP(gm.Sm4(m, data.data(), size, out.data())),
                     [&] { EVP_CipherUpdate(ctx, out.data(), &len, data.data(), (int)size); });
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
    }
    static const char* const kPaths[] = {"the portable tables", "VAES and AVX2", "GFNI and AVX-512", "AES-NI and AVX2"};
    // An index into kPaths; a value outside 0 to 3 is printed as a question mark.
    int path = SMALGO_Sm4Path();
    smbench::Note(
        "%-26s (ours: counter blocks through SM4-ECB, as the TLS layer's GCM runs it; independent blocks on\n"
        "%-26s  %s (QG_SM4_PORTABLE=1 in the environment: the portable tables); CBC encryption\n"
        "%-26s  chains each block to the one before, so it stays one block at a time)\n",
        "", "", path >= 0 && path < static_cast<int>(sizeof(kPaths) / sizeof(kPaths[0])) ? kPaths[path] : "?", "");
}

// A TLS-style CBC record: HMAC-SM3 over a 13-byte header and the data, then
// SM4-CBC over data, MAC and padding. Ours in one pass, ours in two (as the
// record layer did before), OpenSSL's HMAC and CBC.
void BenchCbcRecord(std::mt19937& rng)
{
    Bytes key = RandomBytes(rng, 16), macKey = RandomBytes(rng, 32), iv = RandomBytes(rng, 16);
    Bytes head = RandomBytes(rng, 13);
    uint32_t rk[32];
    SM4_KEY_INIT(key.data(), 16, rk, 32);
    SM3_CTX inner, outer;
    // HMAC fills the key up to the hash's 64-byte block with zeros: 32 bytes of key, then 32 of
    // zero.
    unsigned char pad[64] = {};
    memcpy(pad, macKey.data(), 32);
    for (auto& b : pad) b ^= 0x36;
    SM3_Init(&inner);
    SM3_Update(&inner, pad, 64);
    // Takes the inner pad off and puts the outer one on in one step: 0x36 ^ 0x36 ^ 0x5c leaves
    // 0x5c.
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    SM3_Init(&outer);
    SM3_Update(&outer, pad, 64);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (size_t size : {1536, 16384}) {
        // The 48 extra bytes hold the 32-byte MAC and at most 16 bytes of padding.
        Bytes data = RandomBytes(rng, size), out(size + 48), apart(size + 48);
        // There is always at least one byte of padding. For 1536, 1568 % 16 is 0, so padLen is 16
        // and total 1584; a size of 1530 would give 6 and 1568.
        size_t padLen = 16 - (size + 32) % 16, total = size + 32 + padLen;
        auto oneStep = [&] {
            SM4_CBC_SM3_HMAC_SEAL(rk, iv.data(), &inner, &outer, head.data(), 13, data.data(), (int)size, out.data());
        };
        auto twoSteps = [&] {
            // Copies of the keyed states, so the two pad blocks are hashed once per key and not
            // per record. The originals must stay unchanged for the next call.
            SM3_CTX h = inner, o = outer;
            unsigned char* body = apart.data();
            memcpy(body, data.data(), size);
            SM3_Update(&h, head.data(), 13);
            SM3_Update(&h, body, (int)size);
            SM3_Final(&h, body + size);
            // The inner digest lies where the MAC belongs. It has to be absorbed here before the
            // next line overwrites it with the outer digest.
            SM3_Update(&o, body + size, 32);
            SM3_Final(&o, body + size);
            // Each padding byte holds the padding length less one, as TLS has it: 16 bytes of
            // value 15.
            memset(body + size + 32, (int)(padLen - 1), padLen);
            SM4_X_CBC_EN_MODE(body, (int)total, rk, iv.data(), body);
        };
        auto openssl = [&] {
            unsigned char* body = apart.data();
            // HMAC() takes one contiguous input, so the header is put right before the data.
            // Header, data and MAC need size + 45 bytes, which fits in apart.
            memcpy(body, head.data(), 13);
            memcpy(body + 13, data.data(), size);
            unsigned int macLen = 0;
            HMAC(EVP_sm3(), macKey.data(), 32, body, size + 13, body + size + 13, &macLen);
            // Moves data and MAC down over the header, which is authenticated but not encrypted.
            // The ranges overlap, hence memmove.
            memmove(body, body + 13, size + 32);
            memset(body + size + 32, (int)(padLen - 1), padLen);
            int len = 0;
            EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), iv.data());
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            EVP_EncryptUpdate(ctx, body, &len, body, (int)total);
        };
        // The comparison has to come before the rows: the OpenSSL operation writes to apart as
        // well.
        oneStep();
        twoSteps();
        Require(Bytes(out.begin(), out.begin() + (long)total) == Bytes(apart.begin(), apart.begin() + (long)total),
                "one-pass CBC record");
        char name[40];
        snprintf(name, sizeof(name), "CBC record %zu B 1 pass", size);
        double one = smbench::Row(name, "MB/s", (double)size / 1e6, oneStep, Op(), openssl);
        snprintf(name, sizeof(name), "CBC record %zu B 2 passes", size);
        double two = smbench::Row(name, "MB/s", (double)size / 1e6, twoSteps, Op(), openssl);
        // Printed only when both rows gave a figure above zero, which also keeps the division
        // defined.
        if (one > 0 && two > 0) printf("%-26s %12.2f (1 pass / 2 passes)\n", "", one / two);
    }
    EVP_CIPHER_CTX_free(ctx);
}

// An OpenSSL context for one operation with the key.
EVP_PKEY_CTX* KeyContext(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*))
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // A null context stops the test before init is called. Require exits on failure, so callers
    // get a context ready for use, which they free themselves.
    Require(ctx != nullptr && init(ctx) == 1, "OpenSSL key context");
    return ctx;
}

// Filled by main in a fixed order: the group comes from param, the key pair from the group, and z
// from the public key and param. The SM2 benchmarks then share it by reference.
struct Sm2Setup {
    SM13_ECCParameter_st param;
    SM13_EC_GROUP group;
    SM13_ECC_PUBLIC_KEY pub;
    SM13_ECC_PRIVATE_KEY pri;
    unsigned char z[32];
};

// SM3(Z || msg) with Z kept per key, as a signing context does.
void IdDigest(const Sm2Setup& s, const Bytes& msg, unsigned char e[32])
{
    SM3_CTX ctx;
    SM3_Init(&ctx);
    SM3_Update(&ctx, s.z, 32);
    SM3_Update(&ctx, msg.data(), (int)msg.size());
    SM3_Final(&ctx, e);
}

// Checks that each side can sign and verify before anything is timed, then measures signing, plain
// verification and verification with a key table. The operations share sig and der through their
// captures, so what one row leaves in sig matters to the next.
void BenchSm2Sign(Sm2Setup& s, const osslref::CSm2Key& theirKey, const Bytes& e, const Bytes& msg, Gm& gm)
{
    (void)gm;
    EVP_PKEY_CTX* sctx = KeyContext(theirKey.Get(), EVP_PKEY_sign_init);
    EVP_PKEY_CTX* vctx = KeyContext(theirKey.Get(), EVP_PKEY_verify_init);
    SM13_ECC_SIGNATURE sig;
    // A DER signature of two 256-bit integers takes at most 72 bytes, so 80 is enough.
    unsigned char der[80];
    size_t derLen = sizeof(der);
    SM2_ECDSA_Signature(&s.group, e.data(), &s.pri, &sig);
    Require(SM2_ECDSA_Verification(&s.group, e.data(), &s.pub, &sig) == 1, "our signature");
    Require(EVP_PKEY_sign(sctx, der, &derLen, e.data(), e.size()) == 1 &&
                EVP_PKEY_verify(vctx, der, derLen, e.data(), e.size()) == 1,
            "OpenSSL signature");
#ifdef QG_HAVE_GMSSL
    // The order counts: Verify returns false until SignDigest has stored a signature, and && runs
    // the calls from left to right.
    Require(gm.SignDigest(e.data()) && gm.Verify(e.data()) && gm.SignContext(), "GmSSL signature");
#endif
    smbench::Row("SM2 sign (digest)", "op/s", 1, [&] { SM2_ECDSA_Signature(&s.group, e.data(), &s.pri, &sig); },
                 GM_OP(gm.SignDigest(e.data())), [&] {
                     unsigned char out[80];
                     // EVP_PKEY_sign reads len as the room in out and writes the signature's
                     // length back, so it is set anew for each call.
                     size_t len = sizeof(out);
                     EVP_PKEY_sign(sctx, out, &len, e.data(), e.size());
                 });
    const std::string id = "1234567812345678";
    smbench::Row(
        "SM2 sign (ID digest)", "op/s", 1,
        [&] {
            unsigned char d[32];
            IdDigest(s, msg, d);
            SM2_ECDSA_Signature(&s.group, d, &s.pri, &sig);
        },
        GM_OP(gm.SignContext()), [&] { theirKey.Sign(msg, id); }, 1.0);
#ifdef QG_HAVE_GMSSL
    smbench::Note("%-26s (GmSSL: its signing context, k*G precomputed in batches)\n", "");
#endif
    // The ID row signs a different digest into sig. Signing e again makes the verifications below
    // take the path of a valid signature.
    SM2_ECDSA_Signature(&s.group, e.data(), &s.pri, &sig);
    smbench::Row("SM2 verify (digest)", "op/s", 1,
                 [&] { SM2_ECDSA_Verification(&s.group, e.data(), &s.pub, &sig); }, GM_OP(gm.Verify(e.data())),
                 [&] { EVP_PKEY_verify(vctx, der, derLen, e.data(), e.size()); });
    // a key met again and again (a gateway's) keeps its multiples
    SM2_KEY_TABLE* table = SM2_KEY_TABLE_New(&s.pub);
    // The table's result is checked once against the same signature, since the timed calls ignore
    // what they return.
    Require(table != nullptr && SM2_ECDSA_Verification_Table(table, e.data(), &sig) == 1, "key-table verification");
    smbench::Row("SM2 verify (key table)", "op/s", 1,
                 [&] { SM2_ECDSA_Verification_Table(table, e.data(), &sig); }, GM_OP(gm.Verify(e.data())),
                 [&] { EVP_PKEY_verify(vctx, der, derLen, e.data(), e.size()); });
    smbench::Note("%-26s (ours: the key's precomputed multiples; GmSSL and OpenSSL: plain verification)\n", "");
    // Each operation frees the table it makes, so the figure includes the release.
    smbench::Row("SM2 key table (making)", "op/s", 1, [&] { SM2_KEY_TABLE_Free(SM2_KEY_TABLE_New(&s.pub)); },
                 Op(), [&] { EVP_PKEY_verify(vctx, der, derLen, e.data(), e.size()); });
    smbench::Note("%-26s (OpenSSL column: one plain verification, for scale)\n", "");
    // Freed only here, because the table row's operation holds the pointer.
    SM2_KEY_TABLE_Free(table);
    EVP_PKEY_CTX_free(sctx);
    EVP_PKEY_CTX_free(vctx);
}

// Proves a round trip on each side, then times encryption by the plain, context and key-table
// routes, and decryption last. All of our encryptions write to the one blob b, which the
// decryption row reads.
void BenchSm2Cipher(Sm2Setup& s, const osslref::CSm2Key& theirKey, const Bytes& msg, Gm& gm)
{
    (void)gm;
    EVP_PKEY_CTX* ectx = KeyContext(theirKey.Get(), EVP_PKEY_encrypt_init);
    EVP_PKEY_CTX* dctx = KeyContext(theirKey.Get(), EVP_PKEY_decrypt_init);
    // An SM2 ciphertext grows with its message, so the blob is sized at run time: 132 bytes for
    // the 32-byte msg.
    Bytes blob(100 + msg.size()), plain(msg.size()), ct(256), back(256);
    auto* b = reinterpret_cast<SM13_ECC_CIPHER_BLOB*>(blob.data());
    size_t ctLen = ct.size();
    SM2_ECES_Encryption(&s.group, msg.data(), (int)msg.size(), &s.pub, b);
    Require(SM2_ECES_Decryption(&s.group, b, &s.pri, plain.data()) == 1 && plain == msg, "our encryption");
    size_t backLen = back.size();
    // The encryption sets ctLen to the real length, which the decryption here and in the last row
    // needs. ct is not written again, so that row decrypts this ciphertext.
    Require(EVP_PKEY_encrypt(ectx, ct.data(), &ctLen, msg.data(), msg.size()) == 1 &&
                EVP_PKEY_decrypt(dctx, back.data(), &backLen, ct.data(), ctLen) == 1,
            "OpenSSL encryption");
#ifdef QG_HAVE_GMSSL
    // Decrypt works on the ciphertext stored by Encrypt and compares the result with msg, so
    // Encrypt must run first.
    Require(gm.Encrypt() && gm.Decrypt(), "GmSSL encryption");
#endif
    smbench::Row("SM2 encrypt (32 B)", "op/s", 1,
                 [&] { SM2_ECES_Encryption(&s.group, msg.data(), (int)msg.size(), &s.pub, b); },
                 GM_OP(gm.Encrypt()), [&] {
                     unsigned char out[256];
                     size_t len = sizeof(out);
                     EVP_PKEY_encrypt(ectx, out, &len, msg.data(), msg.size());
                 });
#ifdef QG_HAVE_GMSSL
    Require(gm.EncryptContext(), "GmSSL encryption context");
#endif
    smbench::Row("SM2 encrypt (32 B, ctx)", "op/s", 1,
                 [&] { SM2_ECES_Encryption(&s.group, msg.data(), (int)msg.size(), &s.pub, b); },
                 GM_OP(gm.EncryptContext()), [&] {
                     unsigned char out[256];
                     size_t len = sizeof(out);
                     EVP_PKEY_encrypt(ectx, out, &len, msg.data(), msg.size());
                 });
#ifdef QG_HAVE_GMSSL
    smbench::Note("%-26s (GmSSL: its encryption context, k and k*G precomputed in batches)\n", "");
#endif
    SM2_KEY_TABLE* table = SM2_KEY_TABLE_New(&s.pub);
    Require(table != nullptr, "key table");
    SM2_ECES_Encryption_Table(table, msg.data(), (int)msg.size(), b);
    // Decrypting with the ordinary routine shows that the table route yields a ciphertext any
    // holder of the private key can read.
    Require(SM2_ECES_Decryption(&s.group, b, &s.pri, plain.data()) == 1 && plain == msg, "key-table encryption");
    smbench::Row("SM2 encrypt (key table)", "op/s", 1,
                 [&] { SM2_ECES_Encryption_Table(table, msg.data(), (int)msg.size(), b); }, GM_OP(gm.Encrypt()),
                 [&] {
                     unsigned char out[256];
                     size_t len = sizeof(out);
                     EVP_PKEY_encrypt(ectx, out, &len, msg.data(), msg.size());
                 });
    smbench::Note("%-26s (ours: the key's precomputed multiples; GmSSL and OpenSSL: plain encryption)\n", "");
    SM2_KEY_TABLE_Free(table);
    // Puts a plain encryption back into b, so the decryption row has the same kind of input
    // whichever rows ran before.
    SM2_ECES_Encryption(&s.group, msg.data(), (int)msg.size(), &s.pub, b);
    smbench::Row("SM2 decrypt (32 B)", "op/s", 1, [&] { SM2_ECES_Decryption(&s.group, b, &s.pri, plain.data()); },
                 GM_OP(gm.Decrypt()), [&] {
                     // A fresh copy of the capacity, because the call overwrites len with the
                     // plaintext's length.
                     size_t len = back.size();
                     EVP_PKEY_decrypt(dctx, back.data(), &len, ct.data(), ctLen);
                 });
    smbench::Note(
        "%-26s (GmSSL: d*C1 branches on the key's digits and reads their table entries directly; ours in\n"
        "%-26s  constant time, every entry read)\n",
        "", "");
    EVP_PKEY_CTX_free(ectx);
    EVP_PKEY_CTX_free(dctx);
}

void BenchSm2KeyGen(Sm2Setup& s, Gm& gm)
{
    (void)gm;
    // Made from the algorithm's name, as there is no key yet for KeyContext to work with.
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    Require(kctx != nullptr && EVP_PKEY_keygen_init(kctx) == 1, "OpenSSL key generation");
    SM13_ECC_PUBLIC_KEY pub;
    SM13_ECC_PRIVATE_KEY pri;
    smbench::Row(
        "SM2 key generation", "op/s", 1, [&] { SM2_ECC_GenerateKeyPair(&s.group, &pub, &pri); }, GM_OP(gm.KeyGen()),
        [&] {
            // Starting from null makes EVP_PKEY_generate allocate a new key each time; it is freed
            // within the same operation.
            EVP_PKEY* k = nullptr;
            EVP_PKEY_generate(kctx, &k);
            EVP_PKEY_free(k);
        },
        1.0);
    smbench::Note(
        "%-26s (like for like: each side a key pair and its public key as bytes, GmSSL's made affine by\n"
        "%-26s  sm2_z256_point_to_bytes; thread CPU, alternating trials. GmSSL: d*G branches on\n"
        "%-26s  the key's digits and reads their table entries directly; ours in constant time, every entry\n"
        "%-26s  read, keys made in batches whose affine additions share one inversion per window)\n",
        "", "", "", "");
    EVP_PKEY_CTX_free(kctx);
}

// A fresh process that makes a key pair and signs once: the CPU of the whole
// process (start-up and library loading included), and the CPU it reports for
// its own work from main on, each the median of runs taken in turns with the
// other side's, some in each pass; each ratio the median of the ratios of
// runs side by side (a fresh process's CPU grows with the machine's load:
// page faults and cache misses). The work is the children's own figure: the
// difference of two process totals, as used before, carried the noise of two
// starts around a figure a tenth their size.
struct FirstSign {
    // Both in milliseconds. Index i of each vector belongs to the same run, and a run of ours and
    // one of the peer's at the same index were made next to each other, which the paired ratios
    // rely on.
    std::vector<double> whole, work;
    // Stays set once a run fails: AddRun then returns at once and no further process is started.
    bool failed = false;
};

// Runs program "sign", reading the nanoseconds it prints for its work.
void AddRun(FirstSign& f, const char* program)
{
    if (f.failed) return;
    int out[2];
    if (pipe(out) != 0) {
        f.failed = true;
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // The child's input and error output go to /dev/null; only its standard output reaches the
        // pipe.
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 2);
        dup2(out[1], 1);
        close(out[0]);
        execl(program, program, "sign", (char*)nullptr);
        // Reached only when execl fails. The parent sees the non-zero status and marks the side as
        // failed; _exit keeps the copied stdio buffers from being written twice.
        _exit(127);
    }
    // The parent must drop its own write end, or the read below would never see the end of the
    // stream.
    close(out[1]);
    char text[64] = {};
    size_t got = 0;
    // Reads to the end of the stream, as the text may come in pieces, or until 63 characters are
    // in. The last byte of text stays zero, so strtod finds an end.
    for (ssize_t n; pid > 0 && got + 1 < sizeof(text) && (n = read(out[0], text + got, sizeof(text) - 1 - got)) > 0;)
        got += (size_t)n;
    close(out[0]);
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, where RUSAGE_CHILDREN would add up all those
    // waited for. A failed fork, a signal, a non-zero exit or empty output all discard the run.
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        got == 0) {
        f.failed = true;
        return;
    }
    // User and system time together, in seconds; the next line stores milliseconds.
    double whole = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    f.whole.push_back(whole * 1000);
    // Nanoseconds to milliseconds: a printed 2500000 becomes 2.5.
    f.work.push_back(strtod(text, nullptr) / 1e6);
}

// Starts a few processes of each side in every pass and prints only in the last one, from the
// samples of all passes together.
void BenchFirstSignature()
{
    // One run yields both figures, so the processes are needed if either row is wanted.
    if (!smbench::Wanted("first signature (process)") && !smbench::Wanted("  beyond a bare start")) return;
    const int kRunsPerPass = 5;
    // Static, so the samples outlive the call: three passes of five runs would give 15 values per
    // side.
    static FirstSign ours, gm;
    for (int i = 0; i < kRunsPerPass; ++i) {
        // Ours and the peer's run in turn, so both meet much the same machine load.
        AddRun(ours, QG_FIRST_SIGN_OURS);
#ifdef QG_FIRST_SIGN_GMSSL
        AddRun(gm, QG_FIRST_SIGN_GMSSL);
#else
        // Without the peer program its columns print -1 and the ratio 0.
        gm.failed = true;
#endif
    }
    if (!smbench::LastPass()) return;
    if (ours.failed) {
        printf("%-26s failed\n", "first signature (process)");
        return;
    }
    using smbench::Median;
    using smbench::PairedRatio;
    // lower is better here: the ratio is theirs / ours, as for the rates
    printf("%-26s %12.2f %12.2f %12s %-5s %9.2f\n", "first signature (process)", Median(ours.whole),
           gm.failed ? -1 : Median(gm.whole), "-", "ms", gm.failed ? 0 : PairedRatio(gm.whole, ours.whole));
    printf("%-26s %12.3f %12.3f %12s %-5s %9.2f\n", "  beyond a bare start", Median(ours.work),
           gm.failed ? -1 : Median(gm.work), "-", "ms", gm.failed ? 0 : PairedRatio(gm.work, ours.work));
    printf(
        "%-26s (ms of CPU: a key pair, Z, one signature and its check in a fresh process, %zu runs taken in\n"
        "%-26s  turns; beyond its start: the CPU each process counts from main on; ratio GmSSL / ours)\n",
        "", ours.work.size(), "");
}
}  // namespace

// Arguments: words of the row names to measure (none: every row).
int main(int argc, char** argv)
{
    smbench::SetFilter(std::vector<const char*>(argv + 1, argv + argc));
    // A fixed seed gives the same e and msg in each run of the program. The key pair does not come
    // from this generator.
    std::mt19937 rng(1);
    Sm2Setup s;
    SM2_Get_Paramter(&s.param, 6);
    SM2_ECC_InitParameter(&s.param, &s.group);
    SM2_ECC_GenerateKeyPair(&s.group, &s.pub, &s.pri);
    SM3_algrithm_userid_hash(&s.pub, &s.param, s.z);
    // OpenSSL gets the same private key, so all sides do their SM2 work with one key.
    osslref::CSm2Key theirKey(s.pri);
    Bytes e = RandomBytes(rng, 32), msg = RandomBytes(rng, 32);
#ifdef QG_HAVE_GMSSL
    // The peer keeps the pointer to msg's bytes, so msg must not be resized from here on. Being
    // declared earlier, it is also destroyed later than gm.
    Gm gm(s.pri.Ka, msg.data(), msg.size());
#else
    Gm gm;
    printf("GmSSL peer not built (its source is missing): the GmSSL columns are skipped\n");
#endif
    smbench::Header();
    for (int pass = 0; pass < smbench::Passes(); ++pass) {
        smbench::StartPass(pass);
        // the same data in every pass
        std::mt19937 data(2);
        // The next three calls draw from one generator in turn, so a change in their order or in
        // how much one draws changes the data of those after it.
        BenchSm3(data, gm);
        BenchSm4(data, gm);
        BenchCbcRecord(data);
        BenchSm2Sign(s, theirKey, e, msg, gm);
        BenchSm2Cipher(s, theirKey, msg, gm);
        BenchSm2KeyGen(s, gm);
        BenchFirstSignature();
    }
    // The size is taken from the tables' types at compile time and does not depend on the row
    // filter.
    printf("%-26s %zu bytes of constant data in libsmalgo (checked-in source)\n", "SM2 generator tables",
           sizeof(smalgo::kSm2BaseTable) + sizeof(smalgo::kSm2OddTable));
    return 0;
}
