// SM4-GCM record protection: the carry-less and the table GHASH agree, both
// match a reference built here from libcrypto's SM4 and a bit-by-bit GHASH,
// and Open refuses any altered byte without writing.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "Sm4Gcm.h"

using namespace qgtls;

namespace {

using Bytes = std::vector<uint8_t>;

// Repeatable test bytes. i * 131 alone would repeat every 256 bytes; the last term shifts each
// such stretch, so index 0 gives seed and index 256 gives seed + 7. Misplaced blocks therefore
// show up in a comparison.
Bytes Pattern(size_t length, uint8_t seed) {
    Bytes out(length);
    for (size_t i = 0; i < length; ++i)
        out[i] = uint8_t(seed + i * 131 + (i >> 8) * 7);
    return out;
}

// Two digits make a byte, so "FEED" gives fe, ed; an odd digit at the end is dropped.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Encrypts in one go with libcrypto. Padding is off so that the output is as long as the input,
// which means ECB input must be a multiple of 16 bytes.
Bytes Sm4(const char* mode, const uint8_t key[16], const uint8_t* iv, const Bytes& in) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, mode, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n = 0, tail = 0;
    // The chain stops at the first failure, so a null cipher or context is never used; both free
    // functions below accept null.
    bool ok = cipher && ctx && EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv) &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) && EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size())) &&
              EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    EXPECT_TRUE(ok) << mode;
    out.resize(size_t(n + tail));
    return out;
}

/* X * Y in GF(2^128) one bit at a time, as GCM defines it. */
void BitMultiply(uint8_t x[16], const uint8_t y[16]) {
    // z gathers the product while v holds y times the power of the variable that belongs to the
    // current bit.
    uint8_t z[16] = {}, v[16];
    std::memcpy(v, y, 16);
    for (int bit = 0; bit < 128; ++bit) {
        // GCM counts bits from the top of byte 0. An x of 0x80 followed by zeros is therefore the
        // number one: only the first round adds v, still equal to y.
        if (x[bit / 8] >> (7 - bit % 8) & 1)
            for (int i = 0; i < 16; ++i)
                z[i] ^= v[i];
        // The shift below multiplies v by the variable. The bit that drops out of byte 15 has to
        // be remembered first, since it decides whether the reduction is applied to byte 0.
        bool low = v[15] & 1;
        // Runs downwards so that v[i - 1] still has its old value when its low bit moves into
        // v[i].
        for (int i = 15; i > 0; --i)
            v[i] = uint8_t(v[i] >> 1 | v[i - 1] << 7);
        v[0] >>= 1;
        if (low)
            v[0] ^= 0xe1;
    }
    std::memcpy(x, z, 16);
}

// A short last block counts as padded with zeros, since the missing bytes leave x unchanged: 17
// bytes take two multiplications. x carries over between calls, so AAD, ciphertext and lengths are
// hashed by separate calls and each part is padded on its own.
void BitGhash(uint8_t x[16], const uint8_t h[16], const Bytes& data) {
    for (size_t at = 0; at < data.size(); at += 16) {
        for (size_t i = 0; i < 16 && at + i < data.size(); ++i)
            x[i] ^= data[at + i];
        BitMultiply(x, h);
    }
}

/* Ciphertext followed by the tag. */
Bytes ReferenceSeal(const uint8_t key[16], const uint8_t nonce[12], const Bytes& aad, const Bytes& plain) {
    // The counter block is the 12-byte nonce and a 32-bit big-endian count. Count 1 is kept for
    // masking the tag, so the data starts at 2.
    uint8_t counter[16] = {};
    std::memcpy(counter, nonce, 12);
    counter[15] = 2;
    Bytes out = plain.empty() ? Bytes() : Sm4("SM4-CTR", key, counter, plain);
    // The hash key is the encryption of an all-zero block.
    Bytes h = Sm4("SM4-ECB", key, nullptr, Bytes(16, 0));
    counter[15] = 1;
    Bytes mask = Sm4("SM4-ECB", key, nullptr, Bytes(counter, counter + 16));
    uint8_t x[16] = {};
    BitGhash(x, h.data(), aad);
    BitGhash(x, h.data(), out);
    Bytes lengths(16);
    // Both lengths are written in bits as 64-bit big-endian numbers: 13 bytes of AAD are 104 bits,
    // so lengths[7] is 0x68 and the seven bytes before it are 0.
    for (int i = 0; i < 8; ++i) {
        lengths[7 - i] = uint8_t(uint64_t(aad.size()) * 8 >> (8 * i));
        lengths[15 - i] = uint8_t(uint64_t(plain.size()) * 8 >> (8 * i));
    }
    BitGhash(x, h.data(), lengths);
    for (int i = 0; i < 16; ++i)
        out.push_back(x[i] ^ mask[i]);
    return out;
}

// Lays the result out as ReferenceSeal does, with the tag straight after the ciphertext, so the
// two can be compared whole.
Bytes Seal(CSm4Gcm& gcm, const uint8_t nonce[12], const Bytes& aad, const Bytes& plain) {
    Bytes out(plain.size() + 16);
    EXPECT_TRUE(gcm.Seal(nonce, aad.data(), aad.size(), plain.data(), plain.size(), out.data(),
                         out.data() + plain.size()));
    return out;
}

const uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                          0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const uint8_t kNonce[12] = {0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00, 0x00, 0xab, 0xcd};

