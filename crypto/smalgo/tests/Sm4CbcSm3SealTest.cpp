// The one-pass record seal against OpenSSL's HMAC-SM3 and SM4-CBC.
#include "OsslRef.h"
#include "TestBytes.h"

#include <smalgo.h>

#include <gtest/gtest.h>

using namespace testbytes;

namespace {

// HMAC's two keyed starting states, as a record layer keeps them.
struct SealKeysForTest {
    // Room for 32 words, the smallest room SM4_KEY_INIT accepts.
    uint32_t rk[32];
    // Each state has taken in exactly one 64-byte block, so it stands on a block boundary. The
    // seal refuses a state with bytes left over.
    SM3_CTX inner, outer;
    SealKeysForTest(const Bytes& cipherKey, const Bytes& macKey)
    {
        EXPECT_EQ(SM4_KEY_INIT(cipherKey.data(), 16, rk, 32), 1);
        unsigned char pad[64];
        // Bytes past the end of the key count as zero, as HMAC wants for a key shorter than its
        // block. A key over 64 bytes would be cut here, where HMAC hashes it first, so keep test
        // keys at 64 bytes or less.
        for (int i = 0; i < 64; ++i) pad[i] = (unsigned char)((i < (int)macKey.size() ? macKey[i] : 0) ^ 0x36);
        SM3_Init(&inner);
        SM3_Update(&inner, pad, 64);
        // One XOR takes the inner pad off and puts the outer one on. A key byte 0x01 stands as
        // 0x37 after the first loop, and 0x37 ^ 0x6a gives 0x5d, which is 0x01 ^ 0x5c.
        for (int i = 0; i < 64; ++i) pad[i] ^= 0x36 ^ 0x5c;
        SM3_Init(&outer);
        SM3_Update(&outer, pad, 64);
    }
};

// data || HMAC(head || data) || padding, encrypted by OpenSSL.
Bytes ReferenceSealForTest(const Bytes& cipherKey, const Bytes& macKey, const Bytes& iv, const Bytes& head,
                           const Bytes& data)
{
    Bytes macInput = head;
    macInput.insert(macInput.end(), data.begin(), data.end());
    Bytes plain = data, mac = osslref::HmacSm3(macKey, macInput);
    plain.insert(plain.end(), mac.begin(), mac.end());
    // Between 1 and 16 bytes of padding, so a length that is already whole gets a full block more.
    // With 16 data bytes and the 32-byte MAC the sum is 48, the padding 16 bytes of 0x0f, and the
    // record 64 bytes.
    size_t pad = 16 - plain.size() % 16;
    plain.insert(plain.end(), pad, (unsigned char)(pad - 1));
    return osslref::Sm4("CBC", true, cipherKey, iv, plain);
}

// Runs the seal under test and cuts the buffer to the length it reports, so a wrong length fails
// the comparison as surely as wrong bytes. A refusal comes back as an empty result.
Bytes SealForTest(const SealKeysForTest& k, const Bytes& iv, const Bytes& head, const Bytes& data)
{
    // 48 is the most a record can grow: 32 bytes of MAC and up to 16 of padding. Empty data needs
    // all of it.
    Bytes out(data.size() + 48, 0xee);
    // Empty head or data goes in as a null pointer with length 0, so the runs with zero lengths
    // also check that the seal takes this pair.
    int n = SM4_CBC_SM3_HMAC_SEAL(k.rk, iv.data(), &k.inner, &k.outer, head.empty() ? nullptr : head.data(),
                                  (int)head.size(), data.empty() ? nullptr : data.data(), (int)data.size(),
                                  out.data());
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

}  // namespace

// Lengths around the 16-byte block and the 64-byte chunk, the chunk shifted
// by the header; headers of none, a record header and the longest allowed.
TEST(Sm4CbcSm3Seal, EqualsOpenSslHmacThenCbc)
{
    // With the 13-byte header, 51 data bytes end the first 64-byte chunk and 115 the second, hence
    // their neighbours in the list.
    const size_t lengths[] = {0,  1,  15,  16,  17,  31,  32,  33,  47,  48,   50,   51,   52,   63,
                              64, 65, 79,  80,  95,  96,  114, 115, 116, 127,  128,  129,  191,  192,
                              193, 255, 256, 257, 1023, 1536, 1537, 16383, 16384, 16385};
    const size_t heads[] = {0, 1, 13, 51, 63};
    std::mt19937 rng(61);
    for (size_t headLen : heads) {
        for (size_t len : lengths) {
            Bytes cipherKey = Random(rng, 16), macKey = Random(rng, 32), iv = Random(rng, 16);
            Bytes head = Random(rng, headLen), data = Random(rng, len);
            SealKeysForTest k(cipherKey, macKey);
            EXPECT_EQ(ToHex(SealForTest(k, iv, head, data)),
                      ToHex(ReferenceSealForTest(cipherKey, macKey, iv, head, data)))
                << "head " << headLen << " data " << len;
        }
    }
}

// The keyed states are only read: sealing twice gives the same bytes, and the
// chaining value carried out of the one-pass loop into the tail is the right one.
TEST(Sm4CbcSm3Seal, KeyedStatesAreReadOnly)
{
    std::mt19937 rng(62);
    Bytes cipherKey = Random(rng, 16), macKey = Random(rng, 32), iv = Random(rng, 16);
    // Header and data make 313 bytes, four chunks and 57 bytes. SM3's closing bit and length need
    // 9 more, so the tail spills into a further block.
    Bytes head = Random(rng, 13), data = Random(rng, 300);
    SealKeysForTest k(cipherKey, macKey);
    SM3_CTX innerBefore = k.inner;
    Bytes first = SealForTest(k, iv, head, data);
    EXPECT_EQ(memcmp(&innerBefore, &k.inner, sizeof(SM3_CTX)), 0);
    EXPECT_EQ(SealForTest(k, iv, head, data), first);
}

// Each case spoils one argument of an otherwise valid call, so a result of -1 can be put down to
// that argument.
TEST(Sm4CbcSm3Seal, RefusesBadArguments)
{
    SealKeysForTest k(Bytes(16, 1), Bytes(32, 2));
    // A keyed state with one byte more, so it no longer stands on a block boundary.
    SM3_CTX partial = k.inner;
    SM3_Update(&partial, (const unsigned char*)"x", 1);
    unsigned char iv[16] = {}, head[64] = {}, buf[256] = {};
    const unsigned char* data = buf;
    // The usual output at buf + 100 keeps clear of the 16 data bytes, and its 64-byte record ends
    // at 164, inside buf. The overlap cases seal 64 bytes into 112, so output at buf runs over
    // data starting at 40, while buf + 63 touches just the last data byte.
    struct Case {
        const char* what;
        const uint32_t* rk;
        const unsigned char* iv;
        const SM3_CTX* inner;
        const SM3_CTX* outer;
        const unsigned char* head;
        int headLen;
        const unsigned char* data;
        int dataLen;
        unsigned char* out;
    } cases[] = {
        {"no round keys", nullptr, iv, &k.inner, &k.outer, head, 13, data, 16, buf + 100},
        {"no iv", k.rk, nullptr, &k.inner, &k.outer, head, 13, data, 16, buf + 100},
        {"no inner state", k.rk, iv, nullptr, &k.outer, head, 13, data, 16, buf + 100},
        {"no output", k.rk, iv, &k.inner, &k.outer, head, 13, data, 16, nullptr},
        {"header of a whole block", k.rk, iv, &k.inner, &k.outer, head, 64, data, 16, buf + 100},
        {"negative header", k.rk, iv, &k.inner, &k.outer, head, -1, data, 16, buf + 100},
        {"header missing", k.rk, iv, &k.inner, &k.outer, nullptr, 13, data, 16, buf + 100},
        {"negative length", k.rk, iv, &k.inner, &k.outer, head, 13, data, -1, buf + 100},
        {"data missing", k.rk, iv, &k.inner, &k.outer, head, 13, nullptr, 16, buf + 100},
        {"partial inner block", k.rk, iv, &partial, &k.outer, head, 13, data, 16, buf + 100},
        {"partial outer block", k.rk, iv, &k.inner, &partial, head, 13, data, 16, buf + 100},
        {"output on the data", k.rk, iv, &k.inner, &k.outer, head, 13, data, 64, buf},
        {"output ends in the data", k.rk, iv, &k.inner, &k.outer, head, 13, data + 40, 64, buf},
        {"output starts in the data", k.rk, iv, &k.inner, &k.outer, head, 13, data, 64, buf + 63},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SM4_CBC_SM3_HMAC_SEAL(c.rk, c.iv, c.inner, c.outer, c.head, c.headLen, c.data, c.dataLen, c.out),
                  -1)
            << c.what;
    }
    // right beside the data is fine
    EXPECT_EQ(SM4_CBC_SM3_HMAC_SEAL(k.rk, iv, &k.inner, &k.outer, head, 13, data, 64, buf + 64), 112);
}
