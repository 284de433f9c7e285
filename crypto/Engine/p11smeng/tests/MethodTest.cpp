// SM2 key methods of the token engine: token signatures OpenSSL verifies,
// OpenSSL ciphertexts the token decrypts, work keys sealed for the token.
#include "P11EngineFixture.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

namespace p11test {
namespace {

// Gives each test a logged-in token with a signing and an encryption certificate in one container,
// and wraps the two-step EVP calls. The helpers return the EVP result, or -99 when the context or
// its init failed. Googletest skips the test body if the login in SetUp fails.
class P11MethodTest : public CP11EngineTest {
protected:
    void SetUp() override
    {
        CP11EngineTest::SetUp();
        Add(*s_sign, CALG_ECC_SIGN, "ExchContainer");
        Add(*s_enc, CALG_ECC_KEYX, "ExchContainer");
        ASSERT_EQ(1, Login("12345678"));
    }

    // Loads the signing key through the engine. The caller frees it and must check for null.
    EVP_PKEY* LoadedKey() { return ENGINE_load_private_key(s_engine, "sign", nullptr, nullptr); }

    // The token signature of the message through the engine's key method.
    int Sign(EVP_PKEY* key, const std::string& msg, std::vector<unsigned char>& sig)
    {
        // EVP_PKEY_sign takes a finished digest, so the message is hashed here first, for this
        // key.
        std::vector<unsigned char> e = Sm2Digest(key, msg);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, s_engine);
        size_t len = 0;
        // The call without a buffer asks for the length alone; the second call signs.
        int rc = ctx && EVP_PKEY_sign_init(ctx) == 1 ? EVP_PKEY_sign(ctx, nullptr, &len, e.data(), e.size()) : -99;
        if (rc == 1) {
            // The largest DER form: 2 header bytes and two integers of 2 + 33 bytes each, where
            // the 33rd byte is a zero that keeps the number positive.
            EXPECT_EQ(72u, len);
            sig.assign(len, 0);
            rc = EVP_PKEY_sign(ctx, sig.data(), &len, e.data(), e.size());
            // The real signature can be shorter than the room asked for, 70 bytes when neither
            // integer needs the extra zero, and trailing bytes would make it invalid.
            sig.resize(len);
        }
        EVP_PKEY_CTX_free(ctx);
        return rc;
    }

    // OpenSSL's own SM2 encryption (DER SM2Cipher).
    static std::vector<unsigned char> OpensslEncrypt(EVP_PKEY* key, const std::vector<unsigned char>& plain)
    {
        // The guard has to stand before the context is created, as that is when the implementation
        // is chosen. The property query then asks for OpenSSL's default provider.
        CWithoutEngine openssl;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, "provider=default");
        size_t len = 0;
        std::vector<unsigned char> out;
        if (ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
            EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size()) == 1) {
            // The length query may give an upper bound, so the buffer is cut to the written length
            // afterwards. Callers see a failure as an empty vector.
            out.assign(len, 0);
            if (EVP_PKEY_encrypt(ctx, out.data(), &len, plain.data(), plain.size()) == 1)
                out.resize(len);
            else
                out.clear();
        }
        EVP_PKEY_CTX_free(ctx);
        return out;
    }

    // The contents of out count only when 1 is returned. If the length query is refused, out keeps
    // what an earlier call left in it.
    int Decrypt(EVP_PKEY* key, const std::vector<unsigned char>& in, std::vector<unsigned char>& out)
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, s_engine);
        size_t len = 0;
        int rc = ctx && EVP_PKEY_decrypt_init(ctx) == 1 ? EVP_PKEY_decrypt(ctx, nullptr, &len, in.data(), in.size())
                                                         : -99;
        if (rc == 1) {
            out.assign(len, 0);
            rc = EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size());
            out.resize(len);
        }
        EVP_PKEY_CTX_free(ctx);
        return rc;
    }
};

