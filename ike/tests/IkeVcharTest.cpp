// Byte strings and the keyed SipHash-2-4, checked against OpenSSL's SipHash.
#include "base/vchar.h"
#include "pal/vkr_mem.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Set during static initialisation, before gtest runs a test. An earlier test may already have
// seeded the process key, so the search for a time-based key has to start from here and not from
// its own test's start.
const time_t kLoadTime = time(nullptr);

// Borrows the bytes of s without copying them. The view holds only while s lives unchanged, and it
// must not be passed to vchar_delete, which would free memory the string owns.
vchar_t View(const std::string& s)
{
    vchar_t v = {s.empty() ? nullptr : const_cast<char*>(s.data()), static_cast<vkr_u32_t>(s.size())};
    return v;
}

// Copies by length, not up to a terminator, so zero bytes inside the value survive; the check on
// five zero bytes depends on that.
std::string VcharText(const vchar_t& v)
{
    return v.p_data == nullptr ? std::string() : std::string(static_cast<const char*>(v.p_data), v.len);
}

// Computes the reference value. The size parameter is needed because OpenSSL's SIPHASH yields 16
// bytes by default, while vchar_mac is compared as a 64-bit number. On failure the EXPECT below
// records it and the caller still gets a number back.
uint64_t OpensslSiphash(const vkr_u8_t key[16], const std::string& msg)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    size_t size = 8;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    unsigned char out[8] = {0};
    size_t outlen = 0;
    // The chain stops at the first failing step, so a null ctx never reaches EVP_MAC_init. Both
    // free functions accept null, which lets the cleanup run without branches.
    bool ok = ctx != nullptr && EVP_MAC_init(ctx, key, 16, params) == 1 &&
              EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1 &&
              EVP_MAC_final(ctx, out, &outlen, sizeof(out)) == 1 && outlen == 8;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    EXPECT_TRUE(ok) << "OpenSSL SipHash unavailable";
    uint64_t v = 0;
    // Reads the digest as little-endian: out[7] enters first and ends up in the top byte. The
    // bytes 31 0e 0e dd 47 db 6f 72 become 0x726fdb47dd0e0e31.
    for (int i = 7; i >= 0; i--) {
        v = (v << 8) | out[i];
    }
    return v;
}

struct KeyFixture {
    vkr_u8_t key[16];
    // Fills the key with 00 to 0f, the key that the two fixed results in the first test belong to.
    KeyFixture()
    {
        for (int i = 0; i < 16; i++) {
            key[i] = static_cast<vkr_u8_t>(i);
        }
    }
};

