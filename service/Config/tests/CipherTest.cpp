// The password cipher against the openssl command line, and the file cipher.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Cipher.h"
#include "TestFiles.h"
#include "TvnFileCipher.h"

using namespace cfgtest;

namespace {

std::string Hex(const unsigned char* data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        // High half first: 0x3f becomes "3f".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Rebuilds the default key bytes: the prefix, then the fill byte up to len. The min keeps the copy
// inside out when len is shorter than the prefix.
std::vector<unsigned char> DefaultBytes(size_t len)
{
    CipherKeyMaterial m = CCipher::GetDefaultKeyMaterial();
    std::vector<unsigned char> out(len, m.fill);
    memcpy(out.data(), m.prefix, std::min(len, sizeof(m.prefix)));
    return out;
}

// Key and IV are the same 16 bytes. The cipher under test must use them so too, or neither side
// could read the other's output.
std::string OpensslCommand(bool encrypt, const std::string& in, const std::string& out)
{
    std::vector<unsigned char> key = DefaultBytes(16);
    return std::string("openssl enc -aes-128-cbc ") + (encrypt ? "-e" : "-d") + " -K " + Hex(key.data(), 16) +
           " -iv " + Hex(key.data(), 16) + " -in " + in + " -out " + out;
}

class CipherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // File names are appended to m_dir with no separator, so it has to end in a slash;
        // otherwise the files would land beside the folder and TearDown would miss them.
        m_dir = MakeTempDir();
        ASSERT_FALSE(m_dir.empty());
        m_cipher.Init(nullptr, nullptr, nullptr);
    }
    void TearDown() override { RunShell("rm -rf " + m_dir); }

    std::string m_dir;
    CCipher m_cipher;
};

// Empty input, both sides of the 16-byte block edge, and inputs of several blocks.
const size_t kLengths[] = {0, 1, 15, 16, 17, 100, 4096};

}  // namespace

TEST_F(CipherTest, OutputDecryptsWithOpensslAndTheReverse)
{
    for (size_t len : kLengths) {
        SCOPED_TRACE(len);
        std::string plain;
        // Steps through the alphabet by 7: a, h, o, v, then c, since 28 % 26 = 2.
        for (size_t i = 0; i < len; ++i) plain += (char)('a' + (i * 7) % 26);

        // Padding adds 1 to 16 bytes, so len + 16 is room enough.
        std::vector<unsigned char> enc(len + 16);
        int encLen = 0;
        ASSERT_EQ(0, m_cipher.EncryptPwd((const unsigned char*)plain.data(), (int)len, enc.data(), &encLen));
        // A whole block of padding is added when the input already fills its last block: 0 gives
        // 16, 15 gives 16, 16 gives 32.
        EXPECT_EQ((len / 16 + 1) * 16, (size_t)encLen);
        WriteFile(m_dir + "ours.bin", std::string((char*)enc.data(), encLen));
        ASSERT_EQ(0, RunShell(OpensslCommand(false, m_dir + "ours.bin", m_dir + "theirs.txt")));
        EXPECT_EQ(plain, ReadFile(m_dir + "theirs.txt"));

        WriteFile(m_dir + "plain.txt", plain);
        ASSERT_EQ(0, RunShell(OpensslCommand(true, m_dir + "plain.txt", m_dir + "theirs.bin")));
        std::string theirs = ReadFile(m_dir + "theirs.bin");
        std::vector<unsigned char> dec(theirs.size() + 16);
        int decLen = 0;
        ASSERT_EQ(0, m_cipher.DecryptPwd((const unsigned char*)theirs.data(), (int)theirs.size(), dec.data(),
                                         &decLen));
        EXPECT_EQ(plain, std::string((char*)dec.data(), decLen));
    }
}

