// Negotiated and internal ids by product profile, key-length checks and the
// configuration-word checks.
#include "app_ike/crypto/crypto.h"
#include "app_ike/crypto/alg/ike_alg.h"

#include <gtest/gtest.h>

namespace {

// Table-driven checks of how algorithm ids are converted between the negotiated numbers and the
// internal ones, and of which key lengths and configuration words are accepted. Most answers
// depend on the protocol version, on the product profile given as a bit (1, 2, 4 or 8 for GMv1 to
// GMv4) and on whether the IKE phase or the child phase asks. Convert picks the library function
// for a row of the first table. The plain lookups underneath are tested with small tables of their
// own. An id that does not convert gives 0, while a key-size lookup that fails gives -1.
enum Direction { IKE_TO_NEGO, CHILD_TO_NEGO, IKE_TO_INTERNAL, CHILD_TO_INTERNAL };

struct ConversionCase {
    Direction dir;
    ike_version_e ver;
    // One profile bit; 0 or a combination such as 3 matches no profile in the single-profile
    // functions.
    vkr_i32_t prod;
    crypto_type_e type;
    vkr_i32_t in;
    // 0 means that the profile has no such algorithm.
    vkr_i32_t out;
};

// Runs the conversion that the row names. The default branch serves CHILD_TO_INTERNAL, so there is
// a return on every path.
vkr_i32_t Convert(const ConversionCase& c)
{
    switch (c.dir) {
    case IKE_TO_NEGO:
        return ike_alg_internal_to_nego(c.ver, c.prod, c.type, c.in);
    case CHILD_TO_NEGO:
        return child_alg_internal_to_nego(c.ver, c.prod, c.type, c.in);
    case IKE_TO_INTERNAL:
        return ike_alg_nego_to_internal(c.ver, c.prod, c.type, c.in);
    default:
        return child_alg_nego_to_internal(c.ver, c.prod, c.type, c.in);
    }
}

}

