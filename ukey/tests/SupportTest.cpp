// Support code: PIN cache, text helpers, RSA block formats, PIN
// transforms, settings, debug log and the process lock.
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "KeyLock.h"
#include "PinCacheInternal.h"
#include "SimCrypto.h"
#include "TvnSupport.h"
#include "UkeyFixture.h"

using namespace ukeytest;

namespace {

// Tests the support functions directly, without connecting to a key. The PIN cache, the settings
// and the runtime folder belong to the whole process, so the cache is wiped around each test and a
// test that changes the runtime folder puts it back. PIN transforms are compared with the
// simulator's own version, and block formats with hand-built blocks. The lock tests fork children,
// since exclusion between processes cannot be shown from within one.
class SupportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PrepareLibrary();
        // Wiped here as well as in TearDown, so the record positions the tests rely on start from
        // an empty table.
        ukey::WipeAllLocalPins();
    }
    void TearDown() override { ukey::WipeAllLocalPins(); }
    static std::string Run() { return TestDir() + "/run"; }
    // A file that cannot be opened gives an empty string, so a missing log fails the text
    // comparison.
    static std::string ReadFile(const std::string& path)
    {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

bool AllZero(const void* p, size_t n)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

TEST_F(SupportTest, PinCacheKeepsBothKindsPerKey)
{
    char out[33];
    // The third argument is the kind of PIN: 1 for the user, 0 for the administrator.
    ASSERT_EQ(WriteLocalPin("0a0b0c0d", "tvn-1d99-0101-1-2", 1, "user-pin"), 0);
    ASSERT_EQ(WriteLocalPin("0a0b0c0d", "tvn-1d99-0101-1-3", 0, "so-pin"), 0);
    ASSERT_EQ(ReadLocalPin("0a0b0c0d", 1, out), 0);
    EXPECT_STREQ(out, "user-pin");
    ASSERT_EQ(ReadLocalPin("0a0b0c0d", 0, out), 0);
    EXPECT_STREQ(out, "so-pin");
    // Both writes share one serial and so one record. It keeps the two PINs and takes the path of
    // the latest write.
    EXPECT_STREQ(ukey::LocalPinTable()[0].devicePath, "tvn-1d99-0101-1-3");
    // A null PIN is stored as an empty one: the record remains and reading it still succeeds.
    ASSERT_EQ(WriteLocalPin("0a0b0c0d", "tvn-1d99-0101-1-3", 1, nullptr), 0);
    ASSERT_EQ(ReadLocalPin("0a0b0c0d", 1, out), 0);
    EXPECT_STREQ(out, "");

    // An unknown serial must leave the caller's buffer as it was.
    strcpy(out, "untouched");
    EXPECT_EQ(ReadLocalPin("ffffffff", 1, out), -1);
    EXPECT_STREQ(out, "untouched");
    // Unused records are all zero, so an empty serial or path would compare equal to them; each
    // call refuses it.
    EXPECT_EQ(WriteLocalPin("", "x", 1, "p"), -1);
    EXPECT_EQ(ReadLocalPin("", 1, out), -1);
    EXPECT_EQ(ClearLocalPin(""), -1);
    EXPECT_EQ(ClearLocalPinByPath(""), -1);

    ASSERT_EQ(ClearLocalPin("0a0b0c0d"), 0);
    EXPECT_EQ(ReadLocalPin("0a0b0c0d", 0, out), -1);
    EXPECT_TRUE(AllZero(ukey::LocalPinTable(), sizeof(LocalPinEntry)));  // the PINs are wiped, not just unlinked

    ASSERT_EQ(WriteLocalPin("11111111", "tvn-a", 1, "a"), 0);
    ASSERT_EQ(WriteLocalPin("22222222", "tvn-b", 1, "b"), 0);
    // Clearing by path removes the matching record only; the second key's PIN is still readable
    // below.
    ASSERT_EQ(ClearLocalPinByPath("tvn-a"), 0);
    EXPECT_EQ(ReadLocalPin("11111111", 1, out), -1);
    EXPECT_EQ(ReadLocalPin("22222222", 1, out), 0);
    ukey::WipeAllLocalPins();  // what process exit runs
    EXPECT_TRUE(AllZero(ukey::LocalPinTable(), sizeof(LocalPinEntry) * TVN_PIN_CACHE_SIZE));
}

TEST_F(SupportTest, FullPinCacheCyclesTheLastRecord)
{
    char serial[16], out[33];
    // Fills records 0 to 63 with the serials 00000000 to 0000003f.
    for (int i = 0; i < 64; ++i) {
        snprintf(serial, sizeof serial, "%08x", i);
        ASSERT_EQ(WriteLocalPin(serial, "path", 1, "pin"), 0);
    }
    ASSERT_EQ(WriteLocalPin("0000003f", "path", 0, "so"), 0);  // record 63 gets an administrator PIN
    // The 65th serial finds no free record and takes over the last one, number 63.
    ASSERT_EQ(WriteLocalPin("00000040", "path", 1, "pin65"), 0);
    EXPECT_EQ(ReadLocalPin("0000003f", 1, out), -1);
    ASSERT_EQ(ReadLocalPin("00000040", 1, out), 0);
    EXPECT_STREQ(out, "pin65");
    ASSERT_EQ(ReadLocalPin("00000040", 0, out), 0);
    // The new owner must not inherit the administrator PIN stored there for 0000003f.
    EXPECT_STREQ(out, "");
    // Earlier records are untouched; only the last one is reused.
    ASSERT_EQ(ReadLocalPin("00000000", 1, out), 0);
    EXPECT_STREQ(out, "pin");
}

TEST_F(SupportTest, TextHelpers)
{
    const unsigned char bytes[2] = {0x0A, 0xFF};
    // Two digits per byte and the terminator: 2 * 2 + 1 = 5. The returned length, 4, leaves the
    // terminator out.
    char text[5];
    EXPECT_EQ(HextoStr(bytes, text, 2), 4);
    EXPECT_STREQ(text, "0aff");

    struct SCase {
        const char* value;
        int outLength;
        int rc;
        const char* bcd;
    };
    // Values have their low byte first: 39 30 00 00 is 0x3039 = 12345. Short results are filled
    // with leading zeros, and digits that do not fit are dropped from the front, so two bytes give
    // 2345. A value of more than four bytes or an output length of 0 is refused.
    const SCase cases[] = {
        {"39300000", 4, 0, "00012345"},       {"39300000", 7, 0, "00000000012345"},
        {"3930", 2, 0, "2345"},              {"ffffffff", 5, 0, "4294967295"},
        {"01", 1, 0, "01"},                  {"0102030405", 4, -1, ""},
        {"01", 0, -1, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.value);
        Bytes v = FromHex(c.value);
        unsigned char out[8] = {0};
        ASSERT_EQ(Trans2BCD(v.data(), static_cast<int>(v.size()), c.outLength, out), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(HexOf(out, c.outLength), c.bcd);
        }
    }
}

TEST_F(SupportTest, RsaBlockFormats)
{
    // 117 is the most a 128-byte block can carry: two leading bytes, at least eight of padding and
    // a zero separator take 11.
    Bytes data(117, 0x5C), block(128);
    ASSERT_EQ(Encode_PriEncryptDataEx(block.data(), data.data(), 117, 128), 0);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 11), FromHex("0001ffffffffffffffff00"));
    // One byte more would leave only seven padding bytes.
    EXPECT_EQ(Encode_PriEncryptDataEx(block.data(), data.data(), 118, 128), -1);
    EXPECT_EQ(Encode_PubEncryptDataEx(block.data(), data.data(), 118, 128), -1);

    // Type 2 padding is random and never zero.
    Bytes other(128);
    // With 20 data bytes the separator sits at 128 - 20 - 1 = 107, so padding fills indexes 2 to
    // 106.
    ASSERT_EQ(Encode_PubEncryptDataEx(block.data(), data.data(), 20, 128), 0);
    ASSERT_EQ(Encode_PubEncryptDataEx(other.data(), data.data(), 20, 128), 0);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    // A zero in the padding would be taken for the separator and shift the start of the data.
    for (int i = 2; i < 107; ++i) EXPECT_NE(block[i], 0) << i;
    EXPECT_EQ(block[107], 0x00);
    EXPECT_NE(block, other);
    // Padding drawn from digits alone would also be non-zero and vary, so at least one other byte
    // value is required.
    bool nonDigit = false;
    for (int i = 2; i < 107; ++i) nonDigit = nonDigit || block[i] < '0' || block[i] > '9';
    EXPECT_TRUE(nonDigit);
    unsigned char out[128];
    int outLen = 0;
    ASSERT_EQ(Decode_PubDataBlockEx(out, &outLen, block.data(), 128, 128), 0);
    EXPECT_EQ(Bytes(out, out + outLen), Bytes(20, 0x5C));

    struct SCase {
        const char* what;
        int type;
        // Index of the separator; padding starts at 2, so 10 gives eight bytes and 9 gives seven.
        // A value of -1 leaves it out.
        int zeroAt;
        int lead;
        int filler;
        int blockLength;
        int rc;
    };
    const SCase cases[] = {
        {"eight padding bytes", 1, 10, 0x00, 0xFF, 128, 0},
        {"seven padding bytes", 1, 9, 0x00, 0xFF, 128, -1},
        {"no separator", 1, -1, 0x00, 0xFF, 128, -1},
        {"leading byte not zero", 1, 10, 0x01, 0xFF, 128, -1},
        {"type 1 padding not FF", 1, 10, 0x00, 0x7F, 128, -1},
        {"block shorter than the modulus", 1, 10, 0x00, 0xFF, 127, -1},
        {"type 2", 2, 20, 0x00, 0x42, 128, 0},
        {"type 2 too little padding", 2, 5, 0x00, 0x42, 128, -1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b(128, static_cast<uint8_t>(c.filler));
        b[0] = static_cast<uint8_t>(c.lead);
        b[1] = static_cast<uint8_t>(c.type);
        if (c.zeroAt > 0) b[c.zeroAt] = 0x00;
        // Data bytes take their own index as value, which is not zero, so the separator stays the
        // only zero after the header.
        for (int i = c.zeroAt + 1; c.zeroAt > 0 && i < 128; ++i) b[i] = static_cast<uint8_t>(i);
        // Reset for each case, to show that a refused block leaves the length untouched.
        outLen = -1;
        int rc = c.type == 1 ? Decode_PriDataBlockEx(out, &outLen, b.data(), c.blockLength, 128)
                             : Decode_PubDataBlockEx(out, &outLen, b.data(), c.blockLength, 128);
        EXPECT_EQ(rc, c.rc);
        // Data runs from the byte after the separator to the end: a separator at 10 gives 127 - 10
        // = 117 bytes.
        EXPECT_EQ(outLen, rc == 0 ? 127 - c.zeroAt : -1);
    }
    // A block of the other type is refused.
    ASSERT_EQ(Encode_PriEncryptDataEx(block.data(), data.data(), 20, 128), 0);
    EXPECT_EQ(Decode_PubDataBlockEx(out, &outLen, block.data(), 128, 128), -1);
}

