// SM3 and SM4 through the utility and the engine, checked against
// OpenSSL's own SM3 and SM4; padding, streams and device session keys.
#include "CipherReference.h"
#include "UtilityFixture.h"

#include "../src/SymAlgorithms.h"

#include <qg_testing/Sandbox.h>

#include <openssl/evp.h>
#include <openssl/objects.h>

#include <dlfcn.h>

#include <vector>

namespace skftest {

namespace {

// bool parameter: SM4 on the device (the engine's hardware setting).
class UtilityCipherTest : public CUtilityTest, public ::testing::WithParamInterface<bool> {
protected:
    // The hardware switch is set after the base SetUp has made its settings and before
    // StartWithKey loads the engine. The login comes last because it needs the container and PIN
    // that StartWithKey adds.
    void SetUp() override
    {
        CUtilityTest::SetUp();
        if (GetParam()) {
            // The current settings are read first and written back with one field changed, so the
            // library that the base SetUp chose stays in force.
            QG_SKFModuleInfo conf;
            GetSkfEngineConfInfo(&conf);
            conf.nUseHardAlog = 1;
            SetSkfEngineConfInfo(&conf);
        }
        StartWithKey();
        ASSERT_EQ(0, m_util->Login("12345678", 8));
    }
    // The device's call counters cover both directions. Tests compare the sum before and after
    // their own calls instead of expecting a fixed number.
    int DeviceCiphers() { return s_dev->CallCount("SKF_EncryptUpdate") + s_dev->CallCount("SKF_DecryptUpdate"); }
};

// Runs single SM4 calls without padding in both modes and directions. Input that is not a whole
// number of blocks returns 4, yet the whole blocks are still written and counted: 20 bytes give
// 16, and so do 31.
TEST_P(UtilityCipherTest, Sm4MatchesOpenSsl)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    int deviceBefore = DeviceCiphers();
    struct Case {
        const char* what;
        const char* iv;
        int flag;
        size_t len;
        int result;
        size_t outLen;
    } cases[] = {
        {"CBC encrypt 32", kIv, 1, 32, 0, 32},
        {"CBC encrypt 4096", kIv, 1, 4096, 0, 4096},
        {"CBC decrypt 48", kIv, 0, 48, 0, 48},
        {"ECB encrypt 16", nullptr, 1, 16, 0, 16},
        {"ECB decrypt 64", nullptr, 0, 64, 0, 64},
        {"CBC encrypt 20: the update's 16 bytes", kIv, 1, 20, 4, 16},
        {"ECB decrypt 31", nullptr, 0, 31, 4, 16},
    };
    for (const auto& c : cases) {
        Bytes in = Data(c.len), out(c.len + 16, 0);
        // Starts at -1, so a call that never sets the length cannot pass the comparison below.
        int outLen = -1;
        ASSERT_EQ(c.result, m_util->SM4(kKey, c.iv, C(in), static_cast<int>(c.len), out.data(), &outLen, c.flag, 0))
            << c.what;
        ASSERT_EQ(static_cast<int>(c.outLen), outLen) << c.what;
        // The reference gets only the whole blocks, such as the first 16 of 20 bytes, because
        // unpadded OpenSSL would fail on the rest and return nothing.
        Bytes whole(in.begin(), in.begin() + static_cast<long>(c.outLen));
        Bytes expected = OpenSslSm4(c.flag == 1, c.iv, whole, false);
        EXPECT_EQ(expected, Bytes(out.begin(), out.begin() + outLen)) << c.what;
    }
    // Software and device give the same bytes, so only the call counters prove which of them did
    // the work.
    if (GetParam()) EXPECT_GT(DeviceCiphers(), deviceBefore);
    else EXPECT_EQ(deviceBefore, DeviceCiphers());

