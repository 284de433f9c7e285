/*
 * Hashes data in one call and in pieces, and compares the digests with fixed values or with
 * OpenSSL's SM3. Ours and OursInPieces are the two routes; the tests for a repeated final and for
 * very long input drive the context directly.
 */
#include "OsslRef.h"
#include "TestBytes.h"

#include <smalgo.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace testbytes;

namespace {

Bytes Ours(const Bytes& data)
{
    Bytes md(32);
    SM3_HASH(data.data(), (int)data.size(), md.data());
    return md;
}

// piece must not be 0, or the loop would never advance. 64 bytes in pieces of 17 go in as 17, 17,
// 17 and 13; the empty update after each piece must change nothing.
Bytes OursInPieces(const Bytes& data, size_t piece)
{
    SM3_CTX ctx;
    SM3_Init(&ctx);
    size_t off = 0;
    while (off < data.size()) {
        size_t n = std::min(piece, data.size() - off);
        SM3_Update(&ctx, data.data() + off, (int)n);
        SM3_Update(&ctx, data.data() + off, 0);
        off += n;
    }
    Bytes md(32);
    SM3_Final(&ctx, md.data());
    return md;
}

Bytes Repeat(const std::string& s, int times)
{
    Bytes b;
    for (int i = 0; i < times; ++i) b.insert(b.end(), s.begin(), s.end());
    return b;
}

}  // namespace

TEST(Sm3, StandardExamplesWholeAndInPieces)
{
    struct Case {
        Bytes msg;
        const char* digest;
    } cases[] = {
        {Repeat("abc", 1), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {Repeat("abcd", 16), "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
        {Bytes(), "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToHex(Ours(c.msg)), c.digest);
        // Sizes around the 64-byte block exercise partly filled, exactly filled and overrun
        // blocks.
        for (size_t piece : {1, 3, 17, 63, 64, 65}) EXPECT_EQ(ToHex(OursInPieces(c.msg, piece)), c.digest) << piece;
    }
}

TEST(Sm3, PaddingBoundariesAndRandomDataMatchOpenSsl)
{
    std::mt19937 rng(7);
    // Padding needs at least 9 bytes: 55 + 9 fills one block exactly, while 56 spills into a
    // second; 119 and 120 do the same one block later.
    std::vector<size_t> lengths = {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000};
    for (int i = 0; i < 20; ++i) lengths.push_back(rng() % 5000);
    for (size_t len : lengths) {
        Bytes data = Random(rng, len);
        Bytes ref = osslref::Sm3(data);
        EXPECT_EQ(Ours(data), ref) << len;
        EXPECT_EQ(OursInPieces(data, 1 + rng() % 100), ref) << len;
    }
}

TEST(Sm3, FinalLeavesTheContextUsableForAnotherFinal)
{
    SM3_CTX ctx;
    SM3_Init(&ctx);
    Bytes data = Repeat("abc", 1);
    SM3_Update(&ctx, data.data(), (int)data.size());
    Bytes a(32), b(32);
    SM3_Final(&ctx, a.data());
    // Matches only if the first final left no padding behind in the context.
    SM3_Final(&ctx, b.data());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, osslref::Sm3(data));
}

// Inputs past 2^29 bytes have a bit length that no longer fits 32 bits.
TEST(Sm3, InputAboveHalfAGibibyteMatchesOpenSsl)
{
    const size_t chunk = 1 << 20;
    // 2^29 + 77 bytes are 2^32 + 616 bits, so a length cut to 32 bits would read 616. The loop
    // feeds 512 full chunks and then 77 bytes.
    const size_t total = ((size_t)1 << 29) + 77;
    std::mt19937 rng(3);
    Bytes block = Random(rng, chunk);
    SM3_CTX ctx;
    SM3_Init(&ctx);
    EVP_MD_CTX* ref = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestInit_ex(ref, EVP_sm3(), nullptr), 1);
    for (size_t off = 0; off < total; off += chunk) {
        size_t n = std::min(chunk, total - off);
        SM3_Update(&ctx, block.data(), (int)n);
        EVP_DigestUpdate(ref, block.data(), n);
    }
    Bytes ours(32), theirs(32);
    unsigned int len = 0;
    SM3_Final(&ctx, ours.data());
    EVP_DigestFinal_ex(ref, theirs.data(), &len);
    EVP_MD_CTX_free(ref);
    EXPECT_EQ(ours, theirs);
}
