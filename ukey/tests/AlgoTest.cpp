// Host algorithms of the key library against published vectors and OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include <string>
#include <vector>

#include "TvnAlgo.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte; an odd last digit would be dropped silently, so vectors need an even
// number of digits.
Bytes Hex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Encrypts with OpenSSL to get the expected value. No IV is passed, so it suits the ECB ciphers
// the tests use, and the input must be whole blocks.
Bytes Evp(const EVP_CIPHER* c, const Bytes& key, const Bytes& in)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), nullptr);
    // Without this OpenSSL would append a padding block and the lengths would no longer match.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n + m);
    return out;
}

// The empty text checks padding on its own, and the 80-digit text is longer than one 64-byte MD5
// block.
TEST(AlgoTest, Md5Rfc1321Suite)
{
    const std::pair<std::string, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        unsigned char d[16];
        MDString(reinterpret_cast<const unsigned char*>(c.first.data()), static_cast<int>(c.first.size()), d);
        EXPECT_EQ(Bytes(d, d + 16), Hex(c.second)) << c.first;
    }
}

// Each text is fed repeat times, so the million single bytes and the ten 64-byte inputs also check
// that the context carries partial and full blocks between calls.
TEST(AlgoTest, Sha1Rfc3174SuiteAndStatusCodes)
{
    struct SCase {
        std::string text;
        int repeat;
        const char* digest;
    };
    const SCase cases[] = {
        {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"0123456701234567012345670123456701234567012345670123456701234567", 10,
         "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
    };
    for (const SCase& c : cases) {
        SHA1Context ctx;
        ASSERT_EQ(SHA1Reset(&ctx), 0);
        for (int i = 0; i < c.repeat; ++i)
            ASSERT_EQ(SHA1Input(&ctx, reinterpret_cast<const uint8_t*>(c.text.data()), static_cast<unsigned>(c.text.size())), 0);
        uint8_t d[20], again[20];
        ASSERT_EQ(SHA1Result(&ctx, d), 0);
        EXPECT_EQ(Bytes(d, d + 20), Hex(c.digest));
        // Asking again must give the same digest, not hash the padding a second time.
        ASSERT_EQ(SHA1Result(&ctx, again), 0);
        EXPECT_EQ(Bytes(again, again + 20), Bytes(d, d + 20));
        const uint8_t more = 'x';
        // Input after the result gives 3, and the error stays in the context: the next input and
        // even the result then fail with 3.
        EXPECT_EQ(SHA1Input(&ctx, &more, 1), 3);  // after the result
        EXPECT_EQ(SHA1Input(&ctx, &more, 1), 3);
        EXPECT_EQ(SHA1Result(&ctx, d), 3);
    }
    SHA1Context ctx;
    SHA1Reset(&ctx);
    // A null pointer is accepted only together with length 0.
    EXPECT_EQ(SHA1Input(&ctx, nullptr, 0), 0);
    EXPECT_EQ(SHA1Input(&ctx, nullptr, 1), 1);
    EXPECT_EQ(SHA1Reset(nullptr), 1);
}

// Checks single DES against a known vector, then triple DES against OpenSSL, then how key lengths
// and partial blocks are handled.
TEST(AlgoTest, DesFamily)
{
    const Bytes key = Hex("133457799bbcdff1"), plain = Hex("0123456789abcdef");
    unsigned char out[8], back[8];
    KVDR_IFD_Des(plain.data(), out, key.data());
    EXPECT_EQ(Bytes(out, out + 8), Hex("85e813540f0ab405"));
    KVDR_IFD_DeDes(out, back, key.data());
    EXPECT_EQ(Bytes(back, back + 8), plain);

    // Triple DES with two and three keys, as OpenSSL computes it.
    const Bytes k24 = Hex("0123456789abcdeffedcba987654321089abcdef01234567");
    Bytes data(24);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 11);
    // The 16-byte key is the start of the 24-byte one. With two keys the first is used again for
    // the third step, which is what the ede cipher of OpenSSL does.
    for (int keyLen : {16, 24}) {
        Bytes k(k24.begin(), k24.begin() + keyLen), enc(24), dec(24);
        ASSERT_EQ(DesOpt(data.data(), 24, enc.data(), k.data(), keyLen), 0);
        EXPECT_EQ(enc, Evp(keyLen == 16 ? EVP_des_ede_ecb() : EVP_des_ede3_ecb(), k, data));
        ASSERT_EQ(DeDesOpt(enc.data(), 24, dec.data(), k.data(), keyLen), 0);
        EXPECT_EQ(dec, data);
    }
    // Equal halves are single DES; a partial block is left alone.
    Bytes twice = key;
    // Encrypt, decrypt and encrypt under one key cancel to a single encryption, so the first block
    // must equal plain DES.
    twice.insert(twice.end(), key.begin(), key.end());
    // The 0xAB fill shows which bytes were written: of 20 input bytes only 16 form whole blocks,
    // so the last 4 of buf must keep it.
    Bytes buf(20, 0xAB), single(8);
    ASSERT_EQ(DesOpt(data.data(), 20, buf.data(), twice.data(), 16), 0);
    KVDR_IFD_Des(data.data(), single.data(), key.data());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 8), single);
    EXPECT_EQ(Bytes(buf.begin() + 16, buf.end()), Bytes(4, 0xAB));
    EXPECT_EQ(DesOpt(data.data(), 8, buf.data(), key.data(), 7), -1);
    EXPECT_EQ(DeDesOpt(nullptr, 8, buf.data(), key.data(), 8), -1);
}