TEST_F(P11MethodTest, TokenSignaturesVerifyWithOpenssl)
{
    EVP_PKEY* key = LoadedKey();
    ASSERT_NE(nullptr, key);
    // Compares the public parts, so the loaded key must belong to the certificate on the token.
    EXPECT_EQ(1, EVP_PKEY_eq(key, s_sign->m_key));
    // The empty message leaves nothing to hash but what SM2 puts before it, and 1000 bytes run
    // over many SM3 blocks.
    for (const std::string& msg : std::vector<std::string>{"client authentication", "", std::string(1000, 'x')}) {
        std::vector<unsigned char> sig;
        ASSERT_EQ(1, Sign(key, msg, sig)) << msg.size();
        // The token's raw r || s reaches OpenSSL as DER.
        EXPECT_EQ(0x30, sig[0]);
        EXPECT_TRUE(OpensslVerifies(s_sign->m_key, msg, sig)) << msg.size();
        // A changed message must fail, which shows that the check above does not accept just
        // anything.
        EXPECT_FALSE(OpensslVerifies(s_sign->m_key, msg + "!", sig));
    }
    // A token that refuses to sign fails the operation.
    SoftP11_Fail("C_Sign", CKR_DEVICE_ERROR);
    std::vector<unsigned char> sig;
    EXPECT_NE(1, Sign(key, "m", sig));
    EVP_PKEY_free(key);
}

// The token signs a 32-byte digest into a DER signature of at most 72
// bytes: any other input, or less room, is refused before the token.
TEST_F(P11MethodTest, SignInputAndRoomLimits)
{
    EVP_PKEY* key = LoadedKey();
    ASSERT_NE(nullptr, key);
    const std::vector<unsigned char> e = Sm2Digest(key, "limits");
    ASSERT_EQ(32u, e.size());
    std::vector<unsigned char> longer = e;
    longer.push_back(0x01);
    // Each refused row is one step from the accepted one: one byte less room, one byte less digest
    // or one byte more.
    const struct {
        const char* what;
        std::vector<unsigned char> tbs;
        size_t room;
        bool signs;
    } cases[] = {
        {"digest, room 72", e, 72, true},
        {"digest, room 71", e, 71, false},
        {"31 bytes", std::vector<unsigned char>(e.begin(), e.end() - 1), 72, false},
        {"33 bytes", longer, 72, false},
    };
    for (const auto& c : cases) {
        // The counter tells a refusal by the engine from one by the token: it must stay still for
        // refused rows and rise by one for the accepted row.
        const int before = SoftP11_Calls("C_Sign");
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, s_engine);
        ASSERT_EQ(1, EVP_PKEY_sign_init(ctx));
        std::vector<unsigned char> sig(c.room);
        size_t len = c.room;
        // Room of 71 is refused even though the finished signature may well be shorter. The limit
        // is the largest size, since the real one is unknown before the token has signed.
        EXPECT_EQ(c.signs, EVP_PKEY_sign(ctx, sig.data(), &len, c.tbs.data(), c.tbs.size()) == 1) << c.what;
        EVP_PKEY_CTX_free(ctx);
        EXPECT_EQ(before + (c.signs ? 1 : 0), SoftP11_Calls("C_Sign")) << c.what;
        if (c.signs) {
            sig.resize(len);
            EXPECT_TRUE(OpensslVerifies(s_sign->m_key, "limits", sig)) << c.what;
        }
    }
    // Removes the errors of the refused rows from the queue.
    ERR_clear_error();
    EVP_PKEY_free(key);
}

TEST_F(P11MethodTest, DigestSigningHashesZOnce)
{
    EVP_PKEY* key = LoadedKey();
    ASSERT_NE(nullptr, key);
    const std::string msg = "twenty bytes of data";
    // If Z entered with each update, the digest would cover Z, 10 bytes, Z and 10 bytes, and
    // OpenSSL would reject the signature. The second round catches state left on the key that
    // would make the new context leave Z out.
    for (int round = 0; round < 2; ++round) {
        // Two updates of 10 bytes, the digest's Z entering once; a new init adds it again.
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        ASSERT_EQ(1, EVP_DigestSignInit(md, nullptr, EVP_sm3(), s_engine, key));
        ASSERT_EQ(1, EVP_DigestSignUpdate(md, msg.data(), 10));
        ASSERT_EQ(1, EVP_DigestSignUpdate(md, msg.data() + 10, 10));
        size_t len = 0;
        // Asking for the length must not finish the digest, because the next call on the same
        // context still has to produce the signature.
        ASSERT_EQ(1, EVP_DigestSignFinal(md, nullptr, &len));
        std::vector<unsigned char> sig(len);
        ASSERT_EQ(1, EVP_DigestSignFinal(md, sig.data(), &len));
        sig.resize(len);
        EVP_MD_CTX_free(md);
        EXPECT_TRUE(OpensslVerifies(s_sign->m_key, msg, sig)) << round;
    }
    EVP_PKEY_free(key);
}

