// The OpenSSL objects against the openssl tool's answers, and their sizes,
// chunk handling and failures.
#include "app_ike/crypto/crypto.h"

#include "IkeCryptoFixture.h"
#include "support/standin_crypter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using IkeOpensslPlugin = IkeCryptoFixture;

// These deleters let unique_ptr release the C objects through their own delete functions, also
// when an ASSERT leaves a test early. unique_ptr does not call its deleter for null, so a failed
// creation needs no special care.
struct CrypterDeleter {
    void operator()(crypter_t* p) const { crypto_crypter_delete(p); }
};
struct SignerDeleter {
    void operator()(signer_t* p) const { crypto_signer_delete(p); }
};
struct HasherDeleter {
    void operator()(hasher_t* p) const { crypto_hasher_delete(p); }
};
using CrypterPtr = std::unique_ptr<crypter_t, CrypterDeleter>;
using SignerPtr = std::unique_ptr<signer_t, SignerDeleter>;
using HasherPtr = std::unique_ptr<hasher_t, HasherDeleter>;

}

TEST_F(IkeOpensslPlugin, CrypterKnownAnswers)
{
    // A key size of 0 asks for the algorithm's default. Each `len` is a whole number of blocks,
    // since no padding is added: 24 bytes are three 8-byte blocks for 3DES, and 1408 bytes are 88
    // blocks of 16 for SM4.
    struct {
        encryption_algorithm_t alg;
        int key_size;
        const char* tool_cipher;
        size_t len;
    } cases[] = {
        {ENCR_SM4, 16, "sm4-cbc", 16},
        {ENCR_SM4, 0, "sm4-cbc", 1408},
        {ENCR_AES_CBC, 16, "aes-128-cbc", 64},
        {ENCR_AES_CBC, 32, "aes-256-cbc", 32},
        {ENCR_3DES, 0, "des-ede3-cbc", 24},
        {ENCR_CAMELLIA_CBC, 24, "camellia-192-cbc", 48},
    };
    // Moves on with every use, so key, IV and plaintext are each made from a different seed, in
    // each case.
    unsigned seed = 1;
    for (const auto& c : cases) {
        CrypterPtr crypter(crypto_crypter_new(c.alg, c.key_size));
        ASSERT_NE(nullptr, crypter) << c.tool_cipher;
        Bytes key = Pattern(crypter_get_key_size(crypter.get()), seed++);
        Bytes iv = Pattern(crypter_get_iv_size(crypter.get()), seed++);
        Bytes plain = Pattern(c.len, seed++);
        ASSERT_TRUE(crypter_set_key(crypter.get(), Chunk(key)));
        // An empty output chunk makes the crypter allocate the result, which the caller then frees
        // with vchar_delete. A chunk that already has a buffer is written in place instead.
        chunk_t out = vchar_empty;
        ASSERT_TRUE(crypter_encrypt(crypter.get(), Chunk(plain), Chunk(iv), &out)) << c.tool_cipher;
        EXPECT_EQ(c.len, out.len);
        std::string in = Input(plain);
        // -nopad matches the crypter, whose output is as long as its input. od and tr turn the
        // tool's binary output into one unbroken hex string that can be compared with ToHex.
        std::string ref = Openssl("enc -" + std::string(c.tool_cipher) + " -nopad -K " + ToHex(key) + " -iv " +
                                  ToHex(iv) + " -in " + in + " | od -An -v -tx1 | tr -d ' \\n'");
        EXPECT_EQ(ref, ToHex(out)) << c.tool_cipher;
        chunk_t back = vchar_empty;
        // The key stays in the object but the IV is passed with each call, so decryption needs the
        // same IV again.
        ASSERT_TRUE(crypter_decrypt(crypter.get(), out, Chunk(iv), &back));
        EXPECT_EQ(ToHex(plain), ToHex(back)) << c.tool_cipher;
        vchar_delete(&out);
        vchar_delete(&back);
    }
}