TEST_F(SupportTest, PinTransformsFollowTheSettingsKey)
{
    for (const char* pin : {"", "1", "12345678", "a much longer pass phrase with spaces"}) {
        SCOPED_TRACE(pin);
        // Both outputs need one byte more than their block, for the zero written behind it.
        unsigned char six[7], sixteen[17];
        // Filled with a non-zero value, so that the zeros checked below must have been written by
        // the call.
        memset(six, 0xEE, sizeof six);
        memset(sixteen, 0xEE, sizeof sixteen);
        translate(pin, six);
        translate16(pin, sixteen);
        EXPECT_EQ(Bytes(six, six + 6), simkey::PinCipher6(pin, TestSecrets().pinTransformKey));
        EXPECT_EQ(Bytes(sixteen, sixteen + 16), simkey::PinCipher16(pin, TestSecrets().pinTransformKey));
        EXPECT_EQ(six[6], 0);
        // In the 16-byte form only the first seven bytes carry the result; the rest and the byte
        // behind it are zero.
        EXPECT_EQ(Bytes(sixteen + 7, sixteen + 17), Bytes(10, 0));
        for (int i = 0; i < 6; ++i) {
            // Each half byte has to be a decimal digit.
            EXPECT_LE(six[i] >> 4, 9);
            EXPECT_LE(six[i] & 15, 9);
        }
    }
}

