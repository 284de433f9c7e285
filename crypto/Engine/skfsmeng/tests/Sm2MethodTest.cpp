// The SM2 key method, the SM3 digest with the signer's Z and the SM4
// ciphers through the engine and the software device, checked against
// OpenSSL's own SM2, SM3 and the openssl tool's SM4.
#include "SkfEngineFixture.h"

#include <qg_testing/Sandbox.h>
#include <qg_testing/Sm2Cipher.h>
#include <engine/SslGmKeyExchange.h>

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include "qg_testing/TestPaths.h"

namespace skftest {
namespace {

using Bytes = std::vector<unsigned char>;
// The default SM2 identity, 16 characters. The OpenSSL side has to be given it explicitly, while
// the engine side is never told it.
const char kId[] = "1234567812345678";

Bytes ToBytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// The engine's exported helpers, from the instance OpenSSL loaded.
template <typename Fn>
Fn EngineSymbol(const char* name)
{
    // RTLD_NOLOAD finds the library only if it is already loaded, so the helpers run in the same
    // instance and share its state. The matching dlclose drops just this extra reference; the
    // returned pointer stays good as long as the engine remains loaded.
    void* h = dlopen(QG_SKF_ENGINE_PATH, RTLD_NOW | RTLD_NOLOAD);
    Fn fn = h ? reinterpret_cast<Fn>(dlsym(h, name)) : nullptr;
    if (h) dlclose(h);
    return fn;
}

// GM/T 0009 DER SM2Cipher <-> the raw blob C1 (64) || C3 (32) || L || C2.
Bytes RawToDer(const Bytes& raw)
{
    return qg_testing::Sm2CipherDer(raw);
}

Bytes DerToRaw(const Bytes& der)
{
    return qg_testing::Sm2CipherRaw(der.data(), static_cast<long>(der.size()));
}

// Z of GM/T 0009 for the default identity, from the curve with OpenSSL's SM3.
Bytes ExpectedZ(EVP_PKEY* key)
{
    // Z is the SM3 digest of the identity's bit length, the identity, the curve's a, b and
    // generator, and the signer's public point, in that order.
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
    EC_GROUP_get_curve(g, nullptr, a, b, nullptr);
    EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, nullptr);
    // The identity's length in bits, big-endian: 16 characters are 128 bits, 0x0080.
    Bytes in = {0x00, 0x80};
    in.insert(in.end(), kId, kId + 16);
    for (BIGNUM* n : {a, b, x, y}) {
        unsigned char f[32];
        // Each number takes exactly 32 bytes. A value with leading zero bytes would otherwise
        // shift what follows and change the digest.
        BN_bn2binpad(n, f, 32);
        in.insert(in.end(), f, f + 32);
    }
    unsigned char pt[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", pt, sizeof(pt), &len);
    // The encoded point is one format byte followed by X and Y; only the 64 coordinate bytes go
    // into Z.
    in.insert(in.end(), pt + 1, pt + 65);
    unsigned char z[32];
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), z, &n, EVP_sm3(), nullptr);
    for (BIGNUM* v : {a, b, x, y}) BN_free(v);
    EC_GROUP_free(g);
    return Bytes(z, z + 32);
}

// Fixture that holds each key twice: m_kc has the software copy that was put on the device, m_sign
// and m_enc are the engine's handles to the same keys. Tests do one half of an operation through
// the engine and the other half with OpenSSL on the copy.
class SkfSm2Test : public CEngineTest {
protected:
    void SetUp() override
    {
        CEngineTest::SetUp();
        AddBareContainer("KEY-1", "APP", "CONT");
        for (int sign = 0; sign < 2; ++sign) {
            m_kc[sign] = MakeKeyCert("Alpha CA", sign ? "sign" : "enc");
            SetContainerKey("KEY-1", "APP", "CONT", sign, *m_kc[sign]);
        }
        StartEngine();
        ASSERT_EQ(1, Login("12345678"));
        // The key id picks the container's slot: "user verify" gives the signing key and "1" the
        // encryption key.
        m_sign = ENGINE_load_private_key(m_engine, "user verify", nullptr, nullptr);
        m_enc = ENGINE_load_private_key(m_engine, "1", nullptr, nullptr);
        // The OpenSSL error queue is printed before the assertion, which leaves SetUp at once.
        if (!m_sign || !m_enc) ERR_print_errors_fp(stderr);
        ASSERT_TRUE(m_sign && m_enc);
        m_sm3 = ENGINE_get_digest(m_engine, NID_sm3);
        ASSERT_NE(nullptr, m_sm3);
    }
    void TearDown() override
    {
        // The engine's keys are released before the base class finishes and unloads the engine
        // they belong to. A test that already freed them leaves null pointers, which EVP_PKEY_free
        // accepts.
        EVP_PKEY_free(m_sign);
        EVP_PKEY_free(m_enc);
        m_sign = m_enc = nullptr;
        CEngineTest::TearDown();
    }

    // Signs through the engine's digest and key method. No identity is set, since the engine's
    // digest puts Z in front by itself. An empty result means failure.
    Bytes EngineSign(const std::string& msg)
    {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        unsigned char sig[80];
        size_t len = sizeof(sig);
        bool ok = EVP_DigestSignInit(md, nullptr, m_sm3, m_engine, m_sign) == 1 &&
                  EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
        EVP_MD_CTX_free(md);
        return ok ? Bytes(sig, sig + len) : Bytes();
    }
    // Returns OpenSSL's verify result, or -100 if the set-up failed, so a broken set-up does not
    // look like a refused signature. Checks that merely expect something other than 1 accept both.
    int EngineVerify(EVP_PKEY* key, const Bytes& sig, const std::string& msg)
    {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        int rc = EVP_DigestVerifyInit(md, nullptr, m_sm3, m_engine, key) == 1
                     ? EVP_DigestVerify(md, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                                        msg.size())
                     : -100;
        EVP_MD_CTX_free(md);
        return rc;
    }
    // The counterpart with OpenSSL's own SM2. The identity must be set between init and the first
    // data, because Z is hashed ahead of the message.
    static Bytes OpenSslSign(EVP_PKEY* key, const std::string& msg)
    {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        unsigned char sig[80];
        size_t len = sizeof(sig);
        bool ok = EVP_DigestSignInit(md, &pctx, EVP_sm3(), nullptr, key) == 1 &&
                  EVP_PKEY_CTX_set1_id(pctx, kId, 16) == 1 &&
                  EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
        EVP_MD_CTX_free(md);
        return ok ? Bytes(sig, sig + len) : Bytes();
    }
    static int OpenSslVerify(EVP_PKEY* key, const Bytes& sig, const std::string& msg)
    {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        int rc = EVP_DigestVerifyInit(md, &pctx, EVP_sm3(), nullptr, key) == 1 &&
                         EVP_PKEY_CTX_set1_id(pctx, kId, 16) == 1
                     ? EVP_DigestVerify(md, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                                        msg.size())
                     : -100;
        EVP_MD_CTX_free(md);
        return rc;
    }
    // Digests the updates with the engine's SM3, with a signer's key attached or, for a null key,
    // without one. An empty result means that some step failed.
    Bytes EngineDigest(EVP_PKEY* key, const std::vector<std::string>& updates)
    {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // The engine's keys take the engine's key method; others OpenSSL's.
        EVP_PKEY_CTX* pctx = key ? EVP_PKEY_CTX_new(key, EVP_PKEY_get0_engine(key)) : nullptr;
        if (key && (!pctx || EVP_PKEY_sign_init(pctx) != 1)) ADD_FAILURE() << "no signing context";
        // The attached key context is how the digest gets at the signer's public key for Z. It is
        // set before the digest starts.
        if (pctx) EVP_MD_CTX_set_pkey_ctx(md, pctx);
        unsigned char e[32];
        unsigned n = 0;
        bool ok = EVP_DigestInit_ex(md, m_sm3, m_engine) == 1;
        // After a failed step the remaining updates are skipped, and so is the final.
        for (const auto& u : updates) ok = ok && EVP_DigestUpdate(md, u.data(), u.size()) == 1;
        ok = ok && EVP_DigestFinal_ex(md, e, &n) == 1;
        EVP_MD_CTX_free(md);
        // A key context set from outside stays the caller's, so freeing the digest context does
        // not free it.
        EVP_PKEY_CTX_free(pctx);
        return ok ? Bytes(e, e + n) : Bytes();
    }