    Bytes in = Data(16), out(32);
    int outLen = 0;
    // One argument is wrong in each call: null key, zero length, null output length, null input.
    // All of them give -180, unlike the 4 for a partial block.
    EXPECT_EQ(-180, m_util->SM4(nullptr, kIv, C(in), 16, out.data(), &outLen, 1, 0));
    EXPECT_EQ(-180, m_util->SM4(kKey, kIv, C(in), 0, out.data(), &outLen, 1, 0));
    EXPECT_EQ(-180, m_util->SM4(kKey, kIv, C(in), 16, out.data(), nullptr, 1, 0));
    EXPECT_EQ(-180, m_util->SM4(kKey, kIv, nullptr, 16, out.data(), &outLen, 1, 0));
}

TEST_P(UtilityCipherTest, PaddedSm4RoundTripsAndChecksEveryPaddingByte)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    // The lengths lie on both sides of the block size. 15 bytes pad to 16, while 16 gain a whole
    // padding block and become 32, as do 17; 100 become 112.
    for (size_t len : {1u, 15u, 16u, 17u, 100u}) {
        // Exactly the input's size: padding never writes into the caller's input.
        Bytes in = Data(len), enc(len + 16), dec(len + 16);
        const Bytes original = in;
        int encLen = 0, decLen = 0;
        ASSERT_EQ(0, m_util->SM4_Padding(kKey, kIv, C(in), static_cast<int>(len), enc.data(), &encLen, 1, 0)) << len;
        EXPECT_EQ(original, in);
        enc.resize(static_cast<size_t>(encLen));
        EXPECT_EQ(OpenSslSm4(true, kIv, in, true), enc) << len;
        ASSERT_EQ(0, m_util->SM4_Padding(kKey, kIv, C(enc), encLen, dec.data(), &decLen, 0, 0)) << len;
        EXPECT_EQ(in, Bytes(dec.begin(), dec.begin() + decLen)) << len;
    }
    // Deciphered last blocks: every padding byte must hold the padding length.
    Bytes differs(16, 4);
    // The last byte says 4, so bytes 12 to 15 must all be 4. Byte 12 is the first of them and the
    // furthest from the end, so a check of the last byte alone would miss it.
    differs[12] = 5;
    struct Bad {
        const char* what;
        Bytes last;
        int result;
        int outLen;  // 99: left as it was
    } bad[] = {
        {"last byte 0", Bytes(16, 0), -325, 99},
        {"last byte 17", Bytes(16, 17), -325, 99},
        {"one padding byte differs", differs, -325, 99},
        {"a whole padding block", Bytes(16, 16), 0, 0},
    };
    for (const auto& b : bad) {
        // Enciphered without padding, so that deciphering yields exactly the 16 bytes of the case
        // as the last block.
        Bytes enc = OpenSslSm4(true, kIv, b.last, false), dec(32);
        int decLen = 99;
        // Bad padding must leave the caller's length at 99. A block of sixteen 16s is valid and
        // leaves an empty plaintext, so there the length becomes 0.
        EXPECT_EQ(b.result, m_util->SM4_Padding(kKey, kIv, C(enc), 16, dec.data(), &decLen, 0, 0)) << b.what;
        EXPECT_EQ(b.outLen, decLen) << b.what;
    }
    Bytes in = Data(16), out(64);
    int outLen = 0;
    // The padded call refuses a null IV and does not fall back to ECB as SM4 does.
    EXPECT_EQ(-180, m_util->SM4_Padding(kKey, nullptr, C(in), 16, out.data(), &outLen, 1, 0));
    // Deciphering 15 bytes gives 4 for the partial block, not the padding error -325.
    EXPECT_EQ(4, m_util->SM4_Padding(kKey, kIv, C(in), 15, out.data(), &outLen, 0, 0));
}

