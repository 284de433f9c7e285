// Symmetric ciphers and their chunking, and SM3 on the key, against
// OpenSSL. The simulated key runs SM4 for every algorithm byte.
#include <string.h>

#include "SimCrypto.h"
#include "TvnSym.h"
#include "UkeyFixture.h"

using namespace ukeytest;

namespace {

// Runs the library's symmetric calls and its SM3 against a simulated key and compares each result
// with a reference computed on the host. A typical test opens the key through the fixture, clears
// the recorded APDUs, makes the call, then checks both the output bytes and the commands that
// reached the key. That log accumulates, so a count means something only after a clear. The calls
// also write the chaining state back into the caller's IV buffer, so tests that start a new chain
// copy kIv again.
const Bytes kKey = FromHex("0123456789abcdeffedcba9876543210");
const Bytes kIv = FromHex("000102030405060708090a0b0c0d0e0f");

// The multiplier 7 is odd, so the values repeat only after 256 bytes: 3, 10, 17 and so on. No two
// blocks of a test message are equal, so a swapped, repeated or dropped chunk changes the result.
Bytes Pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// PKCS#7 padding, always 1 to 16 bytes: 15 bytes gain one 0x01, 20 bytes gain twelve 0x0C, and a
// full 16 gain a whole block of 0x10.
Bytes Padded(Bytes b)
{
    size_t pad = 16 - b.size() % 16;
    b.insert(b.end(), pad, static_cast<uint8_t>(pad));
    return b;
}

class SymTest : public CKeyTest {
protected:
    // Commands of one symmetric family (INS) sent since the last clear.
    std::vector<Bytes> Sent(uint8_t ins) const
    {
        std::vector<Bytes> out;
        // Byte 1 of an APDU is INS; an entry too short to have one is skipped instead of indexed.
        for (const Bytes& a : m_key->Apdus())
            if (a.size() > 1 && a[1] == ins) out.push_back(a);
        return out;
    }
};

// Each case makes the same call twice, first with a null output to learn the length and then for
// real, and finally decrypts the result where the length allows.
TEST_F(SymTest, ChunkedEncryptionMatchesOpenSsl)
{
    usb_key_handle* h = Open();
    ASSERT_NE(h, nullptr);
    struct SCase {
        const char* what;
        uint32_t alg;
        int longFlag, deviceOfb, chunk, padding;
        size_t len;
        const char* mode;  // OpenSSL reference
        size_t pieces;     // commands to the key
        uint8_t ins;
    };
    // The piece count is the padded length divided by the chunk, rounded up. 32 bytes plus 16 of
    // padding in chunks of 16 give 3; 160 bytes in chunks of 48 give 4, the last one 16 bytes
    // long. Rows with 0 pieces are worked out on the host, and their INS is not looked at.
    const SCase cases[] = {
        {"SM1 ECB short, 3 pieces", 0x101, 0, 0, 16, 1, 32, "ECB", 3, 0xF3},
        {"SM1 ECB short, one byte of padding", 0x101, 0, 0, 16, 1, 15, "ECB", 1, 0xF3},
        {"SM4 ECB on the host, a whole block of padding", 0x401, 1, 0, 64, 1, 16, "ECB", 0, 0},
        {"SM1 ECB long, one padded piece", 0x101, 1, 0, 4032, 1, 20, "ECB", 1, 0xE3},
        {"SSF33 ECB long, chunks of 48", 0x201, 1, 0, 48, 0, 160, "ECB", 4, 0xE3},
        {"SM1 CBC long", 0x102, 1, 0, 32, 1, 80, "CBC", 3, 0xE1},
        {"SM1 CBC short, host chaining", 0x102, 0, 0, 16, 0, 48, "CBC", 3, 0xF3},
        {"SM1 OFB as CBC key stream", 0x108, 1, 0, 64, 0, 100, "OFB", 2, 0xE1},
        {"SSF33 OFB on the key", 0x208, 1, 1, 64, 0, 96, "OFB", 2, 0xE1},
        {"SM4 ECB on the host", 0x401, 1, 0, 64, 1, 70, "ECB", 0, 0},
        {"SM4 CBC on the host", 0x402, 0, 0, 16, 1, 33, "CBC", 0, 0},
        {"SM4 OFB on the host", 0x408, 0, 0, 16, 0, 45, "OFB", 0, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes plain = Pattern(c.len);
        // OFB without padding may end inside a block, so its reference input is rounded up to
        // whole blocks. For 100 bytes it is 112, cut back to 100 below; the extra input does not
        // alter the first 100 bytes of a stream mode.
        Bytes ref = simkey::Sm4(c.mode, true, kKey.data(), kIv.data(),
                                c.padding ? Padded(plain) : strcmp(c.mode, "OFB") == 0 ? Padded(plain) : plain);
        if (strcmp(c.mode, "OFB") == 0) ref.resize(c.len);
        Bytes iv = kIv;
        int outLen = 0;
        // The length query must leave iv untouched, because the real call below starts from the
        // same buffer and has to match a reference made from kIv.
        ASSERT_EQ(TVN_SymEncrypt(h, c.alg, c.longFlag, c.deviceOfb, c.chunk, c.padding, kKey.data(), 16, iv.data(), 16,
                                 plain.data(), static_cast<int>(c.len), nullptr, &outLen),
                  0);
        EXPECT_EQ(static_cast<size_t>(outLen), ref.size());
        // Sixteen spare bytes of 0xEE follow the announced length, so a write past outLen shows up
        // in the check of out[outLen].
        Bytes out(outLen + 16, 0xEE);
        m_key->ClearApdus();
        ASSERT_EQ(TVN_SymEncrypt(h, c.alg, c.longFlag, c.deviceOfb, c.chunk, c.padding, kKey.data(), 16, iv.data(), 16,
                                 plain.data(), static_cast<int>(c.len), out.data(), &outLen),
                  0);
        ASSERT_EQ(static_cast<size_t>(outLen), ref.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), ref);
        EXPECT_EQ(out[outLen], 0xEE);
        // The total is compared as well as the count for the expected INS, so a stray command of
        // another kind fails the case.
        EXPECT_EQ(m_key->Apdus().size(), c.pieces);
        if (c.pieces > 0) {
            EXPECT_EQ(Sent(c.ins).size(), c.pieces);
        }

        // Decryption gives the plaintext back, from a fresh IV.
        if (strcmp(c.mode, "OFB") == 0 && c.len % 16 != 0) continue;
        // Encryption has moved iv on to the end of the chain, so decrypting with it would spoil
        // the first CBC block and the whole OFB stream.
        Bytes div = kIv;
        Bytes back(outLen);
        int backLen = 0;
        ASSERT_EQ(TVN_SymDecrypt(h, c.alg, c.longFlag, c.deviceOfb, c.chunk, c.padding, kKey.data(), 16, div.data(), 16,
                                 out.data(), outLen, back.data(), &backLen),
                  0);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + backLen), plain);
    }
}