TEST_F(CipherTest, KeyMaterialIsASettingWithTheBuiltinDefault)
{
    CipherKeyMaterial builtin = CCipher::BuiltinKeyMaterial();
    CipherKeyMaterial current = CCipher::GetDefaultKeyMaterial();
    EXPECT_EQ(0, memcmp(&builtin, &current, sizeof(builtin)));

    const unsigned char plain[] = "secret pin";
    unsigned char enc[32];
    int encLen = 0;
    // sizeof counts the terminating zero, so 11 bytes go in and one padded block of 16 comes out.
    ASSERT_EQ(0, m_cipher.EncryptPwd(plain, sizeof(plain), enc, &encLen));

    CipherKeyMaterial other = builtin;
    // XOR with a non-zero value gives a different fill byte whatever the built-in one is.
    other.fill ^= 0x55;
    CCipher::SetDefaultKeyMaterial(other);
    CCipher changed;
    changed.Init(nullptr, nullptr, nullptr);
    // The default is process-wide, so it is restored before the checks, where a failure could
    // leave it changed for later tests. changed was initialised while the other key was set and is
    // expected to keep it.
    CCipher::SetDefaultKeyMaterial(builtin);
    unsigned char dec[48];
    int decLen = 0;
    int ret = changed.DecryptPwd(enc, encLen, dec, &decLen);
    // A wrong key mostly fails the padding check but can pass it by chance, so an error, another
    // length or other content each count as proof.
    EXPECT_TRUE(ret != 0 || decLen != (int)sizeof(plain) || memcmp(dec, plain, sizeof(plain)) != 0);
}