    std::unique_ptr<CKeyCert> m_kc[2];  // [1] sign, [0] encryption
    EVP_PKEY* m_sign = nullptr;
    EVP_PKEY* m_enc = nullptr;
    const EVP_MD* m_sm3 = nullptr;
};

TEST_F(SkfSm2Test, SignaturesInteroperateWithOpenSslBothWays)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    // The lengths cover an empty message, one shorter than SM3's 64-byte block, and one of 1000
    // bytes that spans 15 full blocks and a rest.
    for (const std::string& msg : std::vector<std::string>{"", "abc", std::string(1000, 'm')}) {
        Bytes sig = EngineSign(msg);
        ASSERT_FALSE(sig.empty()) << msg.size();
        EXPECT_EQ(1, OpenSslVerify(m_kc[1]->m_key, sig, msg)) << msg.size();
        // One added character must break the signature, which rules out a verifier that accepts
        // everything.
        EXPECT_NE(1, OpenSslVerify(m_kc[1]->m_key, sig, msg + "x"));
        Bytes theirs = OpenSslSign(m_kc[1]->m_key, msg);
        ASSERT_FALSE(theirs.empty());
        EXPECT_EQ(1, EngineVerify(m_sign, theirs, msg)) << msg.size();
        EXPECT_NE(1, EngineVerify(m_sign, theirs, msg + "x"));
    }
}

TEST_F(SkfSm2Test, SignSizesAndDeviceRefusal)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    // The engine's keys name SM3 as their digest, never SHA-1.
    int mdNid = NID_undef;
    EXPECT_LT(0, EVP_PKEY_get_default_digest_nid(m_sign, &mdNid));
    EXPECT_EQ(NID_sm3, mdNid);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_sign, m_engine);
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(1, EVP_PKEY_sign_init(ctx));
    unsigned char e[32] = {1, 2, 3};
    size_t len = 0;
    // The device's call counts run on from SetUp, so tests compare them with a value taken
    // beforehand.
    int before = s_dev->CallCount("SKF_ECCSignData");
    EXPECT_EQ(1, EVP_PKEY_sign(ctx, nullptr, &len, e, sizeof(e)));
    // The longest DER form: r and s take up to 33 bytes each with a leading zero, plus 2 bytes of
    // header each, plus 2 for the sequence: 2 + 2 * 35 = 72. The query answers this bound without
    // asking the device.
    EXPECT_EQ(72u, len);
    EXPECT_EQ(before, s_dev->CallCount("SKF_ECCSignData"));
    unsigned char sig[72];
    // One byte below the bound is refused, even though an actual signature may well be shorter.
    len = 71;
    EXPECT_NE(1, EVP_PKEY_sign(ctx, sig, &len, e, sizeof(e)));
    EXPECT_EQ(EC_R_BUFFER_TOO_SMALL, ERR_GET_REASON(ERR_peek_last_error()));
    ERR_clear_error();
    // A refusing device gives no signature and ends the login.
    s_dev->InjectError("SKF_ECCSignData", SAR_FAIL, 1);
    len = sizeof(sig);
    EXPECT_NE(1, EVP_PKEY_sign(ctx, sig, &len, e, sizeof(e)));
    EXPECT_EQ(0, Ctrl(TSE_QUERY_IF_LOGINED));
    EVP_PKEY_CTX_free(ctx);
}

TEST_F(SkfSm2Test, RawBlobAndDerSignaturesVerifyAlike)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    // The exported function takes the digest directly, so no Z is involved and the signature below
    // is made over the bare 32 bytes.
    auto verify = EngineSymbol<int (*)(int, const unsigned char*, int, const unsigned char*, int, EC_KEY*)>(
        "TCS_ECDSA_verify");
    ASSERT_NE(nullptr, verify);
    unsigned char e[32];
    for (int i = 0; i < 32; ++i) e[i] = static_cast<unsigned char>(i * 7);
    // The software copy signs; the check below uses the engine's handle, which carries the same
    // public key.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_kc[1]->m_key, nullptr);
    unsigned char der[80];
    size_t derLen = sizeof(der);
    ASSERT_TRUE(ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, der, &derLen, e, 32) == 1);
    EVP_PKEY_CTX_free(ctx);
    const unsigned char* p = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen));
    ASSERT_NE(nullptr, sig);
    unsigned char raw[64], blob[128] = {0};
    // Padding to 32 bytes keeps r and s at fixed places even when one of them has leading zeros.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
    // The 128-byte form has two 64-byte fields, each with its number at the right end: r at 32 to
    // 63 and s at 96 to 127, with zeros before them.
    memcpy(blob + 32, raw, 32);
    memcpy(blob + 96, raw + 32, 32);
    ECDSA_SIG_free(sig);
    EC_KEY* key = static_cast<EC_KEY*>(EVP_PKEY_get0(m_sign));
    struct Case {
        const unsigned char* sig;
        int len;
        int expect;
    } cases[] = {{raw, 64, 1}, {blob, 128, 1}, {der, static_cast<int>(derLen), 1}, {der, 5, -3}, {raw, 0, -1}};
    for (const auto& c : cases) EXPECT_EQ(c.expect, verify(0, e, 32, c.sig, c.len, key)) << c.len;
    // One flipped digest bit leaves the signature well-formed but wrong, which has its own answer,
    // -7.
    e[0] ^= 1;
    EXPECT_EQ(-7, verify(0, e, 32, raw, 64, key));
}

