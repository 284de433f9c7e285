// One-shot crypto functions; random values for cookies and SPIs.
#include "app_ike/crypto/crypto.h"
#include "app_ike/crypto/alg/ike_crypto_sync.h"

#include "IkeCryptoFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

// The connection manager's hook as the cases set it; accepts by default.
std::function<vkr_i32_t(vkr_u64_t)> g_check;

}

// C linkage lets the library's unique draw reach this definition by its plain name. Zero accepts
// the offered value; the cases return 1 to refuse it, which makes the draw try again.
extern "C" vkr_i32_t ike_conn_mgr_check_add_rand(vkr_u64_t value)
{
    return g_check ? g_check(value) : 0;
}

namespace {

class IkeCryptoSync : public IkeCryptoFixture {
protected:
    void TearDown() override
    {
        // The cases install lambdas that capture their locals by reference. Those locals are gone
        // by now, so the hook must not survive into teardown or the next case.
        g_check = nullptr;
        IkeCryptoFixture::TearDown();
    }
};

rng_t* NewFailingRng();

// public_ has to stay the first member: the library holds a pointer to it, and FailingDelete casts
// that pointer back to the whole object.
struct FailingRng {
    rng_t public_;
};

void FailingDelete(rng_t* p)
{
    delete reinterpret_cast<FailingRng*>(p);
}

// Reports failure without touching the buffer, so a caller that ignores the result would go on
// with the old bytes.
vkr_bool_t FailingGet(rng_t*, vkr_i32_t, vkr_u8_t*)
{
    return VKR_FALSE;
}

vkr_bool_t FailingAllocate(rng_t*, vkr_i32_t, chunk_t*)
{
    return VKR_FALSE;
}

// Filled by position: delete, get, allocate. It has static lifetime because each generator keeps a
// pointer to it.
const rng_interface_t kFailingRng = {FailingDelete, FailingGet, FailingAllocate};

rng_t* NewFailingRng()
{
    FailingRng* p = new FailingRng;
    p->public_.p_interface = &kFailingRng;
    return &p->public_;
}

}

TEST_F(IkeCryptoSync, CipherRoundTripInPlace)
{
    Bytes key = Pattern(16, 1);
    Bytes iv = Pattern(16, 2);
    Bytes plain = Pattern(32, 3);
    Bytes buf = plain;
    // Input and output are the same buffer; plain keeps the original for the comparisons.
    ASSERT_EQ(0, ike_cipher_encrypt_sync(ENCR_SM4, buf.data(), buf.data(), 32, key.data(), 16, iv.data()));
    // With -nopad the 32 bytes stay two blocks; padding would add a third and make the reference
    // 48 bytes. od -v prints repeated lines in full. The IV is read after the encryption, so the
    // reference also fails to match if that call changed it.
    std::string ref = Openssl("enc -sm4-cbc -nopad -K " + ToHex(key) + " -iv " + ToHex(iv) + " -in " + Input(plain) +
                              " | od -An -v -tx1 | tr -d ' \\n'");
    EXPECT_EQ(ref, ToHex(buf));
    ASSERT_EQ(0, ike_cipher_decrypt_sync(ENCR_SM4, buf.data(), buf.data(), 32, key.data(), 16, iv.data()));
    EXPECT_EQ(plain, buf);

    Bytes out(17);
    // 17 bytes is not a whole number of 16-byte blocks, and no padding is added, so the call must
    // fail.
    EXPECT_EQ(-1, ike_cipher_encrypt_sync(ENCR_SM4, plain.data(), out.data(), 17, key.data(), 16, iv.data()));
    EXPECT_NE(std::string::npos, Trace().find("cipher_encrypt false."));
    EXPECT_EQ(-1, ike_cipher_decrypt_sync(ENCR_NULL, plain.data(), out.data(), 16, key.data(), 16, iv.data()));
    EXPECT_NE(std::string::npos, Trace().find("new crypter false."));
}

TEST_F(IkeCryptoSync, MacAndDigest)
{
    Bytes key = Pattern(32, 4);
    Bytes data = Pattern(50, 5);
    struct {
        integrity_algorithm_t alg;
        const char* tool_digest;
        // Bytes stored in the buffer, as opposed to the length reported. HMAC-SHA1-96 reports 12
        // (96 bits) but stores all 20, so a caller's buffer needs room for the full HMAC.
        int written;
        int reported;
    } cases[] = {{AUTH_HMAC_SHA1_96, "SHA1", 20, 12}, {AUTH_HMAC_SM3, "SM3", 32, 32}};
    for (const auto& c : cases) {
        // The 0xAA fill makes a write past the full HMAC visible at index c.written.
        Bytes mac(64, 0xAA);
        vkr_i32_t mac_len = 0;
        ASSERT_EQ(0, ike_hmac_get_mac(c.alg, key.data(), 32, data.data(), 50, mac.data(), &mac_len));
        EXPECT_EQ(c.reported, mac_len);
        std::string ref = HexRun(Openssl("mac -digest " + std::string(c.tool_digest) + " -macopt hexkey:" +
                                         ToHex(key) + " -in " + Input(data) + " HMAC"));
        EXPECT_EQ(ref, ToHex(mac.data(), c.written));
        EXPECT_EQ(0xAA, mac[c.written]);  // nothing beyond the full HMAC
    }
    vkr_i32_t mac_len = 0;
    EXPECT_EQ(-1, ike_hmac_get_mac(AUTH_HMAC_SM3, nullptr, 32, data.data(), 50, key.data(), &mac_len));
    // Taken before the MD5 call below, which does get as far as asking for a signer.
    std::string text = Trace();
    EXPECT_NE(std::string::npos, text.find("input is null."));
    EXPECT_EQ(std::string::npos, text.find("crypto_signer_new"));  // no signer was asked for
    EXPECT_EQ(-1, ike_hmac_get_mac(AUTH_HMAC_MD5_96, key.data(), 32, data.data(), 50, key.data(), &mac_len));
    EXPECT_NE(std::string::npos, Trace().find("new signer fail."));

    Bytes digest(32);
    vkr_i32_t digest_len = 0;
    ASSERT_EQ(0, ike_hash_get_hash(HASH_SM3, data.data(), 4, digest.data(), &digest_len));
    EXPECT_EQ(32, digest_len);
    Bytes four(data.begin(), data.begin() + 4);
    // With -r the digest comes first in the output, so HexRun finds it before the file name.
    EXPECT_EQ(HexRun(Openssl("dgst -sm3 -r " + Input(four))), ToHex(digest));
    EXPECT_EQ(-1, ike_hash_get_hash(HASH_SHA3_256, data.data(), 4, digest.data(), &digest_len));
    EXPECT_NE(std::string::npos, Trace().find("new hasher fail."));
}