// Feeds 96 bytes through open streams in pieces of 16, 32 and 48. The output equals that of a
// single call only if the CBC chaining value carries over from one update to the next.
TEST_P(UtilityCipherTest, StreamsMatchOneCall)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    Bytes in = Data(96);
    for (const char* iv : {kIv, static_cast<const char*>(nullptr)}) {
        Bytes expected = OpenSslSm4(true, iv, in, false);
        void* enc = m_util->EncInit(true, kKey, iv);
        void* dec = m_util->EncInit(false, kKey, iv);
        ASSERT_TRUE(enc && dec);
        Bytes out, back;
        size_t off = 0;
        for (size_t n : {16u, 32u, 48u}) {
            Bytes piece(64), plain(64);
            int len = 0, plainLen = 0;
            ASSERT_EQ(0, m_util->EncUpdate(enc, C(in) + off, static_cast<int>(n), piece.data(), &len));
            out.insert(out.end(), piece.begin(), piece.begin() + len);
            // Each enciphered piece goes straight into the deciphering stream, so two streams with
            // different directions are in use at the same time.
            ASSERT_EQ(0, m_util->EncUpdate(dec, C(piece), len, plain.data(), &plainLen));
            back.insert(back.end(), plain.begin(), plain.begin() + plainLen);
            off += n;
        }
        EXPECT_EQ(expected, out);
        EXPECT_EQ(in, back);
        EXPECT_EQ(0, m_util->EncFinal(enc));
        EXPECT_EQ(0, m_util->EncFinal(dec));
    }
    int len = 0;
    Bytes out(16);
    // Without a handle the update gives -180 but the final step -1, and a null key yields no
    // handle at all.
    EXPECT_EQ(-180, m_util->EncUpdate(nullptr, C(in), 16, out.data(), &len));
    EXPECT_EQ(-1, m_util->EncFinal(nullptr));
    EXPECT_EQ(nullptr, m_util->EncInit(true, nullptr, kIv));
}

// Every TEST_P above runs twice, with false for software and true for the device.
INSTANTIATE_TEST_SUITE_P(SoftAndDevice, UtilityCipherTest, ::testing::Bool());

// Works on plain buffers, so it needs neither the fixture nor a loaded engine.
TEST(Pkcs5Test, PaddingAndItsChecks)
{
    CEngineTcUtility* util = CEngineTcUtility::Instance();
    std::string buf(32, 'x');
    // Padding is written in place behind the data, so the buffer needs up to 16 bytes more than
    // the length passed. 16 bytes of data gain a full block of 0x10, and the new length 32 is
    // returned.
    EXPECT_EQ(32, util->pkcs5padding(buf.data(), 16));
    EXPECT_EQ(std::string(16, 'x') + std::string(16, '\x10'), buf);
    EXPECT_EQ(-1, util->pkcs5padding(buf.data(), 0));
    // The result is the length without padding, or -1. The data need not be a multiple of 16:
    // "abc" and one byte 1 give 3. A last byte of 0, one above 16 or one larger than the data is
    // refused.
    struct Case {
        std::string data;
        int result;
    } cases[] = {
        {"abc\x01", 3},
        {"ab\x02\x02", 2},
        {"\x03\x03", -1},                 // longer than the data
        {"a\x04\x04\x05\x04", -1},       // one padding byte differs
        {std::string("abc\0", 4), -1},
        {std::string(15, 'a') + "\x11", -1},
        {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, util->pkcs5unpadding(c.data.data(), c.data.size())) << c.data;
}

using UtilityDigestTest = CUtilityTest;

TEST_F(UtilityDigestTest, Sm3MatchesOpenSsl)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    StartWithKey();
    // GB/T 32905 example: SM3("abc").
    const Bytes abc = {'a', 'b', 'c'};
    const Bytes abcDigest = {0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9, 0xd1, 0xf2, 0xd4, 0x6b, 0xdc, 0x10, 0xe4, 0xe2,
                             0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2, 0xf7, 0xa2, 0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0};
    // The reference is checked against the published digest first, so the later comparisons do not
    // rest on OpenSSL alone.
    ASSERT_EQ(abcDigest, OpenSslSm3(abc));
    for (const Bytes& in : {Bytes(), abc, Data(1000)}) {
        Bytes out(40);
        int len = static_cast<int>(out.size());
        // The data pointer of an empty vector may be null, so an empty string stands for the input
        // of length 0.
        ASSERT_EQ(0, m_util->SM3(in.empty() ? "" : C(in), static_cast<int>(in.size()), out.data(), &len));
        ASSERT_EQ(32, len);
        out.resize(32);
        EXPECT_EQ(OpenSslSm3(in), out) << in.size();
    }
    Bytes out(32);
    // The length goes in as the room available and comes out as the bytes written. 31 is one byte
    // too few for a digest and gives -3.
    int len = 31;
    EXPECT_EQ(-3, m_util->SM3("abc", 3, out.data(), &len));
    EXPECT_EQ(-180, m_util->SM3(nullptr, 3, out.data(), &len));
    EXPECT_EQ(-180, m_util->SM3("abc", 3, out.data(), nullptr));
}