TEST_F(SkfSm2Test, EncryptionInteroperatesWithOpenSslBothWays)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    const std::string secret = "sixteen byte key";
    // Engine encrypts, OpenSSL decrypts the same ciphertext in DER form.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_enc, m_engine);
    ASSERT_TRUE(ctx && EVP_PKEY_encrypt_init(ctx) == 1);
    size_t len = 0;
    ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(secret.data()),
                                  secret.size()));
    // The raw blob for 16 bytes of plaintext: 64 for C1, 32 for C3, 4 for the length and 16 for
    // C2.
    EXPECT_EQ(116u, len);
    Bytes raw(len);
    len = 115;  // the output size is honoured
    EXPECT_NE(1, EVP_PKEY_encrypt(ctx, raw.data(), &len, reinterpret_cast<const unsigned char*>(secret.data()),
                                  secret.size()));
    ERR_clear_error();
    // The length is both input and output, so after the refused call it has to be set to the full
    // buffer size again.
    len = raw.size();
    ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, raw.data(), &len, reinterpret_cast<const unsigned char*>(secret.data()),
                                  secret.size()));
    EVP_PKEY_CTX_free(ctx);
    // The engine writes the raw blob while OpenSSL reads DER, so the ciphertext is converted, not
    // made again.
    Bytes der = RawToDer(raw);
    EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(m_kc[0]->m_key, nullptr);
    unsigned char plain[64];
    size_t plainLen = sizeof(plain);
    ASSERT_TRUE(dctx && EVP_PKEY_decrypt_init(dctx) == 1 &&
                EVP_PKEY_decrypt(dctx, plain, &plainLen, der.data(), der.size()) == 1);
    EXPECT_EQ(secret, std::string(reinterpret_cast<char*>(plain), plainLen));
    // OpenSSL encrypts, the engine decrypts on the device.
    EVP_PKEY_CTX_free(dctx);
    EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new(m_kc[0]->m_key, nullptr);
    unsigned char out[256];
    size_t outLen = sizeof(out);
    ASSERT_TRUE(ectx && EVP_PKEY_encrypt_init(ectx) == 1 &&
                EVP_PKEY_encrypt(ectx, out, &outLen, reinterpret_cast<const unsigned char*>(secret.data()),
                                 secret.size()) == 1);
    EVP_PKEY_CTX_free(ectx);
    Bytes theirs = DerToRaw(Bytes(out, out + outLen));
    ASSERT_EQ(116u, theirs.size());
    EVP_PKEY_CTX* ours = EVP_PKEY_CTX_new(m_enc, m_engine);
    ASSERT_TRUE(ours && EVP_PKEY_decrypt_init(ours) == 1);
    // Also reset here, because the earlier decryption left the plaintext's length of 16 in it.
    plainLen = sizeof(plain);
    ASSERT_EQ(1, EVP_PKEY_decrypt(ours, plain, &plainLen, theirs.data(), theirs.size()));
    EXPECT_EQ(secret, std::string(reinterpret_cast<char*>(plain), plainLen));
    // A length field that disagrees with the input is refused before any copy.
    uint32_t bad = 300;
    // The length field follows C1 and C3, at 64 + 32 = 96. It now claims 300 bytes where 16
    // follow.
    memcpy(theirs.data() + 96, &bad, 4);
    plainLen = sizeof(plain);
    EXPECT_NE(1, EVP_PKEY_decrypt(ours, plain, &plainLen, theirs.data(), theirs.size()));
    EVP_PKEY_CTX_free(ours);
}

TEST_F(SkfSm2Test, Sm3PutsTheSignersZFirstOnce)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    const unsigned char abc[] = {0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9, 0xd1, 0xf2, 0xd4,
                                 0x6b, 0xdc, 0x10, 0xe4, 0xe2, 0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2,
                                 0xf7, 0xa2, 0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0};
    // Without a signer's key there is no Z, and the result is plain SM3 of the message.
    EXPECT_EQ(Bytes(abc, abc + 32), EngineDigest(nullptr, {"abc"}));
    EXPECT_EQ(32, EVP_MD_get_size(m_sm3));
    EXPECT_EQ(64, EVP_MD_get_block_size(m_sm3));
    const std::string msg = "the message to sign";
    Bytes z = ExpectedZ(m_kc[1]->m_key);
    Bytes zm = z;
    zm.insert(zm.end(), msg.begin(), msg.end());
    unsigned char want[32];
    unsigned n = 0;
    EVP_Digest(zm.data(), zm.size(), want, &n, EVP_sm3(), nullptr);
    // The signing key's digest must equal SM3 over Z followed by the message, worked out here by
    // OpenSSL.
    EXPECT_EQ(Bytes(want, want + 32), EngineDigest(m_sign, {msg}));
    // The same message in three updates gives the same digest only if Z goes in once, ahead of the
    // first piece.
    EXPECT_EQ(Bytes(want, want + 32), EngineDigest(m_sign, {"the ", "message ", "to sign"}));
    // An empty message still brings Z.
    EVP_Digest(z.data(), z.size(), want, &n, EVP_sm3(), nullptr);
    EXPECT_EQ(Bytes(want, want + 32), EngineDigest(m_sign, {""}));
    // With no update at all, the final step is the first that can add Z. The line above reaches it
    // through an update of length zero.
    EXPECT_EQ(Bytes(want, want + 32), EngineDigest(m_sign, {}));
    // A P-256 key has no SM2 Z.
    EVP_PKEY* p256 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    // The signing context itself is set up without trouble, as a failure there would be reported
    // by EngineDigest. It is the digest that fails.
    EXPECT_TRUE(EngineDigest(p256, {"data"}).empty());
    EVP_PKEY_free(p256);
    // An engine key of the SM2 curve that lacks its public point sets up a
    // signing context, but has no Z either: no digest, whether the update
    // or, for an empty message, the final is the first to need it.
    EC_KEY* bare = EC_KEY_new_by_curve_name(NID_sm2);
    BIGNUM* d = BN_new();
    EVP_PKEY* noPoint = EVP_PKEY_new();
    // Setting the engine on the key makes EngineDigest choose the engine's key method for it. The
    // key has a private number but no public point to hash.
    ASSERT_TRUE(bare && d && noPoint && BN_set_word(d, 12345) == 1 && EC_KEY_set_private_key(bare, d) == 1 &&
                EVP_PKEY_set1_EC_KEY(noPoint, bare) == 1 && EVP_PKEY_set1_engine(noPoint, m_engine) == 1);
    for (const auto& updates : std::vector<std::vector<std::string>>{{"data"}, {""}, {}})
        EXPECT_TRUE(EngineDigest(noPoint, updates).empty()) << updates.size();
    EVP_PKEY_free(noPoint);
    // EVP_PKEY_set1_EC_KEY and EC_KEY_set_private_key leave the caller its own references, so each
    // object is freed here as well.
    BN_free(d);
    EC_KEY_free(bare);
}

