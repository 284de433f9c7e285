// Phase-1 keys against the openssl tool: the key chain, HASH_I/HASH_R by
// product version, NAT-D values and the message-5 IV; the padding rule and
// the soft lifetime.
#include "app_ike/config/global_config.h"
#include "app_ike/keys/ph1_keys.h"
#include "app_ike/phase1/ike_lifetime.h"

#include "IkeCryptoFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace ph1_keys_test {

// Checks the phase-1 key code against values rebuilt with the openssl command-line tool, and the
// padding and lifetime arithmetic against tables. A key test first calls Negotiated to fill the
// connection with algorithms, nonces and cookies. ph1_calc_key must then run before ph1_calc_hash,
// which refuses to work while keymat_ready is false. The NAT-D and IV checks need no derived keys.
// The lifetime tests work through the global configuration, which TearDown resets so that one
// test's advances do not reach the next.
Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes View(const vkr_u8_t* p, size_t n)
{
    return Bytes(p, p + n);
}

vchar_t Copy(const Bytes& b)
{
    return vchar_new_data(b.data(), static_cast<vkr_u32_t>(b.size()));
}

class IkePh1Keys : public IkeCryptoFixture {
protected:
    void SetUp() override
    {
        IkeCryptoFixture::SetUp();
        // The parentheses value-initialise the struct, so the first ike_ph1_clear in Negotiated
        // meets null pointers and not garbage.
        m_ph1.reset(new ike_ph1_t());
    }

    void TearDown() override
    {
        // Releases what the fields hold while the crypto fixture is still up. The unique_ptr frees
        // only the struct itself, later, when the test object is destroyed.
        ike_ph1_clear(m_ph1.get());
        global_config_reset();
        IkeCryptoFixture::TearDown();
    }

    // Sets the negotiated hash and prf, the nonces and the cookies.
    void Negotiated(hash_algorithm_t hash, integrity_algorithm_t prf, const Bytes& ni, const Bytes& nr,
                    const Bytes& cki, const Bytes& ckr)
    {
        // Clearing first makes the helper repeatable inside one test. The key chain test calls it
        // three times for each algorithm, and each call replaces the hasher, signer and nonces of
        // the call before.
        ike_ph1_clear(m_ph1.get());
        m_ph1->p_hasher = crypto_hasher_new(hash);
        m_ph1->p_signer = crypto_signer_new(prf);
        ASSERT_NE(nullptr, m_ph1->p_hasher);
        ASSERT_NE(nullptr, m_ph1->p_signer);
        m_ph1->prf_alg = prf;
        m_ph1->vnonce_i = Copy(ni);
        m_ph1->vnonce_r = Copy(nr);
        // Both cookies are copied at a fixed 8 bytes, so callers must pass vectors of at least
        // that length.
        memcpy(m_ph1->ck_i, cki.data(), 8);
        memcpy(m_ph1->ck_r, ckr.data(), 8);
    }

    Bytes Digest(const std::string& tool, const Bytes& data)
    {
        // With -r the tool prints the digest ahead of the file name, so the hex digits come first
        // in the output.
        return FromHex(HexRun(Openssl("dgst -" + tool + " -r " + Input(data))));
    }

    Bytes Mac(const std::string& tool, const Bytes& key, const Bytes& data)
    {
        // The key travels as hex because a raw key can hold zero bytes or shell characters that a
        // command line cannot carry.
        return FromHex(HexRun(Openssl("mac -digest " + tool + " -macopt hexkey:" + ToHex(key) + " -in " + Input(data) +
                                      " HMAC")));
    }

    static Bytes FromHex(const std::string& hex)
    {
        Bytes out;
        // Takes two digits at a time, so "0a1f" gives 0x0a and 0x1f. An odd last digit is dropped,
        // empty text gives an empty vector, and std::stoi throws if a pair does not start with a
        // hex digit.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        return out;
    }

    std::unique_ptr<ike_ph1_t> m_ph1;
};

}  // namespace ph1_keys_test