// Padding is added before the data is cut into pieces, so 20 bytes travel as one piece of 32.
TEST_F(SymTest, PaddedPiecesOnTheWire)
{
    usb_key_handle* h = Open();
    ASSERT_NE(h, nullptr);
    Bytes plain = Pattern(20), iv = kIv;
    unsigned char out[64];
    int outLen = 0;
    m_key->ClearApdus();
    ASSERT_EQ(TVN_SymEncrypt(h, 0x101, 1, 0, 4032, 1, kKey.data(), 16, iv.data(), 16, plain.data(), 20, out, &outLen), 0);
    ASSERT_EQ(m_key->Apdus().size(), 1u);
    const Bytes& cmd = m_key->Apdus()[0];
    // 58 bytes in all: 8 of header, 16 that are not compared here, 32 of padded data and 2 at the
    // end.
    ASSERT_EQ(cmd.size(), 32u + 26u);
    // The length field 0x000031 is 49: the 00 after it, the 16 bytes that follow and the 32 of
    // data.
    EXPECT_EQ(Bytes(cmd.begin(), cmd.begin() + 8), FromHex("80e30001 000031 00"));
    EXPECT_EQ(Bytes(cmd.begin() + 24, cmd.begin() + 44), plain);
    EXPECT_EQ(Bytes(cmd.begin() + 44, cmd.begin() + 56), Bytes(12, 0x0C));
    // The closing 0x0020 is 32, the padded size and not the 20 bytes passed in.
    EXPECT_EQ(Bytes(cmd.end() - 2, cmd.end()), FromHex("0020"));
}