// Both objects get the same key and differ only in whether the carry-less path is asked for.
// Without that instruction the tests still run, but they then compare the tables with the
// reference twice.
struct Sm4GcmTest : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(clmul.SetKey(kKey));
        ASSERT_TRUE(table.SetKey(kKey));
        if (!__builtin_cpu_supports("pclmul"))
            std::printf("no carry-less multiplication here: both objects use the tables\n");
    }
    CSm4Gcm clmul{true};
    CSm4Gcm table{false};
};

} // namespace

TEST_F(Sm4GcmTest, BothGhashPathsMatchTheReferenceOnEveryLength) {
    // Sizes on both sides of the 16-byte block and of 64 bytes, then longer runs with and without
    // a partial block. The AAD is empty, shorter than a block, or one byte longer than a block.
    const size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 1024 + 7, 16384};
    const size_t aadLengths[] = {0, 13, 17};
    for (size_t aadLength : aadLengths) {
        for (size_t length : lengths) {
            SCOPED_TRACE("aad " + std::to_string(aadLength) + " data " + std::to_string(length));
            Bytes aad = Pattern(aadLength, 0x5a), plain = Pattern(length, uint8_t(length));
            Bytes expected = ReferenceSeal(kKey, kNonce, aad, plain);
            EXPECT_EQ(Seal(clmul, kNonce, aad, plain), expected);
            EXPECT_EQ(Seal(table, kNonce, aad, plain), expected);
            // Either path opens what the other sealed.
            for (CSm4Gcm* gcm : {&clmul, &table}) {
                Bytes opened(length);
                EXPECT_TRUE(gcm->Open(kNonce, aad.data(), aad.size(), expected.data(), length,
                                      expected.data() + length, opened.data()));
                EXPECT_EQ(opened, plain);
            }
        }
    }
}

// Published SM4-GCM example (key, IV, AAD and plaintext as given with it).
TEST_F(Sm4GcmTest, PublishedExample) {
    Bytes aad = FromHex("FEEDFACEDEADBEEFFEEDFACEDEADBEEFABADDAD2");
    Bytes plain = FromHex("AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBBCCCCCCCCCCCCCCCCDDDDDDDDDDDDDDDD"
                          "EEEEEEEEEEEEEEEEFFFFFFFFFFFFFFFFEEEEEEEEEEEEEEEEAAAAAAAAAAAAAAAA");
    // 64 bytes of ciphertext, then the 16-byte tag.
    Bytes expected = FromHex("17F399F08C67D5EE19D0DC9969C4BB7D5FD46FD3756489069157B282BB200735"
                             "D82710CA5C22F0CCFA7CBF93D496AC15A56834CBCF98C397B4024A2691233B8D"
                             "83DE3541E4C2B58177E065A9BF7B62EC");
    EXPECT_EQ(Seal(clmul, kNonce, aad, plain), expected);
    EXPECT_EQ(Seal(table, kNonce, aad, plain), expected);
}

TEST_F(Sm4GcmTest, OpenRefusesAnyAlteredByteAndWritesNothing) {
    Bytes aad = Pattern(13, 1), plain = Pattern(100, 2);
    Bytes sealed = Seal(clmul, kNonce, aad, plain);
    struct Case {
        const char* what;
        Bytes* buffer;
        // With 100 bytes of plaintext the ciphertext is at 0 to 99 and the tag at 100 to 115; 12
        // is the last byte of the AAD.
        size_t at;
    } cases[] = {{"tag first", &sealed, 100}, {"tag last", &sealed, 115}, {"cipher first", &sealed, 0},
                 {"cipher last", &sealed, 99}, {"aad", &aad, 12}};
    // Each pass flips one bit and flips it back at the end, so every case differs from the sealed
    // record in a single place.
    for (const Case& c : cases) {
        for (CSm4Gcm* gcm : {&clmul, &table}) {
            SCOPED_TRACE(c.what);
            (*c.buffer)[c.at] ^= 0x01;
            // The fill value shows whether a refused Open wrote to the output.
            Bytes out(plain.size(), 0xa5);
            EXPECT_FALSE(gcm->Open(kNonce, aad.data(), aad.size(), sealed.data(), plain.size(),
                                   sealed.data() + plain.size(), out.data()));
            EXPECT_EQ(out, Bytes(plain.size(), 0xa5));
            (*c.buffer)[c.at] ^= 0x01;
        }
    }
    uint8_t otherNonce[12];
    std::memcpy(otherNonce, kNonce, 12);
    otherNonce[11] ^= 0x80;
    Bytes out(plain.size());
    EXPECT_FALSE(clmul.Open(otherNonce, aad.data(), aad.size(), sealed.data(), plain.size(),
                            sealed.data() + plain.size(), out.data()));
    // With the right nonce the same bytes open again, which also shows that the flips were undone
    // and that earlier refusals left the object usable.
    EXPECT_TRUE(clmul.Open(kNonce, aad.data(), aad.size(), sealed.data(), plain.size(), sealed.data() + plain.size(),
                           out.data()));
    EXPECT_EQ(out, plain);
}

TEST_F(Sm4GcmTest, RefusesToWorkWithoutAKey) {
    // No SetKey call is made on this object, so both directions must report failure.
    CSm4Gcm gcm;
    uint8_t data[16] = {}, tag[16] = {};
    EXPECT_FALSE(gcm.Seal(kNonce, nullptr, 0, data, sizeof(data), data, tag));
    EXPECT_FALSE(gcm.Open(kNonce, nullptr, 0, data, sizeof(data), tag, data));
}