using namespace ph1_keys_test;

TEST_F(IkePh1Keys, KeyChainAgainstTheTool)
{
    struct {
        hash_algorithm_t hash;
        integrity_algorithm_t prf;
        const char* tool;
        size_t size;
    } cases[] = {{HASH_SM3, AUTH_HMAC_SM3, "sm3", 32}, {HASH_SHA1, AUTH_HMAC_SHA1_160, "sha1", 20}};
    Bytes ni = Pattern(16, 11), nr = Pattern(16, 12), cki = Pattern(8, 13), ckr = Pattern(8, 14);
    for (const auto& c : cases) {
        Negotiated(c.hash, c.prf, ni, nr, cki, ckr);
        ASSERT_EQ(0, ph1_calc_key(m_ph1.get()));
        EXPECT_TRUE(m_ph1->keymat_ready);
        ASSERT_EQ(c.size, m_ph1->key_len);

        std::string tool = c.tool;
        std::string mac_tool = c.hash == HASH_SM3 ? "SM3" : "SHA1";
        Bytes ck = Join({cki, ckr});
        Bytes k0 = Digest(tool, Join({ni, nr}));
        Bytes skeyid = Mac(mac_tool, k0, ck);
        // {0} is a vector holding one zero byte, not an empty one. Each later key takes in the one
        // before it and its own trailing number, so a wrong SKEYID_d also shows up in SKEYID_a and
        // SKEYID_e.
        Bytes d = Mac(mac_tool, skeyid, Join({ck, {0}}));
        Bytes a = Mac(mac_tool, skeyid, Join({d, ck, {1}}));
        Bytes e = Mac(mac_tool, skeyid, Join({a, ck, {2}}));
        // Stops here if the tool gave no usable output, before a short value is compared with the
        // connection's keys.
        ASSERT_EQ(c.size, skeyid.size());
        EXPECT_EQ(skeyid, View(m_ph1->skeyid, c.size)) << c.tool;
        EXPECT_EQ(d, View(m_ph1->skeyid_d, c.size)) << c.tool;
        EXPECT_EQ(a, View(m_ph1->skeyid_a, c.size)) << c.tool;
        EXPECT_EQ(e, View(m_ph1->skeyid_e, c.size)) << c.tool;

        // Swapping the nonces or the cookies changes every key.
        Bytes keys = Join({skeyid, d, a, e});
        for (int swap = 0; swap < 2; swap++) {
            // Round 0 exchanges only the nonces and round 1 only the cookies, so each input is
            // shown to matter on its own.
            Negotiated(c.hash, c.prf, swap ? ni : nr, swap ? nr : ni, swap ? ckr : cki, swap ? cki : ckr);
            ASSERT_EQ(0, ph1_calc_key(m_ph1.get()));
            for (int k = 0; k < 4; k++) {
                const vkr_u8_t* key[] = {m_ph1->skeyid, m_ph1->skeyid_d, m_ph1->skeyid_a, m_ph1->skeyid_e};
                // keys holds the four keys end to end, key k starting at k * size. For SHA1 the
                // third key, k = 2, covers bytes 40 to 59.
                EXPECT_NE(Bytes(keys.begin() + k * c.size, keys.begin() + (k + 1) * c.size), View(key[k], c.size));
            }
        }
    }
    // An unknown prf fails and leaves the keys not ready.
    Negotiated(HASH_SM3, AUTH_HMAC_SM3, ni, nr, cki, ckr);
    // Only prf_alg changes while the hasher and signer stay SM3, so the failure comes from this
    // field. The earlier runs had set keymat_ready, so the flag must also have been dropped since
    // then.
    m_ph1->prf_alg = AUTH_HMAC_MD5_96;
    EXPECT_EQ(-1, ph1_calc_key(m_ph1.get()));
    EXPECT_FALSE(m_ph1->keymat_ready);
}

