// CBC records as the layer seals them, opened by OpenSSL alone: the IV in
// front, data, HMAC-SM3 over sequence, type, version, length and data, then
// padding, all under SM4-CBC. Also the layer's own opening of the same bytes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <string>

#include "TlcpRecord.h"

using namespace qgtls;

namespace {

const uint8_t kCbcSealMacKey[32] = {0x5c, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                    16,   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 0x36};
const uint8_t kCbcSealKey[16] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10,
                                 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

/* The record's plaintext (data, MAC, padding) as OpenSSL decrypts it. */
Bytes CbcSealOpenSslDecrypt(const Bytes& record) {
    Bytes plain(record.size());
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, kCbcSealKey, record.data()), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &n1, record.data() + 16, int(record.size() - 16)), 1);
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(ctx);
    plain.resize(size_t(n1 + n2));
    return plain;
}

Bytes CbcSealExpectedMac(uint64_t seq, uint8_t type, const Bytes& data) {
    Bytes input;
    for (int i = 7; i >= 0; --i)
        input.push_back(uint8_t(seq >> (8 * i)));
    input.insert(input.end(), {type, 0x01, 0x01, uint8_t(data.size() >> 8), uint8_t(data.size())});
    input.insert(input.end(), data.begin(), data.end());
    Bytes mac(32);
    unsigned int len = 0;
    EXPECT_NE(HMAC(EVP_sm3(), kCbcSealMacKey, 32, input.data(), input.size(), mac.data(), &len), nullptr);
    return mac;
}

} // namespace

TEST(TlcpCbcSeal, RecordsOpenInOpenSslAndInTheLayer) {
    // around the block, the 64-byte chunk shifted by the 13-byte header, the largest record
    const size_t lengths[] = {0, 1, 15, 16, 17, 50, 51, 52, 63, 64, 65, 115, 116, 1536, 1537, 16383, 16384};
    CRandomPool random;
    CCipherState writer(&random), reader(&random);
    ASSERT_TRUE(writer.Activate(false, kCbcSealMacKey, kCbcSealKey, nullptr));
    ASSERT_TRUE(reader.Activate(false, kCbcSealMacKey, kCbcSealKey, nullptr));
    uint64_t seq = 0;
    for (size_t length : lengths) {
        SCOPED_TRACE("length " + std::to_string(length));
        Bytes data(length);
        for (size_t i = 0; i < length; ++i)
            data[i] = uint8_t(i * 31 + length);
        uint8_t type = length % 2 ? RT_APPLICATION_DATA : RT_HANDSHAKE;
        Bytes record = {0xaa}; // sealing appends after what is there
        ASSERT_TRUE(writer.Seal(type, data.data(), length, &record));
        ASSERT_EQ(record[0], 0xaa);
        record.erase(record.begin());
        size_t pad = 16 - (length + 32) % 16;
        ASSERT_EQ(record.size(), 16 + length + 32 + pad);

        Bytes plain = CbcSealOpenSslDecrypt(record);
        ASSERT_EQ(plain.size(), length + 32 + pad);
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + long(length)), data);
        EXPECT_EQ(Bytes(plain.begin() + long(length), plain.begin() + long(length + 32)),
                  CbcSealExpectedMac(seq, type, data));
        EXPECT_EQ(Bytes(plain.end() - long(pad), plain.end()), Bytes(pad, uint8_t(pad - 1)));

        Bytes opened;
        EXPECT_TRUE(reader.Open(type, record.data(), record.size(), &opened));
        EXPECT_EQ(opened, data);
        ++seq;
    }
}

namespace {

const uint8_t kCbcBuiltIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

/* The padding bytes a record of length data bytes needs at least. */
size_t CbcShortestPad(size_t length) { return 16 - (length + 32) % 16; }

/* A record of sequence number 0 built by OpenSSL alone: data, its MAC, pad
   bytes of padding (each pad - 1), changed by spoil before the encryption. */
Bytes CbcBuiltRecord(uint8_t type, const Bytes& data, size_t pad, const std::function<void(Bytes&)>& spoil)
{
    Bytes plain = data;
    Bytes mac = CbcSealExpectedMac(0, type, data);
    plain.insert(plain.end(), mac.begin(), mac.end());
    plain.insert(plain.end(), pad, uint8_t(pad - 1));
    if (spoil) spoil(plain);
    Bytes record(kCbcBuiltIv, kCbcBuiltIv + 16);
    record.resize(16 + plain.size());
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, kCbcSealKey, kCbcBuiltIv), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, record.data() + 16, &n1, plain.data(), int(plain.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, record.data() + 16 + n1, &n2), 1);
    EVP_CIPHER_CTX_free(ctx);
    return record;
}

}  // namespace

// The padding is not covered by the MAC: its every byte is checked apart.
TEST(TlcpCbcSeal, TheLayerOpensOnlyRecordsWholeWithTheirPaddingRight)
{
    struct Row {
        const char* name;
        size_t length;
        size_t pad;
        std::function<void(Bytes&)> spoil;  // the plaintext before encryption
        size_t cut;                         // bytes taken off the record's end
        bool opens;
    };
    auto flip = [](long fromEnd) { return [fromEnd](Bytes& p) { p.end()[-fromEnd] ^= 1; }; };
    const Row rows[] = {
        {"the shortest padding", 50, CbcShortestPad(50), nullptr, 0, true},
        {"256 bytes of padding", 32, 256, nullptr, 0, true},
        {"a padding byte unlike the length byte", 50, CbcShortestPad(50), flip(2), 0, false},
        {"the first of 256 padding bytes unlike the rest", 32, 256, flip(256), 0, false},
        {"a last byte that is no padding, after a MAC over all before it", 15, 1, [](Bytes& p) { p.back() = 5; }, 0,
         false},
        {"a padding length beyond the record", 50, CbcShortestPad(50), [](Bytes& p) { p.back() = 200; }, 0, false},
        {"a padding length leaving no room for the MAC", 0, 16, [](Bytes& p) { p.back() = 40; }, 0, false},
        {"more data than a record carries", kMaxPlaintext + 1, CbcShortestPad(kMaxPlaintext + 1), nullptr, 0, false},
        {"cut short of a whole block", 50, CbcShortestPad(50), nullptr, 1, false},
        {"the MAC's last byte changed", 50, CbcShortestPad(50), flip(CbcShortestPad(50) + 1), 0, false},
    };
    CRandomPool random;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes data(r.length);
        for (size_t i = 0; i < r.length; ++i) data[i] = uint8_t(i * 13 + 5);
        Bytes record = CbcBuiltRecord(RT_APPLICATION_DATA, data, r.pad, r.spoil);
        record.resize(record.size() - r.cut);
        CCipherState reader(&random);
        ASSERT_TRUE(reader.Activate(false, kCbcSealMacKey, kCbcSealKey, nullptr));
        Bytes opened = {0xee};
        EXPECT_EQ(reader.Open(RT_APPLICATION_DATA, record.data(), record.size(), &opened), r.opens);
        EXPECT_EQ(opened, r.opens ? data : Bytes());
    }
}