TEST_F(SymTest, ConsecutiveCallsContinueTheChain)
{
    usb_key_handle* h = Open();
    ASSERT_NE(h, nullptr);
    // CBC on the key, CBC on the host and OFB through the key each keep their chain by a different
    // route.
    for (uint32_t alg : {0x102u, 0x402u, 0x108u}) {
        SCOPED_TRACE(alg);
        Bytes plain = Pattern(64), iv = kIv, whole(64), parts(64);
        int n = 0;
        ASSERT_EQ(TVN_SymEncrypt(h, alg, 1, 0, 32, 0, kKey.data(), 16, iv.data(), 16, plain.data(), 64, whole.data(), &n), 0);
        // The one-piece call has already advanced iv, so it is reset here. It must not be reset
        // between the two halves below: the second half continues from what the first one left.
        iv = kIv;
        ASSERT_EQ(TVN_SymEncrypt(h, alg, 1, 0, 32, 0, kKey.data(), 16, iv.data(), 16, plain.data(), 32, parts.data(), &n), 0);
        ASSERT_EQ(TVN_SymEncrypt(h, alg, 1, 0, 32, 0, kKey.data(), 16, iv.data(), 16, plain.data() + 32, 32,
                                 parts.data() + 32, &n),
                  0);
        EXPECT_EQ(parts, whole);
    }
}

// Refusals must come before any traffic: the log is cleared once and must still be empty after the
// whole first group of calls.
TEST_F(SymTest, BadLengthsChunksAndPaddingAreRefused)
{
    usb_key_handle* h = Open();
    ASSERT_NE(h, nullptr);
    Bytes data = Pattern(64), iv = kIv, out(96);
    int n = 0;
    m_key->ClearApdus();
    // Zero, negative, and smaller than a cipher block.
    for (int chunk : {0, -16, 8}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(TVN_SymEncrypt_ECB(h, 1, 1, chunk, kKey.data(), data.data(), 64, out.data(), &n), -1);
        EXPECT_EQ(TVN_SymEncrypt_CBC(h, 1, 1, chunk, kKey.data(), kIv.data(), data.data(), 64, out.data(), &n), -1);
        EXPECT_EQ(TVN_SymEncrypt(h, 0x101, 1, 0, chunk, 1, kKey.data(), 16, iv.data(), 16, data.data(), 64, out.data(), &n), -1);
        // A chunk of 8 is replaced by 0 here, so the hash is only tried with 0 and -16.
        EXPECT_EQ(TVN_HardSM3_LongUpdate(h, chunk > 0 ? 0 : chunk, data.data(), 64), -1);
    }
    EXPECT_EQ(TVN_SymEncrypt_ECB(h, 1, 1, 16, kKey.data(), data.data(), 30, out.data(), &n), -1);
    EXPECT_EQ(TVN_SymDecrypt(h, 0x101, 1, 0, 16, 0, kKey.data(), 16, iv.data(), 16, data.data(), 30, out.data(), &n), -1);
    EXPECT_EQ(TVN_SymEncrypt(h, 0x102, 1, 0, 16, 0, kKey.data(), 16, iv.data(), 8, data.data(), 32, out.data(), &n), -1);
    EXPECT_EQ(TVN_SymOpetion_OFB(h, 1, 0, 16, kKey.data(), kIv.data(), data.data(), 32, out.data(), &n), -1);
    EXPECT_TRUE(m_key->Apdus().empty());

    // Nothing to decrypt holds no padding count.
    EXPECT_EQ(TVN_SymDecrypt(h, 0x101, 1, 0, 16, 1, kKey.data(), 16, iv.data(), 16, data.data(), 0, out.data(), &n),
              -1);
    // Padding counts of 0 and of more than one block are not padding.
    for (uint8_t last : {0x00, 0x11}) {
        SCOPED_TRACE(static_cast<int>(last));
        Bytes plain = Pattern(32);
        plain[31] = last;
        // The reference cipher adds no padding of its own, so the chosen last byte survives
        // decryption. One ciphertext serves both calls below, since the simulated key runs SM4 for
        // SM1 too: the first call decrypts on the key, the second on the host.
        Bytes cipher = simkey::Sm4("ECB", true, kKey.data(), nullptr, plain);
        EXPECT_EQ(TVN_SymDecrypt(h, 0x101, 1, 0, 16, 1, kKey.data(), 16, iv.data(), 16, cipher.data(), 32, out.data(), &n), -1);
        EXPECT_EQ(TVN_SymDecrypt(h, 0x401, 1, 0, 16, 1, kKey.data(), 16, iv.data(), 16, cipher.data(), 32, out.data(), &n), -1);
    }
}

// 48 bytes in chunks of 32 leave a remainder of 16, which must be processed and counted in n in
// both directions.
TEST_F(SymTest, ShortCbcKeepsTheRemainder)
{
    usb_key_handle* h = Open();
    ASSERT_NE(h, nullptr);
    Bytes plain = Pattern(48), out(48, 0), back(48, 0);
    int n = 0;
    ASSERT_EQ(TVN_SymEncrypt_CBC(h, 1, 0, 32, kKey.data(), kIv.data(), plain.data(), 48, out.data(), &n), 0);
    EXPECT_EQ(n, 48);
    EXPECT_EQ(out, simkey::Sm4("CBC", true, kKey.data(), kIv.data(), plain));
    ASSERT_EQ(TVN_SymDecrypt_CBC(h, 1, 0, 32, kKey.data(), kIv.data(), out.data(), 48, back.data(), &n), 0);
    EXPECT_EQ(back, plain);
}

