/*
 * Checks the SM4 entry points for key setup, ECB and CBC against the standard's example, OpenSSL
 * and each other, and the SM1 entry points for their fixed answers. Ecb and Cbc expand the key
 * through RoundKeys, run one mode and return a buffer as long as the input, so most tests only
 * compare byte strings. Tests about buffers, such as output over the input or a length of zero,
 * call the library directly, because the helpers always give it a separate output. Random inputs
 * come from generators with fixed seeds, so a failure repeats on the next run.
 */
#include "OsslRef.h"
#include "TestBytes.h"

#include <smalgo.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace testbytes;

namespace {

// The standard's example uses these 16 bytes both as key and as plaintext. Lower case matters,
// because decrypted results are compared with this text as ToHex writes it.
const char* kKey = "0123456789abcdeffedcba9876543210";

struct RoundKeys {
    uint32_t rk[32];
    explicit RoundKeys(const Bytes& key) { EXPECT_EQ(SM4_KEY_INIT(key.data(), (int)key.size(), rk, 128), 1); }
};

// The input should be whole blocks, since the result takes its length from it.
Bytes Ecb(bool encrypt, const Bytes& key, const Bytes& in)
{
    RoundKeys k(key);
    Bytes out(in.size());
    (encrypt ? SM4_X_ECB_EN_MODE : SM4_X_ECB_DE_MODE)(in.data(), (int)in.size(), k.rk, out.data());
    return out;
}

// Each call starts from the IV it is given and keeps nothing for the next, so a caller who goes on
// with a message must pass the last ciphertext block itself.
Bytes Cbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in)
{
    RoundKeys k(key);
    Bytes out(in.size());
    (encrypt ? SM4_X_CBC_EN_MODE : SM4_X_CBC_DE_MODE)(in.data(), (int)in.size(), k.rk, iv.data(), out.data());
    return out;
}

}  // namespace

TEST(Sm4, StandardExampleThroughEcbAndCbc)
{
    Bytes key = Hex(kKey), plain = Hex(kKey), zeroIv(16, 0);
    const std::string cipher = "681edf34d206965e86b3e94f536e4246";
    EXPECT_EQ(ToHex(Ecb(true, key, plain)), cipher);
    EXPECT_EQ(ToHex(Ecb(false, key, Hex(cipher))), kKey);
    EXPECT_EQ(ToHex(Cbc(true, key, zeroIv, plain)), cipher);
    EXPECT_EQ(ToHex(Cbc(false, key, zeroIv, Hex(cipher))), kKey);
}

TEST(Sm4, StandardMillionfoldEncryption)
{
    RoundKeys k(Hex(kKey));
    Bytes block = Hex(kKey);
    // Encrypts in place, each result being the next input, so one wrong block anywhere in the
    // million rounds spoils the final value.
    for (int i = 0; i < 1000000; ++i) SM4_X_ECB_EN_MODE(block.data(), 16, k.rk, block.data());
    EXPECT_EQ(ToHex(block), "595298c7c6fd271f0402f804c33d3f66");
}

TEST(Sm4, RandomKeysAndLengthsMatchOpenSsl)
{
    std::mt19937 rng(11);
    for (int i = 0; i < 40; ++i) {
        Bytes key = Random(rng, 16), iv = Random(rng, 16);
        // From 0 to 69 whole blocks, so an empty message can occur as well.
        size_t len = 16 * (rng() % 70);
        Bytes data = Random(rng, len);
        // ECB has no use for the IV; it is passed because the reference takes the same arguments
        // for both modes.
        EXPECT_EQ(Ecb(true, key, data), osslref::Sm4("ECB", true, key, iv, data)) << len;
        EXPECT_EQ(Ecb(false, key, data), osslref::Sm4("ECB", false, key, iv, data)) << len;
        EXPECT_EQ(Cbc(true, key, iv, data), osslref::Sm4("CBC", true, key, iv, data)) << len;
        EXPECT_EQ(Cbc(false, key, iv, data), osslref::Sm4("CBC", false, key, iv, data)) << len;
    }
}