TEST_F(UtilityDigestTest, CipherTableKnowsNoCustomerVariant)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    StartWithKey();
    ENGINE* e = m_util->GetEngine();
    // The engine's own SM4 serves the CBC identifier and SM4-ECB.
    const EVP_CIPHER* cbc = engutil::CipherFor(e, engutil::kSm4CbcOid);
    const EVP_CIPHER* ecb = engutil::CipherFor(e, engutil::kSm4EcbName);
    ASSERT_TRUE(cbc && ecb);
    EXPECT_EQ(EVP_CIPH_CBC_MODE, EVP_CIPHER_get_mode(cbc));
    EXPECT_EQ(EVP_CIPH_ECB_MODE, EVP_CIPHER_get_mode(ecb));
    // Compares pointers: the table must hand out the very cipher object that the engine registers
    // for this identifier, not an equivalent one.
    EXPECT_EQ(ENGINE_get_cipher(e, OBJ_txt2nid(engutil::kSm4CbcOid)), cbc);
    // Without an engine OpenSSL's SM4 stands in.
    EXPECT_EQ(EVP_sm4_cbc(), engutil::CipherFor(nullptr, engutil::kSm4CbcOid));
    // "SM4-KVQ" has no public definition: unknown with and without engine.
    EXPECT_EQ(nullptr, engutil::CipherFor(e, engutil::kSm4KvqOid));
    EXPECT_EQ(nullptr, engutil::CipherFor(nullptr, engutil::kSm4KvqOid));
    EXPECT_EQ(nullptr, engutil::CipherFor(e, "SM4-KVQ"));
    EXPECT_EQ(nullptr, EVP_get_cipherbyname("SM4-KVQ"));
}

TEST_F(UtilityDigestTest, HexDumpRows)
{
    // 19 letters and one control byte; the array's own NUL is left out by passing 20. That makes
    // one full row of 16 and a second row of 4.
    const char data[] = "ABCDEFGHIJKLMNOPQRS\x01";
    testing::internal::CaptureStdout();
    m_util->DumpBufPrint("t", data, 20);
    std::string row1 = "41 42 43 44  45 46 47 48  49 4a 4b 4c  4d 4e 4f 50 ";
    // Each of the 12 missing bytes is filled with three spaces, and the gaps between groups of
    // four are not added. The control byte appears as a dot in the text column.
    std::string row2 = "51 52 53 01 " + std::string(12 * 3, ' ');
    EXPECT_EQ("\n#####BEGIN:t,len:20#####\n\r0x0000: " + row1 + "\tABCDEFGHIJKLMNOP\n\r0x0010: " + row2 +
                  "\tQRS.\n\r##########END:t#########\n",
              testing::internal::GetCapturedStdout());
}

// The device session key: a handle on the device holding the raw key.
using UtilitySessionKeyTest = CUtilityTest;

