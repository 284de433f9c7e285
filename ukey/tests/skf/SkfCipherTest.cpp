// Streaming ciphers, digests and MACs with session keys, checked against
// OpenSSL's SM3 and SM4.
#include <openssl/evp.h>

#include "SkfFixture.h"

namespace ukeytest {
namespace {

// The library's session keys and the OpenSSL reference are both given this key and IV, so their
// outputs can be compared byte for byte.
const BYTE kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const BYTE kIv[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// Gives the expected ciphertext in one pass. The IV is handed over for ECB too, which ignores it.
// With pad false, the input for CBC and ECB has to be whole 16-byte blocks.
Bytes OsslSm4(const char* name, const Bytes& in, bool pad)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_EncryptInit_ex(ctx, c, nullptr, kKey, kIv);
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    // Padding adds at most one block, so 16 spare bytes are enough. For 53 bytes the update gives
    // n = 48 and the finish m = 16, and the vector is then cut to 64.
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    out.resize(n + m);
    EVP_CIPHER_free(c);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

class CSkfCipherTest : public CSkfTest {
protected:
    // Makes a session key from kKey and records its handle for TearDown, so tests don't close it
    // themselves. EXPECT is used because gtest's ASSERT macros can't be used in a function that
    // returns a value.
    HANDLE Key(ULONG alg)
    {
        HANDLE k = nullptr;
        EXPECT_EQ(SKF_SetSymmKey(m_dev, const_cast<BYTE*>(kKey), alg, &k), SAR_OK);
        m_keys.push_back(k);
        return k;
    }
    void TearDown() override
    {
        // The session keys were made on m_dev, so they are closed before the base fixture is torn
        // down.
        for (HANDLE k : m_keys) SKF_CloseHandle(k);
        CSkfTest::TearDown();
    }
    static BLOCKCIPHERPARAM Param(ULONG padding)
    {
        // Zeroed first, so the fields not set below hold 0 and not stack garbage.
        BLOCKCIPHERPARAM p = {};
        memcpy(p.IV, kIv, 16);
        p.IVLen = 16;
        p.PaddingType = padding;
        return p;
    }
    // Encrypts in updates of the given sizes, then finishes.
    Bytes Stream(HANDLE k, const Bytes& data, std::vector<size_t> pieces)
    {
        Bytes out;
        size_t at = 0;
        for (size_t n : pieces) {
            BYTE buf[128];
            // len goes in as the room in buf and comes back as the bytes written. That can be
            // fewer than n: 20 padded bytes give 16, and the other 4 wait for the next call.
            ULONG len = sizeof buf;
            EXPECT_EQ(SKF_EncryptUpdate(k, const_cast<BYTE*>(data.data() + at), static_cast<ULONG>(n), buf, &len), SAR_OK);
            out.insert(out.end(), buf, buf + len);
            // Moves on by the input consumed, not by the output length, because the two differ
            // whenever a partial block is held.
            at += n;
        }
        BYTE last[32];
        ULONG len = sizeof last;
        EXPECT_EQ(SKF_EncryptFinal(k, last, &len), SAR_OK);
        out.insert(out.end(), last, last + len);
        return out;
    }
    std::vector<HANDLE> m_keys;
};

TEST_F(CSkfCipherTest, StreamsEqualOpenSsl)
{
    // 53 is three blocks and 5 bytes, so the padded cases end on a partial block and encrypt to 64
    // bytes.
    Bytes data(53);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 5 + 1);
    struct {
        ULONG alg;
        const char* ossl;
        ULONG pad;
        // The sizes must add up to the input length, 53 with padding and 48 without. Pieces such
        // as 20, 1, 32 make blocks span calls.
        std::vector<size_t> pieces;
    } cases[] = {{SGD_SMS4_CBC, "SM4-CBC", 1, {20, 1, 32}},
                 {SGD_SMS4_CBC, "SM4-CBC", 1, {53}},
                 {SGD_SMS4_ECB, "SM4-ECB", 1, {7, 46}},
                 {SGD_SMS4_CBC, "SM4-CBC", 0, {32, 16}},
                 {SGD_SMS4_OFB, "SM4-OFB", 0, {48}},
                 {SGD_SMS4_OFB, "SM4-OFB", 0, {16, 17, 15}}};
    for (const auto& c : cases) {
        HANDLE k = Key(c.alg);
        ASSERT_EQ(SKF_EncryptInit(k, Param(c.pad)), SAR_OK);
        // Unpadded cases use the first 48 bytes, exactly three blocks.
        Bytes in = c.pad ? data : Bytes(data.begin(), data.begin() + 48);
        Bytes got = Stream(k, in, c.pieces);
        EXPECT_EQ(got, OsslSm4(c.ossl, in, c.pad != 0)) << c.ossl << " " << c.pieces.size();
        // Decryption in two updates gives the data back.
        ASSERT_EQ(SKF_DecryptInit(k, Param(c.pad)), SAR_OK);
        BYTE plain[128];
        ULONG n1 = sizeof plain;
        // 20 ciphertext bytes end inside the second block, so 4 of them have to be carried into
        // the next update.
        ASSERT_EQ(SKF_DecryptUpdate(k, got.data(), 20, plain, &n1), SAR_OK);
        ULONG n2 = sizeof plain - n1;
        ASSERT_EQ(SKF_DecryptUpdate(k, got.data() + 20, static_cast<ULONG>(got.size() - 20), plain + n1, &n2), SAR_OK);
        // Without padding nothing is held back for the finish.
        if (c.pad == 0) {
            EXPECT_EQ(n1 + n2, got.size()) << c.ossl;
        }
        // With padding the last block is kept until here, since it must be stripped: 64 ciphertext
        // bytes give 48 from the updates and 5 from the finish.
        ULONG n3 = sizeof plain - n1 - n2;
        ASSERT_EQ(SKF_DecryptFinal(k, plain + n1 + n2, &n3), SAR_OK);
        EXPECT_EQ(Bytes(plain, plain + n1 + n2 + n3), in) << c.ossl;
    }
}

TEST_F(CSkfCipherTest, PaddingFinishAndSizes)
{
    HANDLE k = Key(SGD_SMS4_ECB);
    ASSERT_EQ(SKF_EncryptInit(k, Param(1)), SAR_OK);
    BYTE data[20] = {0}, out[64];
    // One byte less than the single block that 20 input bytes yield. The refused call must not
    // take the input: if it did, the repeat below would see 40 bytes and return 32, not 16.
    ULONG len = 15;
    EXPECT_EQ(SKF_EncryptUpdate(k, data, 20, out, &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 16u);
    len = sizeof out;
    ASSERT_EQ(SKF_EncryptUpdate(k, data, 20, out, &len), SAR_OK);
    EXPECT_EQ(len, 16u);
    len = sizeof out;
    // The 4 bytes still held are padded to a full block.
    ASSERT_EQ(SKF_EncryptFinal(k, out, &len), SAR_OK);
    EXPECT_EQ(len, 16u);
    len = sizeof out;
    // The finish ended the operation, so the same handle needs a new SKF_EncryptInit before it
    // takes more data.
    EXPECT_EQ(SKF_EncryptUpdate(k, data, 16, out, &len), SAR_INVALIDHANDLEERR);
    // Without padding a partial block cannot be finished.
    ASSERT_EQ(SKF_EncryptInit(k, Param(0)), SAR_OK);
    len = sizeof out;
    ASSERT_EQ(SKF_EncryptUpdate(k, data, 4, out, &len), SAR_OK);
    EXPECT_EQ(SKF_EncryptFinal(k, out, &len), SAR_INDATALENERR);
    // A one-shot call checks the room first.
    len = 16;
    // The data is not whole blocks either, but the room is what gets reported, together with the
    // 20 bytes needed.
    EXPECT_EQ(SKF_Encrypt(k, data, 20, out, &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 20u);
}

TEST_F(CSkfCipherTest, BadPaddingIsRefused)
{
    HANDLE k = Key(SGD_SMS4_ECB);
    // Each value breaks the padding differently: 0x11 is 17, more than a block, 0x00 claims no
    // padding at all, and 0x03 disagrees with the bytes before it. A last byte of 0x02 would have
    // been valid.
    for (BYTE last : {0x11, 0x00, 0x03}) {
        Bytes block(16, 0x02);
        block[15] = last;  // 0x03 over two bytes of 0x02: inconsistent
        // Encrypted without padding, so the crafted block reaches the unpadding step as it is.
        Bytes cipher = OsslSm4("SM4-ECB", block, false);
        ASSERT_EQ(SKF_DecryptInit(k, Param(1)), SAR_OK);
        BYTE out[32];
        ULONG len = sizeof out;
        ASSERT_EQ(SKF_DecryptUpdate(k, cipher.data(), 16, out, &len), SAR_OK);
        // The block may be the last one, so the update holds it back and the error can appear at
        // the finish.
        EXPECT_EQ(len, 0u);
        len = sizeof out;
        EXPECT_EQ(SKF_DecryptFinal(k, out, &len), SAR_DECRYPTPADERR) << int(last);
    }
}

TEST_F(CSkfCipherTest, DigestWithZ)
{
    ECCPUBLICKEYBLOB pub = {256, {0}, {0}};
    // A 256-bit coordinate sits right-aligned in its 64-byte field, so it fills bytes 32 to 63 and
    // the front stays zero.
    for (int i = 0; i < 32; ++i) pub.XCoordinate[32 + i] = pub.YCoordinate[32 + i] = static_cast<BYTE>(i);
    BYTE id[] = "1234567812345678";
    HANDLE h = nullptr;
    // The array holds just 17 bytes, so a length of 33 has to be refused before the ID is read.
    EXPECT_EQ(SKF_DigestInit(m_dev, SGD_SM3, &pub, id, 33, &h), SAR_INVALIDHANDLEERR);
    ASSERT_EQ(SKF_DigestInit(m_dev, SGD_SM3, &pub, id, 16, &h), SAR_OK);
    BYTE msg[] = "message digest";
    ASSERT_EQ(SKF_DigestUpdate(h, msg, 5), SAR_OK);
    // sizeof msg is 15 with the NUL, so this hashes the remaining 9 of the 14 characters.
    ASSERT_EQ(SKF_DigestUpdate(h, msg + 5, sizeof msg - 6), SAR_OK);
    BYTE got[32];
    ULONG len = 31;
    // A refused finish leaves the digest intact, so the call with 32 bytes of room succeeds. The
    // one after it fails because the digest is then complete.
    EXPECT_EQ(SKF_DigestFinal(h, got, &len), SAR_BUFFER_TOO_SMALL);
    len = 32;
    ASSERT_EQ(SKF_DigestFinal(h, got, &len), SAR_OK);
    EXPECT_EQ(SKF_DigestFinal(h, got, &len), SAR_INVALIDHANDLEERR);
    SKF_CloseHandle(h);

    // Z by the GM/T 0009 formula, then SM3(Z || M), both with OpenSSL.
    Bytes z = FromHex("0080 31323334353637383132333435363738"
                      "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"
                      "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
                      "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
                      "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0");
    // Only the 32 significant bytes of each coordinate are hashed. The leading 0080 is the ID
    // length in bits, 16 * 8 = 128.
    z.insert(z.end(), pub.XCoordinate + 32, pub.XCoordinate + 64);
    z.insert(z.end(), pub.YCoordinate + 32, pub.YCoordinate + 64);
    BYTE zv[32], want[32];
    unsigned n = 0;
    EVP_Digest(z.data(), z.size(), zv, &n, EVP_sm3(), nullptr);
    Bytes zm(zv, zv + 32);
    zm.insert(zm.end(), msg, msg + sizeof msg - 1);
    EVP_Digest(zm.data(), zm.size(), want, &n, EVP_sm3(), nullptr);
    EXPECT_EQ(memcmp(got, want, 32), 0);

    // Without a public key and ID there is no Z, so the result is plain SM3 of the message.
    ASSERT_EQ(SKF_DigestInit(m_dev, SGD_SM3, nullptr, nullptr, 0, &h), SAR_OK);
    len = 32;
    ASSERT_EQ(SKF_Digest(h, msg, 3, got, &len), SAR_OK);
    EVP_Digest(msg, 3, want, &n, EVP_sm3(), nullptr);
    EXPECT_EQ(memcmp(got, want, 32), 0);
    SKF_CloseHandle(h);
}

TEST_F(CSkfCipherTest, Mac)
{
    HANDLE k = Key(SGD_SMS4_ECB);
    BLOCKCIPHERPARAM p = Param(0);
    HANDLE mac = nullptr;
    ASSERT_EQ(SKF_MacInit(k, &p, &mac), SAR_OK);
    BYTE data[32], out[16];
    for (int i = 0; i < 32; ++i) data[i] = static_cast<BYTE>(i);
    ULONG len = 16;
    EXPECT_EQ(SKF_Mac(mac, data, 15, out, &len), SAR_INDATALENERR);
    // The refused one-shot call leaves no running MAC to finish, yet the handle still serves the
    // calls below.
    EXPECT_EQ(SKF_MacFinal(mac, out, &len), SAR_INVALIDHANDLEERR);
    // The MAC is the last block of an unpadded CBC encryption under the same key and IV, so the
    // tail of this ciphertext is the expected value.
    Bytes cbc = OsslSm4("SM4-CBC", Bytes(data, data + 32), false);
    // A short buffer is told the size and left as it was; no buffer asks for it.
    BYTE small[16];
    // The fill pattern makes a stray write into the refused buffer visible.
    memset(small, 0xEE, sizeof small);
    len = 8;
    EXPECT_EQ(SKF_Mac(mac, data, 32, small, &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(Bytes(small, small + 16), Bytes(16, 0xEE));
    len = 0;
    EXPECT_EQ(SKF_Mac(mac, data, 32, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 16u);
    ASSERT_EQ(SKF_Mac(mac, data, 32, out, &len), SAR_OK);
    EXPECT_EQ(Bytes(out, out + 16), Bytes(cbc.end() - 16, cbc.end()));
    // The handle takes a new message after the one-shot call without another SKF_MacInit.
    // Splitting at 20 makes the second block span both updates.
    ASSERT_EQ(SKF_MacUpdate(mac, data, 20), SAR_OK);
    ASSERT_EQ(SKF_MacUpdate(mac, data + 20, 12), SAR_OK);
    // One byte short. The refusal must keep the MAC state, because the finish below still has to
    // give the right value.
    len = 15;
    EXPECT_EQ(SKF_MacFinal(mac, small, &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(Bytes(small, small + 16), Bytes(16, 0xEE));
    len = 16;
    ASSERT_EQ(SKF_MacFinal(mac, out, &len), SAR_OK);
    EXPECT_EQ(Bytes(out, out + 16), Bytes(cbc.end() - 16, cbc.end()));
    // Unlike SKF_Mac, a successful SKF_MacFinal ends the use of the handle for more data.
    EXPECT_EQ(SKF_MacUpdate(mac, data, 16), SAR_INVALIDHANDLEERR);
    SKF_CloseHandle(mac);
}

}  // namespace
}  // namespace ukeytest