TEST_F(SupportTest, SettingsFileMustBeSafe)
{
    unsigned char before[7], after[7];
    // Taken with the good settings in force, as the reference for each refused file.
    translate("1234", before);
    struct SCase {
        const char* what;
        const char* text;
        mode_t mode;
        bool symlink;
    };
    // The first two files have valid text and fail only by mode or link; the others have a proper
    // mode and fail by content.
    const SCase cases[] = {
        {"group writable", "pin_transform_key = 6162636465666768\n", 0620, false},
        {"symbolic link", "pin_transform_key = 6162636465666768\n", 0600, true},
        {"unknown name", "pin_key = 6162636465666768\n", 0600, false},
        {"short value", "pin_transform_key = 61626364\n", 0600, false},
        {"not hex", "pin_transform_key = 61626364656667zz\n", 0600, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string real = TestDir() + "/bad.conf", path = real;
        {
            std::ofstream f(real);
            f << c.text;
        }
        // Set explicitly, because the mode at creation depends on the umask and the same file is
        // reused by each case.
        chmod(real.c_str(), c.mode);
        if (c.symlink) {
            path = TestDir() + "/link.conf";
            // A link left by an earlier run would make symlink() fail.
            unlink(path.c_str());
            ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
        }
        // The loader must refuse the file as a whole; the comparison below shows that the key in
        // use did not change.
        EXPECT_FALSE(ukey::CUkeySettings::Instance().LoadSecrets(path));
        translate("1234", after);
        EXPECT_EQ(Bytes(after, after + 6), Bytes(before, before + 6));
    }
}

TEST_F(SupportTest, DebugLogInTheRuntimeFolder)
{
    std::string log = Run() + "/skf_tvnapp256.log";
    // The log is appended to, so old text would upset the comparison from the first character.
    unlink(log.c_str());
    HD_TimeDataLog("line %d", 1);
    HD_Log("PIN %s", "123456");
    const unsigned char key[4] = {1, 2, 3, 4};
    HD_DataLog(key, 4);
    HD_TimeLog();
    std::string text = ReadFile(log);
    // "Times: [YYYY:MM:DD-hh:mm:ss-ms]" followed by an empty line.
    const std::string head = "line 1\nTimes: [";
    ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
    // The stamp up to the milliseconds takes 20 characters and "]" with two line ends takes 3.
    // This also keeps the indexes below in range.
    ASSERT_GE(text.size(), head.size() + 23);
    EXPECT_EQ(text.substr(text.size() - 3), "]\n\n") << text;
    EXPECT_EQ(text[head.size() + 4], ':');
    EXPECT_EQ(text[head.size() + 10], '-');
    EXPECT_EQ(text[head.size() + 19], '-');
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link planted at the log's name is not followed.
    std::string target = TestDir() + "/planted";
    unlink(log.c_str());
    unlink(target.c_str());
    // The target does not exist, so opening the log through the link with creation allowed would
    // make it appear.
    ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
    HD_TimeDataLog("through the link");
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    unlink(log.c_str());

    // A runtime folder others may write is not used at all.
    std::string open = TestDir() + "/open";
    mkdir(open.c_str(), 0777);
    // mkdir's mode is cut down by the umask; chmod makes the folder really writable by others.
    chmod(open.c_str(), 0777);
    ukey::CUkeySettings::Instance().SetRuntimeDir(open);
    HD_TimeDataLog("into an open folder");
    // The lock calls must return without creating their file in this folder.
    looplook();
    poolunlock();
    // Put back before the checks, since the setting is shared with the tests that follow.
    ukey::CUkeySettings::Instance().SetRuntimeDir(Run());
    EXPECT_NE(access((open + "/skf_tvnapp256.log").c_str(), F_OK), 0);
    EXPECT_NE(access((open + "/tvnhc").c_str(), F_OK), 0);
}

// Waits until /proc/locks shows pid blocked on a lock; bounded by rounds.
bool BlockedOnLock(pid_t pid)
{
    // Up to 20000 rounds of 1 ms, so about 20 seconds or a little more before giving up.
    for (int round = 0; round < 20000; ++round) {
        std::ifstream f("/proc/locks");
        std::string line;
        // A waiting request is marked "->" in /proc/locks. The spaces around the pid keep 12 from
        // matching 123.
        while (std::getline(f, line))
            if (line.find("->") != std::string::npos && line.find(" " + std::to_string(pid) + " ") != std::string::npos)
                return true;
        usleep(1000);
    }
    return false;
}

TEST_F(SupportTest, TwoProcessesContendForTheLock)
{
    std::string flag = TestDir() + "/released";
    unlink(flag.c_str());
    int go[2], answer[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(answer), 0);
    pid_t child = fork();  // before the lock is taken: the child starts clean
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        // The child waits here until the parent holds the lock; otherwise it could take the lock
        // first.
        if (read(go[0], &c, 1) != 1) _exit(2);
        looplook();
        char seen = access(flag.c_str(), F_OK) == 0 ? 'Y' : 'N';
        poolunlock();
        // _exit skips the exit handlers and buffered output inherited from the test process.
        _exit(write(answer[1], &seen, 1) == 1 ? 0 : 1);
    }
    {
        ukey::CKeyLock lock;
        struct stat st;
        ASSERT_EQ(stat((Run() + "/tvnhc").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        // Only when the child is seen waiting is the flag written, so the test does not depend on
        // timing.
        ASSERT_TRUE(BlockedOnLock(child));
        // The temporary stream closes at the end of this statement, so the flag exists before the
        // lock is released at the end of the block.
        std::ofstream(flag) << "1";
    }
    char seen = 0;
    ASSERT_EQ(read(answer[0], &seen, 1), 1);
    EXPECT_EQ(seen, 'Y');  // the child got the lock only after the parent let go
    int status = 0;
    waitpid(child, &status, 0);
    // Status 2 means that the start signal was not read, 1 that the answer was not written.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int fd : {go[0], go[1], answer[0], answer[1]}) close(fd);
}

TEST_F(SupportTest, LockIsReleasedOnEveryPath)
{
    // Leaves the scope by either return; the lock's destructor has to release it in both cases.
    auto early = [](bool leave) {
        ukey::CKeyLock lock;
        if (leave) return 1;
        return 0;
    };
    EXPECT_EQ(early(true), 1);
    EXPECT_EQ(early(false), 0);
    // Another process can take it at once.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A new open has its own lock state, so a lock still held through an inherited descriptor
        // would conflict with it.
        int fd = open((Run() + "/tvnhc").c_str(), O_RDONLY);
        // LOCK_NB makes a lock still held fail at once instead of hanging the test. The child's
        // own lock ends when it exits.
        _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
