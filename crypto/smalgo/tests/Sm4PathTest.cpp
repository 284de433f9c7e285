// Every SM4 mode on each block path this processor runs (the portable
// tables, AES-NI, VAES, GFNI): the standard's example, OpenSSL's results and the
// portable path's bytes, over lengths of one block up to several whole
// groups and their tails, unaligned buffers and output over the input.
#include "OsslRef.h"
#include "Sm4Path.h"
#include "TestBytes.h"

#include <smalgo.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace testbytes;

namespace {

// Failure messages print the mode as a number, 0 to 3 in this order.
enum Mode { kEcbEncrypt, kEcbDecrypt, kCbcEncrypt, kCbcDecrypt };

// Ties a mode of the library to the cipher name and direction that make OpenSSL do the same work.
struct ModeCase {
    Mode mode;
    const char* cipher;
    bool encrypt;
};

const ModeCase kModes[] = {
    {kEcbEncrypt, "ECB", true},
    {kEcbDecrypt, "ECB", false},
    {kCbcEncrypt, "CBC", true},
    {kCbcDecrypt, "CBC", false},
};

// The ECB modes take no IV, so iv matters to the two CBC modes only. The length is narrowed to
// int, which the library's functions take.
void Apply(Mode mode, const uint32_t* rk, const unsigned char* iv, const unsigned char* in, size_t len,
           unsigned char* out)
{
    switch (mode) {
    case kEcbEncrypt: SM4_X_ECB_EN_MODE(in, (int)len, rk, out); break;
    case kEcbDecrypt: SM4_X_ECB_DE_MODE(in, (int)len, rk, out); break;
    case kCbcEncrypt: SM4_X_CBC_EN_MODE(in, (int)len, rk, iv, out); break;
    case kCbcDecrypt: SM4_X_CBC_DE_MODE(in, (int)len, rk, iv, out); break;
    }
}

// Expands the key anew on each call and returns as many bytes as it was given. Pass whole blocks:
// a partial block at the end is not processed and would stay zero in the result.
Bytes Apply(Mode mode, const Bytes& key, const Bytes& iv, const Bytes& in)
{
    uint32_t rk[32];
    EXPECT_EQ(SM4_KEY_INIT(key.data(), 16, rk, 32), 1);
    Bytes out(in.size());
    Apply(mode, rk, iv.data(), in.data(), in.size(), out.data());
    return out;
}

const char* PathName(int path)
{
    switch (path) {
    case SMALGO_SM4_PORTABLE: return "portable";
    case SMALGO_SM4_VAES: return "VAES";
    case SMALGO_SM4_GFNI: return "GFNI";
    case SMALGO_SM4_AESNI: return "AESNI";
    default: return "?";
    }
}

// The path in use is state shared by the whole process, so each test switches to its parameter in
// SetUp and TearDown puts the former path back.
class Sm4PathTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        // Saved before the skip, because googletest runs TearDown for a skipped test too and
        // m_before must be right by then.
        m_before = SMALGO_Sm4Path();
        if (!SMALGO_Sm4PathSupported(GetParam())) GTEST_SKIP() << PathName(GetParam()) << " not on this processor";
        ASSERT_EQ(SMALGO_Sm4UsePath(GetParam()), 1);
    }
    void TearDown() override { SMALGO_Sm4UsePath(m_before); }

    // The same operation on the portable path, then back on this one.
    Bytes Portable(Mode mode, const Bytes& key, const Bytes& iv, const Bytes& in)
    {
        // The switch back below matters: without it the later rounds of a loop would compare the
        // portable path with itself.
        SMALGO_Sm4UsePath(SMALGO_SM4_PORTABLE);
        Bytes out = Apply(mode, key, iv, in);
        SMALGO_Sm4UsePath(GetParam());
        return out;
    }

    int m_before = SMALGO_SM4_PORTABLE;
};

TEST_P(Sm4PathTest, StandardExampleInEveryMode)
{
    const Bytes key = Hex("0123456789abcdeffedcba9876543210"), zeroIv(16, 0);
    // The standard's example encrypts the key's own bytes. CBC XORs the first block with the IV,
    // so with a zero IV a single block gives the same result as ECB and one pair of values serves
    // all four modes.
    const Bytes plain = key, cipher = Hex("681edf34d206965e86b3e94f536e4246");
    struct {
        Mode mode;
        const Bytes& in;
        const Bytes& out;
    } cases[] = {
        {kEcbEncrypt, plain, cipher},
        {kEcbDecrypt, cipher, plain},
        {kCbcEncrypt, plain, cipher},
        {kCbcDecrypt, cipher, plain},
    };
    for (const auto& c : cases) EXPECT_EQ(ToHex(Apply(c.mode, key, zeroIv, c.in)), ToHex(c.out)) << c.mode;
}

// Lengths around the groups of 4, 8, 16 and 32 blocks and the CBC chunk.
TEST_P(Sm4PathTest, EveryBlockCountMatchesOpenSslAndThePortablePath)
{
    std::mt19937 rng(23);
    std::vector<size_t> counts;
    // Every count up to 70 gives the groups named above each possible remainder at least once; the
    // larger counts sit around 96 and 128 blocks, and 1024 blocks make 16 KiB.
    for (size_t n = 1; n <= 70; ++n) counts.push_back(n);
    for (size_t n : {95, 96, 97, 127, 128, 129, 1024}) counts.push_back(n);
    for (size_t blocks : counts) {
        Bytes key = Random(rng, 16), iv = Random(rng, 16), data = Random(rng, 16 * blocks);
        // The same random bytes serve as plaintext and as ciphertext. These modes strip no
        // padding, so any whole number of blocks can be decrypted.
        for (const ModeCase& m : kModes) {
            Bytes ours = Apply(m.mode, key, iv, data);
            EXPECT_EQ(ours, osslref::Sm4(m.cipher, m.encrypt, key, iv, data)) << m.mode << " " << blocks;
            // A mismatch here but not against OpenSSL would point at the portable path rather than
            // the one under test.
            EXPECT_EQ(ours, Portable(m.mode, key, iv, data)) << m.mode << " " << blocks;
        }
    }
}

