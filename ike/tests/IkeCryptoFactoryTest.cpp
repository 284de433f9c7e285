// The crypto factory: life cycle, creation by id, the name maps and the
// start-up listings.
#include "app_ike/crypto/crypto.h"

#include "IkeCryptoFixture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using IkeCryptoFactory = IkeCryptoFixture;

// Row lines printed under a heading, up to the next heading or star line.
int RowsUnder(const std::string& text, const std::string& heading)
{
    // Returns -1 when the heading is missing, which differs from 0 for a heading with no rows
    // below it.
    size_t pos = text.find(heading);
    if (pos == std::string::npos) return -1;
    std::istringstream in(text.substr(pos));
    std::string line;
    std::getline(in, line);
    std::getline(in, line);  // column header
    int rows = 0;
    // a row line is "[ENC] <id> ..."; headings and stars are not
    while (std::getline(in, line)) {
        // The search allows any log prefix before the tag. If the tag ends the line, line[at + 6]
        // is the terminating zero and counts as no digit. The cast matters because isdigit() must
        // not be given negative values, which bytes of Chinese text can be.
        size_t at = line.find("[ENC] ");
        if (at == std::string::npos || !isdigit(static_cast<unsigned char>(line[at + 6]))) break;
        rows++;
    }
    return rows;
}

}

TEST_F(IkeCryptoFactory, CreatesObjectsForRegisteredIds)
{
    // A row in the registry is not enough for an object: the listed SM1 and QX-USR1 ciphers are
    // registered, yet creation must return null.
    struct {
        crypto_type_e type;
        int alg;
        int key_size;
        bool made;
    } cases[] = {
        {CRYPTO_CRYPTER, ENCR_SM4, 0, true},
        {CRYPTO_CRYPTER, ENCR_AES_CBC, 32, true},
        {CRYPTO_CRYPTER, ENCR_NULL, 0, false},      // no row
        {CRYPTO_CRYPTER, ENCR_SM1, 16, false},      // row, but OpenSSL lacks the cipher
        {CRYPTO_CRYPTER, ENCR_QX_USR1, 32, false},  // likewise
        {CRYPTO_HASHER, HASH_SM3, 0, true},
        {CRYPTO_HASHER, HASH_MD5, 0, true},
        {CRYPTO_HASHER, HASH_SHA3_256, 0, false},
        {CRYPTO_SIGNER, AUTH_HMAC_SM3, 0, true},
        {CRYPTO_SIGNER, AUTH_HMAC_MD5_96, 0, false},
    };
    for (const auto& c : cases) {
        bool made = false;
        // Each kind has its own enum, constructor and delete function. The delete also runs when
        // creation gave null, so it must accept that.
        if (c.type == CRYPTO_CRYPTER) {
            crypter_t* p = crypto_crypter_new(static_cast<encryption_algorithm_t>(c.alg), c.key_size);
            made = p != nullptr;
            crypto_crypter_delete(p);
        } else if (c.type == CRYPTO_HASHER) {
            hasher_t* p = crypto_hasher_new(static_cast<hash_algorithm_t>(c.alg));
            made = p != nullptr;
            crypto_hasher_delete(p);
        } else {
            signer_t* p = crypto_signer_new(static_cast<integrity_algorithm_t>(c.alg));
            made = p != nullptr;
            crypto_signer_delete(p);
        }
        EXPECT_EQ(c.made, made) << "type " << c.type << " alg " << c.alg;
    }
    rng_t* p_rng = crypto_rng_new();
    EXPECT_NE(nullptr, p_rng);
    crypto_rng_delete(p_rng);
    std::string text = Trace();
    // For crypters the trace shows the id and the requested key size, so ENCR_NULL with size 0
    // appears as 11-0. Hashers and signers show the id alone.
    EXPECT_NE(std::string::npos, text.find("crypto_crypter_new with algo(11-0) NULL")) << text;
    EXPECT_NE(std::string::npos, text.find("crypto_crypter_new with algo(128-16) NULL"));
    EXPECT_NE(std::string::npos, text.find("crypto_hasher_new with algo(1030) NULL"));
    EXPECT_NE(std::string::npos, text.find("crypto_signer_new with algo(1) NULL"));
}