// Runs the openssl command line on the bytes and returns its output, or an empty string if the
// directory or the command fails. Callers check the size to notice that.
std::string RunTool(const std::string& args, const Bytes& in)
{
    char dir[] = "/tmp/sm4XXXXXX";
    if (!mkdtemp(dir)) return "";
    std::string inPath = std::string(dir) + "/in", outPath = std::string(dir) + "/out";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the tool reads it.
    std::ofstream(inPath, std::ios::binary).write(reinterpret_cast<const char*>(in.data()), in.size());
    // LD_PRELOAD is dropped so that the tool runs without the libraries preloaded into the test
    // process. Without padding the output has the input's length.
    std::string cmd = "env -u LD_PRELOAD openssl enc " + args + " -nopad -in " + inPath + " -out " + outPath;
    std::string out;
    if (system(cmd.c_str()) == 0) {
        std::ifstream f(outPath, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        out = ss.str();
    }
    unlink(inPath.c_str());
    unlink(outPath.c_str());
    rmdir(dir);
    return out;
}

TEST_F(SkfSm2Test, Sm4MatchesTheOpenSslToolInAndOutOfPlace)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    const char* hexKey = "0123456789abcdeffedcba9876543210";
    const char* hexIv = "000102030405060708090a0b0c0d0e0f";
    unsigned char key[16], iv[16];
    for (int i = 0; i < 16; ++i) {
        // Each pair of hex digits gives one byte, so the 32 digits fill the 16-byte arrays. The
        // tool gets the same strings.
        sscanf(hexKey + 2 * i, "%2hhx", &key[i]);
        sscanf(hexIv + 2 * i, "%2hhx", &iv[i]);
    }
    // 80 bytes are five whole SM4 blocks, as needed with padding off.
    Bytes data(80);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 + 1);
    struct Case {
        const char* name;
        const char* tool;
    } cases[] = {{"SM4", "-sm4-cbc"}, {"SM4-ECB", "-sm4-ecb"}};
    for (const auto& c : cases) {
        const EVP_CIPHER* cipher = ENGINE_get_cipher(m_engine, OBJ_sn2nid(c.name));
        ASSERT_NE(nullptr, cipher) << c.name;
        // ECB takes no IV, so the option is added for CBC alone.
        std::string args = std::string(c.tool) + " -K " + hexKey + (strcmp(c.tool, "-sm4-cbc") == 0 ? std::string(" -iv ") + hexIv : "");
        std::string want = RunTool("-e " + args, data);
        ASSERT_EQ(data.size(), want.size()) << c.name;
        for (bool inPlace : {false, true}) {
            for (int enc = 1; enc >= 0; --enc) {
                // Decryption starts from the tool's ciphertext, not the engine's, so an error made
                // alike in both directions cannot cancel out.
                Bytes in = enc ? data : ToBytes(want);
                Bytes out(in.size() + 16);
                // In place, input and output are one buffer. CBC decryption then overwrites
                // ciphertext that the next block still needs for chaining.
                unsigned char* dst = inPlace ? in.data() : out.data();
                EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
                int n1 = 0, n2 = 0;
                // Two updates: the chaining across calls matters as much.
                ASSERT_EQ(1, EVP_CipherInit_ex(ctx, cipher, m_engine, key, iv, enc));
                EVP_CIPHER_CTX_set_padding(ctx, 0);
                // 32 bytes first and the other 48 after. With padding off no block is held back,
                // so the two updates give the whole result and no final call is made.
                ASSERT_EQ(1, EVP_CipherUpdate(ctx, dst, &n1, in.data(), 32));
                ASSERT_EQ(1, EVP_CipherUpdate(ctx, dst + n1, &n2, in.data() + 32, static_cast<int>(in.size()) - 32));
                EVP_CIPHER_CTX_free(ctx);
                std::string got(reinterpret_cast<char*>(dst), static_cast<size_t>(n1 + n2));
                EXPECT_EQ(enc ? want : std::string(data.begin(), data.end()), got)
                    << c.name << " inPlace=" << inPlace << " enc=" << enc;
            }
        }
    }
}

// The settings' device switch and piece length reach the methods: with the
// switch on, SM4 without a device mark and signature checks run on the
// device, SM4 cut into pieces of the configured length (0 keeps 1920).
TEST_F(SkfSm2Test, DeviceAlgorithmsFollowTheSettings)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    unsigned char key[16], iv[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<unsigned char>(0x11 * i);
        iv[i] = static_cast<unsigned char>(0xa0 + i);
    }
    Bytes data(4000), want(4016);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    // The expected ciphertext comes from OpenSSL's own SM4 in one update and is the same for all
    // the settings below.
    EVP_CIPHER_CTX* ref = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ref, EVP_sm4_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ref, 0);
    EVP_EncryptUpdate(ref, want.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(ref);
    want.resize(static_cast<size_t>(n));
    const Bytes theirs = OpenSslSign(m_kc[1]->m_key, "settings");
    ASSERT_FALSE(theirs.empty());
    struct Case {
        int hard;
        unsigned long blockLen;
        int pieces;                                                               // device updates for the 4000 bytes
        int verifies;                                                             // device signature checks
    } cases[] = {{0, 512, 0, 0}, {1, 512, 8, 1}, {1, 0, 3, 1}, {1, 1000, 5, 1}};  // 1000 cuts at 992
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "hard " << c.hard << " block " << c.blockLen);
        QG_SKFModuleInfo conf;
        // The current settings are read first, so the library name and the others stay as SetUp
        // wrote them.
        GetSkfEngineConfInfo(&conf);
        conf.nUseHardAlog = c.hard;
        conf.ulCipherBlockLen = c.blockLen;
        SetSkfEngineConfInfo(&conf);
        ASSERT_EQ(1, Ctrl(TSE_ENGINE_RESET));  // settings reread
        // The reset is followed by a new login, so each row works with a fresh session under its
        // own settings.
        ASSERT_EQ(1, Login("12345678"));
        const int updates = s_dev->CallCount("SKF_EncryptUpdate"), verifies = s_dev->CallCount("SKF_ECCVerify");
        Bytes out(data.size() + 16);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, ENGINE_get_cipher(m_engine, OBJ_sn2nid("SM4")), m_engine, key, iv));
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size())));
        EVP_CIPHER_CTX_free(ctx);
        out.resize(static_cast<size_t>(len));
        // Cutting into pieces, or not using the device at all, must not change the ciphertext.
        EXPECT_EQ(want, out);
        EXPECT_EQ(updates + c.pieces, s_dev->CallCount("SKF_EncryptUpdate"));
        EXPECT_EQ(1, EngineVerify(m_sign, theirs, "settings"));
        EXPECT_NE(1, EngineVerify(m_sign, theirs, "settings!"));
        // The good and the bad signature each cost one device call, hence twice the row's figure.
        EXPECT_EQ(verifies + 2 * c.verifies, s_dev->CallCount("SKF_ECCVerify"));
    }
}