// Buffers at every alignment, and a length with a partial block at the
// end, which every mode leaves alone.
TEST_P(Sm4PathTest, UnalignedBuffersAndARaggedEnd)
{
    std::mt19937 rng(29);
    Bytes key = Random(rng, 16), iv = Random(rng, 16);
    uint32_t rk[32];
    ASSERT_EQ(SM4_KEY_INIT(key.data(), 16, rk, 32), 1);
    for (size_t inShift = 0; inShift < 16; inShift += 3) {
        for (size_t outShift : {0, 1, 7, 15}) {
            // One to 40 whole blocks and 0 to 15 bytes more. A length of 37 gives a whole part of
            // 32 bytes, and the last 5 must be left out.
            size_t len = 16 * (1 + rng() % 40) + rng() % 16;
            Bytes data = Random(rng, len), whole(data.begin(), data.begin() + (long)(len / 16 * 16));
            for (const ModeCase& m : kModes) {
                // The 32 spare bytes take the largest shift of 15 and still leave at least 17
                // filler bytes behind the output.
                Bytes in(len + 32), out(len + 32, 0xee);
                memcpy(in.data() + inShift, data.data(), len);
                Apply(m.mode, rk, iv.data(), in.data() + inShift, len, out.data() + outShift);
                Bytes expected = osslref::Sm4(m.cipher, m.encrypt, key, iv, whole);
                EXPECT_EQ(Bytes(out.begin() + (long)outShift, out.begin() + (long)(outShift + whole.size())), expected)
                    << m.mode << " " << len;
                // The filler must survive from the end of the last whole block, which shows that
                // neither the partial block nor anything behind it was written.
                for (size_t i = outShift + whole.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0xee) << i;
            }
        }
    }
}

// Output over the input, before it or behind it, across whole groups.
TEST_P(Sm4PathTest, OutputOverlappingTheInput)
{
    std::mt19937 rng(31);
    Bytes key = Random(rng, 16), iv = Random(rng, 16), data = Random(rng, 16 * 77);
    uint32_t rk[32];
    ASSERT_EQ(SM4_KEY_INIT(key.data(), 16, rk, 32), 1);
    for (const ModeCase& m : kModes) {
        Bytes expected = osslref::Sm4(m.cipher, m.encrypt, key, iv, data);
        // A positive shift puts output over input that a simple forward loop has not read yet; a
        // negative one writes behind the reading point. 3 breaks the block alignment, 16 is one
        // block, and 600 is 37 and a half blocks, more than a group of 32.
        for (int shift : {0, 3, 16, 600, -3, -16, -600}) {
            // The 1232 data bytes start at 700, so a shift of 600 either way stays inside the 2632
            // bytes.
            Bytes buf(data.size() + 1400, 0);
            unsigned char* in = buf.data() + 700;
            memcpy(in, data.data(), data.size());
            // The input is destroyed by this call whenever the ranges overlap, which is why each
            // shift starts from a newly filled buffer.
            Apply(m.mode, rk, iv.data(), in, data.size(), in + shift);
            EXPECT_EQ(Bytes(in + shift, in + shift + data.size()), expected) << m.mode << " " << shift;
        }
    }
}

// All paths are listed on every machine, and SetUp skips those the processor lacks. The suffixes
// are spelled out here because googletest allows no "?" in a test name, which PathName can return.
INSTANTIATE_TEST_SUITE_P(Paths, Sm4PathTest,
                         ::testing::Values(SMALGO_SM4_PORTABLE, SMALGO_SM4_AESNI, SMALGO_SM4_VAES, SMALGO_SM4_GFNI),
                         [](const ::testing::TestParamInfo<int>& p) {
                             switch (p.param) {
                             case SMALGO_SM4_AESNI: return std::string("Aesni");
                             case SMALGO_SM4_VAES: return std::string("Vaes");
                             case SMALGO_SM4_GFNI: return std::string("Gfni");
                             default: return std::string("Portable");
                             }
                         });

// A path the processor lacks is refused and leaves the one in use; an
// unknown one likewise.
TEST(Sm4Path, UnknownOrMissingPathsAreRefused)
{
    // Taken first, since the check at the end is that none of the refused requests changed it.
    int before = SMALGO_Sm4Path();
    EXPECT_EQ(SMALGO_Sm4UsePath(7), 0);
    EXPECT_EQ(SMALGO_Sm4UsePath(-1), 0);
    // Only unsupported paths are requested. A supported one would be taken into use and upset the
    // final comparison.
    for (int path : {SMALGO_SM4_AESNI, SMALGO_SM4_VAES, SMALGO_SM4_GFNI}) {
        if (!SMALGO_Sm4PathSupported(path)) {
            EXPECT_EQ(SMALGO_Sm4UsePath(path), 0);
        }
    }
    EXPECT_EQ(SMALGO_Sm4Path(), before);
    EXPECT_EQ(SMALGO_Sm4PathSupported(SMALGO_SM4_PORTABLE), 1);
}

}  // namespace