TEST(Sm4, KeyInitRefusesShortKeysAndSmallRoom)
{
    Bytes key(32, 0x5a);
    uint32_t rk[32];
    // The refusals sit one step beyond the limits: a key of 15 bytes where 16 are needed, and room
    // for 31 where 32 are needed. Each missing pointer has a case too, and a 32-byte key is
    // accepted.
    struct Case {
        const unsigned char* key;
        int keyLen;
        uint32_t* rk;
        int room;
        int result;
    } cases[] = {
        {key.data(), 16, rk, 32, 1}, {key.data(), 15, rk, 32, -1}, {nullptr, 16, rk, 32, -1},
        {key.data(), 16, nullptr, 32, -1}, {key.data(), 16, rk, 31, -1}, {key.data(), 32, rk, 128, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(SM4_KEY_INIT(c.key, c.keyLen, c.rk, c.room), c.result);

    // of a longer key only the first 16 bytes count
    std::mt19937 rng(5);
    Bytes longKey = Random(rng, 32), data(32, 0x11);
    Bytes shortKey(longKey.begin(), longKey.begin() + 16);
    // Both calls would also agree if the key had no effect at all; the comparisons with OpenSSL
    // rule that out.
    EXPECT_EQ(Ecb(true, longKey, data), Ecb(true, shortKey, data));
}

TEST(Sm4, CbcChainsAcrossCallsAndKeepsTheIv)
{
    std::mt19937 rng(13);
    Bytes key = Random(rng, 16), iv = Random(rng, 16), data = Random(rng, 64);
    const Bytes ivBefore = iv;
    Bytes whole = Cbc(true, key, iv, data);
    Bytes first = Cbc(true, key, iv, Bytes(data.begin(), data.begin() + 32));
    EXPECT_EQ(iv, ivBefore);
    // CBC XORs each plaintext block with the ciphertext block before it, so the last 16 bytes of
    // the first part stand in for the IV of the second.
    Bytes nextIv(first.end() - 16, first.end());
    Bytes second = Cbc(true, key, nextIv, Bytes(data.begin() + 32, data.end()));
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, whole);

    // Decryption splits at the same place with the same nextIv, because the chaining value is
    // ciphertext in both directions.
    Bytes plainFirst = Cbc(false, key, iv, Bytes(whole.begin(), whole.begin() + 32));
    Bytes plainSecond = Cbc(false, key, nextIv, Bytes(whole.begin() + 32, whole.end()));
    plainFirst.insert(plainFirst.end(), plainSecond.begin(), plainSecond.end());
    EXPECT_EQ(plainFirst, data);
}

TEST(Sm4, RawKeyFormsEqualTheExpandedKeyForms)
{
    std::mt19937 rng(17);
    Bytes key = Random(rng, 16), iv = Random(rng, 16), data = Random(rng, 160), out(160);
    // These forms take the 16 key bytes instead of round keys, so no key setup comes first.
    SM4_X_CBC_EN_MODE_EX(data.data(), 160, key.data(), iv.data(), out.data());
    EXPECT_EQ(out, Cbc(true, key, iv, data));
    // Decrypts the random data as if it were ciphertext, and overwrites the result of the call
    // before.
    SM4_X_CBC_DE_MODE_EX(data.data(), 160, key.data(), iv.data(), out.data());
    EXPECT_EQ(out, Cbc(false, key, iv, data));
}

// Output may be the input itself or overlap it anywhere: the input is read whole first.
TEST(Sm4, OverlappingBuffersGiveTheSameBytes)
{
    std::mt19937 rng(19);
    Bytes key = Random(rng, 16), iv = Random(rng, 16), data = Random(rng, 160);
    RoundKeys k(key);
    typedef void (*Mode)(const unsigned char*, int, const uint32_t*, const unsigned char*, unsigned char*);
    // The ECB functions have no IV parameter. These wrappers accept one and ignore it, which lets
    // all four modes share the Mode signature; a lambda without captures converts to a plain
    // function pointer.
    auto ecbEn = [](const unsigned char* in, int len, const uint32_t* rk, const unsigned char*, unsigned char* out) {
        SM4_X_ECB_EN_MODE(in, len, rk, out);
    };
    auto ecbDe = [](const unsigned char* in, int len, const uint32_t* rk, const unsigned char*, unsigned char* out) {
        SM4_X_ECB_DE_MODE(in, len, rk, out);
    };
    Mode modes[] = {ecbEn, ecbDe, SM4_X_CBC_EN_MODE, SM4_X_CBC_DE_MODE};
    for (Mode mode : modes) {
        Bytes expected(160);
        // The expected bytes come from separate buffers, so overlap is the only difference between
        // this call and those below.
        mode(data.data(), 160, k.rk, iv.data(), expected.data());
        // The shifts cover the same place, part of a block, a whole block and several blocks with
        // a part, in both directions. The input starts at 100 and is 160 long, so the output stays
        // between 30 and 330 of the 400 bytes.
        for (int shift : {0, 5, 16, 70, -5, -16, -70}) {
            Bytes buf(400, 0);
            unsigned char* in = buf.data() + 100;
            memcpy(in, data.data(), 160);
            mode(in, 160, k.rk, iv.data(), in + shift);
            EXPECT_EQ(Bytes(in + shift, in + shift + 160), expected) << shift;
        }
    }
}

TEST(Sm4, ZeroLengthWritesNothing)
{
    RoundKeys k(Bytes(16, 1));
    Bytes iv(16, 2), out(16, 0xee);
    // Input and output are the same filled buffer, so even one block processed by mistake would
    // change the filler.
    SM4_X_ECB_EN_MODE(out.data(), 0, k.rk, out.data());
    SM4_X_CBC_EN_MODE(out.data(), 0, k.rk, iv.data(), out.data());
    SM4_X_CBC_DE_MODE(out.data(), 0, k.rk, iv.data(), out.data());
    EXPECT_EQ(out, Bytes(16, 0xee));
}

// There is no software SM1: its forms report success and hand back zero blocks.
TEST(Sm1, EntryPointsComputeNothing)
{
    unsigned char key[16] = {1}, iv[16] = {2}, in[40], out[48];
    memset(in, 0x33, sizeof(in));
    memset(out, 0xee, sizeof(out));
    EXPECT_EQ(SM1_KEY_INIT(key, 16, out, out), 1);
    // The length is rounded up to whole blocks: 40 bytes fill 48 bytes of output, so out must have
    // room for that.
    EXPECT_EQ(SM1_X_ECB_EN_MODE_EX(key, 16, in, 40, out), 1);
    EXPECT_EQ(Bytes(out, out + 48), Bytes(48, 0)) << "40 bytes give three zero blocks";
    // Filled again so the zeros of the last call can't pass for the result of the next one.
    memset(out, 0xee, sizeof(out));
    EXPECT_EQ(SM1_X_ECB_DE_MODE_EX(key, 16, in, 16, out), 1);
    EXPECT_EQ(Bytes(out, out + 16), Bytes(16, 0));
    // An exact block gets no extra one, so the byte right behind it keeps the filler.
    EXPECT_EQ(out[16], 0xee);
    EXPECT_EQ(SM1_X_CBC_EN_MODE_EX(key, 16, in, 32, iv, out), 1);
    EXPECT_EQ(SM1_X_CBC_DE_MODE_EX(key, 16, in, 32, iv, out), 1);
}
