// SM2 ciphertexts and signatures between the raw layout and DER.
#include "app_ike/crypto/misc/scb2_asn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A raw ciphertext with C2 of `c2` bytes; X, Y begin with the given bytes.
Bytes RawCipher(size_t c2, std::vector<uint8_t> x_head, std::vector<uint8_t> y_head)
{
    Bytes raw(100 + c2);
    // A running pattern makes swapped or shifted parts show up in a comparison. The given head
    // bytes then overwrite the start of X and of Y.
    for (size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<uint8_t>(0x11 + i * 3);
    std::copy(x_head.begin(), x_head.end(), raw.begin());
    std::copy(y_head.begin(), y_head.end(), raw.begin() + 32);
    uint32_t len = static_cast<uint32_t>(c2);
    // The C2 length sits at offset 96, between the 96 bytes of X, Y and hash and the C2 bytes at
    // 100. It is copied in the host's byte order, and after the fill, which would otherwise
    // overwrite it.
    memcpy(raw.data() + 96, &len, 4);
    return raw;
}

Bytes Encode(const Bytes& raw)
{
    // The size leaves room beyond the largest encoding. The buffer is cut to the reported length
    // afterwards, so a wrong length shows up in the size checks.
    Bytes der(SM2_ASN_MAX_CIPHER_LEN + 16, 0xCC);
    uint32_t len = 0;
    EXPECT_EQ(1, cipher_to_asn(raw.data(), der.data(), &len, static_cast<uint32_t>(raw.size() - 100)));
    der.resize(len);
    return der;
}

}

// Checks the encoded form and then the way back. The first case adds up as 35 for X with its sign
// byte, 34 for Y, 34 for the hash and 18 for C2, which is 121 or 0x79, plus a 2-byte header for
// 123.
TEST(IkeSm2Der, CiphertextRoundTrips)
{
    struct {
        size_t c2;
        std::vector<uint8_t> x, y;
        Bytes head;  // expected leading bytes
        size_t total;
    } cases[] = {
        // X needs a sign byte, Y does not: 30 79, 02 21 00 8A.., 02 20 12..
        {16, {0x8A}, {0x12}, {0x30, 0x79, 0x02, 0x21, 0x00, 0x8A}, 123},
        // a leading zero byte of X is dropped: 31 content bytes
        {16, {0x00, 0x05}, {0x12}, {0x30, 0x77, 0x02, 0x1F, 0x05}, 121},
        // SEQUENCE content 128 takes a two-octet length
        {24, {0x12}, {0x34}, {0x30, 0x81, 0x80, 0x02, 0x20, 0x12}, 131},
        {127, {0x92}, {0xA4}, {0x30, 0x81, 0xE9, 0x02, 0x21, 0x00, 0x92}, 236},
    };
    for (const auto& c : cases) {
        Bytes raw = RawCipher(c.c2, c.x, c.y);
        Bytes der = Encode(raw);
        // Has to stop the test on a mismatch, because the next check takes leading bytes from der.
        ASSERT_EQ(c.total, der.size()) << c.c2;
        EXPECT_EQ(c.head, Bytes(der.begin(), der.begin() + c.head.size())) << c.c2;
        Bytes back(1024, 0);
        // The decoder reports its length in one byte. The largest case here, 127 + 100 = 227,
        // fits.
        uint8_t back_len = 0;
        ASSERT_EQ(1, asn_to_cipher(der.data(), static_cast<uint32_t>(der.size()), back.data(), &back_len));
        EXPECT_EQ(c.c2 + 100, back_len);
        back.resize(back_len);
        // Compares the whole raw layout, including the length field and any leading zero the
        // encoding dropped.
        EXPECT_EQ(raw, back) << c.c2;
    }
}