TEST_F(IkeCryptoFactory, FirstRegisteredRowWins)
{
    // Static because a member function of a local class cannot use the automatic variables of the
    // enclosing function.
    static int s_calls;
    s_calls = 0;  // again on a repeat of the case
    struct Local {
        static hasher_t* Refuse(hash_algorithm_t)
        {
            s_calls++;
            return nullptr;
        }
    };
    // The rows are static because the factory keeps the pointer and not a copy: the lookup below
    // must return the address of late itself. They therefore have to outlive this test body.
    static crypto_entry_t late = {CRYPTO_HASHER, HASH_SHA3_256, "late", "test", {nullptr}};
    late.u.p_hasher_new = Local::Refuse;
    static crypto_entry_t again = late;
    again.alg = HASH_SM3;
    ASSERT_TRUE(crypto_register_entry(&late));
    // A second row for an id already present is accepted; it is just never reached by the lookup.
    ASSERT_TRUE(crypto_register_entry(&again));
    EXPECT_EQ(nullptr, crypto_hasher_new(HASH_SHA3_256));
    // The constructor ran once and its null was passed on to the caller. The count stays at 1
    // after the SM3 request, which shows that the later row was not tried.
    EXPECT_EQ(1, s_calls);
    hasher_t* p = crypto_hasher_new(HASH_SM3);  // the plugin's row came first
    EXPECT_NE(nullptr, p);
    EXPECT_EQ(1, s_calls);
    crypto_hasher_delete(p);
    EXPECT_EQ(&late, crypto_find_crypto_entry_by_alg_id(crypto_find_crypto_entry_list(CRYPTO_HASHER), HASH_SHA3_256));
    EXPECT_EQ(nullptr, crypto_find_crypto_entry_list(static_cast<crypto_type_e>(4)));
    EXPECT_EQ(nullptr, crypto_find_crypto_entry_by_alg_id(nullptr, HASH_SM3));
    // The type is outside the known kinds, so there is no list to append to and the registration
    // is refused.
    crypto_entry_t bad = {static_cast<crypto_type_e>(7), 1, "bad", "test", {nullptr}};
    EXPECT_FALSE(crypto_register_entry(&bad));
    EXPECT_NE(std::string::npos, Trace().find("append list error!"));
}

TEST_F(IkeCryptoFactory, LifeCycleWithoutFactory)
{
    // Created while the factory still exists, to be used after it is gone.
    hasher_t* kept = crypto_hasher_new(HASH_SM3);
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(0, crypto_final());
    // The first call has already removed the factory, so the second reports failure and does not
    // crash.
    EXPECT_EQ(-1, crypto_final());
    EXPECT_EQ(nullptr, crypto_crypter_new(ENCR_SM4, 16));
    EXPECT_EQ(nullptr, crypto_hasher_new(HASH_SM3));
    EXPECT_EQ(nullptr, crypto_signer_new(AUTH_HMAC_SM3));
    EXPECT_EQ(nullptr, crypto_rng_new());
    crypto_entry_t row = {CRYPTO_RNG, 0, nullptr, "test", {nullptr}};
    EXPECT_FALSE(crypto_register_entry(&row));
    EXPECT_FALSE(crypto_load_plugins());
    // objects outlive the factory
    Bytes data = Pattern(3, 1);
    chunk_t digest = vchar_empty;
    EXPECT_TRUE(hasher_allocate_hash(kept, Chunk(data), &digest));
    EXPECT_EQ(32u, digest.len);
    // The hasher allocated the digest, and the caller has to free it.
    vchar_delete(&digest);
    crypto_hasher_delete(kept);
    crypto_crypter_delete(nullptr);
    crypto_signer_delete(nullptr);
    std::string text = Trace();
    for (const char* msg : {"crypto_final s_p_crypto_factory is null.", "crypto_crypter_new crypto_factory_t is NULL",
                            "crypto_hasher_new crypto_factory_t is NULL", "crypto_signer_new crypto_factory_t is NULL",
                            "crypto_rng_new crypto_factory_t is NULL", "crypto_register_entry crypto_factory_t is NULL",
                            "crypto_register_entry failed."}) {
        EXPECT_NE(std::string::npos, text.find(msg)) << msg;
    }
    EXPECT_FALSE(crypto_load_plugin(nullptr));
    EXPECT_NE(std::string::npos, Trace().find("crypto_load_plugin input is NULL"));
    ASSERT_EQ(0, crypto_init());  // for TearDown
}