TEST_F(IkeOpensslPlugin, CrypterKeySizes)
{
    // What happens to an unsuitable size depends on the algorithm: SM4 asked for 32 still gives
    // 16, while AES asked for 24 and Blowfish asked for 4 or 57 are refused. Blowfish accepts 56
    // and defaults to 16.
    struct {
        encryption_algorithm_t alg;
        int asked;
        int got;  // 0: cannot be created
    } cases[] = {
        {ENCR_SM4, 32, 16}, {ENCR_SM4, 0, 16},       {ENCR_AES_CBC, 0, 16},  {ENCR_AES_CBC, 24, 0},
        {ENCR_AES_CBC, 32, 32}, {ENCR_CAMELLIA_CBC, 8, 0}, {ENCR_BLOWFISH, 4, 0}, {ENCR_BLOWFISH, 0, 16},
        {ENCR_BLOWFISH, 56, 56}, {ENCR_BLOWFISH, 57, 0}, {ENCR_DES, 16, 0},    {ENCR_3DES, 24, 24},
        {ENCR_QX_USR1, 32, 0},  {ENCR_SM1, 16, 0},    {ENCR_NULL, 0, 0},
    };
    for (const auto& c : cases) {
        // Calls the plugin's own constructor rather than crypto_crypter_new, so that no other
        // registered implementation can answer for a cipher this one refuses.
        crypter_t* p = openssl_crypter_new(c.alg, c.asked);
        EXPECT_EQ(c.got, p == nullptr ? 0 : crypter_get_key_size(p)) << c.alg << "/" << c.asked;
        // Also reached with null, for each refused row.
        crypto_crypter_delete(p);
    }
    CrypterPtr sm4(crypto_crypter_new(ENCR_SM4, 0));
    EXPECT_EQ(16, crypter_get_block_size(sm4.get()));
    EXPECT_EQ(16, crypter_get_iv_size(sm4.get()));
    // The accessors answer 0 for a null crypter, and setting a key on it reports failure.
    EXPECT_EQ(0, crypter_get_block_size(nullptr));
    EXPECT_EQ(0, crypter_get_key_size(nullptr));
    EXPECT_FALSE(crypter_set_key(nullptr, vchar_empty));
}

