// CBC records as the layer seals them, opened by OpenSSL alone: the IV in
// front, data, HMAC-SM3 over sequence, type, version, length and data, then
// padding, all under SM4-CBC. Also the layer's own opening of the same bytes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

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