TEST_F(CipherTest, BadInputAndErrorText)
{
    EXPECT_EQ(16, m_cipher.GetBlockLen());
    CCipher empty;
    EXPECT_EQ(0, empty.GetBlockLen());

    unsigned char in[16] = {0};
    // Starts at 7 so that the 0 expected below shows the failing call reset it.
    int outLen = 7;
    EXPECT_EQ(-1, m_cipher.DecryptPwd(in, 16, nullptr, &outLen));
    EXPECT_EQ(0, outLen);
    const std::string text = "CCipher::Decrypt:pDataIn == NULL || pDataOut == NULL";
    char exact[64];
    // The size passed lacks the byte for the terminating zero, so the call returns the size it
    // needs, the text length plus one.
    EXPECT_EQ((int)text.size() + 1, m_cipher.GetErrorInfo(exact, (int)text.size()));
    char room[128];
    ASSERT_EQ(0, m_cipher.GetErrorInfo(room, sizeof(room)));
    EXPECT_EQ(text, room);

    unsigned char out[64];
    EXPECT_EQ(-1, m_cipher.EncryptPwd(nullptr, 4, out, &outLen));
    ASSERT_EQ(0, m_cipher.GetErrorInfo(room, sizeof(room)));
    EXPECT_EQ("CCipher::Encrypt:pDataIn == NULL || pDataOut == NULL", std::string(room));

    // Damaged cipher text fails in the final step with OpenSSL's text.
    unsigned char bogus[16];
    // Fixed bytes rather than random ones, which could now and then decrypt to valid padding.
    memset(bogus, 0xA5, sizeof(bogus));
    EXPECT_EQ(-4, m_cipher.DecryptPwd(bogus, 16, out, &outLen));
    ASSERT_EQ(0, m_cipher.GetErrorInfo(room, sizeof(room)));
    EXPECT_NE(std::string(room).find("bad decrypt"), std::string::npos) << room;

    // Encrypt and Decrypt hand bytes on unchanged.
    const unsigned char data[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(0, m_cipher.Encrypt(data, 5, out, &outLen));
    EXPECT_EQ(5, outLen);
    EXPECT_EQ(0, memcmp(out, data, 5));

    // Missing buffers or a negative length are refused, never copied from.
    struct PassCase {
        const char* name;
        const unsigned char* in;
        int len;
        unsigned char* out;
        int* outLen;
        int result;
    };
    // The last row differs from the others: a length of 0 succeeds even with both buffers null, as
    // long as there is a place for the length out.
    const PassCase passes[] = {
        {"no input", nullptr, 5, out, &outLen, -1},
        {"no output", data, 5, nullptr, &outLen, -1},
        {"no length out", data, 5, out, nullptr, -1},
        {"negative length", data, -1, out, &outLen, -1},
        {"nothing to copy", nullptr, 0, nullptr, &outLen, 0},
    };
    for (const PassCase& p : passes) {
        SCOPED_TRACE(p.name);
        for (bool encrypt : {true, false}) {
            outLen = 7;
            int ret = encrypt ? m_cipher.Encrypt(p.in, p.len, p.out, p.outLen)
                              : m_cipher.Decrypt(p.in, p.len, p.out, p.outLen);
            EXPECT_EQ(p.result, ret);
            // In the row without a length pointer outLen is not passed and stays 7; in the others
            // even a refused call must set it to 0.
            if (p.outLen != nullptr) {
                EXPECT_EQ(0, outLen);
            }
        }
    }
}

TEST_F(CipherTest, FileCipherRoundTripAndErrors)
{
    const std::string path = m_dir + "cache.bin";
    CTvnFileCipher file;
    unsigned char buf[128];
    // Nothing is open yet, and each of the three calls has its own error code for that.
    EXPECT_EQ(-3, file.Read(buf, sizeof(buf)));
    EXPECT_EQ(-4, file.Write(buf, 10));
    EXPECT_EQ(-1, file.GetMaxReadDataLen());
    EXPECT_EQ(-1, file.Open((m_dir + "missing/x").c_str(), "rb"));

    unsigned char data[100];
    // The values pass 255 and wrap, i = 99 giving 297 - 256 = 41, so the data holds zero and high
    // bytes that text handling would spoil.
    for (int i = 0; i < 100; ++i) data[i] = (unsigned char)(i * 3);
    ASSERT_EQ(0, file.Open(path.c_str(), "wb"));
    // A refused write must not spoil the open file: the next one still takes all 100 bytes.
    EXPECT_EQ(-1, file.Write(nullptr, 5));
    EXPECT_EQ(100, file.Write(data, 100));
    EXPECT_EQ(0, file.Close());
    EXPECT_EQ(0600u, Mode(path));

    ASSERT_EQ(0, file.Open(path.c_str(), "rb"));
    EXPECT_EQ(100, file.GetMaxReadDataLen());
    EXPECT_EQ(-1, file.Read(buf, 0));
    // The buffer has room for 128 bytes; the result is the length stored, not the length asked
    // for.
    EXPECT_EQ(100, file.Read(buf, sizeof(buf)));
    EXPECT_EQ(0, memcmp(buf, data, 100));
    file.Close();

    WriteFile(m_dir + "empty", "");
    ASSERT_EQ(0, file.Open((m_dir + "empty").c_str(), "rb"));
    // An empty file opens normally and reports 0, unlike the -1 given when no file is open.
    // LoadHashXml skips its Read in both cases.
    EXPECT_EQ(0, file.GetMaxReadDataLen());
    file.Close();
}

TEST_F(CipherTest, UnfinishedWriteLeavesThePreviousFile)
{
    const std::string path = m_dir + "policy.bin";
    WriteFile(path, "previous");
    {
        // The inner scope ends the object's life before the last checks, and Close is not called:
        // the destructor is expected to put the new content in place.
        CTvnFileCipher file;
        ASSERT_EQ(0, file.Open(path.c_str(), "wb"));
        const unsigned char data[] = "new content";
        ASSERT_GT(file.Write(data, sizeof(data)), 0);
        // Until Close the old content is what readers see.
        EXPECT_EQ("previous", ReadFile(path));
    }
    // The length is given explicitly because the written data includes its terminating zero, 12
    // bytes in all.
    EXPECT_EQ(std::string("new content", sizeof("new content")), ReadFile(path));
    // No temporary file is left behind.
    EXPECT_EQ(0, RunShell("test $(ls " + m_dir + " | wc -l) -eq 1"));
}