TEST_F(IkeCryptoSync, RandomValuesOfferedToTheConnectionManager)
{
    // Success returns the number of bytes drawn, so 0 means failure.
    EXPECT_EQ(0, ike_random_get(nullptr, 8));
    std::vector<vkr_u64_t> offered;
    g_check = [&](vkr_u64_t v) {
        offered.push_back(v);
        return offered.size() == 1 ? 1 : 0;  // the first value is in use
    };
    uint8_t spi[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(4, ike_random_get_unique(spi, 4));
    ASSERT_EQ(2u, offered.size());
    EXPECT_EQ(0u, offered[0] >> 32);
    EXPECT_EQ(0u, offered[1] >> 32);
    vkr_u64_t last = 0;
    memcpy(&last, spi, 4);
    // Four bytes copied into the low end of a zeroed 64-bit value equal the offered number on a
    // little-endian machine. The match with offered[1] shows that the refused first value was not
    // returned.
    EXPECT_EQ(offered[1], last);
    EXPECT_NE(std::string::npos, Trace().find("check random fail: "));
    EXPECT_NE(std::string::npos, Trace().find("check random ok: "));

    // One byte more than the 64-bit value the hook takes, so the draw must refuse it.
    uint8_t too_long[9] = {};
    EXPECT_EQ(0, ike_random_get_unique(too_long, 9));
    EXPECT_EQ(0, ike_random_get_unique(nullptr, 8));
}

// A failing generator must fail the draw rather than hand back the buffer's
// old bytes as a new cookie.
TEST_F(IkeCryptoSync, FailingGeneratorFailsTheUniqueDraw)
{
    // The fixture has already loaded the plugins. Starting again lets the failing entry register
    // before them and be found first.
    crypto_final();
    ASSERT_EQ(0, crypto_init());
    // Static, because the fixture's crypto_final runs after this body has returned and its locals
    // are gone.
    static crypto_entry_t failing = {CRYPTO_RNG, 0, nullptr, "failing", {nullptr}};
    failing.u.p_rng_new = NewFailingRng;
    ASSERT_TRUE(crypto_register_entry(&failing));  // ahead of the plugin's row
    ASSERT_TRUE(crypto_load_plugins());
    int offers = 0;
    g_check = [&](vkr_u64_t) {
        offers++;
        return 0;
    };
    uint8_t cookie[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0, ike_random_get(cookie, 8));
    EXPECT_EQ(0, ike_random_get_unique(cookie, 8));
    // The draw must stop at the generator's failure, before the hook could accept stale bytes.
    EXPECT_EQ(0, offers);
    EXPECT_NE(std::string::npos, Trace().find("rng_get_bytes fail."));
}

// A check that refuses every value ends the draw with a failure after a few
// tries instead of spinning a worker for ever.
TEST_F(IkeCryptoSync, UniqueDrawGivesUpWhenEveryValueIsRefused)
{
    int offers = 0;
    g_check = [&](vkr_u64_t) {
        offers++;
        return offers < 1000 ? 1 : 0;  // the 1000th is taken, so an endless retry still ends here
    };
    uint8_t cookie[8] = {};
    EXPECT_EQ(0, ike_random_get_unique(cookie, 8));
    // An upper bound only, which leaves the exact number of tries to the library.
    EXPECT_LE(offers, 64);
}

// Cookies take 8 bytes, SPIs 4: the value offered is the whole draw, nothing more.
TEST_F(IkeCryptoSync, UniqueDrawOffersEachSizeWhole)
{
    for (int size : {1, 4, 8}) {
        SCOPED_TRACE(size);
        std::vector<vkr_u64_t> offered;
        g_check = [&](vkr_u64_t v) {
            offered.push_back(v);
            return 0;
        };
        uint8_t buf[8] = {};
        ASSERT_EQ(size, ike_random_get_unique(buf, size));
        ASSERT_EQ(1u, offered.size());
        vkr_u64_t drawn = 0;
        memcpy(&drawn, buf, size);
        EXPECT_EQ(drawn, offered[0]);
        // For size 4 the shift is 32 and must leave 0. Size 8 is skipped because shifting a 64-bit
        // value by 64 is undefined.
        if (size < 8) {
            EXPECT_EQ(0u, offered[0] >> (8 * size));
        }
    }
}