// The refusals follow the order of the states: a null key gives -1 even before loading, no engine
// gives -112, and an engine without login gives -318.
TEST_F(UtilitySessionKeyTest, ImportUseAndClose)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    QG_SessionKey key = {nullptr, 0};
    EXPECT_EQ(-1, m_util->ImportSessionKey(nullptr, 16, &key));
    EXPECT_EQ(-112, m_util->ImportSessionKey(kKey, 16, &key));
    StartWithKey();
    EXPECT_EQ(-318, m_util->ImportSessionKey(kKey, 16, &key));
    ASSERT_EQ(0, m_util->Login("12345678", 8));
    ASSERT_EQ(0, m_util->ImportSessionKey(kKey, 16, &key));
    ASSERT_NE(nullptr, key.hSessionKey);
    EXPECT_NE(0, key.bFlag);  // valid, so it can be closed
    // The handle deciphers what OpenSSL enciphered with the raw key.
    auto decrypt = reinterpret_cast<dll_SKF_DecryptUpdate>(dlsym(s_dev->m_handle, "SKF_DecryptUpdate"));
    ASSERT_NE(nullptr, decrypt);
    const char zeroIv[16] = {0};
    Bytes plain = Data(32), cipher = OpenSslSm4(true, zeroIv, plain, false), out(64);
    // Room on the way in, bytes written on the way out, so it is set again before each later
    // device call.
    ULONG outLen = static_cast<ULONG>(out.size());
    ASSERT_EQ(static_cast<ULONG>(SAR_OK),
              decrypt(key.hSessionKey, cipher.data(), static_cast<ULONG>(cipher.size()), out.data(), &outLen));
    EXPECT_EQ(plain, Bytes(out.begin(), out.begin() + outLen));

    int closes = s_dev->CallCount("SKF_CloseHandle");
    // Keeps the handle value whatever CloseSessionKey does to the caller's record. Deciphering
    // with this copy must then fail, which shows that the device dropped the key itself.
    QG_SessionKey copy = key;
    ASSERT_EQ(0, m_util->CloseSessionKey(&key));
    EXPECT_EQ(closes + 1, s_dev->CallCount("SKF_CloseHandle"));
    outLen = static_cast<ULONG>(out.size());
    EXPECT_NE(static_cast<ULONG>(SAR_OK),
              decrypt(copy.hSessionKey, cipher.data(), static_cast<ULONG>(cipher.size()), out.data(), &outLen));

    // The caller's direction stays with the key.
    QG_SessionKey enc = {nullptr, 1};
    ASSERT_EQ(0, m_util->ImportSessionKey(kKey, 16, &enc));
    EXPECT_EQ(1, enc.bFlag);
    // ...and reaches the device: the handle was set up for enciphering.
    auto encrypt = reinterpret_cast<dll_SKF_EncryptUpdate>(dlsym(s_dev->m_handle, "SKF_EncryptUpdate"));
    ASSERT_NE(nullptr, encrypt);
    outLen = static_cast<ULONG>(out.size());
    ASSERT_EQ(static_cast<ULONG>(SAR_OK),
              encrypt(enc.hSessionKey, plain.data(), static_cast<ULONG>(plain.size()), out.data(), &outLen));
    EXPECT_EQ(cipher, Bytes(out.begin(), out.begin() + outLen));
    // The handle is still live, but a flag of 0 marks the record as not valid, so closing is
    // refused.
    QG_SessionKey none = {enc.hSessionKey, 0};
    EXPECT_EQ(-1, m_util->CloseSessionKey(&none));
    EXPECT_EQ(-1, m_util->CloseSessionKey(nullptr));
    // Logged out: refused without reaching the device.
    m_util->Logout();
    // Counted after the logout, so that handles closed by the logout itself do not disturb the
    // comparison.
    closes = s_dev->CallCount("SKF_CloseHandle");
    EXPECT_EQ(-1, m_util->CloseSessionKey(&enc));
    EXPECT_EQ(closes, s_dev->CallCount("SKF_CloseHandle"));
}

}  // namespace
}  // namespace skftest