TEST(IkeVchar, MacMatchesSipHashForEveryLengthUpTo63)
{
    KeyFixture k;
    std::string msg;
    // The message grows after each comparison, so at length n it holds the bytes 0 to n-1. Lengths
    // 0 to 63 cover each possible remainder after SipHash's 8-byte blocks, eight times over.
    for (int len = 0; len < 64; len++) {
        EXPECT_EQ(OpensslSiphash(k.key, msg), vchar_mac(View(msg), k.key)) << "length " << len;
        msg.push_back(static_cast<char>(len));
    }
    // The two values printed in the SipHash paper's appendix and test vectors.
    EXPECT_EQ(0x726fdb47dd0e0e31ULL, vchar_mac(vchar_empty, k.key));
    // The explicit length 15 is required: the literal begins with a zero byte, so without it the
    // string would be empty.
    EXPECT_EQ(0xa129ca6149be45e5ULL, vchar_mac(View(std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e", 15)), k.key));
}

TEST(IkeVchar, MacUnderOtherKeysAndLongInput)
{
    vkr_u8_t key[16];
    std::string msg;
    // A fixed seed makes a failing round repeatable with the same C library. Lengths run from 0 to
    // 599.
    srand(12345);
    for (int round = 0; round < 20; round++) {
        for (auto& b : key) {
            b = static_cast<vkr_u8_t>(rand());
        }
        msg.resize(static_cast<size_t>(rand() % 600));
        for (auto& c : msg) {
            c = static_cast<char>(rand());
        }
        EXPECT_EQ(OpensslSiphash(key, msg), vchar_mac(View(msg), key)) << "round " << round;
    }
}

TEST(IkeVchar, ChainingIdentities)
{
    KeyFixture k;
    const std::string a = "192.0.2.1";
    const std::string b = "198.51.100.7";
    vchar_hash_seed();

    // A previous hash of 0 equals having none, so a chain can start from 0 without a special case.
    EXPECT_EQ(vchar_mac(View(a), k.key), vchar_mac_inc(View(a), k.key, 0));
    EXPECT_NE(vchar_mac(View(a), k.key), vchar_mac_inc(View(a), k.key, 1));
    EXPECT_EQ(vchar_hash(View(a)), vchar_hash_inc(View(a), 0));
    // the previous hash is absorbed as a word: order matters, and a non-zero
    // previous hash changes the result
    uint32_t ab = vchar_hash_inc(View(b), vchar_hash(View(a)));
    uint32_t ba = vchar_hash_inc(View(a), vchar_hash(View(b)));
    EXPECT_NE(ab, ba);
    EXPECT_NE(vchar_hash(View(b)), ab);
    EXPECT_EQ(ab, vchar_hash_inc(View(b), vchar_hash(View(a))));
}

// A key drawn with srand(time) and rand() would be one of a handful of keys;
// the process key must be none of them.
TEST(IkeVchar, ProcessKeyIsNotDerivedFromTheStartTime)
{
    vchar_hash_seed();
    const std::string probe = "probe";
    // The comparisons below rest on vchar_hash being the low 32 bits of vchar_mac under the
    // process key; if that relation changes, they no longer detect a guessed key.
    uint32_t seeded = vchar_hash(View(probe));
    vkr_u8_t zero[16] = {0};
    EXPECT_NE(static_cast<uint32_t>(vchar_mac(View(probe), zero)), seeded);
    // Tries one key per second, with a margin at both ends. If the program loaded at 1000 and it
    // is now 1003, t runs from 998 to 1004, which is seven keys.
    for (time_t t = kLoadTime - 2; t <= time(nullptr) + 1; t++) {
        vkr_u8_t guess[16];
        srand(static_cast<unsigned>(t));
        for (auto& b : guess) {
            b = static_cast<vkr_u8_t>(rand() & 0xff);
        }
        EXPECT_NE(static_cast<uint32_t>(vchar_mac(View(probe), guess)), seeded) << "key of srand(" << t << ")";
    }
    // drawn once: seeding again keeps the key
    vchar_hash_seed();
    EXPECT_EQ(seeded, vchar_hash(View(probe)));
}

TEST(IkeVchar, NewCloneDeleteAndCompare)
{
    vchar_t zeros = vchar_new(5);
    ASSERT_EQ(5u, zeros.len);
    EXPECT_EQ(std::string(5, '\0'), VcharText(zeros));
    vchar_t none = vchar_new(0);
    EXPECT_EQ(nullptr, none.p_data);
    EXPECT_EQ(0u, none.len);

    vchar_t copy = vchar_new_data("abc", 3);
    vchar_t clone = vchar_clone(copy);
    // The clone must have its own buffer, since both values are deleted separately at the end.
    EXPECT_NE(copy.p_data, clone.p_data);
    EXPECT_EQ("abc", VcharText(clone));
    vchar_t empty_clone = vchar_clone(vchar_empty);
    EXPECT_EQ(nullptr, empty_clone.p_data);
    EXPECT_EQ(0u, empty_clone.len);

    const std::string kA = "a", kB = "b";  // outlive the views below
    struct {
        vchar_t left, right;
        int expected;
    } cases[] = {
        {vchar_empty, vchar_empty, 0},         // both empty
        {copy, clone, 0},                      // same bytes
        {copy, zeros, -1},                     // lengths differ
        {copy, vchar_new_data("abd", 3), -1},  // bytes differ
        {View("abc"), View("ab"), -1},         // a prefix
        {View(kA), View(kB), -1},              // one byte each
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.expected, vchar_cmp(c.left, c.right)) << VcharText(c.left) << " vs " << VcharText(c.right);
    }
    // This buffer has no name outside the table, so it is released through its row. The index must
    // follow if rows are inserted before it; the other allocated values are deleted through their
    // own variables below.
    vchar_delete(&cases[3].right);

    for (vchar_t* v : {&zeros, &copy, &clone, &empty_clone}) {
        vchar_delete(v);
        EXPECT_EQ(nullptr, v->p_data);
        EXPECT_EQ(0u, v->len);
    }
    vchar_delete(&zeros);  // deleting again is harmless
}

TEST(IkeVchar, CatCopiesAndReleasesByMode)
{
    char out[16] = {0};
    vchar_t first = vchar_new_data("ab", 2);
    vchar_t second = vchar_new_data("cde", 3);
    // The mode has one letter per argument: "c" copies and leaves the argument with the caller,
    // "s" copies and frees it. The caller supplies a large enough buffer, and r merely points into
    // out, so r is never deleted.
    vchar_t r = vchar_cat(out, "cs", first, second);  // "s" frees the second; ASan reports a leak otherwise
    EXPECT_EQ(static_cast<void*>(out), r.p_data);
    EXPECT_EQ("abcde", VcharText(r));

    vchar_t third = vchar_new_data("xy", 2);
    // Here third is not deleted afterwards, so "m" has to release it as "s" does, while first
    // stays usable for the next call.
    r = vchar_cat(out, "mc", third, first);
    EXPECT_EQ("xyab", VcharText(r));

    // A letter that is not a known mode gives length 0, still pointing at out. Neither use of
    // first releases it, so the test deletes it itself.
    r = vchar_cat(out, "xc", first, first);
    EXPECT_EQ(static_cast<void*>(out), r.p_data);
    EXPECT_EQ(0u, r.len);
    vchar_delete(&first);
}

}  // namespace