TEST_F(IkeCryptoFactory, NameMaps)
{
    // Lookup ignores case and accepts either the name or the alias. The type decides the result:
    // "SM3" is AUTH_HMAC_SM3 for a signer and HASH_SM3 for a hasher. An id of 0 means not found,
    // which is also the answer for empty and null words.
    struct {
        crypto_type_e type;
        const char* word;
        int id;
    } words[] = {
        {CRYPTO_CRYPTER, "sm4-cbc", ENCR_SM4}, {CRYPTO_CRYPTER, "SM4", ENCR_SM4},
        {CRYPTO_CRYPTER, "Sm1", ENCR_SM1},     {CRYPTO_CRYPTER, "qx-usr1", ENCR_QX_USR1},
        {CRYPTO_SIGNER, "sha1", AUTH_HMAC_SHA1_96}, {CRYPTO_SIGNER, "HMAC-SM3", AUTH_HMAC_SM3},
        {CRYPTO_SIGNER, "SM3", AUTH_HMAC_SM3}, {CRYPTO_HASHER, "sm3", HASH_SM3},
        {CRYPTO_RNG, "SM3", 0},                {CRYPTO_CRYPTER, "AES-GCM", 0},
        {CRYPTO_CRYPTER, "", 0},               {CRYPTO_CRYPTER, nullptr, 0},
    };
    for (const auto& w : words) {
        EXPECT_EQ(w.id, crypto_algorithm_string_to_id(w.type, w.word)) << (w.word ? w.word : "(null)");
    }
    EXPECT_STREQ("SM4-CBC", crypto_algorithm_id_to_name(CRYPTO_CRYPTER, ENCR_SM4));
    EXPECT_STREQ("SM4", crypto_algorithm_id_to_alias(CRYPTO_CRYPTER, ENCR_SM4));
    EXPECT_STREQ("HMAC-SHA1-96", crypto_algorithm_id_to_name(CRYPTO_SIGNER, AUTH_HMAC_SHA1_96));
    EXPECT_STREQ("unknown", crypto_algorithm_id_to_name(CRYPTO_HASHER, HASH_MD5));  // registered, not mapped
    EXPECT_STREQ("unknown", crypto_algorithm_id_to_alias(CRYPTO_RNG, 0));
    crypto_alg_map_t* p_map = nullptr;
    vkr_i32_t size = 0;
    EXPECT_EQ(-1, crypto_algorithm_find_map(CRYPTO_RNG, &p_map, &size));
    EXPECT_EQ(-1, crypto_algorithm_find_map(CRYPTO_CRYPTER, nullptr, &size));
    ASSERT_EQ(0, crypto_algorithm_find_map(CRYPTO_CRYPTER, &p_map, &size));
    // The name map is separate from the registry: it holds 5 crypters, while the start-up listing
    // shows 11 registered rows.
    EXPECT_EQ(5, size);

    vkr_u32_t id = 0;
    // The profile argument selects the negotiated ids: the same word gives 20 under IKEGM and
    // fails under IKEV1.
    EXPECT_EQ(0, crypto_get_ph1_algid("sm3", IKEGM, &id));
    EXPECT_EQ(20u, id);
    EXPECT_EQ(0, crypto_get_ph2_algid("SM2", IKEGM, &id));
    EXPECT_EQ(3u, id);
    // The output pointer may be null when only the existence of the name matters.
    EXPECT_EQ(0, crypto_get_ph2_algid("SM4", IKEGM, nullptr));
    EXPECT_EQ(-1, crypto_get_ph1_algid("sm3", IKEV1, &id));
    EXPECT_EQ(-1, crypto_get_ph1_algid(nullptr, IKEGM, &id));
    EXPECT_NE(std::string::npos, Trace().find("crypto_get_ph1_algid input is null."));
}