TEST_F(SkfSm2Test, Sm4OnTheDeviceUnderASessionKey)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    unsigned char key[16], iv[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<unsigned char>(0x30 + i);
        iv[i] = static_cast<unsigned char>(0x90 - i);
    }
    Bytes data(4000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + 7);
    int deviceMark = 1;  // any application data selects the device
    struct Case {
        const char* name;
        const EVP_CIPHER* reference;
        int pieces;
    } cases[] = {{"SM4", EVP_sm4_cbc(), 3}, {"SM4-ECB", EVP_sm4_ecb(), 1}};
    for (const auto& c : cases) {
        const EVP_CIPHER* cipher = ENGINE_get_cipher(m_engine, OBJ_sn2nid(c.name));
        ASSERT_NE(nullptr, cipher);
        Bytes want(data.size() + 16);
        EVP_CIPHER_CTX* ref = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(ref, c.reference, nullptr, key, iv);
        EVP_CIPHER_CTX_set_padding(ref, 0);
        EVP_EncryptUpdate(ref, want.data(), &n, data.data(), static_cast<int>(data.size()));
        EVP_CIPHER_CTX_free(ref);
        want.resize(static_cast<size_t>(n));
        // One buffer serves both passes: the first encrypts it in place, the second decrypts what
        // the first left there and must bring back the data.
        Bytes buf = data;
        for (int enc = 1; enc >= 0; --enc) {
            int updates = s_dev->CallCount(enc ? "SKF_EncryptUpdate" : "SKF_DecryptUpdate");
            int closes = s_dev->CallCount("SKF_CloseHandle");
            const char* final = enc ? "SKF_EncryptFinal" : "SKF_DecryptFinal";
            // Both final entries are counted, to catch a decryption that is ended with the
            // encryption call or the other way round.
            const char* otherFinal = enc ? "SKF_DecryptFinal" : "SKF_EncryptFinal";
            int finals = s_dev->CallCount(final), otherFinals = s_dev->CallCount(otherFinal);
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            EVP_CIPHER_CTX_set_app_data(ctx, &deviceMark);
            ASSERT_EQ(1, EVP_CipherInit_ex(ctx, cipher, m_engine, key, iv, enc)) << c.name;
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            int len = 0;
            ASSERT_EQ(1, EVP_CipherUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(buf.size())));
            EXPECT_EQ(updates + c.pieces, s_dev->CallCount(enc ? "SKF_EncryptUpdate" : "SKF_DecryptUpdate"));
            EXPECT_EQ(enc ? want : data, buf) << c.name << " enc=" << enc;
            if (EVP_CIPHER_CTX_get_mode(ctx) == EVP_CIPH_CBC_MODE) {
                // In both directions the next IV is the last ciphertext block. When decrypting in
                // place that block has been overwritten by plaintext, so the engine has to keep it
                // aside.
                EXPECT_EQ(0, memcmp(EVP_CIPHER_CTX_iv(ctx), want.data() + want.size() - 16, 16));
            }
            EVP_CIPHER_CTX_free(ctx);
            // The counts are read after the context is freed, by which time the session key's
            // handle must have been closed exactly once.
            EXPECT_EQ(closes + 1, s_dev->CallCount("SKF_CloseHandle")) << c.name << " enc=" << enc;
            // The device's operation ends in its own direction.
            EXPECT_EQ(finals + 1, s_dev->CallCount(final)) << c.name << " enc=" << enc;
            EXPECT_EQ(otherFinals, s_dev->CallCount(otherFinal)) << c.name << " enc=" << enc;
        }
    }
    // The caller's own session key: no device init, no close here, and a
    // device without the multi-packet entry fails the update.
    key_to_skfsessionkey_st s;
    memset(&s, 0, sizeof(s));
    s.pkey = key;
    s.nkey_len = 16;
    s.sessionKey.bFlag = 1;
    ASSERT_EQ(1, Ctrl(TSE_KEY_TO_SKFSESSIONKEY, &s));
    int inits = s_dev->CallCount("SKF_EncryptInit");
    int closes = s_dev->CallCount("SKF_CloseHandle");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX_set_app_data(ctx, reinterpret_cast<void*>(static_cast<uintptr_t>(0x0800FFFF)));
    unsigned char handleKey[16] = {0};
    // Here the 16 key bytes carry the session key's handle in front and zeros behind, not key
    // material.
    memcpy(handleKey, &s.sessionKey.hSessionKey, sizeof(HANDLE));
    ASSERT_EQ(1, EVP_CipherInit_ex(ctx, ENGINE_get_cipher(m_engine, OBJ_sn2nid("SM4")), m_engine, handleKey, iv, 1));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // Setting up the context must not start the device's cipher, as the caller's handle comes
    // ready to use.
    EXPECT_EQ(inits, s_dev->CallCount("SKF_EncryptInit"));
    CIPHERDATABLOB_EX record;
    memset(&record, 0, sizeof(record));
    unsigned char out[16];
    int len = 0;
    EXPECT_NE(1, EVP_CipherUpdate(ctx, out, &len, reinterpret_cast<unsigned char*>(&record), 16));
    EVP_CIPHER_CTX_free(ctx);
    // The handle belongs to the caller, so freeing the context must leave it open. The command
    // below releases it.
    EXPECT_EQ(closes, s_dev->CallCount("SKF_CloseHandle"));
    EXPECT_EQ(1, Ctrl(TSE_FREE_SKFSESSIONKEY, &s.sessionKey));
}

// A device cipher that cannot run, or whose device answers short, fails the
// OpenSSL call itself: a caller never takes untouched or partial output for
// ciphertext. OpenSSL counts any non-zero answer of a record's init or body
// as success.
TEST_F(SkfSm2Test, DeviceCipherFailuresFailTheOpenSslCall)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    unsigned char key[16], iv[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<unsigned char>(0x41 + i);
        iv[i] = static_cast<unsigned char>(0x17 * i);
    }
    // Where the case goes wrong: the device returns too little output, there is no login when the
    // cipher is set up, or the login ends between set-up and update.
    enum EStage { kShortAnswer, kLoggedOutBeforeInit, kLoggedOutAfterInit };
    struct Case {
        const char* what;
        const char* cipher;
        int enc;
        EStage stage;
    } cases[] = {
        {"CBC encryption answered short", "SM4", 1, kShortAnswer},
        {"CBC decryption answered short", "SM4", 0, kShortAnswer},
        {"ECB encryption answered short", "SM4-ECB", 1, kShortAnswer},
        {"ECB decryption answered short", "SM4-ECB", 0, kShortAnswer},
        {"no device at init", "SM4", 1, kLoggedOutBeforeInit},
        {"no device at init, ECB", "SM4-ECB", 0, kLoggedOutBeforeInit},
        {"device gone after init", "SM4", 1, kLoggedOutAfterInit},
        {"device gone after init, ECB", "SM4-ECB", 0, kLoggedOutAfterInit},
    };
    int deviceMark = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case ends logged out, so each one begins with its own login.
        ASSERT_EQ(1, Login("12345678"));
        const char* update = c.enc ? "SKF_EncryptUpdate" : "SKF_DecryptUpdate";
        Bytes data(4000, 0x5C), buf = data;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_CIPHER_CTX_set_app_data(ctx, &deviceMark);
        if (c.stage == kLoggedOutBeforeInit) Ctrl(TSE_LOGOUT);
        int init = EVP_CipherInit_ex(ctx, ENGINE_get_cipher(m_engine, OBJ_sn2nid(c.cipher)), m_engine, key, iv, c.enc);
        if (c.stage == kLoggedOutBeforeInit) {
            EXPECT_NE(1, init);
            EVP_CIPHER_CTX_free(ctx);
            // The set-up has already failed as expected, so there is no update to test, and the
            // login is gone.
            continue;
        }
        ASSERT_EQ(1, init);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        // The device's answer is cut by 16 bytes, one SM4 block.
        if (c.stage == kShortAnswer) s_dev->ShortenOutput(update, 16);
        if (c.stage == kLoggedOutAfterInit) Ctrl(TSE_LOGOUT);
        int len = 0;
        // The update works in place, so a false success would leave the caller holding its own
        // input, plaintext included, as if it were the result.
        EXPECT_NE(1, EVP_CipherUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(buf.size())));
        EVP_CIPHER_CTX_free(ctx);
        // The shortening would otherwise carry over to later cases that use the same entry. For
        // the other stages this call changes nothing.
        s_dev->ShortenOutput(update, 0);
        Ctrl(TSE_LOGOUT);
    }
}