TEST_F(P11MethodTest, VerificationTakesRawAndDer)
{
    EVP_PKEY* key = LoadedKey();
    ASSERT_NE(nullptr, key);
    std::vector<unsigned char> der;
    ASSERT_EQ(1, Sign(key, "payload", der));
    std::vector<unsigned char> e = Sm2Digest(key, "payload");
    // d2i_ECDSA_SIG moves the pointer past what it parsed, so it gets a copy and not the vector's
    // own pointer.
    const unsigned char* p = der.data();
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(nullptr, s);
    std::vector<unsigned char> raw(64);
    // Padding to 32 bytes keeps both halves in place: a number of 31 bytes gets one leading zero,
    // and the second half still starts at offset 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(s), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), raw.data() + 32, 32);
    ECDSA_SIG_free(s);
    std::vector<unsigned char> broken = raw;
    broken[5] ^= 1;
    std::vector<unsigned char> trailing = der;  // a whole signature and more
    trailing.push_back(0x00);
    struct Case {
        // The three-byte value announces a sequence of two bytes and carries one, so it is neither
        // DER nor 64 bytes of raw signature.
        std::vector<unsigned char> sig;
        bool valid;
    } cases[] = {{der, true}, {raw, true}, {broken, false}, {{0x30, 0x02, 0x01}, false}, {trailing, false}};
    for (const Case& c : cases) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, s_engine);
        ASSERT_EQ(1, EVP_PKEY_verify_init(ctx));
        // Comparing with 1 treats a 0 for a bad signature and a negative code for bad input alike,
        // as refusals.
        EXPECT_EQ(c.valid, EVP_PKEY_verify(ctx, c.sig.data(), c.sig.size(), e.data(), e.size()) == 1)
            << c.sig.size();
        EVP_PKEY_CTX_free(ctx);
    }
    EVP_PKEY_free(key);
}

TEST_F(P11MethodTest, OpensslCiphertextsDecryptWithTheEncryptionKey)
{
    // Index 1 selects the encryption key; the key handed back is freed at the end of the test.
    basickey_st enc{0, 1, nullptr};
    ASSERT_EQ(1, Ctrl(TSE_GET_BASICKEY, &enc));
    std::vector<unsigned char> plain(32);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 7 + 1);
    std::vector<unsigned char> ct = OpensslEncrypt(s_enc->m_key, plain);
    ASSERT_FALSE(ct.empty());
    EXPECT_EQ(0x30, ct[0]);  // OpenSSL's DER SM2Cipher
    std::vector<unsigned char> out;
    ASSERT_EQ(1, Decrypt(enc.evpBasicKey, ct, out));
    EXPECT_EQ(plain, out);
    // A ciphertext for the sign key is not the encryption key's.
    std::vector<unsigned char> forSign = OpensslEncrypt(s_sign->m_key, plain);
    // The ciphertext is well formed here, and the key alone is wrong.
    EXPECT_NE(1, Decrypt(enc.evpBasicKey, forSign, out));
    // Nor is a whole ciphertext followed by more bytes: refused before the token.
    std::vector<unsigned char> trailing = ct;
    trailing.push_back(0x00);
    // An unchanged count after the call shows that the refusal came before the token was asked.
    int decrypts = SoftP11_Calls("C_Decrypt");
    EXPECT_NE(1, Decrypt(enc.evpBasicKey, trailing, out));
    EXPECT_EQ(decrypts, SoftP11_Calls("C_Decrypt"));

    // The engine's own cipher blob decrypts; a bad one never reaches the token.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(enc.evpBasicKey, s_engine);
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx));
    // The blob needs the plaintext's length and 100 bytes: one byte less
    // room is refused, not overrun (exactly sized, for the sanitizer).
    std::vector<unsigned char> small(131);
    size_t len = small.size();
    EXPECT_NE(1, EVP_PKEY_encrypt(ctx, small.data(), &len, plain.data(), plain.size()));
    // 32 bytes of plaintext and 100 bytes around them make exactly 132.
    std::vector<unsigned char> blob(132);
    len = blob.size();
    ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, blob.data(), &len, plain.data(), plain.size()));
    EVP_PKEY_CTX_free(ctx);
    ASSERT_EQ(132u, len);
    ASSERT_EQ(1, Decrypt(enc.evpBasicKey, blob, out));
    EXPECT_EQ(plain, out);
    // Blobs whose length field is not 32 or overruns the bytes they carry,
    // each in a buffer of exactly its size (the sanitizer build flags any
    // read past it).
    const struct {
        // Written over the length at offset 96, just before the data at offset 100. The rows claim
        // 16 bytes where 32 follow, 33 where 32 follow, and the right 32 where one byte has been
        // cut off.
        uint32_t field;
        size_t carried;
    } bad[] = {{16, 32}, {33, 32}, {32, 31}};
    for (const auto& c : bad) {
        std::vector<unsigned char> cut(blob.begin(), blob.begin() + 100 + static_cast<long>(c.carried));
        // The field is copied in the machine's own byte order, which is the order this test
        // expects the engine to read.
        memcpy(cut.data() + 96, &c.field, sizeof(c.field));
        int before = SoftP11_Calls("C_Decrypt");
        EXPECT_NE(1, Decrypt(enc.evpBasicKey, cut, out)) << c.field << " over " << c.carried;
        EXPECT_EQ(before, SoftP11_Calls("C_Decrypt")) << c.field << " over " << c.carried;
    }
    EVP_PKEY_free(enc.evpBasicKey);
}