TEST_F(SymTest, Sm3OnTheKeyMatchesOpenSsl)
{
    usb_key_handle* h = Open();
    ASSERT_NE(h, nullptr);
    struct SCase {
        size_t len;
        std::vector<int> p2;  // short-command sequence
    };
    // P2 is 0 for a message sent in one command, otherwise 1 for the first, 2 for those between
    // and 3 for the last. 200 bytes are 64 + 64 + 64 + 8, hence 1, 2, 2, 3. A full last block
    // still goes with the closing command, so 128 gives 1, 3.
    const SCase cases[] = {{0, {0}}, {64, {0}}, {65, {1, 3}}, {128, {1, 3}}, {200, {1, 2, 2, 3}}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.len);
        Bytes data = Pattern(c.len);
        unsigned char digest[32];
        int n = 0;
        m_key->ClearApdus();
        ASSERT_EQ(TVN_HardSM3(h, 0, 0, 0, data.data(), static_cast<int>(c.len), digest, &n), 0);
        EXPECT_EQ(n, 32);
        EXPECT_EQ(Bytes(digest, digest + 32), simkey::Sm3(data));
        std::vector<int> p2;
        for (const Bytes& a : m_key->Apdus()) p2.push_back(a[3]);
        EXPECT_EQ(p2, c.p2);

        // The long sequence is started separately, before the log is cleared, so the count below
        // covers only updates and the final command.
        ASSERT_EQ(TVN_HardSM3_LongInitial(h, nullptr, 0, nullptr, 0), 0);
        m_key->ClearApdus();
        ASSERT_EQ(TVN_HardSM3(h, 1, 96, 0, data.data(), static_cast<int>(c.len), digest, &n), 0);
        EXPECT_EQ(Bytes(digest, digest + 32), simkey::Sm3(data));
        // One update for each 96 bytes begun, plus the final: 200 bytes give 3 + 1, and an empty
        // message only the final.
        EXPECT_EQ(m_key->Apdus().size(), (c.len + 95) / 96 + 1);
    }
}

TEST_F(SymTest, Sm3WithIdentity)
{
    usb_key_handle* h = Open();
    ASSERT_NE(h, nullptr);
    Bytes pub, pri;
    ASSERT_TRUE(simkey::Sm2Generate(&pub, &pri));
    const Bytes id = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
    Bytes data = Pattern(150);
    // The expected digest is SM3 over Z followed by the message, where Z is derived from the
    // identity and the public key.
    Bytes expect = simkey::Sm2Z(id, pub);
    expect.insert(expect.end(), data.begin(), data.end());
    expect = simkey::Sm3(expect);

    unsigned char digest[32];
    int n = 0;
    ASSERT_EQ(TVN_HardSM3_ShortInitial(h, pub.data(), 64, id.data(), 16), 0);
    ASSERT_EQ(TVN_HardSM3_ShortUpdate(h, 0, 1, data.data(), 128), 0);
    ASSERT_EQ(TVN_HardSM3_ShortFinial(h, 0, 1, data.data() + 128, 22, digest, &n), 0);
    EXPECT_EQ(Bytes(digest, digest + 32), expect);

    // The long form takes the identity before the public key, the short form above the other way
    // round.
    ASSERT_EQ(TVN_HardSM3_LongInitial(h, id.data(), 16, pub.data(), 64), 0);
    ASSERT_EQ(TVN_HardSM3_LongUpdate(h, 64, data.data(), 150), 0);
    ASSERT_EQ(TVN_HardSM3_LongFinial(h, digest, &n), 0);
    EXPECT_EQ(Bytes(digest, digest + 32), expect);

    // A short update takes whole 64-byte blocks only, and the final part must hold 1 to 64 bytes,
    // so 65, 0 and 65 are refused.
    EXPECT_EQ(TVN_HardSM3_ShortUpdate(h, 1, 1, data.data(), 65), -1);
    EXPECT_EQ(TVN_HardSM3_ShortFinial(h, 0, 1, data.data(), 0, digest, &n), -1);
    EXPECT_EQ(TVN_HardSM3_ShortFinial(h, 0, 1, data.data(), 65, digest, &n), -1);
    EXPECT_EQ(TVN_HardSM3_ShortInitial(h, pub.data(), 64, id.data(), 0), 0);  // nothing to prepare
}

}  // namespace