// HASH_R takes the responder's SA body only under GMv3; HASH_I always the
// initiator's, cookies in the sender's order.
TEST_F(IkePh1Keys, HashesByProductVersion)
{
    Bytes cki = Pattern(8, 21), ckr = Pattern(8, 22);
    Negotiated(HASH_SM3, AUTH_HMAC_SM3, Pattern(16, 23), Pattern(16, 24), cki, ckr);
    ASSERT_EQ(0, ph1_calc_key(m_ph1.get()));
    // Each body has its own length and pattern, so taking the wrong SA body or identity cannot
    // give the same hash.
    Bytes sai = Pattern(40, 25), sar = Pattern(36, 26), idi = Pattern(30, 27), idr = Pattern(31, 28);
    m_ph1->sa_i_b = Copy(sai);
    m_ph1->sa_r_b = Copy(sar);
    Bytes skeyid = View(m_ph1->skeyid, 32);
    Bytes hash_i = Mac("SM3", skeyid, Join({cki, ckr, sai, idi}));
    struct {
        int product;
        const Bytes* sa_in_hash_r;
    } cases[] = {{PRODUCT_IKEGM_V1, &sai}, {PRODUCT_IKEGM_V2, &sai}, {PRODUCT_IKEGM_V3, &sar}, {PRODUCT_IKEGM_V4, &sai}};
    for (const auto& c : cases) {
        // The version is changed after the keys were derived, and one SKEYID serves all four rows.
        m_ph1->product_ver = c.product;
        vkr_u8_t out[32];
        // These two only point into idi and idr. The vectors own the bytes, so nothing here is to
        // be freed.
        vchar_t vidi = {idi.data(), static_cast<vkr_u32_t>(idi.size())};
        vchar_t vidr = {idr.data(), static_cast<vkr_u32_t>(idr.size())};
        ASSERT_EQ(0, ph1_calc_hash(m_ph1.get(), VKR_TRUE, vidi, out));
        EXPECT_EQ(hash_i, View(out, 32)) << c.product;
        ASSERT_EQ(0, ph1_calc_hash(m_ph1.get(), VKR_FALSE, vidr, out));
        EXPECT_EQ(Mac("SM3", skeyid, Join({ckr, cki, *c.sa_in_hash_r, idr})), View(out, 32)) << c.product;
    }
    // SKEYID is still filled in, so the refusal must come from the flag alone.
    m_ph1->keymat_ready = VKR_FALSE;
    vkr_u8_t out[32];
    EXPECT_EQ(-1, ph1_calc_hash(m_ph1.get(), VKR_TRUE, vchar_empty, out));
}