// Builds the MAC by hand from single DES steps and compares it with MacOpt.
TEST(AlgoTest, DesMac)
{
    const Bytes k16 = Hex("0123456789abcdeffedcba9876543210"), input = Hex("1122334455667788");
    unsigned char mac[8];
    ASSERT_EQ(MacOpt(input.data(), 8, mac, k16.data(), 8), 0);
    // The only block serves as the initial value, so with an 8-byte key no DES step runs. The
    // result is its first four bytes followed by four zeros.
    EXPECT_EQ(Bytes(mac, mac + 8), Hex("1122334400000000"));
    ASSERT_EQ(MacOpt(input.data(), 8, mac, k16.data(), 16), 0);
    unsigned char step[8];
    // A 16-byte key adds a closing step: decrypt with the second half, then encrypt with the
    // first.
    KVDR_IFD_DeDes(input.data(), step, k16.data() + 8);
    KVDR_IFD_Des(step, step, k16.data());
    EXPECT_EQ(Bytes(mac, mac + 4), Bytes(step, step + 4));

    // Three blocks: the first is the initial value, the next two chain.
    const Bytes msg = Hex("0000000000000000a1a2a3a4a5a6a7a8b1b2b3b4b5b6b7b8");
    // Starting from zeros equals the first message block, which is all zeros, so the loop begins
    // at block 1.
    unsigned char chain[8] = {0};
    for (int b = 1; b < 3; ++b) {
        for (int i = 0; i < 8; ++i) chain[i] ^= msg[8 * b + i];
        KVDR_IFD_Des(chain, chain, k16.data());
    }
    ASSERT_EQ(MacOpt(msg.data(), 24, mac, k16.data(), 8), 0);
    EXPECT_EQ(Bytes(mac, mac + 4), Bytes(chain, chain + 4));
    // One byte above the largest input of 128.
    Bytes tooLong(129, 0);
    EXPECT_EQ(MacOpt(tooLong.data(), 129, mac, k16.data(), 8), -1);
}