TEST_F(IkeCryptoFactory, StartupListings)
{
    std::string text = Trace();
    EXPECT_NE(std::string::npos, text.find("加载密码模块插件: openssl"));
    // Drops everything before the plugin heading, so the row counts below apply to the plugin's
    // own listing.
    size_t provided = text.find("加载密码模块插件");
    std::string listing = text.substr(provided);
    EXPECT_EQ(11, RowsUnder(listing, "对称算法: "));
    EXPECT_EQ(7, RowsUnder(listing, "哈希算法: "));
    EXPECT_EQ(12, RowsUnder(listing, "HMAC算法: "));
    // Looks only at the part before the first profile title, where the plugin listing must show no
    // heading for random number generators.
    EXPECT_EQ(std::string::npos, listing.substr(0, listing.find("国密IKE")).find("随机数算法"));
    EXPECT_NE(std::string::npos, listing.find("129                SM4-CBC"));

    // Per profile the registered rows the profile negotiates, with their
    // negotiated ids (rows are registered even where OpenSSL lacks the cipher).
    auto row = [](int internal, int nego, const char* name, const char* alias) {
        // Four columns of 15 characters and three gaps of 4 make 72, well within the buffer. The
        // padding is part of the match, so "SM4" does not match a longer alias in the same column.
        char line[128];
        snprintf(line, sizeof(line), "%-15d    %-15d    %-15s    %-15s", internal, nego, name, alias);
        return std::string(line);
    };
    struct {
        const char* title;
        // One algorithm can have different negotiated ids in the two phases: in the V3 profile the
        // internal id 129 is listed as 129 in phase 1 and as 127 in phase 2.
        std::vector<std::string> rows;
        const char* absent;
    } profiles[] = {
        {"国密IKE-PRODUCT_IKEGM_V1（用户）", {row(129, 127, "SM4-CBC", "SM4"), row(128, 128, "SM1-CBC", "SM1")},
         "QX-USR1"},
        {"国密IKE-PRODUCT_IKEGM_V2（鉴定平台）", {row(129, 127, "SM4-CBC", "SM4"), row(20, 20, "SM3", "SM3")},
         "AES-CBC"},
        {"国密IKE-PRODUCT_IKEGM_V3（GM/T 0022-2014）",
         {row(129, 129, "SM4-CBC", "SM4"), row(129, 127, "SM4-CBC", "SM4")}, "DES-CBC"},
        {"国密IKE-PRODUCT_IKEGM_V4（Sendal）", {row(201, 201, "QX-USR1", "QX-USR1"), row(20, 20, "SM3", "SM3")},
         "SM4-CBC"},
    };
    for (const auto& p : profiles) {
        size_t at = text.find(p.title);
        ASSERT_NE(std::string::npos, at) << p.title;
        // Cuts from the title to the next line of stars, so that rows of a neighbouring profile
        // cannot satisfy or break the checks.
        std::string section = text.substr(at, text.find("****", at) - at);
        size_t phase2 = section.find("阶段二支持配置的算法");
        ASSERT_NE(std::string::npos, section.find("阶段一支持配置的算法")) << p.title;
        // Has to be an assertion that stops the test, because substr() below would throw if phase2
        // were npos.
        ASSERT_NE(std::string::npos, phase2) << p.title;
        // the first row in phase 1, the second in phase 2
        EXPECT_NE(std::string::npos, section.substr(0, phase2).find(p.rows[0])) << p.title << "\n" << section;
        EXPECT_NE(std::string::npos, section.substr(phase2).find(p.rows[1])) << p.title << "\n" << section;
        EXPECT_EQ(std::string::npos, section.find(p.absent)) << p.title;
        EXPECT_EQ(std::string::npos, section.find("HMAC-SM3")) << p.title;  // signers are not listed
        EXPECT_EQ(std::string::npos, section.find("SHA1")) << p.title;
    }
}