TEST_F(IkeOpensslPlugin, CrypterChunksAndFailures)
{
    CrypterPtr crypter(crypto_crypter_new(ENCR_SM4, 16));
    ASSERT_NE(nullptr, crypter);
    Bytes key = Pattern(16, 3);
    Bytes iv = Pattern(16, 4);
    ASSERT_TRUE(crypter_set_key(crypter.get(), Chunk(key)));

    // not a whole number of blocks
    Bytes odd = Pattern(20, 5);
    chunk_t out = vchar_empty;
    // 20 bytes are one block and 4 bytes more. With padding off the rest cannot be completed, so
    // the error appears in the final step and not in the parameter check.
    EXPECT_FALSE(crypter_encrypt(crypter.get(), Chunk(odd), Chunk(iv), &out));
    EXPECT_NE(std::string::npos, Trace().find("EVP_CipherFinal_ex error!"));
    // Released after the failure too, because the variable is used again as the output of the
    // decrypt call below.
    vchar_delete(&out);

    // an output buffer too short is refused untouched
    Bytes plain = Pattern(32, 6);
    // 16 bytes of room for a 32-byte result. The 0xEE fill would show even a partial write, so the
    // refusal has to come before any output.
    Bytes small(16, 0xEE);
    chunk_t short_out = Chunk(small);
    EXPECT_FALSE(crypter_encrypt(crypter.get(), Chunk(plain), Chunk(iv), &short_out));
    EXPECT_EQ(Bytes(16, 0xEE), small);
    EXPECT_NE(std::string::npos, Trace().find("openssl_crypter_encrypt param error"));
    Bytes none;
    // Empty input is an error for decryption, not a success with an empty result.
    EXPECT_FALSE(crypter_decrypt(crypter.get(), Chunk(none), Chunk(iv), &out));
    EXPECT_NE(std::string::npos, Trace().find("openssl_crypter_decrypt param error"));
    EXPECT_FALSE(crypter_encrypt(crypter.get(), Chunk(plain), Chunk(iv), nullptr));
    EXPECT_NE(std::string::npos, Trace().find("crypter_encrypt input is null."));

    // a larger buffer is written in place with its length kept; in place over the input works
    Bytes big(48, 0);
    chunk_t big_out = Chunk(big);
    ASSERT_TRUE(crypter_encrypt(crypter.get(), Chunk(plain), Chunk(iv), &big_out));
    // The chunk keeps its 48 although only 32 bytes were written, so a caller with a larger buffer
    // must take the result's length from its input.
    EXPECT_EQ(48u, big_out.len);
    Bytes inplace = plain;
    chunk_t same = Chunk(inplace);
    ASSERT_TRUE(crypter_encrypt(crypter.get(), same, Chunk(iv), &same));
    // Equal results from two calls in a row also show that each call starts from the IV it is
    // given and does not chain on from the previous one.
    EXPECT_EQ(ToHex(big.data(), 32), ToHex(inplace));
    // The 16 bytes behind the result keep their zeros.
    EXPECT_EQ(Bytes(16, 0), Bytes(big.begin() + 32, big.end()));

    // a 10-byte key replaces only the first 10 key bytes
    Bytes part = Pattern(10, 9);
    // Bytes 10 to 15 stay from the key set earlier, so the key in force is a mix of both; the tool
    // is given that same mix as reference. A caller who wants a new key must therefore pass its
    // full length.
    ASSERT_TRUE(crypter_set_key(crypter.get(), Chunk(part)));
    Bytes mixed = key;
    std::copy(part.begin(), part.end(), mixed.begin());
    chunk_t partial = vchar_empty;
    ASSERT_TRUE(crypter_encrypt(crypter.get(), Chunk(plain), Chunk(iv), &partial));
    std::string ref = Openssl("enc -sm4-cbc -nopad -K " + ToHex(mixed) + " -iv " + ToHex(iv) + " -in " +
                              Input(plain) + " | od -An -v -tx1 | tr -d ' \\n'");
    EXPECT_EQ(ref, ToHex(partial));
    vchar_delete(&partial);
}

TEST_F(IkeOpensslPlugin, HasherKnownAnswersAndPieces)
{
    struct {
        hash_algorithm_t alg;
        const char* tool_digest;
        int size;
    } cases[] = {
        {HASH_SM3, "sm3", 32}, {HASH_SHA1, "sha1", 20}, {HASH_SHA256, "sha256", 32}, {HASH_MD5, "md5", 16},
    };
    // Neither piece fills whole 64-byte blocks: 100 is 64 + 36 and the total is 157. The hasher
    // has to carry a partial block from one call to the next.
    Bytes first = Pattern(100, 11);
    Bytes second = Pattern(57, 12);
    Bytes all = first;
    all.insert(all.end(), second.begin(), second.end());
    std::string in = Input(all);
    for (const auto& c : cases) {
        HasherPtr hasher(crypto_hasher_new(c.alg));
        ASSERT_NE(nullptr, hasher) << c.tool_digest;
        EXPECT_EQ(c.size, hasher_get_hash_size(hasher.get()));
        // With -r the tool prints the digest in front of the file name.
        std::string ref = HexRun(Openssl("dgst -" + std::string(c.tool_digest) + " -r " + in));
        // fed in two pieces, then finished
        EXPECT_TRUE(hasher_get_hash(hasher.get(), Chunk(first), nullptr));
        Bytes digest(c.size);
        // A null output pointer only feeds data; passing a buffer finishes the digest and writes
        // it. The buffer must have room for the full hash size, because no length is passed along.
        ASSERT_TRUE(hasher_get_hash(hasher.get(), Chunk(second), digest.data()));
        EXPECT_EQ(ref, ToHex(digest)) << c.tool_digest;
        // the object restarted: the whole input at once gives the same
        chunk_t again = vchar_empty;
        ASSERT_TRUE(hasher_allocate_hash(hasher.get(), Chunk(all), &again));
        EXPECT_EQ(ref, ToHex(again)) << c.tool_digest;
        vchar_delete(&again);
        // reset discards what was fed
        EXPECT_TRUE(hasher_allocate_hash(hasher.get(), Chunk(second), nullptr));
        // Without the reset, the digest below would cover `second` followed by `all` and would not
        // match the reference.
        EXPECT_TRUE(hasher_reset(hasher.get()));
        ASSERT_TRUE(hasher_allocate_hash(hasher.get(), Chunk(all), &again));
        EXPECT_EQ(ref, ToHex(again)) << c.tool_digest;
        vchar_delete(&again);
    }
    // Null objects are answered with false or 0 and a trace line rather than a crash.
    EXPECT_FALSE(hasher_get_hash(nullptr, vchar_empty, nullptr));
    EXPECT_EQ(0, hasher_get_hash_size(nullptr));
    EXPECT_FALSE(hasher_reset(nullptr));
    EXPECT_NE(std::string::npos, Trace().find("hasher_get_hash hasher_t is null."));
}