TEST_F(IkePh1Keys, NatDValuesAndMessageFiveIv)
{
    Bytes cki = Pattern(8, 31), ckr = Pattern(8, 32);
    Negotiated(HASH_SM3, AUTH_HMAC_SM3, Pattern(16, 33), Pattern(16, 34), cki, ckr);
    struct {
        const char* addr;
        vkr_u16_t port;
        Bytes raw;
    } cases[] = {{"192.0.2.1", 4500, {192, 0, 2, 1}},
                 {"2001:db8::1", 500, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
    for (const auto& c : cases) {
        host_t* host = host_new_from_string_and_port(c.addr, c.port);
        ASSERT_NE(nullptr, host);
        vkr_u8_t out[32];
        vkr_u32_t len = 0;
        ASSERT_EQ(0, ph1_nat_d_value(m_ph1.get(), host, out, &len));
        ASSERT_EQ(32u, len);
        // The port is hashed high byte first, after the raw address: 4500 is 0x1194 and gives
        // 0x11, 0x94.
        Bytes port = {static_cast<unsigned char>(c.port >> 8), static_cast<unsigned char>(c.port)};
        EXPECT_EQ(Digest("sm3", Join({cki, ckr, c.raw, port})), View(out, 32)) << c.addr;
        host_delete(host);
    }

    Bytes ski = Pattern(16, 35), skr = Pattern(16, 36);
    m_ph1->vsk_i = Copy(ski);
    m_ph1->vsk_r = Copy(skr);
    m_ph1->iv_len = 16;
    ASSERT_EQ(0, ph1_msg5_iv(m_ph1.get()));
    // The IV is the hash of both session keys, initiator's first, cut from 32 bytes to iv_len,
    // here 16.
    Bytes digest = Digest("sm3", Join({ski, skr}));
    EXPECT_EQ(Bytes(digest.begin(), digest.begin() + 16), View(m_ph1->iv, 16));
    Bytes cipher = Pattern(48, 37);
    ike_ph1_update_iv(m_ph1.get(), cipher.data(), 48);
    // After a message the IV becomes its last cipher block, bytes 32 to 47 of the 48.
    EXPECT_EQ(Bytes(cipher.end() - 16, cipher.end()), View(m_ph1->iv, 16));
}

TEST_F(IkePh1Keys, PaddingTable)
{
    struct {
        vkr_u32_t len;
        vkr_u32_t padded;
    } fills[] = {{32, 48}, {33, 48}, {0, 16}, {47, 48}, {16, 32}};
    for (const auto& c : fills) {
        // Padding adds 1 to 16 bytes, so the buffer needs 16 to spare: 33 grows to 48, while 32,
        // already whole blocks, gains a full block. The 0xEE filling shows up any padding byte
        // that was not written.
        Bytes buf(c.len + 16, 0xEE);
        ASSERT_EQ(c.padded, ike_fill(buf.data(), c.len));
        vkr_u32_t pad = c.padded - c.len;
        // The last byte holds the padding length less one. For 33 bytes the padding is 15 long: 14
        // zeros and then 14.
        EXPECT_EQ(pad - 1, buf[c.padded - 1]) << c.len;
        EXPECT_EQ(Bytes(pad - 1, 0), Bytes(buf.begin() + c.len, buf.begin() + c.padded - 1)) << c.len;
        // A length of 0 is a valid result here, which is why failure is reported as -1.
        EXPECT_EQ(static_cast<vkr_i32_t>(c.len), un_ike_fill(buf.data(), c.padded)) << c.len;
    }
    Bytes good(48, 0x11);
    std::fill(good.begin() + 32, good.end() - 1, 0);
    good[47] = 15;
    struct {
        const char* name;
        size_t at;
        unsigned char value;
        vkr_u32_t len;
        vkr_i32_t result;
    } unfills[] = {
        {"well formed", 0, 0x11, 48, 32},  {"non-zero pad byte", 40, 1, 48, -1}, {"count too large", 47, 48, 48, -1},
        {"largest count", 47, 47, 48, -1}, {"not whole blocks", 0, 0x11, 40, -1}, {"empty", 0, 0x11, 0, -1},
    };
    for (const auto& c : unfills) {
        // Each row changes one byte of the good block. Rows that write 0x11 at 0 change nothing
        // and vary only the length. A count of 48 would need 49 bytes; 47 fits, but the 0x11 data
        // bytes then count as padding and are refused.
        Bytes b = good;
        b[c.at] = c.value;
        EXPECT_EQ(c.result, un_ike_fill(b.data(), c.len)) << c.name;
    }
}

TEST_F(IkePh1Keys, RekeyAdvances)
{
    struct {
        vkr_u32_t hard;
        vkr_u32_t min;
        vkr_u32_t max;
    } cases[] = {{1000, 100, 300}, {1199, 119, 359}, {1200, 120, 360}, {3599, 120, 360}, {3600, 300, 900}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.min, calculate_rekey_min_advance(c.hard)) << c.hard;
        EXPECT_EQ(c.max, calculate_rekey_max_advance(c.hard)) << c.hard;
        // The soft lifetime is drawn at random, so the bounds are tried repeatedly. For 3600 they
        // are 2700 and 3300.
        for (int i = 0; i < 20; i++) {
            vkr_u32_t soft = get_soft_lifetime(c.hard);
            EXPECT_GE(soft, c.hard - c.max);
            EXPECT_LE(soft, c.hard - c.min);
        }
    }
    ASSERT_EQ(0, resolve_globalcfg("min_rekey_advance", "50"));
    ASSERT_EQ(0, resolve_globalcfg("max_rekey_advance", "60"));
    for (vkr_u32_t hard : {1000u, 3600u}) {
        EXPECT_EQ(50u, calculate_rekey_min_advance(hard));
        EXPECT_EQ(60u, calculate_rekey_max_advance(hard));
    }
}

// Configured advances beyond the lifetime, or a minimum above the maximum,
// must not wrap the soft lifetime; a failing generator must not make it 0.
TEST_F(IkePh1Keys, SoftLifetimeStaysInsideTheLifetime)
{
    struct {
        const char* min;
        const char* max;
        vkr_u32_t hard;
        vkr_u32_t lowest;
        vkr_u32_t highest;
    } cases[] = {
        {"5000", "9000", 600, 1, 1},
        {"500", "100", 3600, 3500, 3500},
        {"0", "9000", 600, 1, 600 - 60},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(0, resolve_globalcfg("min_rekey_advance", c.min));
        ASSERT_EQ(0, resolve_globalcfg("max_rekey_advance", c.max));
        for (int i = 0; i < 20; i++) {
            vkr_u32_t soft = get_soft_lifetime(c.hard);
            EXPECT_GE(soft, c.lowest) << c.min << "/" << c.max;
            EXPECT_LE(soft, c.highest) << c.min << "/" << c.max;
        }
    }
    global_config_reset();
    // lifetimes of a few seconds (an address from mode configuration) are
    // still renewed before they end
    for (vkr_u32_t hard : {2u, 3u, 4u, 9u}) {
        // A tenth of these lifetimes rounds down to 0, which would let the soft lifetime equal the
        // hard one. For 2 the bounds leave only 1.
        for (int i = 0; i < 20; i++) {
            vkr_u32_t soft = get_soft_lifetime(hard);
            EXPECT_GE(soft, 1u) << hard;
            EXPECT_LT(soft, hard) << hard;
        }
    }
    crypto_final();  // no generator: the draw fails
    EXPECT_EQ(3600u - 300u, get_soft_lifetime(3600));
    EXPECT_EQ(1000u - 100u, get_soft_lifetime(1000));
    // 3300 could also be drawn by chance, so the trace line is what proves that the fallback was
    // taken.
    EXPECT_NE(std::string::npos, Trace().find("the minimum advance is used"));
    // Brings the library back before TearDown, which still clears the connection and runs the
    // crypto fixture's own teardown.
    ASSERT_EQ(0, crypto_init());
    ASSERT_TRUE(crypto_load_plugins());
}

// Every padding byte before the count is zero, the first and the last of
// them included; a count of all but one byte leaves nothing.
TEST_F(IkePh1Keys, PaddingBytesCheckedToTheCount)
{
    struct {
        size_t at;  // a non-zero byte here (0: none)
        unsigned char count;
        vkr_i32_t result;
    } cases[] = {{32, 15, -1}, {46, 15, -1}, {31, 15, 32}, {0, 47, 0}, {46, 47, -1}};
    // A count of 15 makes bytes 32 to 46 padding that must be zero, so a 1 at 32 or 46 fails and
    // one at 31 is data. A count of 47 makes bytes 0 to 46 padding and leaves length 0.
    for (const auto& c : cases) {
        SCOPED_TRACE("byte " + std::to_string(c.at) + ", count " + std::to_string(c.count));
        Bytes b(48, 0);
        std::fill(b.begin(), b.begin() + 32, 0x11);
        // The data bytes must go too, as with this count they are padding and 0x11 would be
        // refused.
        if (c.count == 47) std::fill(b.begin(), b.end(), 0);
        if (c.at != 0) b[c.at] = 1;
        b[47] = c.count;
        EXPECT_EQ(c.result, un_ike_fill(b.data(), 48));
    }
}