TEST_F(P11MethodTest, ImportedWorkKeys)
{
    std::vector<unsigned char> wk(16, 0x5a), iv(16, 0x11), kek32(32, 0x42);
    basickey_st enc{0, 1, nullptr};
    ASSERT_EQ(1, Ctrl(TSE_GET_BASICKEY, &enc));
    // The work key encrypted by OpenSSL for the token's encryption key, which the engine must have
    // the token open again.
    std::vector<unsigned char> sealed = OpensslEncrypt(s_enc->m_key, wk);
    struct Case {
        // The mode says how kek is to be read. With TSE_SYM_KEK_NULL it is the key itself, and the
        // first 16 of its 32 bytes are used. With TSE_SYM_KEK_PK it is a ciphertext: -5 answers a
        // missing key and -4 bytes that do not decrypt. A mode without support or a cipher other
        // than SM4 has its own code.
        unsigned mode;
        const EVP_CIPHER* cipher;
        EVP_PKEY* key;
        std::vector<unsigned char> kek;
        int expected;
        std::vector<unsigned char> wk;
    } cases[] = {
        {TSE_SYM_KEK_NULL, EVP_sm4_cbc(), nullptr, kek32, 1, std::vector<unsigned char>(16, 0x42)},
        {TSE_SYM_KEK_PK, EVP_sm4_cbc(), enc.evpBasicKey, sealed, 1, wk},
        {TSE_SYM_KEK_PK, EVP_sm4_cbc(), nullptr, sealed, -5, {}},
        {TSE_SYM_KEK_PK, EVP_sm4_cbc(), enc.evpBasicKey, kek32, -4, {}},
        {TSE_SYM_KEK_MK, EVP_sm4_cbc(), nullptr, kek32, -10, {}},
        {9, EVP_sm4_cbc(), nullptr, kek32, -30, {}},
        {TSE_SYM_KEK_NULL, EVP_aes_128_cbc(), nullptr, kek32, -2, {}},
    };
    for (const Case& c : cases) {
        // Starts zeroed, so the null checks at the end of the loop also show that a refused import
        // handed out no buffers.
        import_key_with_iv_st rec{};
        rec.cipher = c.cipher;
        rec.nMode = c.mode;
        rec.pKey = c.key;
        // The record wants a non-const pointer. The bytes belong to the table, which outlives the
        // call.
        rec.kek = const_cast<unsigned char*>(c.kek.data());
        rec.nKeK = static_cast<unsigned>(c.kek.size());
        rec.keiv = iv.data();
        rec.nKeIv = 16;
        EXPECT_EQ(c.expected, Ctrl(TSE_IMPORT_KEY_WITH_IV, &rec)) << c.mode;
        if (c.expected == 1) {
            ASSERT_NE(nullptr, rec.wk);
            EXPECT_EQ(c.wk, std::vector<unsigned char>(rec.wk, rec.wk + 16));
            EXPECT_EQ(iv, std::vector<unsigned char>(rec.iv, rec.iv + 16));
            // The buffers of a successful import belong to the engine's record until this command
            // releases them, and it must reset both pointers, as checked below.
            EXPECT_EQ(1, Ctrl(TSE_DESTROY_IMPORTKEY_WITH_IV, &rec));
        }
        EXPECT_EQ(nullptr, rec.wk);
        EXPECT_EQ(nullptr, rec.iv);
    }
    EVP_PKEY_free(enc.evpBasicKey);
}