TEST_F(IkeOpensslPlugin, SignerKnownAnswersWithKeyReset)
{
    // The two SHA1 rows share one digest and differ in how much of it is used: 20 bytes for the
    // 160 variant, 12 for the 96 one.
    struct {
        integrity_algorithm_t alg;
        const char* tool_digest;
    } cases[] = {{AUTH_HMAC_SM3, "SM3"}, {AUTH_HMAC_SHA1_160, "SHA1"}, {AUTH_HMAC_SHA1_96, "SHA1"}};
    Bytes data = Pattern(200, 21);
    std::string in = Input(data);
    for (const auto& c : cases) {
        SignerPtr signer(crypto_signer_new(c.alg));
        ASSERT_NE(nullptr, signer);
        // The signer's key size equals the full digest length, while its block size is the length
        // of the possibly truncated MAC. For SHA1_96 that is 20 against 12.
        int full = signer_get_key_size(signer.get());
        int mac_len = signer_get_block_size(signer.get());
        for (unsigned key_seed : {31u, 32u}) {  // the second key replaces the first
            // 16 and 70 bytes lie on either side of the 64-byte HMAC block of SM3 and SHA1: the
            // shorter key is padded, the longer one is hashed first. Neither equals the signer's
            // key size, so other lengths must work too.
            Bytes key = Pattern(key_seed == 31 ? 16 : 70, key_seed);
            ASSERT_TRUE(signer_set_key(signer.get(), Chunk(key)));
            std::string ref = HexRun(Openssl("mac -digest " + std::string(c.tool_digest) + " -macopt hexkey:" +
                                             ToHex(key) + " -in " + in + " HMAC"));
            // Two hex digits per byte, so SHA1 needs 40. This also stops the test with the tool's
            // output if the command itself failed.
            ASSERT_EQ(static_cast<size_t>(full) * 2, ref.size()) << ref;
            // signer_get_signature writes the whole digest even for a truncated algorithm. A
            // buffer sized by signer_get_block_size would be overrun by 8 bytes for SHA1_96.
            Bytes sig(full);
            ASSERT_TRUE(signer_get_signature(signer.get(), Chunk(data), sig.data()));
            EXPECT_EQ(ref, ToHex(sig)) << c.tool_digest << " key " << key_seed;
            // the key is re-armed: the next MAC over the same data is equal, here fed in two pieces
            chunk_t head = {data.data(), 77};
            chunk_t tail = {data.data() + 77, static_cast<vkr_u32_t>(data.size() - 77)};
            chunk_t alloc = vchar_empty;
            // As with the hasher, a null output only feeds data and the call with an output
            // finishes the MAC.
            ASSERT_TRUE(signer_allocate_signature(signer.get(), head, nullptr));
            ASSERT_TRUE(signer_allocate_signature(signer.get(), tail, &alloc));
            // The allocating call returns the truncated MAC: for SHA1_96 that is 12 bytes, the
            // first 24 hex digits of the reference.
            EXPECT_EQ(ref.substr(0, mac_len * 2), ToHex(alloc));
            EXPECT_TRUE(signer_verify_signature(signer.get(), Chunk(data), alloc));
            vchar_delete(&alloc);
        }
    }
}