// SM1 runs on the device alone: each update sets the key with the SM1-CBC
// id, starts the device with the context IV, makes one SKF_Encrypt call and
// closes the key; the chaining across updates rides on the context IV. The
// software device runs a labelled stand-in (SM4 under the key XOR 0x5A).
TEST_F(SkfSm2Test, Sm1GoesToTheDevice)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    const EVP_CIPHER* sm1 = ENGINE_get_cipher(m_engine, OBJ_sn2nid("SM1"));
    ASSERT_NE(nullptr, sm1);
    unsigned char key[16], standIn[16], iv[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<unsigned char>(0x11 * i);
        standIn[i] = key[i] ^ 0x5A;
        iv[i] = static_cast<unsigned char>(0xA0 + i);
    }
    Bytes data(64);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 + 5);
    Bytes want(data.size() + 16), sm4(data.size() + 16);
    // Two references are made: want under the changed key, which is what the software device
    // computes for SM1, and sm4 under the key as given.
    for (auto* r : {&want, &sm4}) {
        EVP_CIPHER_CTX* ref = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(ref, EVP_sm4_cbc(), nullptr, r == &want ? standIn : key, iv);
        EVP_CIPHER_CTX_set_padding(ref, 0);
        EVP_EncryptUpdate(ref, r->data(), &n, data.data(), static_cast<int>(data.size()));
        EVP_CIPHER_CTX_free(ref);
        r->resize(static_cast<size_t>(n));
    }
    // The two must differ, or a match with want would not tell the device's SM1 from ordinary SM4
    // under the same key.
    ASSERT_NE(sm4, want);

    // Encryption in two updates, decryption in place in one.
    const struct {
        int enc;
        int updates;
        const char* entry;
        const char* init;
    } cases[] = {{1, 2, "SKF_Encrypt", "SKF_EncryptInit"}, {0, 1, "SKF_Decrypt", "SKF_DecryptInit"}};
    // The buffer is encrypted in the first row and decrypted in the second, so the second depends
    // on the first.
    Bytes buf = data;
    for (const auto& c : cases) {
        int sets = s_dev->CallCount("SKF_SetSymmKey");
        int inits = s_dev->CallCount(c.init);
        int calls = s_dev->CallCount(c.entry);
        int closes = s_dev->CallCount("SKF_CloseHandle");
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(1, EVP_CipherInit_ex(ctx, sm1, m_engine, key, iv, c.enc));
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        // 64 bytes in two updates make steps of 32, and in one update a step of 64. Both are whole
        // blocks, as padding is off.
        size_t step = buf.size() / static_cast<size_t>(c.updates);
        for (size_t off = 0; off < buf.size(); off += step) {
            int len = 0;
            ASSERT_EQ(1, EVP_CipherUpdate(ctx, buf.data() + off, &len, buf.data() + off, static_cast<int>(step)))
                << c.entry;
            EXPECT_EQ(static_cast<int>(step), len);
            // The algorithm id the device last saw proves that the request was for SM1-CBC, which
            // the output alone could not show.
            EXPECT_EQ(static_cast<ULONG>(SGD_SM1_CBC), s_dev->LastSymmAlg());
        }
        EXPECT_EQ(c.enc ? want : data, buf) << c.entry;
        // The context IV ends as the last ciphertext block in both directions, ready for a further
        // update.
        EXPECT_EQ(0, memcmp(EVP_CIPHER_CTX_iv(ctx), want.data() + want.size() - 16, 16)) << c.entry;
        EVP_CIPHER_CTX_free(ctx);
        // The device work is repeated for each update: one key, one start, one cipher call and one
        // close, so the counts grow by the number of updates.
        EXPECT_EQ(sets + c.updates, s_dev->CallCount("SKF_SetSymmKey")) << c.entry;
        EXPECT_EQ(inits + c.updates, s_dev->CallCount(c.init)) << c.entry;
        EXPECT_EQ(calls + c.updates, s_dev->CallCount(c.entry)) << c.entry;
        EXPECT_EQ(closes + c.updates, s_dev->CallCount("SKF_CloseHandle")) << c.entry;
    }

    // A device refusing the set-up or the cipher call fails the update,
    // and a key it made is still closed.
    for (const char* refused : {"SKF_SetSymmKey", "SKF_EncryptInit", "SKF_Encrypt"}) {
        int closes = s_dev->CallCount("SKF_CloseHandle");
        s_dev->InjectError(refused, SAR_FAIL, 1);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // The set-up succeeds even though the device is about to refuse, because the key is not
        // sent before the update.
        ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, sm1, m_engine, key, iv));
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int len = 0;
        EXPECT_NE(1, EVP_EncryptUpdate(ctx, buf.data(), &len, data.data(), 16)) << refused;
        EVP_CIPHER_CTX_free(ctx);
        // If setting the key is refused there is no handle to close. If a later step is refused
        // the key exists and must be closed once.
        EXPECT_EQ(closes + (strcmp(refused, "SKF_SetSymmKey") == 0 ? 0 : 1), s_dev->CallCount("SKF_CloseHandle"))
            << refused;
    }
}

TEST_F(SkfSm2Test, KeyAgreementDerivesTheDevicesKeyAndReleasesItsHandle)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    // The software device exports the key it last agreed on, which gives the test something
    // independent to compare the derived key with.
    auto lastAgreed = reinterpret_cast<void (*)(BYTE*, ULONG*)>(dlsym(s_dev->m_handle, "SoftSkf_LastAgreedKey"));
    ASSERT_NE(nullptr, lastAgreed);
    EC_KEY* sponsorEnc = EC_KEY_new_by_curve_name(NID_sm2);
    EC_KEY* sponsorTmp = EC_KEY_new_by_curve_name(NID_sm2);
    EC_KEY* localTmp = EC_KEY_new_by_curve_name(NID_sm2);
    // The other side is played by two software keys, a lasting and a temporary one. Of the
    // temporary one, the exchange record gets just the public coordinates.
    ASSERT_TRUE(EC_KEY_generate_key(sponsorEnc) && EC_KEY_generate_key(sponsorTmp) && EC_KEY_generate_key(localTmp));
    BIGNUM *x = BN_new(), *y = BN_new();
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(sponsorTmp), EC_KEY_get0_public_key(sponsorTmp), x, y, nullptr);
    // A copy is kept because the derivation replaces the point inside localTmp itself.
    EC_POINT* before = EC_POINT_dup(EC_KEY_get0_public_key(localTmp), EC_KEY_get0_group(localTmp));
    SSL_GM_KEYEXCHANGE kx{0, nullptr, localTmp, sponsorEnc, x, y, nullptr};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_enc, m_engine);
    ASSERT_TRUE(ctx && EVP_PKEY_derive_init(ctx) == 1);
    unsigned char key[64];
    size_t len = sizeof(key);
    // Without the exchange record there is nothing to agree on.
    EXPECT_NE(1, EVP_PKEY_derive(ctx, key, &len));
    // The record reaches the key method as application data. It is a local that borrows the keys
    // and numbers, so they must outlive the context's use.
    EVP_PKEY_CTX_set_app_data(ctx, &kx);
    len = 0;
    ASSERT_EQ(1, EVP_PKEY_derive(ctx, nullptr, &len));
    // With a null output the call reports the size alone. The buffer's real size must be set again
    // before deriving.
    EXPECT_EQ(48u, len);
    len = sizeof(key);
    int closes = s_dev->CallCount("SKF_CloseHandle");
    ASSERT_EQ(1, EVP_PKEY_derive(ctx, key, &len));
    // The derivation opens an agreement handle on the device and must close it before it returns.
    EXPECT_EQ(closes + 1, s_dev->CallCount("SKF_CloseHandle"));
    BYTE agreed[64];
    ULONG agreedLen = sizeof(agreed);
    lastAgreed(agreed, &agreedLen);
    // The lengths are checked before the comparison, so that all 48 compared bytes are known to
    // have been filled.
    ASSERT_EQ(48u, agreedLen);
    EXPECT_EQ(48u, len);
    EXPECT_EQ(0, memcmp(agreed, key, 48));
    // This side's temporary key is now the device's.
    EXPECT_NE(0, EC_POINT_cmp(EC_KEY_get0_group(localTmp), before, EC_KEY_get0_public_key(localTmp), nullptr));
    // A refused agreement leaves no handle behind either.
    s_dev->InjectError("SKF_ECCExportSessionKeyByHandleEx", SAR_FAIL, 1);
    closes = s_dev->CallCount("SKF_CloseHandle");
    len = sizeof(key);
    EXPECT_NE(1, EVP_PKEY_derive(ctx, key, &len));
    EXPECT_EQ(closes + 1, s_dev->CallCount("SKF_CloseHandle"));
    EVP_PKEY_CTX_free(ctx);
    EC_POINT_free(before);
    BN_free(x);
    BN_free(y);
    for (EC_KEY* k : {sponsorEnc, sponsorTmp, localTmp}) EC_KEY_free(k);
}