// Key agreement is plain ECDH on the curve: both sides reach the x
// coordinate of the shared point, 32 bytes, whichever side derives.
TEST_F(P11MethodTest, DeriveIsPlainEcdhBothWays)
{
    EVP_PKEY *a = nullptr, *b = nullptr;
    {
        // The guard ends with this block, so key making runs under it and the derivations below do
        // not.
        CWithoutEngine openssl;  // OpenSSL makes the keys
        a = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        b = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    }
    ASSERT_TRUE(a && b);
    // The shared point computed here: a's private number times b's point.
    const EC_KEY* ea = EVP_PKEY_get0_EC_KEY(a);
    const EC_KEY* eb = EVP_PKEY_get0_EC_KEY(b);
    ASSERT_TRUE(ea && eb);
    const EC_GROUP* group = EC_KEY_get0_group(ea);
    EC_POINT* shared = EC_POINT_new(group);
    BIGNUM* x = BN_new();
    ASSERT_EQ(1,
              EC_POINT_mul(group, shared, nullptr, EC_KEY_get0_public_key(eb), EC_KEY_get0_private_key(ea), nullptr));
    ASSERT_EQ(1, EC_POINT_get_affine_coordinates(group, shared, x, nullptr, nullptr));
    std::vector<unsigned char> want(32);
    // Left-padded to 32 bytes, because a coordinate with leading zero bytes would otherwise come
    // out shorter than the engine's result.
    ASSERT_EQ(32, BN_bn2binpad(x, want.data(), 32));
    BN_free(x);
    EC_POINT_free(shared);
    // Both sides are compared with the value computed here and not just with each other, so an
    // error common to both would still show.
    for (int side = 0; side < 2; ++side) {
        EVP_PKEY* own = side ? b : a;
        EVP_PKEY* peer = side ? a : b;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, s_engine);
        ASSERT_NE(nullptr, ctx);
        ASSERT_EQ(1, EVP_PKEY_derive_init(ctx));
        ASSERT_EQ(1, EVP_PKEY_derive_set_peer(ctx, peer));
        size_t len = 0;
        // The length query must answer 32 without deriving into a buffer.
        ASSERT_EQ(1, EVP_PKEY_derive(ctx, nullptr, &len));
        EXPECT_EQ(32u, len) << side;
        std::vector<unsigned char> got(32);
        len = got.size();
        ASSERT_EQ(1, EVP_PKEY_derive(ctx, got.data(), &len));
        got.resize(len);
        EXPECT_EQ(want, got) << side;
        EVP_PKEY_CTX_free(ctx);
    }
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
}

TEST_F(P11MethodTest, OtherEcKeysKeepOpensslMethods)
{
    EVP_PKEY* p256 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(nullptr, p256);
    // Taken before any P-256 work, so the comparison at the end shows that none of these
    // signatures went to the token.
    int signs = SoftP11_Calls("C_Sign");
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char sig[128];
    size_t len = sizeof(sig);
    const unsigned char msg[] = "ecdsa";
    // No engine is named, so OpenSSL picks the implementation itself, as it does for ordinary
    // callers.
    ASSERT_EQ(1, EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, p256));
    ASSERT_EQ(1, EVP_DigestSign(md, sig, &len, msg, sizeof(msg)));
    ASSERT_EQ(1, EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, p256));
    EXPECT_EQ(1, EVP_DigestVerify(md, sig, len, msg, sizeof(msg)));
    EVP_MD_CTX_free(md);
    // A low-level EC key made now has OpenSSL's method too.
    EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    // New EC keys take the process-wide default method, so an engine that had replaced that
    // default would be noticed here.
    EXPECT_EQ(EC_KEY_OpenSSL(), EC_KEY_get_method(ec));
    EC_KEY_free(ec);
    EXPECT_EQ(signs, SoftP11_Calls("C_Sign"));
    EVP_PKEY_free(p256);
}

}  // namespace
}  // namespace p11test