TEST_F(IkeOpensslPlugin, SignerSizesAndTruncatedVerification)
{
    // The key size is the digest's length and the block size the MAC's, both in bytes: SHA2_256_96
    // has a 32-byte digest cut to 96 / 8 = 12.
    struct {
        integrity_algorithm_t alg;
        int key_size;
        int block_size;
    } sizes[] = {
        {AUTH_HMAC_SM3, 32, 32},          {AUTH_HMAC_SHA1_96, 20, 12},      {AUTH_HMAC_SHA1_128, 20, 16},
        {AUTH_HMAC_SHA1_160, 20, 20},     {AUTH_HMAC_MD5_128, 16, 16},      {AUTH_HMAC_SHA2_256_96, 32, 12},
        {AUTH_HMAC_SHA2_256_128, 32, 16}, {AUTH_HMAC_SHA2_256_256, 32, 32}, {AUTH_HMAC_SHA2_384_192, 48, 24},
        {AUTH_HMAC_SHA2_384_384, 48, 48}, {AUTH_HMAC_SHA2_512_256, 64, 32}, {AUTH_HMAC_SHA2_512_512, 64, 64},
    };
    for (const auto& s : sizes) {
        SignerPtr signer(crypto_signer_new(s.alg));
        ASSERT_NE(nullptr, signer) << s.alg;
        EXPECT_EQ(s.key_size, signer_get_key_size(signer.get())) << s.alg;
        EXPECT_EQ(s.block_size, signer_get_block_size(signer.get())) << s.alg;
    }

    SignerPtr signer(crypto_signer_new(AUTH_HMAC_SHA1_96));
    Bytes data = Pattern(40, 41);
    // Room for the full SHA1 digest, although this algorithm's MAC has 12 bytes.
    Bytes sig(20);
    // Without a key there is no MAC: the call fails instead of computing one over an empty key.
    EXPECT_FALSE(signer_get_signature(signer.get(), Chunk(data), sig.data()));
    EXPECT_NE(std::string::npos, Trace().find("key set on HMAC_CTX is false!"));
    Bytes key = Pattern(20, 42);
    ASSERT_TRUE(signer_set_key(signer.get(), Chunk(key)));
    ASSERT_TRUE(signer_get_signature(signer.get(), Chunk(data), sig.data()));
    chunk_t whole = Chunk(sig);
    EXPECT_FALSE(signer_verify_signature(signer.get(), Chunk(data), whole));  // 20 bytes: wrong length
    EXPECT_NE(std::string::npos, Trace().find("sig.len != p_openssl_signer->truncation"));
    // Points into `sig` instead of copying it, so the bit flipped below changes the prefix as
    // well.
    chunk_t prefix = {sig.data(), 12};
    EXPECT_TRUE(signer_verify_signature(signer.get(), Chunk(data), prefix));
    // Index 11 is the last byte of the 12-byte MAC, so a comparison that stopped early would miss
    // this change.
    sig[11] ^= 1;
    EXPECT_FALSE(signer_verify_signature(signer.get(), Chunk(data), prefix));
    EXPECT_NE(std::string::npos, Trace().find("openssl_signer_verify_signature memcmp failed."));
    sig[11] ^= 1;
    EXPECT_TRUE(signer_verify_signature(signer.get(), Chunk(data), prefix));  // a failed check left no residue
    EXPECT_FALSE(signer_set_key(nullptr, vchar_empty));
    EXPECT_EQ(0, signer_get_key_size(nullptr));
    EXPECT_NE(std::string::npos, Trace().find("invalid signer."));
}