TEST_F(SkfSm2Test, KeyConversionsRoundTripAndCheckTheCurve)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    // The raw forms used here have no framing: a public key is X and Y, 64 bytes, and a private
    // key 32 bytes. The round trips go from raw form to OpenSSL key and back.
    auto pubIn = EngineSymbol<int (*)(const unsigned char*, int, EVP_PKEY**)>("PubKey_ref2eay");
    auto pubOut = EngineSymbol<int (*)(EVP_PKEY*, unsigned char*, int*)>("SKFPubKey_eay2ref");
    auto priIn = EngineSymbol<int (*)(const unsigned char*, int, EVP_PKEY**)>("PriKey_ref2eay");
    auto priOut = EngineSymbol<int (*)(EVP_PKEY*, unsigned char*, int*)>("PriKey_eay2ref");
    auto bn2bin = EngineSymbol<int (*)(const BIGNUM*, unsigned char*, int)>("ref_bn2bin");
    ASSERT_TRUE(pubIn && pubOut && priIn && priOut && bn2bin);
    unsigned char xy[64], back[64];
    int len = 0;
    ASSERT_EQ(1, pubOut(m_kc[1]->m_key, xy, &len));
    EVP_PKEY* k = EVP_PKEY_new();
    // One byte too many is refused by length with -30, and the same key object can still be filled
    // by the next call.
    EXPECT_EQ(-30, pubIn(xy, 65, &k));
    ASSERT_EQ(1, pubIn(xy, 64, &k));
    ASSERT_EQ(1, pubOut(k, back, &len));
    EXPECT_EQ(0, memcmp(xy, back, 64));
    xy[63] ^= 1;  // off the curve
    EVP_PKEY* off = EVP_PKEY_new();
    EXPECT_NE(1, pubIn(xy, 64, &off));
    EVP_PKEY_free(off);
    EVP_PKEY_free(k);
    // P-256 points are not SM2 points.
    EVP_PKEY* p256 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    // The point would fit in 64 bytes just as well, so it is the curve that has to be checked, not
    // the size.
    EXPECT_EQ(-13, pubOut(p256, back, &len));
    EVP_PKEY_free(p256);
    // The private encoding decodes again.
    unsigned char d[32], d2[32];
    ASSERT_EQ(1, priOut(m_kc[1]->m_key, d, &len));
    EVP_PKEY* pk = EVP_PKEY_new();
    ASSERT_EQ(1, priIn(d, 32, &pk));
    unsigned char* der = nullptr;
    // Encoding the imported key to DER and decoding it with OpenSSL shows that it is a complete
    // key and not just a holder for the private number.
    int derLen = i2d_PrivateKey(pk, &der);
    ASSERT_GT(derLen, 0);
    const unsigned char* p = der;
    EVP_PKEY* again = d2i_AutoPrivateKey(nullptr, &p, derLen);
    ASSERT_NE(nullptr, again);
    ASSERT_EQ(1, priOut(again, d2, &len));
    EXPECT_EQ(0, memcmp(d, d2, 32));
    // This compares the public halves too, so the imported private number must lead to the point
    // of the original key.
    EXPECT_EQ(1, EVP_PKEY_eq(again, m_kc[1]->m_key));
    OPENSSL_free(der);
    EVP_PKEY_free(again);
    EVP_PKEY_free(pk);
    // A short number is padded on the left; a wide or zero one is refused.
    BIGNUM* bn = BN_new();
    unsigned char f[32];
    BN_set_word(bn, 0x0102);
    EXPECT_EQ(1, bn2bin(bn, f, 32));
    // 0x0102 takes two bytes and ends the field: bytes 0 to 29 are zero, byte 30 is 1 and byte 31
    // is 2.
    EXPECT_EQ(0, f[29]);
    EXPECT_EQ(1, f[30]);
    BN_zero(bn);
    EXPECT_EQ(0, bn2bin(bn, f, 32));
    // Bit 263 makes a number of 264 bits, which is 33 bytes and one more than the field holds.
    BN_set_bit(bn, 263);
    EXPECT_EQ(0, bn2bin(bn, f, 32));
    BN_free(bn);
}

TEST_F(SkfSm2Test, KeyFileLivesUnderTheInstallationWithSafeModes)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    auto writePair = EngineSymbol<int (*)(const unsigned char*, const unsigned char*)>("WriteKeyPair");
    auto readPub = EngineSymbol<int (*)(unsigned char*, int)>("ReadPubKey");
    ASSERT_TRUE(writePair && readPub);
    unsigned char pri[32], pub[64], got[64];
    memset(pri, 7, sizeof(pri));
    memset(pub, 9, sizeof(pub));
    const std::string path = "/opt/velmar/data/111.key";
    ASSERT_EQ(1, writePair(pri, pub));
    // lstat describes the entry itself, so a link in this place would not pass for the file it
    // points to.
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // 32 bytes of private key and 64 of public key.
    EXPECT_EQ(96, st.st_size);
    ASSERT_EQ(1, readPub(got, 1));
    // The first 32 bytes of the file are filled with 7 and the rest with 9, so a read from the
    // wrong offset would be noticed.
    EXPECT_EQ(0, memcmp(pub, got, 64));
    // A link in the file's place is not followed.
    unlink(path.c_str());
    // The target has the right size of 96 bytes, so a refusal must come from the link and not from
    // the length. The two refusals also answer differently, -1 here and -2 for the short file.
    WriteFile("/opt/velmar/data/elsewhere", std::string(96, 'x'), 0600);
    ASSERT_EQ(0, symlink("/opt/velmar/data/elsewhere", path.c_str()));
    EXPECT_EQ(-1, readPub(got, 1));
    unlink(path.c_str());
    // A short file is refused.
    WriteFile(path, std::string(95, 'x'), 0600);
    EXPECT_EQ(-2, readPub(got, 1));
    unlink(path.c_str());
}

