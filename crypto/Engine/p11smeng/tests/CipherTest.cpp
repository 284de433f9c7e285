// The engine's SM4 ciphers against OpenSSL's SM4, what the engine offers
// without registering it, and the engine's errors in OpenSSL's queue.
#include "P11EngineFixture.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>

// The SM4-ECB object texts a host with the SM2 SKF engine provides.
extern "C" {
// Default visibility keeps these names in the test program's dynamic symbol table even when it is
// built with hidden visibility, provided the linker exports them, so a shared library loaded later
// can resolve them.
__attribute__((visibility("default"))) const char* pEngineSymECB = "1.2.156.10197.1.104.1";
__attribute__((visibility("default"))) const char* pEngineSymECBSN = "SM4-ECB";
__attribute__((visibility("default"))) const char* pEngineSymECBLN = "SM4-ECB";
}

namespace p11test {
namespace {

// Runs one complete init, update and final cycle under a fixed key and IV, so that two calls
// differ only in cipher, direction and piece sizes. A failed step gives an empty vector, which
// callers must tell apart from a result before they compare. The pieces must add up to the input
// size.
std::vector<unsigned char> Crypt(const EVP_CIPHER* c, bool enc, const std::vector<unsigned char>& in,
                                 const std::vector<size_t>& pieces, bool padding = true, bool inPlace = false)
{
    static const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static const unsigned char iv[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                         0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The spare 32 bytes leave room for the padding block that the final call adds: 100 bytes of
    // input become 112 of output.
    std::vector<unsigned char> out(in.size() + 32);
    // In place: the input is ciphered over itself (whole blocks, no padding).
    if (inPlace) std::copy(in.begin(), in.end(), out.begin());
    int total = 0, n = 0;
    // Padding is set after the init because giving a context its cipher resets the context's
    // settings.
    bool ok = EVP_CipherInit_ex(ctx, c, nullptr, key, iv, enc ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) == 1;
    size_t off = 0;
    for (size_t p : pieces) {
        // In place, the read position and the write position must coincide. They do so because
        // whole blocks without padding come out at once, which keeps total equal to off at each
        // piece.
        const unsigned char* src = inPlace ? out.data() + off : in.data() + off;
        ok = ok && EVP_CipherUpdate(ctx, out.data() + total, &n, src, static_cast<int>(p)) == 1;
        total += n;
        off += p;
    }
    // A table row whose pieces do not cover the input fails here instead of comparing a shortened
    // result.
    ok = ok && off == in.size() && EVP_CipherFinal_ex(ctx, out.data() + total, &n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return {};
    // The last count comes from the final call and has not yet been added to total.
    out.resize(static_cast<size_t>(total + n));
    return out;
}

class P11CipherTest : public CP11EngineTest {
protected:
    // Asks the engine itself by short name, bypassing OpenSSL's table of default implementations.
    // The result is null when the engine does not offer the cipher, so callers check it.
    const EVP_CIPHER* Engine(const char* sn) { return ENGINE_get_cipher(s_engine, OBJ_sn2nid(sn)); }
};

TEST_F(P11CipherTest, Sm4MatchesOpenssl)
{
    const EVP_CIPHER* cbc = Engine("SM4");
    const EVP_CIPHER* ecb = Engine("SM4-ECB");
    ASSERT_NE(nullptr, cbc);
    ASSERT_NE(nullptr, ecb);
    // The mode is checked because the short name SM4 does not say which mode it stands for; here
    // it must be CBC.
    EXPECT_EQ(EVP_CIPH_CBC_MODE, EVP_CIPHER_get_mode(cbc));
    EXPECT_EQ(EVP_CIPH_ECB_MODE, EVP_CIPHER_get_mode(ecb));
    std::vector<unsigned char> data(100);
    // The pattern wraps at 256, so index 37 gives 262, stored as 6. The 100 bytes are all
    // different, so no two blocks are equal and swapped blocks show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    struct Case {
        const char* what;
        const EVP_CIPHER* mine;
        const EVP_CIPHER* reference;
        size_t len;
        // Piece sizes for the engine's encryption; the reference gets its input in one call. With
        // 7, 40 and 53 bytes the updates yield 0, 32 and 64 bytes, and the final call pads the 4
        // left over into a last block, making 112.
        std::vector<size_t> pieces;
    } cases[] = {
        {"CBC one block", cbc, EVP_sm4_cbc(), 16, {16}},
        {"CBC 32 in one call", cbc, EVP_sm4_cbc(), 32, {32}},
        {"CBC 32 in two calls", cbc, EVP_sm4_cbc(), 32, {16, 16}},
        {"CBC padded, odd pieces", cbc, EVP_sm4_cbc(), 100, {7, 40, 53}},
        {"ECB two blocks", ecb, EVP_sm4_ecb(), 32, {32}},
        {"ECB padded", ecb, EVP_sm4_ecb(), 100, {50, 50}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> plain(data.begin(), data.begin() + static_cast<long>(c.len));
        // Padding is on here, so even the 16-byte case gives 32 bytes of ciphertext. The split
        // into 16 and the rest further down therefore has a non-empty second piece.
        std::vector<unsigned char> expected = Crypt(c.reference, true, plain, {c.len});
        std::vector<unsigned char> mine = Crypt(c.mine, true, plain, c.pieces);
        // Without this check a reference that failed and an engine that failed would compare equal
        // as two empty vectors.
        ASSERT_FALSE(expected.empty()) << c.what;
        EXPECT_EQ(expected, mine) << c.what;
        // The engine decrypts the reference's ciphertext, not its own, so an error made alike in
        // both directions cannot cancel out.
        EXPECT_EQ(plain, Crypt(c.mine, false, expected, {expected.size()})) << c.what;
        // Decryption in pieces carries the chaining from call to call.
        EXPECT_EQ(plain, Crypt(c.mine, false, expected, {16, expected.size() - 16})) << c.what;
    }
    // Output over the input, in one call and in two.
    const std::vector<unsigned char> plain(data.begin(), data.begin() + 64);
    const struct {
        const EVP_CIPHER* mine;
        const EVP_CIPHER* reference;
    } inPlace[] = {{cbc, EVP_sm4_cbc()}, {ecb, EVP_sm4_ecb()}};
    for (const auto& c : inPlace) {
        // With padding off the ciphertext keeps the 64 bytes of the plaintext, which in-place work
        // needs.
        const std::vector<unsigned char> expected = Crypt(c.reference, true, plain, {64}, false);
        ASSERT_EQ(64u, expected.size());
        for (const std::vector<size_t>& pieces : {std::vector<size_t>{64}, std::vector<size_t>{32, 32}}) {
            EXPECT_EQ(expected, Crypt(c.mine, true, plain, pieces, false, true)) << EVP_CIPHER_get_mode(c.mine);
            EXPECT_EQ(plain, Crypt(c.mine, false, expected, pieces, false, true)) << EVP_CIPHER_get_mode(c.mine);
        }
    }
}

TEST_F(P11CipherTest, OfferedOnlyToCallersNamingTheEngine)
{
    EXPECT_EQ(nullptr, ENGINE_get_cipher(s_engine, NID_aes_128_cbc));
    // This lookup goes through the table of registered implementations, where the direct lookup
    // through the engine would succeed. Null shows that having the engine loaded does not redirect
    // callers who name no engine.
    EXPECT_EQ(nullptr, ENGINE_get_cipher_engine(OBJ_sn2nid("SM4")));
    EXPECT_EQ(nullptr, ENGINE_get_pkey_asn1_meth_engine(NID_sm2));
    // OpenSSL's own SM4 keeps its name.
    const EVP_CIPHER* byName = EVP_get_cipherbyname("SM4");
    ASSERT_NE(nullptr, byName);
    EXPECT_EQ(NID_sm4_cbc, EVP_CIPHER_get_nid(byName));

    const EVP_PKEY_ASN1_METHOD* asn1 = ENGINE_get_pkey_asn1_meth(s_engine, NID_sm2);
    ASSERT_NE(nullptr, asn1);
    const char* pem = nullptr;
    const char* info = nullptr;
    int id = 0;
    // Null arguments skip the base type and the flags. The info text comes before the PEM name in
    // this call, the reverse of the declarations above.
    EVP_PKEY_asn1_get0_info(&id, nullptr, nullptr, &info, &pem, asn1);
    EXPECT_EQ(NID_sm2, id);
    EXPECT_STREQ("Talvern Varnolt ASN1 METHOD", pem);
    EXPECT_STREQ("Talvern OpenSSL Varnolt algorithm", info);
}

// The engine's reason codes reach OpenSSL's error queue with the engine's
// library, function and reason texts.
TEST_F(P11CipherTest, FailuresPushTheEnginesErrors)
{
    Add(*s_sign, CALG_ECC_SIGN, "ExchContainer");
    ASSERT_EQ(1, Login("12345678"));
    EVP_PKEY* key = ENGINE_load_public_key(s_engine, "sign", nullptr, nullptr);
    ASSERT_NE(nullptr, key);
    std::vector<unsigned char> e = Sm2Digest(key, "payload");
    // 64 bytes is the length of a raw signature, so this value gets past the form check and fails
    // in the verification itself, with reason 753 and not 750.
    std::vector<unsigned char> wrong(64, 0x5A);

    // A failed init returns -99, which also differs from 1. The later search for the reason code
    // is what tells it from the refusal the case expects.
    auto verify = [&](const std::vector<unsigned char>& sig, const std::vector<unsigned char>& dgst) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, s_engine);
        int rc = EVP_PKEY_verify_init(ctx) == 1 ? EVP_PKEY_verify(ctx, sig.data(), sig.size(), dgst.data(), dgst.size())
                                                : -99;
        EVP_PKEY_CTX_free(ctx);
        return rc;
    };
    auto badBlock = [&]() {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        unsigned char k[16] = {0}, in[16] = {0}, out[32];
        // EVP_Cipher hands the 5 bytes straight to the cipher. EVP_EncryptUpdate would hold them
        // back until a block was full, and the engine would not see a partial one.
        int rc = EVP_EncryptInit_ex(ctx, ENGINE_get_cipher(s_engine, OBJ_sn2nid("SM4")), nullptr, k, k) == 1
                     ? EVP_Cipher(ctx, out, in, 5)
                     : -99;
        EVP_CIPHER_CTX_free(ctx);
        return rc;
    };
    struct Case {
        const char* what;
        std::function<int()> run;
        const char* function;
        int reason;
        const char* reasonText;
    } cases[] = {
        {"signature of no form", [&] { return verify({0x30, 0x02, 0x01}, e); }, "ECDSA_VERIFY", 750,
         "TSE_R_ECDSA_VERIFY_PARAM_INVALID"},
        {"short digest", [&] { return verify(wrong, {1, 2, 3}); }, "ECDSA_VERIFY", 750,
         "TSE_R_ECDSA_VERIFY_PARAM_INVALID"},
        {"signature that does not verify", [&] { return verify(wrong, e); }, "ECDSA_VERIFY", 753,
         "TSE_R_ECDSA_VERIFY_SIGN_FAILED"},
        {"partial cipher block", badBlock, "CIPHER_UPDATE", 690, "TSE_R_CIPHER_UPDATE_PARAM_FAILED"},
    };
    for (const Case& c : cases) {
        // Entries left by the previous case must go first, since three of the four cases share a
        // function and two share a reason.
        ERR_clear_error();
        EXPECT_NE(1, c.run()) << c.what;
        const char* func = nullptr;
        unsigned long code = 0, last = 0;
        // Takes entries oldest first and skips those with other reasons. Stopping at the match
        // leaves func with the name that belongs to it, and code stays 0 when nothing matches.
        while ((last = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr)) != 0)
            if (ERR_GET_REASON(last) == c.reason) {
                code = last;
                break;
            }
        ASSERT_NE(0u, code) << c.what;
        // The search compared the reason number alone, which another library may use too; the
        // library text settles whose error it is.
        EXPECT_STREQ("tvn_varnoltbengine", ERR_lib_error_string(code)) << c.what;
        EXPECT_STREQ(c.reasonText, ERR_reason_error_string(code)) << c.what;
        EXPECT_STREQ(c.function, func) << c.what;
    }
    ERR_clear_error();
    EVP_PKEY_free(key);
}

}  // namespace
}  // namespace p11test