TEST(IkeAlgMap, ConversionsByProfileAndPhase)
{
    // Phase and profile act together. Under profile 4, phase 1 turns 129 into ENCR_SM4 and refuses
    // 127, while the child phase accepts 127. Changing one map therefore must not leak into the
    // other phase.
    const ConversionCase cases[] = {
        // SM4 goes out as 127 in the older profiles, 129 in GMv3's phase 1, not at all in GMv4
        {IKE_TO_NEGO, IKEGM, 4, CRYPTO_CRYPTER, ENCR_SM4, 129},
        {IKE_TO_NEGO, IKEGM, 2, CRYPTO_CRYPTER, ENCR_SM4, 127},
        {IKE_TO_NEGO, IKEGM, 1, CRYPTO_CRYPTER, ENCR_SM4, 127},
        {IKE_TO_NEGO, IKEGM, 8, CRYPTO_CRYPTER, ENCR_SM4, 0},
        {CHILD_TO_NEGO, IKEGM, 4, CRYPTO_CRYPTER, ENCR_SM4, 127},
        {IKE_TO_NEGO, IKEGM, 8, CRYPTO_CRYPTER, ENCR_QX_USR1, 201},
        {IKE_TO_NEGO, IKEGM, 1, CRYPTO_CRYPTER, ENCR_SM1, 128},
        {IKE_TO_NEGO, IKEGM, 1, CRYPTO_CRYPTER, ENCR_AES_CBC, 0},
        {IKE_TO_INTERNAL, IKEGM, 1, CRYPTO_CRYPTER, 129, 0},
        {IKE_TO_INTERNAL, IKEGM, 4, CRYPTO_CRYPTER, 129, ENCR_SM4},
        {IKE_TO_INTERNAL, IKEGM, 4, CRYPTO_CRYPTER, 127, 0},
        {CHILD_TO_INTERNAL, IKEGM, 4, CRYPTO_CRYPTER, 127, ENCR_SM4},
        {IKE_TO_INTERNAL, IKEGM, 2, CRYPTO_CRYPTER, 127, ENCR_SM4},
        {CHILD_TO_INTERNAL, IKEGM, 8, CRYPTO_CRYPTER, 201, ENCR_QX_USR1},
        // SHA-1 is in no key-size map; SM3 everywhere
        {IKE_TO_NEGO, IKEGM, 1, CRYPTO_HASHER, HASH_SHA1, 0},
        {IKE_TO_NEGO, IKEGM, 4, CRYPTO_HASHER, HASH_SHA1, 0},
        {CHILD_TO_NEGO, IKEGM, 8, CRYPTO_HASHER, HASH_SHA1, 0},
        {IKE_TO_NEGO, IKEGM, 2, CRYPTO_HASHER, HASH_SM3, 20},
        {IKE_TO_INTERNAL, IKEGM, 2, CRYPTO_SIGNER, 20, AUTH_HMAC_SM3},
        {CHILD_TO_INTERNAL, IKEGM, 8, CRYPTO_SIGNER, 20, AUTH_HMAC_SM3},
        {IKE_TO_INTERNAL, IKEGM, 1, CRYPTO_SIGNER, 2, 0},
        // the type must match the key-size row: 20 is no crypter
        {IKE_TO_INTERNAL, IKEGM, 1, CRYPTO_CRYPTER, 20, 0},
        {IKE_TO_INTERNAL, IKEGM, 1, CRYPTO_RNG, 20, 0},
        // other versions and products have no maps
        {IKE_TO_NEGO, IKEV1, 1, CRYPTO_CRYPTER, ENCR_SM4, 0},
        {CHILD_TO_NEGO, IKEV2, 1, CRYPTO_HASHER, HASH_SM3, 0},
        {IKE_TO_INTERNAL, IKEV1, 4, CRYPTO_CRYPTER, 129, 0},
        {CHILD_TO_INTERNAL, IKEV2, 2, CRYPTO_SIGNER, 20, 0},
        {IKE_TO_NEGO, IKEGM, 0, CRYPTO_HASHER, HASH_SM3, 0},
        {CHILD_TO_NEGO, IKEGM, 3, CRYPTO_HASHER, HASH_SM3, 0},
        {IKE_TO_INTERNAL, IKEGM, 3, CRYPTO_CRYPTER, 127, 0},
    };
    for (const ConversionCase& c : cases) {
        // The rows have no names, so the message prints all the inputs to identify the one that
        // failed.
        EXPECT_EQ(c.out, Convert(c)) << "direction " << c.dir << " version " << c.ver << " product " << c.prod
                                     << " type " << c.type << " id " << c.in;
    }
}

TEST(IkeAlgMap, NegotiatedKeyLengths)
{
    // alg is the negotiated id, not the internal one, and key_size is in bytes. One id may allow
    // several sizes: 201 takes 32 or 0, whereas 127 in phase 1 of profile 2 takes 16 and refuses
    // 32.
    struct {
        bool child;
        ike_version_e ver;
        vkr_i32_t prod;
        crypto_type_e type;
        vkr_i32_t alg;
        vkr_i32_t key_size;
        bool valid;
    } cases[] = {
        {false, IKEGM, 8, CRYPTO_CRYPTER, 201, 32, true},
        {false, IKEGM, 8, CRYPTO_CRYPTER, 201, 0, true},
        {false, IKEGM, 8, CRYPTO_CRYPTER, 201, 16, false},
        {false, IKEGM, 2, CRYPTO_CRYPTER, 127, 16, true},
        {false, IKEGM, 2, CRYPTO_CRYPTER, 127, 32, false},
        {false, IKEGM, 4, CRYPTO_CRYPTER, 127, 16, false},
        {true, IKEGM, 4, CRYPTO_CRYPTER, 127, 16, true},
        {true, IKEGM, 4, CRYPTO_CRYPTER, 129, 16, false},
        {false, IKEGM, 1, CRYPTO_HASHER, 20, 0, true},
        {false, IKEGM, 1, CRYPTO_HASHER, 20, 16, false},
        // DES is in the algorithm map but in no key-size map
        {false, IKEGM, 1, CRYPTO_CRYPTER, 2, 0, false},
        {false, IKEV1, 2, CRYPTO_CRYPTER, 127, 16, false},
        {true, IKEV2, 8, CRYPTO_CRYPTER, 201, 32, false},
        {false, IKEGM, 0, CRYPTO_CRYPTER, 127, 16, false},
    };
    for (const auto& c : cases) {
        vkr_bool_t got = c.child ? child_alg_is_valid_nego_key_size(c.ver, c.prod, c.type, c.alg, c.key_size)
                                 : ike_alg_is_valid_nego_key_size(c.ver, c.prod, c.type, c.alg, c.key_size);
        // Compared with VKR_TRUE because the library's own boolean type is returned, not a C++
        // bool.
        EXPECT_EQ(c.valid, got == VKR_TRUE) << (c.child ? "child " : "ike ") << c.prod << " " << c.alg << "/"
                                            << c.key_size;
    }
}