// The engine offers its SM2 ASN.1 method through its selector for the SM2
// key type alone and registers it nowhere: OpenSSL's own P-256 and SM2
// keys still encode and decode through OpenSSL.
TEST_F(SkfSm2Test, Asn1MethodOfferedForSm2Alone)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    const EVP_PKEY_ASN1_METHOD* ours = ENGINE_get_pkey_asn1_meth(m_engine, NID_sm2);
    ASSERT_NE(nullptr, ours);
    const char* pem = nullptr;
    int id = 0;
    EVP_PKEY_asn1_get0_info(&id, nullptr, nullptr, nullptr, &pem, ours);
    EXPECT_EQ(NID_sm2, id);
    EXPECT_STREQ("Talvern Varnolt ASN1 METHOD", pem);
    // The refused lookup may leave an error in OpenSSL's queue. The mark lets the test drop that
    // error without touching older ones.
    ERR_set_mark();
    EXPECT_EQ(nullptr, ENGINE_get_pkey_asn1_meth(m_engine, EVP_PKEY_EC));
    ERR_pop_to_mark();
    const int* nids = nullptr;
    // Called with a null method pointer, the selector returns how many key types it serves and
    // sets the list of them.
    ASSERT_EQ(1, ENGINE_get_pkey_asn1_meths(m_engine)(m_engine, nullptr, &nids, 0));
    EXPECT_EQ(NID_sm2, nids[0]);
    // These lookups search OpenSSL's global table, unlike the ones above that ask the engine
    // directly. Null means that the engine is not a default for the type.
    EXPECT_EQ(nullptr, ENGINE_get_pkey_asn1_meth_engine(NID_sm2));
    EXPECT_EQ(nullptr, ENGINE_get_pkey_asn1_meth_engine(EVP_PKEY_EC));

    const struct {
        const char* type;
        const char* curve;
    } cases[] = {{"EC", "P-256"}, {"SM2", nullptr}};
    for (const auto& c : cases) {
        // The key generator takes a curve name as an extra argument for EC but none for SM2, so
        // two calls are needed.
        EVP_PKEY* key = c.curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, c.type, c.curve)
                                : EVP_PKEY_Q_keygen(nullptr, nullptr, c.type);
        ASSERT_NE(nullptr, key) << c.type;
        unsigned char* der = nullptr;
        int len = i2d_PUBKEY(key, &der);
        // The decoder moves the pointer it is given, so it gets a copy and der still points to the
        // start for freeing.
        const unsigned char* p = der;
        EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, len);
        OPENSSL_free(der);
        // A null pointer makes the encoder allocate a new buffer. Left as it was, it would be
        // written through after being freed.
        der = nullptr;
        len = i2d_PrivateKey(key, &der);
        p = der;
        EVP_PKEY* priv = d2i_AutoPrivateKey(nullptr, &p, len);
        OPENSSL_free(der);
        for (EVP_PKEY* decoded : {pub, priv}) {
            ASSERT_NE(nullptr, decoded) << c.type;
            EXPECT_TRUE(EVP_PKEY_is_a(decoded, c.type)) << c.type;
            EXPECT_EQ(1, EVP_PKEY_eq(decoded, key)) << c.type;
            // A decoded key must carry neither the engine's ASN.1 method nor a reference to the
            // engine, which would keep the engine in use.
            EXPECT_NE(ours, EVP_PKEY_get0_asn1(decoded)) << c.type;
            EXPECT_EQ(nullptr, EVP_PKEY_get0_engine(decoded)) << c.type;
        }
        EVP_PKEY_free(pub);
        EVP_PKEY_free(priv);
        EVP_PKEY_free(key);
    }
}

TEST_F(SkfSm2Test, OpenSslsOwnUsersLeaveTheEngineUnloadable)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    // Engine work first, then OpenSSL's own SM2 and P-256 in the same process.
    ASSERT_FALSE(EngineSign("before").empty());
    // Having worked with the engine must not have made it the default for any of these, or
    // OpenSSL's own calls below would pick it up and hold it.
    EXPECT_EQ(nullptr, ENGINE_get_digest_engine(NID_sm3));
    EXPECT_EQ(nullptr, ENGINE_get_pkey_meth_engine(NID_sm2));
    EXPECT_EQ(nullptr, ENGINE_get_pkey_meth_engine(EVP_PKEY_EC));
    EXPECT_EQ(nullptr, ENGINE_get_pkey_asn1_meth_engine(EVP_PKEY_EC));
    // A copy is signed again, so the fixture's certificate keeps its issuer's signature.
    X509* cert = X509_dup(m_kc[0]->m_cert);
    EXPECT_GT(X509_sign(cert, m_kc[1]->m_key, EVP_sm3()), 0);
    X509_free(cert);
    Bytes theirs = OpenSslSign(m_kc[1]->m_key, "own");
    EXPECT_EQ(1, OpenSslVerify(m_kc[1]->m_key, theirs, "own"));
    EVP_PKEY* p256 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(nullptr, p256);
    unsigned char* der = nullptr;
    int derLen = i2d_PUBKEY(p256, &der);
    const unsigned char* p = der;
    EVP_PKEY* decoded = d2i_PUBKEY(nullptr, &p, derLen);
    ASSERT_NE(nullptr, decoded);
    EXPECT_EQ(1, EVP_PKEY_eq(decoded, p256));
    EXPECT_TRUE(EVP_PKEY_is_a(decoded, "EC"));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char sig[80];
    size_t sigLen = sizeof(sig);
    // The key's DER bytes serve as the message to sign. The signature is then checked with the
    // decoded key, not the original.
    EXPECT_TRUE(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, p256) == 1 &&
                EVP_DigestSign(md, sig, &sigLen, der, static_cast<size_t>(derLen)) == 1);
    EVP_MD_CTX_free(md);
    md = EVP_MD_CTX_new();
    EXPECT_TRUE(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, decoded) == 1 &&
                EVP_DigestVerify(md, sig, sigLen, der, static_cast<size_t>(derLen)) == 1);
    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
    EVP_PKEY_free(decoded);
    EVP_PKEY_free(p256);
    // The engine's own keys go first; then it finishes and unloads.
    EVP_PKEY_free(m_sign);
    EVP_PKEY_free(m_enc);
    m_sign = m_enc = nullptr;
    EXPECT_EQ(1, ENGINE_finish(m_engine));
    // Clearing the flag, and the pointer after unloading, stops TearDown from finishing and
    // freeing the engine a second time.
    m_inited = false;
    UnloadEngine(m_engine);
    m_engine = nullptr;
    // With RTLD_NOLOAD, null means that the library is no longer in the process. A reference left
    // behind by one of the steps above would have kept it loaded.
    EXPECT_EQ(nullptr, dlopen(QG_SKF_ENGINE_PATH, RTLD_NOW | RTLD_NOLOAD));
}

}  // namespace
}  // namespace skftest
