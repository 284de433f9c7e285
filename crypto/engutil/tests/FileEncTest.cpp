// Whole-file SM4 over the real chain: the output format checked against
// OpenSSL block by block, round trips, and the failures that must not
// leave a partial output behind.
#include "CipherReference.h"
#include "UtilityFixture.h"

#include <engutil/QGSMInterface.h>

#include <qg_testing/Sandbox.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace skftest {
namespace {

const size_t kMiB = 1048576;
const std::string kDir = "/opt/velmar/fileenc/";

void WriteBytes(const std::string& path, const Bytes& data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(C(data), static_cast<std::streamsize>(data.size()));
}

Bytes ReadBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The documented format: blocks of B enciphered on their own (CBC from the
// IV each time), a tail of under 16 bytes joined to the block before it,
// only the last block padded.
Bytes ExpectedCipher(const Bytes& plain, size_t block)
{
    Bytes out;
    for (size_t pos = 0; pos < plain.size();) {
        size_t len = std::min(block, plain.size() - pos);
        if (plain.size() - pos - len < 16) len = plain.size() - pos;
        bool last = pos + len == plain.size();
        Bytes piece(plain.begin() + static_cast<long>(pos), plain.begin() + static_cast<long>(pos + len));
        Bytes enc = OpenSslSm4(true, kIv, piece, last);
        out.insert(out.end(), enc.begin(), enc.end());
        pos += len;
    }
    return out;
}

class FileEncTest : public CUtilityTest {
protected:
    void SetUp() override
    {
        CUtilityTest::SetUp();
        StartWithKey();
        mkdir(kDir.c_str(), 0700);
    }
};

TEST_F(FileEncTest, RoundTripsInTheBlockFormat)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    struct Case {
        const char* what;
        size_t size;
        int threads;
        size_t cipherSize;
    } cases[] = {
        {"three blocks and a short fourth, more threads than allowed", 3 * kMiB + 100, 1000, 3 * kMiB + 112},
        {"a tail under 16 bytes joins its block", kMiB + 10, 2, kMiB + 16},
        {"one whole block", kMiB, 4, kMiB + 16},
        {"a 16-byte tail is its own block", kMiB + 16, 2, kMiB + 32},
        {"smaller than a padding block", 5, 4, 16},
    };
    for (const auto& c : cases) {
        Bytes plain = Data(c.size);
        WriteBytes(kDir + "plain", plain);
        unlink((kDir + "cipher").c_str());
        ASSERT_EQ(0, QGSM_Enc_File(kKey, kIv, (kDir + "plain").c_str(), (kDir + "cipher").c_str(), c.threads, 1))
            << c.what;
        Bytes cipher = ReadBytes(kDir + "cipher");
        ASSERT_EQ(c.cipherSize, cipher.size()) << c.what;
        EXPECT_TRUE(ExpectedCipher(plain, kMiB) == cipher) << c.what;
        ASSERT_EQ(0, QGSM_Dec_File(kKey, kIv, (kDir + "cipher").c_str(), (kDir + "back").c_str(), c.threads, 1))
            << c.what;
        EXPECT_TRUE(plain == ReadBytes(kDir + "back")) << c.what;
    }
    // An existing longer output is cut to the result.
    WriteBytes(kDir + "back", Data(100));
    ASSERT_EQ(0, QGSM_Dec_File(kKey, kIv, (kDir + "cipher").c_str(), (kDir + "back").c_str(), 2, 1));
    EXPECT_TRUE(Data(5) == ReadBytes(kDir + "back"));
}

TEST_F(FileEncTest, RefusedJobsLeaveNoOutput)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    const std::string in = kDir + "in", out = kDir + "out";
    WriteBytes(kDir + "empty", Bytes());
    WriteBytes(in, Data(100));
    unlink(out.c_str());
    struct Case {
        const char* what;
        std::string in;
        int threads;
        int result;
    } cases[] = {
        {"empty input", kDir + "empty", 2, -1},
        {"missing input", kDir + "none", 2, -1},
        {"no worker", in, 0, -4},
        {"negative worker count", in, -3, -4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, QGSM_Enc_File(kKey, kIv, c.in.c_str(), out.c_str(), c.threads, 1)) << c.what;
        EXPECT_FALSE(Exists(out)) << c.what;
    }
    EXPECT_EQ(-1, FileEnc(1, kKey, nullptr, in.c_str(), out.c_str(), nullptr));
    // In place would overwrite the input it reads: refused, input intact.
    EXPECT_EQ(-3, QGSM_Enc_File(kKey, kIv, in.c_str(), in.c_str(), 2, 1));
    EXPECT_TRUE(Data(100) == ReadBytes(in));
}

TEST_F(FileEncTest, FailedBlockFailsTheJob)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    const std::string plain = kDir + "plain", cipher = kDir + "cipher", out = kDir + "out";
    WriteBytes(plain, Data(2 * kMiB + 40));
    ASSERT_EQ(0, QGSM_Enc_File(kKey, kIv, plain.c_str(), cipher.c_str(), 2, 1));
    // The last block's padding no longer checks: that worker fails while
    // the others succeed; the job reports it and keeps no output.
    Bytes damaged = ReadBytes(cipher);
    damaged.back() ^= 0x5a;
    WriteBytes(cipher, damaged);
    EXPECT_EQ(-2, QGSM_Dec_File(kKey, kIv, cipher.c_str(), out.c_str(), 2, 1));
    EXPECT_FALSE(Exists(out));
    // A ciphertext cut short of a whole block fails the same way.
    damaged.resize(damaged.size() - 5);
    WriteBytes(cipher, damaged);
    EXPECT_EQ(-2, QGSM_Dec_File(kKey, kIv, cipher.c_str(), out.c_str(), 2, 1));
    EXPECT_FALSE(Exists(out));

    // Writes that fail (a full file system) fail the job too, rather than
    // leaving holes in the output.
    const std::string small = kDir + "small/";
    mkdir(small.c_str(), 0700);
    ASSERT_EQ(0, mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m")) << errno;
    EXPECT_EQ(-2, QGSM_Enc_File(kKey, kIv, plain.c_str(), (small + "out").c_str(), 2, 1));
    EXPECT_FALSE(Exists(small + "out"));
    umount(small.c_str());
}

TEST_F(FileEncTest, InputNeedsNoWriteAccess)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    // Even root cannot open a file of a read-only mount for writing.
    const std::string ro = kDir + "ro/";
    mkdir(ro.c_str(), 0700);
    ASSERT_EQ(0, mount("tmpfs", ro.c_str(), "tmpfs", 0, "size=8m")) << errno;
    Bytes plain = Data(kMiB + 300);
    WriteBytes(ro + "plain", plain);
    ASSERT_EQ(0, mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr)) << errno;
    ASSERT_EQ(0, QGSM_Enc_File(kKey, kIv, (ro + "plain").c_str(), (kDir + "cipher").c_str(), 2, 1));
    EXPECT_TRUE(ExpectedCipher(plain, kMiB) == ReadBytes(kDir + "cipher"));
    umount(ro.c_str());
}

}  // namespace
}  // namespace skftest