TEST(IkeAlgMap, SeveralProfilesTriedInBitOrder)
{
    // 6 is profiles 2 and 4. 127 converts under 2, so it is found although 4 refuses it in phase
    // 1.
    EXPECT_EQ(ENCR_SM4, ike_alg_nego_to_internal_multi_prod_ver(IKEGM, 6, CRYPTO_CRYPTER, 127));
    // 12 is profiles 4 and 8, and neither knows 127 in phase 1.
    EXPECT_EQ(0, ike_alg_nego_to_internal_multi_prod_ver(IKEGM, 12, CRYPTO_CRYPTER, 127));
    // 201 belongs to profile 8 alone, so the search must go on after 1, 2 and 4 have failed.
    EXPECT_EQ(ENCR_QX_USR1, ike_alg_nego_to_internal_multi_prod_ver(IKEGM, 15, CRYPTO_CRYPTER, 201));
    EXPECT_EQ(ENCR_SM4, ike_alg_nego_to_internal_multi_prod_ver(IKEGM, 12, CRYPTO_CRYPTER, 129));
    // With no bit set there is no profile to try.
    EXPECT_EQ(0, ike_alg_nego_to_internal_multi_prod_ver(IKEGM, 0, CRYPTO_CRYPTER, 127));
    // The profile bits do not help when the version has no maps.
    EXPECT_EQ(0, ike_alg_nego_to_internal_multi_prod_ver(IKEV1, 15, CRYPTO_CRYPTER, 127));
}

TEST(IkeAlgMap, ConfigurationWords)
{
    struct {
        bool child;
        vkr_i32_t prod;
        crypto_type_e type;
        const char* word;
        bool valid;
    } cases[] = {
        {false, 4, CRYPTO_CRYPTER, "sm4", true},     {false, 8, CRYPTO_CRYPTER, "sm4", false},
        {false, 1, CRYPTO_CRYPTER, "AES", false},    {false, 1, CRYPTO_CRYPTER, "SM4-CBC", true},
        {true, 8, CRYPTO_CRYPTER, "qx-usr1", true},  {true, 2, CRYPTO_SIGNER, "hmac-sm3", true},
        {true, 2, CRYPTO_SIGNER, "SHA1", false},     {false, 2, CRYPTO_HASHER, "sm3", true},
        {false, 2, CRYPTO_HASHER, "nonsense", false}, {false, 2, CRYPTO_RNG, "SM3", false},
    };
    for (const auto& c : cases) {
        // A word must name a known algorithm of the given type, and the profile must offer it.
        // "nonsense" fails the first condition. "AES" under profile 1 fails the second, as does
        // "sm4" under profile 8.
        vkr_bool_t got = c.child ? child_alg_is_valid_string(IKEGM, c.prod, c.type, c.word)
                                 : ike_alg_is_valid_string(IKEGM, c.prod, c.type, c.word);
        EXPECT_EQ(c.valid, got == VKR_TRUE) << c.word << " under " << c.prod;
    }
    // The same word, type and profile pass in the first row with IKEGM, so the version alone
    // causes the refusal.
    EXPECT_FALSE(ike_alg_is_valid_string(IKEV2, 4, CRYPTO_CRYPTER, "sm4"));
}