// The standard's example uses the same 16 bytes as key and plaintext, which is why key.data() is
// passed as the input too.
TEST(AlgoTest, Sm4StandardExamples)
{
    const Bytes key = Hex("0123456789abcdeffedcba9876543210");
    uint32_t rk[32], rkd[32];
    SMS4KeyExt(key.data(), rk, 0);
    // The last argument 1 gives the round keys for decryption; SMS4Crypt itself is the same in
    // both directions.
    SMS4KeyExt(key.data(), rkd, 1);
    unsigned char block[16], back[16];
    SMS4Crypt(key.data(), block, rk);
    EXPECT_EQ(Bytes(block, block + 16), Hex("681edf34d206965e86b3e94f536e4246"));
    SMS4Crypt(block, back, rkd);
    EXPECT_EQ(Bytes(back, back + 16), key);
    memcpy(block, key.data(), 16);
    // Input and output are the same buffer here, so the million rounds also check encryption in
    // place.
    for (int i = 0; i < 1000000; ++i) SMS4Crypt(block, block, rk);
    EXPECT_EQ(Bytes(block, block + 16), Hex("595298c7c6fd271f0402f804c33d3f66"));
}

TEST(AlgoTest, Sm4PaddingAndChaining)
{
    const Bytes key = Hex("0123456789abcdeffedcba9876543210"), iv0 = Hex("000102030405060708090a0b0c0d0e0f");
    struct SCase {
        size_t len;
        int pad;
        int rc;
        int outLen;
    };
    // A full block gains another one with padding (16 gives 32), and so does empty input (0 gives
    // 16). Without padding, 0 stays 0 and 17 is refused for not being whole blocks.
    const SCase cases[] = {{16, 1, 0, 32}, {0, 1, 0, 16}, {0, 0, 0, 0}, {17, 0, -1, 0}, {33, 1, 0, 48}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << " pad " << c.pad);
        Bytes in(c.len, 0x61), out(64, 0), iv = iv0;
        // No case expects -7, so a call that succeeds without setting the length is noticed.
        int n = -7;
        ASSERT_EQ(SM4Encrypt_ECB(in.data(), static_cast<int>(c.len), key.data(), out.data(), &n, c.pad), c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(n, c.outLen);
        Bytes padded = in;
        // The expected padding is written out and OpenSSL adds none: 33 bytes get 15 bytes of
        // value 15.
        if (c.pad) padded.insert(padded.end(), 16 - c.len % 16, static_cast<uint8_t>(16 - c.len % 16));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Evp(EVP_sm4_ecb(), key, padded));
        Bytes back(64);
        int m = 0;
        ASSERT_EQ(SM4Decrypt_ECB(out.data(), n, key.data(), back.data(), &m, c.pad), 0);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + m), in);
        ASSERT_EQ(SM4Encrypt_CBC(in.data(), static_cast<int>(c.len), iv.data(), key.data(), out.data(), &n, c.pad), 0);
        if (n > 0) {
            EXPECT_EQ(iv, Bytes(out.begin() + n - 16, out.begin() + n));  // the chain goes on
        }
        // The encryption has moved the IV on, so decryption needs the first one again.
        iv = iv0;
        ASSERT_EQ(SM4Decrypt_CBC(out.data(), n, iv.data(), key.data(), back.data(), &m, c.pad), 0);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + m), in);
    }
    // Length queries touch nothing; bad padding counts are refused.
    Bytes iv = iv0;
    int n = 0;
    // The null output makes this a query: 5 bytes would become 16, and the IV must not move.
    ASSERT_EQ(SM4Encrypt_CBC(key.data(), 5, iv.data(), key.data(), nullptr, &n, 1), 0);
    EXPECT_EQ(n, 16);
    EXPECT_EQ(iv, iv0);
    // 0 and 17 are the values just outside the valid counts of 1 to 16.
    for (uint8_t last : {0x00, 0x11}) {
        Bytes plain(32, 0x20);
        plain[31] = last;
        Bytes cipher(32), out(32);
        // Encrypted without padding, so the bad count stays the last byte of the decrypted text.
        ASSERT_EQ(SM4Encrypt_CBC(plain.data(), 32, iv.data(), key.data(), cipher.data(), &n, 0), 0);
        iv = iv0;
        EXPECT_EQ(SM4Decrypt_CBC(cipher.data(), 32, iv.data(), key.data(), out.data(), &n, 1), -1);
        // A refused decryption must leave the IV where it was, which also gives the next round its
        // starting value.
        EXPECT_EQ(iv, iv0);
        EXPECT_EQ(SM4Decrypt_ECB(cipher.data(), 32, key.data(), out.data(), &n, 1), -1);
    }
    EXPECT_EQ(SM4Decrypt_ECB(key.data(), 15, key.data(), iv.data(), &n, 0), -1);
}