TEST_F(IkeOpensslPlugin, RandomBytes)
{
    rng_t* rng = crypto_rng_new();
    ASSERT_NE(nullptr, rng);
    chunk_t a = vchar_empty;
    chunk_t b = vchar_empty;
    ASSERT_TRUE(rng_allocate_bytes(rng, 32, &a));
    ASSERT_TRUE(rng_allocate_bytes(rng, 32, &b));
    EXPECT_EQ(32u, a.len);
    // Two 32-byte draws agree by chance once in 2^256, so equal results mean that the generator
    // repeats itself.
    EXPECT_NE(ToHex(a), ToHex(b));
    Bytes buf(8, 0);
    EXPECT_TRUE(rng_get_bytes(rng, 8, buf.data()));
    // A null buffer and a null generator are each refused with false.
    EXPECT_FALSE(rng_get_bytes(rng, 8, nullptr));
    EXPECT_FALSE(rng_get_bytes(nullptr, 8, buf.data()));
    EXPECT_NE(std::string::npos, Trace().find("rng_get_bytes rng_t is null."));
    vchar_delete(&a);
    vchar_delete(&b);
    crypto_rng_delete(rng);
}

TEST(IkeCryptoMaps, IntegrityToDigest)
{
    struct {
        integrity_algorithm_t alg;
        hash_algorithm_t hash;
        int length;  // -1: not written
    } cases[] = {
        {AUTH_HMAC_MD5_96, HASH_MD5, 12},  {AUTH_KPDK_MD5, HASH_MD5, -1},         {AUTH_HMAC_SM3, HASH_SM3, 32},
        {AUTH_HMAC_SHA1_128, HASH_SHA1, 16}, {AUTH_HMAC_SHA2_384_192, HASH_SHA384, 24},
        {AUTH_AES_XCBC_96, HASH_UNKNOWN, -1},
    };
    for (const auto& c : cases) {
        // Starts at -1 so that an untouched value can be told from a written one: KPDK_MD5 and the
        // unknown mapping leave it alone. Written lengths are in bytes, so SHA2_384_192 gives 24.
        vkr_i32_t length = -1;
        EXPECT_EQ(c.hash, hasher_algorithm_from_integrity(c.alg, &length)) << c.alg;
        EXPECT_EQ(c.length, length) << c.alg;
    }
    // The length pointer is optional; null asks for the digest alone.
    EXPECT_EQ(HASH_SHA1, hasher_algorithm_from_integrity(AUTH_HMAC_SHA1_96, nullptr));
    EXPECT_STREQ("SM3", lookup_algorithm(HASH_SM3));
    EXPECT_STREQ("sha3_256", lookup_algorithm(HASH_SHA3_256));
    // A number outside the table gives null rather than some text, so callers must check before
    // printing the name.
    EXPECT_EQ(nullptr, lookup_algorithm(static_cast<hash_algorithm_t>(99)));
}

// The test build's stand-in under ids 128 and 201: SM4-CBC underneath with
// the ids' key sizes.
TEST_F(IkeOpensslPlugin, StandInCrypterForUndefinedCiphers)
{
    crypto_final();
    ASSERT_EQ(0, crypto_init());
    ASSERT_TRUE(standin_crypter_register());
    ASSERT_TRUE(crypto_load_plugins());
    struct {
        encryption_algorithm_t alg;
        int asked;
        // The ids treat a wrong size differently: SM1 asked for 32 falls back to its 16, while
        // QX_USR1 asked for 16 is refused.
        int key_size;  // 0: refused
    } cases[] = {{ENCR_SM1, 0, 16}, {ENCR_SM1, 32, 16}, {ENCR_QX_USR1, 0, 32}, {ENCR_QX_USR1, 32, 32},
                 {ENCR_QX_USR1, 16, 0}};
    Bytes plain = Pattern(32, 51);
    Bytes iv = Pattern(16, 52);
    for (const auto& c : cases) {
        CrypterPtr crypter(crypto_crypter_new(c.alg, c.asked));
        ASSERT_EQ(c.key_size != 0, crypter != nullptr) << c.alg << "/" << c.asked;
        // Only the refused row stops here; the assertion above has already checked that null was
        // expected.
        if (!crypter) continue;
        EXPECT_EQ(c.key_size, crypter_get_key_size(crypter.get()));
        EXPECT_EQ(16, crypter_get_block_size(crypter.get()));
        Bytes key = Pattern(c.key_size, 53);
        ASSERT_TRUE(crypter_set_key(crypter.get(), Chunk(key)));
        Bytes sm4_key(key.begin(), key.begin() + 16);
        // A 32-byte key is folded into SM4's 16 by XOR: byte 16 goes into byte 0, byte 31 into
        // byte 15. For a 16-byte key the loop does not run and the key is used as it is.
        for (int i = 16; i < c.key_size; i++) sm4_key[i - 16] ^= key[i];
        chunk_t out = vchar_empty;
        ASSERT_TRUE(crypter_encrypt(crypter.get(), Chunk(plain), Chunk(iv), &out));
        std::string ref = Openssl("enc -sm4-cbc -nopad -K " + ToHex(sm4_key) + " -iv " + ToHex(iv) + " -in " +
                                  Input(plain) + " | od -An -v -tx1 | tr -d ' \\n'");
        EXPECT_EQ(ref, ToHex(out)) << c.alg;
        vchar_delete(&out);
    }
}