TEST(IkeSm2Der, CiphertextRefusals)
{
    // the encoder refuses a C2 the decoder could not read back, without writing
    Bytes raw = RawCipher(128, {0x12}, {0x34});
    Bytes out(400, 0xCC);
    // The 7 and the 0xCC fill are marks: both have to be unchanged after the refusal, so a
    // caller's buffer and length are not half updated.
    uint32_t len = 7;
    EXPECT_EQ(0, cipher_to_asn(raw.data(), out.data(), &len, 128));
    EXPECT_EQ(Bytes(400, 0xCC), out);
    EXPECT_EQ(7u, len);
    EXPECT_EQ(0, cipher_to_asn(nullptr, out.data(), &len, 16));

    // A valid encoding of 122 bytes, 120 of them content. Several of the cases below change one
    // thing in a copy of it.
    Bytes good = Encode(RawCipher(16, {0x12}, {0x34}));
    Bytes buf(1024, 0);
    uint8_t n = 0;
    struct {
        const char* what;
        Bytes der;
    } bad[] = {
        {"no SEQUENCE tag", [&] { Bytes d = good; d[0] = 0x31; return d; }()},
        {"an extra byte counted", [&] { Bytes d = good; d[1]++; d.push_back(0); return d; }()},
        {"cut short", Bytes(good.begin(), good.end() - 1)},
        {"element missing", [&] {
             Bytes d = good;
             d.resize(d.size() - 18);  // drop the CipherText element
             // The SEQUENCE length is corrected to 102, so the missing element is the one thing
             // wrong.
             d[1] = static_cast<uint8_t>(d.size() - 2);
             return d;
         }()},
        {"C2 of 128 bytes", [&] {
             // hand-built: X, Y, HASH, then 04 81 80 and 128 bytes
             Bytes d = {0x30, 0x81, 0x00};
             Bytes body;
             for (int e = 0; e < 2; e++) {
                 body.push_back(0x02);
                 body.push_back(0x20);
                 body.insert(body.end(), 32, 0x21);
             }
             body.push_back(0x04);
             body.push_back(0x20);
             body.insert(body.end(), 32, 0x22);
             body.push_back(0x04);
             body.push_back(0x81);
             body.push_back(0x80);
             body.insert(body.end(), 128, 0x23);
             // The content is three elements of 34 bytes plus 3 + 128 for C2, 233 in all, so the
             // length octets are 00 E9.
             d = {0x30, 0x82, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
             d.insert(d.end(), body.begin(), body.end());
             return d;
         }()},
        // a three-octet C2 header hidden by a SEQUENCE length one short
        {"long C2 header", [&] {
             Bytes body;
             for (int e = 0; e < 2; e++) {
                 body.push_back(0x02);
                 body.push_back(0x20);
                 body.insert(body.end(), 32, 0x21);
             }
             body.push_back(0x04);
             body.push_back(0x20);
             body.insert(body.end(), 32, 0x22);
             body.insert(body.end(), {0x04, 0x81, 0x80});
             body.insert(body.end(), 128, 0x23);
             // The content is 233 bytes and 232 is claimed. That is the sum a decoder gets if it
             // counts the C2 header as two octets, so the false length would look right to it.
             size_t claimed = body.size() - 1;
             Bytes d = {0x30, 0x81, static_cast<uint8_t>(claimed)};
             d.insert(d.end(), body.begin(), body.end());
             return d;
         }()},
        {"X of 34 bytes", [&] {
             Bytes d = {0x30, 0x00, 0x02, 0x22};
             // A 32-byte number needs at most 33 content bytes, with the sign byte, so 34 is one
             // too many. The other elements are one byte each, and the outer length is made to
             // fit.
             d.insert(d.end(), 34, 0x01);
             d.insert(d.end(), {0x02, 0x01, 0x01, 0x04, 0x01, 0x01, 0x04, 0x01, 0x01});
             d[1] = static_cast<uint8_t>(d.size() - 2);
             return d;
         }()},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(0, asn_to_cipher(b.der.data(), static_cast<uint32_t>(b.der.size()), buf.data(), &n)) << b.what;
    }
    // nor with a four-octet C2 header, which would overrun a raw buffer
    Bytes big = {0x30, 0x82, 0x00, 0x00};
    for (int e = 0; e < 2; e++) {
        big.insert(big.end(), {0x02, 0x20});
        big.insert(big.end(), 32, 0x21);
    }
    big.insert(big.end(), {0x04, 0x20});
    big.insert(big.end(), 32, 0x22);
    big.insert(big.end(), {0x04, 0x82, 0x03, 0x84});
    big.insert(big.end(), 900, 0x23);
    // The content is 102 + 4 + 900 = 1006 bytes and 1004 is claimed, again the sum with a
    // two-octet C2 header.
    size_t claimed = big.size() - 4 - 2;
    big[2] = static_cast<uint8_t>(claimed >> 8);
    big[3] = static_cast<uint8_t>(claimed);
    Bytes raw_out(1024, 0);
    EXPECT_EQ(0, asn_to_cipher(big.data(), static_cast<uint32_t>(big.size()), raw_out.data(), &n));
    // the decoder never reads past the given length
    EXPECT_EQ(0, asn_to_cipher(good.data(), 40, buf.data(), &n));
}

// X loses its leading zero in DER and comes back as 31 bytes. They have to land at offsets 1 to
// 31, because a value copied to offset 0 would be 256 times too large.
TEST(IkeSm2Der, DecoderRightAlignsShortValues)
{
    Bytes raw = RawCipher(16, {0x00, 0x05}, {0x12});
    Bytes der = Encode(raw);
    Bytes back(1024, 0);
    uint8_t n = 0;
    ASSERT_EQ(1, asn_to_cipher(der.data(), static_cast<uint32_t>(der.size()), back.data(), &n));
    EXPECT_EQ(0, back[0]);
    EXPECT_EQ(Bytes(raw.begin() + 1, raw.begin() + 32), Bytes(back.begin() + 1, back.begin() + 32));
    uint32_t c2 = 0;
    memcpy(&c2, back.data() + 96, 4);
    EXPECT_EQ(16u, c2);
    // The fixed 100 bytes plus the 16 of C2.
    EXPECT_EQ(116, n);
}

// Two 32-byte halves take 6 bytes of headers, so 70 is the plain size. A half with its top bit set
// adds a sign byte, and a leading zero removes one: {0x00, 0x80} gives 31 + 33 + 6 = 70.
TEST(IkeSm2Der, Signatures)
{
    struct {
        uint8_t r0, s0;
        size_t total;
    } cases[] = {{0x80, 0x80, 72}, {0x12, 0x34, 70}, {0x12, 0x80, 71}, {0x00, 0x80, 70}};
    for (const auto& c : cases) {
        Bytes raw(64);
        // The pattern runs from 0x40 to 0x7F, so no byte has its top bit set unless r0 or s0 puts
        // it there.
        for (size_t i = 0; i < 64; i++) raw[i] = static_cast<uint8_t>(0x40 + i);
        raw[0] = c.r0;
        raw[32] = c.s0;
        Bytes der(SM2_ASN_MAX_SIGN_LEN, 0);
        uint32_t len = 0;
        sign_to_asn(raw.data(), der.data(), &len);
        ASSERT_EQ(c.total, len);
        EXPECT_EQ(0x30, der[0]);
        // The content is at most 70 bytes here, so a single length octet is enough.
        EXPECT_EQ(len - 2, der[1]);
        Bytes back(64, 0);
        // exactly the encoding's length: nothing beyond it is read
        ASSERT_EQ(1, asn_to_verify(der.data(), len, back.data()));
        EXPECT_EQ(raw, back);
        // One byte less than the SEQUENCE claims is refused, though the buffer itself still holds
        // that byte.
        EXPECT_EQ(0, asn_to_verify(der.data(), len - 1, back.data()));
    }
    uint32_t len = 0;
    sign_to_asn(nullptr, nullptr, &len);
    // Without input the function reports the size for two halves that need no sign byte. This is
    // not the maximum, as the first case above takes 72.
    EXPECT_EQ(70u, len);

    // r with 34 content bytes
    Bytes bad = {0x30, 0x46, 0x02, 0x22};
    bad.insert(bad.end(), 34, 0x01);
    bad.insert(bad.end(), {0x02, 0x20});
    bad.insert(bad.end(), 32, 0x02);
    // The outer length matches the data, so the refusal comes from the 34-byte r, one more than 32
    // bytes and a sign byte.
    bad[1] = static_cast<uint8_t>(bad.size() - 2);
    Bytes out(64, 0);
    EXPECT_EQ(0, asn_to_verify(bad.data(), static_cast<uint32_t>(bad.size()), out.data()));
    Bytes not_seq = {0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01};
    EXPECT_EQ(0, asn_to_verify(not_seq.data(), static_cast<uint32_t>(not_seq.size()), out.data()));
    Bytes empty_halves = {0x30, 0x04, 0x02, 0x00, 0x02, 0x00};
    // The lengths add up here as well, but an INTEGER without content is no number and is refused
    // instead of being read as zero.
    EXPECT_EQ(0, asn_to_verify(empty_halves.data(), static_cast<uint32_t>(empty_halves.size()), out.data()));
}