// The final step is the retail one for 16-byte keys only; 128 bytes is the
// largest input taken.
TEST(AlgoTest, DesMacKeyLengthsAndLargestInput)
{
    const Bytes k24 = Hex("0123456789abcdeffedcba987654321089abcdef01234567");
    Bytes msg(128);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7 + 3);
    unsigned char chain[8];
    // The first block starts the chain unencrypted, so 128 bytes need 15 DES steps for blocks 1 to
    // 15.
    memcpy(chain, msg.data(), 8);
    for (int b = 1; b < 16; ++b) {
        for (int i = 0; i < 8; ++i) chain[i] ^= msg[8 * b + i];
        KVDR_IFD_Des(chain, chain, k24.data());
    }
    // Taken before the closing step. It is expected for 8 and 24 bytes alike, so a 24-byte key
    // uses only its first 8 bytes.
    const Bytes plainChain(chain, chain + 4);
    unsigned char retail[8];
    KVDR_IFD_DeDes(chain, retail, k24.data() + 8);
    KVDR_IFD_Des(retail, retail, k24.data());
    struct MCase {
        int keyLen;
        Bytes mac;
    } cases[] = {{8, plainChain}, {24, plainChain}, {16, Bytes(retail, retail + 4)}};
    for (const MCase& c : cases) {
        SCOPED_TRACE(c.keyLen);
        unsigned char mac[8];
        // The 0xEE fill proves that MacOpt writes the four zero bytes at the end itself.
        memset(mac, 0xEE, sizeof mac);
        ASSERT_EQ(MacOpt(msg.data(), 128, mac, k24.data(), c.keyLen), 0);
        Bytes want = c.mac;
        want.resize(8, 0);
        EXPECT_EQ(Bytes(mac, mac + 8), want);
    }
}

// Decrypting a CBC stream in pieces with one IV buffer gives the whole
// plaintext: each call leaves the last cipher block in the IV.
TEST(AlgoTest, Sm4CbcDecryptionContinuesTheChain)
{
    const Bytes key = Hex("0123456789abcdeffedcba9876543210"), iv0 = Hex("000102030405060708090a0b0c0d0e0f");
    Bytes plain(64);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
    Bytes iv = iv0, cipher(64);
    int n = 0;
    ASSERT_EQ(SM4Encrypt_CBC(plain.data(), 64, iv.data(), key.data(), cipher.data(), &n, 0), 0);
    // Four calls of one block check the carry after each block; two calls of 32 check that the
    // last block of a piece is carried, not the first.
    for (int piece : {16, 32}) {
        SCOPED_TRACE(piece);
        Bytes back(64), div = iv0;
        for (int off = 0; off < 64; off += piece) {
            int m = 0;
            ASSERT_EQ(SM4Decrypt_CBC(cipher.data() + off, piece, div.data(), key.data(), back.data() + off, &m, 0), 0);
            EXPECT_EQ(m, piece);
            // For decryption the next IV is the last cipher block read, not the plaintext
            // produced.
            EXPECT_EQ(div, Bytes(cipher.begin() + off + piece - 16, cipher.begin() + off + piece));
        }
        EXPECT_EQ(back, plain);
    }
}

}  // namespace