TEST_F(IkeOpensslPlugin, BoundsOfOutputKeyAndMacLengths)
{
    CrypterPtr crypter(crypto_crypter_new(ENCR_SM4, 16));
    ASSERT_NE(nullptr, crypter);
    Bytes iv = Pattern(16, 4);
    Bytes plain = Pattern(32, 6);

    // a key longer than the cipher's: only its first 16 bytes are taken, nothing past them is written
    Bytes long_key = Pattern(24, 7);
    ASSERT_TRUE(crypter_set_key(crypter.get(), Chunk(long_key)));
    chunk_t out = vchar_empty;
    ASSERT_TRUE(crypter_encrypt(crypter.get(), Chunk(plain), Chunk(iv), &out));
    std::string ref = Openssl("enc -sm4-cbc -nopad -K " + ToHex(long_key.data(), 16) + " -iv " + ToHex(iv) + " -in " +
                              Input(plain) + " | od -An -v -tx1 | tr -d ' \\n'");
    EXPECT_EQ(ref, ToHex(out));
    vchar_delete(&out);

    // an output buffer of exactly the input's length is taken, one byte less is refused untouched
    struct {
        size_t room;
        bool ok;
    } rooms[] = {{32, true}, {31, false}};
    // The ciphertext is exactly as long as the 32-byte input, so 32 bytes of room are enough and
    // 31 are refused before anything is written.
    for (const auto& r : rooms) {
        Bytes buf(r.room, 0xEE);
        chunk_t dst = Chunk(buf);
        EXPECT_EQ(r.ok, crypter_encrypt(crypter.get(), Chunk(plain), Chunk(iv), &dst) == VKR_TRUE) << r.room;
        if (!r.ok) {
            EXPECT_EQ(Bytes(r.room, 0xEE), buf);
        }
    }

    // a truncated MAC is checked at exactly its length: shorter or longer prefixes are refused
    SignerPtr signer(crypto_signer_new(AUTH_HMAC_SHA1_96));
    ASSERT_NE(nullptr, signer);
    Bytes mac_key = Pattern(20, 42);
    ASSERT_TRUE(signer_set_key(signer.get(), Chunk(mac_key)));
    Bytes data = Pattern(40, 41);
    Bytes sig(20);
    ASSERT_TRUE(signer_get_signature(signer.get(), Chunk(data), sig.data()));
    struct {
        // All prefixes come from a correct 20-byte digest, so even the 13-byte one holds only
        // right bytes and is refused for its length alone. If a single byte were accepted, one
        // guess in 256 would pass as a valid MAC.
        vkr_u32_t len;
        bool ok;
    } macs[] = {{12, true}, {11, false}, {1, false}, {13, false}};
    for (const auto& m : macs) {
        chunk_t prefix = {sig.data(), m.len};
        EXPECT_EQ(m.ok, signer_verify_signature(signer.get(), Chunk(data), prefix) == VKR_TRUE) << m.len;
    }
}