TEST(IkeAlgMap, PlainTableLookups)
{
    // Rows are {negotiated, internal}. Internal 129 occurs twice, so the order of rows decides
    // what it becomes.
    const alg_map_t map[] = {{127, 129}, {129, 129}, {2, 1}};
    EXPECT_EQ(127, map_internal_to_external(map, 3, 129));  // the first row wins
    // In this direction 129 is looked up in the first column, which the second row alone matches.
    EXPECT_EQ(129, map_external_to_internal(map, 3, 129));
    EXPECT_EQ(0, map_internal_to_external(map, 3, 7));
    // A null table or a count of 0 is treated as an empty table.
    EXPECT_EQ(0, map_internal_to_external(nullptr, 3, 129));
    EXPECT_EQ(0, map_external_to_internal(map, 0, 127));
    // Rows are {type, negotiated id, key size}; 129 has two permitted sizes, 16 and 0.
    const alg_key_size_map_t keys[] = {{CRYPTO_CRYPTER, 129, 16}, {CRYPTO_CRYPTER, 129, 0}, {CRYPTO_HASHER, 2, 0}};
    EXPECT_EQ(16, map_nego_alg_to_key_size(keys, 3, CRYPTO_CRYPTER, 129));
    // Id 2 is listed for hashers only, so the type rules it out. The failure value is -1 because 0
    // is a real entry.
    EXPECT_EQ(-1, map_nego_alg_to_key_size(keys, 3, CRYPTO_SIGNER, 2));
    EXPECT_EQ(-1, map_nego_alg_to_key_size(nullptr, 3, CRYPTO_HASHER, 2));
    // The size lookup stops at the first row and gives 16, but the validity check goes on to the
    // second row and finds 0.
    EXPECT_TRUE(nego_alg_key_size_is_valid(keys, 3, CRYPTO_CRYPTER, 129, 0));
    // The count of 2 hides the third row, the one with the hasher.
    EXPECT_FALSE(nego_alg_key_size_is_valid(keys, 2, CRYPTO_HASHER, 2, 0));
    // only rows whose negotiated id the key-size map holds convert
    EXPECT_EQ(129, map_internal_to_external_ex(map, 3, keys, 3, CRYPTO_CRYPTER, 129));
    // The map has a row for 127, but the key-size table does not list 127, so the row is skipped.
    // For the same reason internal 129 becomes 129 above, not 127 as in the plain lookup.
    EXPECT_EQ(0, map_external_to_internal_ex(map, 3, keys, 3, CRYPTO_CRYPTER, 127));
    // Id 2 is listed as a hasher, so its row counts and gives 1.
    EXPECT_EQ(1, map_external_to_internal_ex(map, 3, keys, 3, CRYPTO_HASHER, 2));
}

TEST(IkeAlgMap, EachProfileBitOnItsOwnIsTried)
{
    // 127 converts in phase 1 under GMv1/GMv2 only, 129 under GMv3 only, 201 under GMv4 only
    struct {
        // A sum of profile bits: 5 is 1 and 4, 9 is 1 and 8, and 7 is all but 8, which is why 201
        // fails there.
        vkr_i32_t bits;
        vkr_i32_t nego;
        vkr_i32_t internal;
    } cases[] = {
        {1, 127, ENCR_SM4}, {5, 127, ENCR_SM4},     {9, 128, ENCR_SM1},
        {4, 129, ENCR_SM4}, {8, 201, ENCR_QX_USR1}, {7, 201, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.internal, ike_alg_nego_to_internal_multi_prod_ver(IKEGM, c.bits, CRYPTO_CRYPTER, c.nego))
            << "bits " << c.bits << " id " << c.nego;
    }
}
