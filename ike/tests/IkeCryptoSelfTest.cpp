// The exported known-answer checks and benchmarks of the crypto provider.
#include "app_ike/crypto/crypto.h"
#include "app_ike/crypto/alg/ike_crypto_sync.h"
#include "app_ike/crypto/selftest/test_crypto.h"

#include "IkeCryptoFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using IkeCryptoSelf = IkeCryptoFixture;

// The array holds 33 bytes, 32 digits and the terminating NUL, so callers pass explicit lengths of
// 16, 17 or 32 instead of sizeof. The same bytes serve as key, data and IV.
const vkr_u8_t kDigits[] = "12345678901234567890123456789012";

}

TEST_F(IkeCryptoSelf, KnownAnswersPass)
{
    // The call hands nothing back here, so the verdict is read from the trace it leaves.
    test_crypto();
    std::string text = Trace();
    for (const char* line :
         {"ike_cipher_encrypt_sync: sm4 success.", "ike_cipher_decrypt_sync: sm4 success.",
          "ike_cipher_encrypt_sync: aes-128-cbc success.", "ike_cipher_decrypt_sync: aes-256-cbc success.",
          "ike_cipher_encrypt_sync: des-ede3-cbc success.", "test_hash_get: sm3 success.",
          "test_hash_get: sha512 success.", "test_hmac_get: hmac_sm3 success", "test_hmac_get: hmac_sha2_512_384 success",
          "------------------------测试HAMC             ------------------------", "ike_random_get:",
          // SM1 has no cipher here
          "ike_cipher_encrypt_sync fail", "ike_cipher_decrypt_sync fail"}) {
        EXPECT_NE(std::string::npos, text.find(line)) << line;
    }
    // Catches a mismatch in checks the list above doesn't name, since a differing result logs this
    // phrase.
    EXPECT_EQ(std::string::npos, text.find("different from the past")) << text;
}

TEST_F(IkeCryptoSelf, ChecksReportDifferencesAndMissingInput)
{
    vkr_u8_t iv[16];
    // A local copy keeps the const digits out of reach of whatever the calls do with the IV
    // buffer.
    memcpy(iv, kDigits, 16);
    Bytes wrong(16, 0x5A);  // same length, other bytes
    EXPECT_FALSE(test_crypter_encrypt(ENCR_SM4, kDigits, 16, kDigits, 16, iv, wrong.data(), 16, "sm4"));
    std::string text = Trace();
    EXPECT_NE(std::string::npos, text.find("test_crypter_encrypt(sm4) : result len or data is different from the past."));
    EXPECT_NE(std::string::npos, text.find("the result of old ike_cipher_encrypt_sync: "));
    EXPECT_FALSE(test_hmac_get(AUTH_HMAC_SM3, kDigits, 32, kDigits, 32, wrong.data(), 16, "hmac_sm3"));
    EXPECT_NE(std::string::npos, Trace().find("test_hmac_get(hmac_sm3): result len or data is different"));

    // Remembers where the trace ends, so that the next checks see only new text. The earlier calls
    // already logged "ike_cipher", and searching the whole trace for its absence would fail.
    size_t before = Trace().size();
    EXPECT_FALSE(test_crypter_encrypt(ENCR_SM4, kDigits, 16, nullptr, 16, iv, wrong.data(), 16, "sm4"));
    std::string added = Trace().substr(before);
    EXPECT_NE(std::string::npos, added.find("test_crypter_encrypt input is null."));
    // No cipher line in the added text shows that the null input was turned away before the cipher
    // ran.
    EXPECT_EQ(std::string::npos, added.find("ike_cipher")) << added;
    EXPECT_FALSE(test_hash_get(HASH_SM3, nullptr, 32, wrong.data(), 32, "sm3"));
    EXPECT_NE(std::string::npos, Trace().find("test_hash_get input is null."));
}

// A run that stops early reports the rate of what it did, not of what was asked.
TEST_F(IkeCryptoSelf, BenchmarkRatesCountOperationsDone)
{
    vkr_u8_t out[32];
    vkr_u8_t iv[16];
    memcpy(iv, kDigits, 16);
    // SM4 works with 16-byte keys and 16-byte blocks, so a length of 17 makes the first operation
    // fail: 0 done out of 100000 asked.
    EXPECT_EQ(0, bench_crypter_enrypt(100000, ENCR_SM4, kDigits, 17, kDigits, 16, out, iv, "odd"));
    EXPECT_EQ(50, bench_crypter_enrypt(50, ENCR_SM4, kDigits, 16, kDigits, 16, out, iv, "whole"));
    vkr_u8_t mac[32];
    // This MAC has no signer to create, so the count stays 0 and the logged rate must be 0.00
    // rather than one based on 1000.
    EXPECT_EQ(0, bench_hmac_get(1000, AUTH_HMAC_MD5_96, const_cast<vkr_u8_t*>(kDigits), 32, kDigits, 32, mac, 32,
                                "nomac"));
    EXPECT_EQ(20, bench_hash_get(20, HASH_SM3, kDigits, 16, mac, 32, "sm3"));
    EXPECT_EQ(10, bench_random_get(10, 20, mac));
    std::string text = Trace();
    EXPECT_NE(std::string::npos, text.find(" cipher encrypt error.")) << text;
    EXPECT_NE(std::string::npos, text.find("odd cipher encrypt speed in 0: 0.00/s")) << text;
    EXPECT_NE(std::string::npos, text.find("nomac speed in 0: 0.00/s")) << text;
    const std::string whole = "whole cipher encrypt speed in 50: ";
    size_t at = text.find(whole);
    ASSERT_NE(std::string::npos, at) << text;
    // The number starts right after the label, and stod stops at the first character that can't
    // belong to it. The assertion above keeps npos out of this offset.
    EXPECT_GT(std::stod(text.substr(at + whole.size())), 0.0);
    EXPECT_NE(std::string::npos, text.find("random speed in 10: "));
}

// The digest check passes only on the whole expected value: a last byte that
// differs, or an expected value that is a prefix of the digest, is a failure.
TEST_F(IkeCryptoSelf, DigestCheckComparesTheWholeValue)
{
    vkr_u8_t digest[64] = {};
    vkr_i32_t len = 0;
    // The reference comes from the library itself, so this case tests the comparison and not
    // whether SM3 is right.
    ASSERT_EQ(0, ike_hash_get_hash(HASH_SM3, kDigits, 32, digest, &len));
    ASSERT_EQ(32, len);
    Bytes last_flipped(digest, digest + 32);
    // Flips one bit and leaves bytes 0 to 30 equal, so a comparison that stops one byte short
    // would wrongly pass.
    last_flipped[31] ^= 1;
    struct {
        const char* what;
        Bytes want;
        bool ok;
    } cases[] = {
        {"the digest", Bytes(digest, digest + 32), true},
        {"its last byte flipped", last_flipped, false},
        {"its first half", Bytes(digest, digest + 16), false},
    };
    for (const auto& c : cases) {
        // The expected length is 32, 32 and 16 in turn. The 16-byte case matches in every byte it
        // has, so only a check of the length can reject it.
        EXPECT_EQ(c.ok, test_hash_get(HASH_SM3, kDigits, 32, c.want.data(), static_cast<vkr_i32_t>(c.want.size()),
                                      "sm3") == VKR_TRUE)
            << c.what;
    }
}
