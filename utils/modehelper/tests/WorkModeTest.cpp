/*
 * Tests saving and reading of the work mode against a real file inside a mount sandbox. The
 * fixture removes the file before each test, but the current mode lives in the process and carries
 * over. Tests that need a written file therefore go through SaveFresh, and the one that needs an
 * unset mode runs in a child process. Refused files and failed saves are checked twice, by the
 * result and by the current mode that must survive them.
 */
#include "FileBytes.h"
#include "ModeHelper.h"

#include <TermInfo.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace filebytes;

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The process-wide current mode survives between tests: a test that needs a
// fresh process runs its body in a child.
class WorkModeTest : public testing::Test {
protected:
    void SetUp() override
    {
        QG_REQUIRE_MOUNT_SANDBOX();
        // The result is not looked at, since the directory may exist already.
        mkdir("/opt/velmar/bin", 0755);
        remove(QG_WORK_MODE_FILE);
        memset(m_key, 0, sizeof(m_key));
        TerminalID(m_key);
    }

    // Both helpers pass the whole 256-byte buffer as the key, though its first 8 bytes alone enter
    // the file key.
    int Read() { return WM_GetWorkMode(m_key, sizeof(m_key)); }
    int Save(int mode) { return WM_ChgAndSaveMode(mode, m_key, sizeof(m_key)); }

    // A fresh save of mode, whatever the current mode is.
    void SaveFresh(int mode)
    {
        // Saving the other mode first makes the second save a real change, which is then written.
        // If the other mode is already current, this first call writes nothing and the second
        // still does.
        ASSERT_EQ(Save(mode == QG_WM_NORMAL ? QG_WM_ISOLATION : QG_WM_NORMAL), 0);
        ASSERT_EQ(Save(mode), 0);
    }

    char m_key[256];
};

}  // namespace

TEST_F(WorkModeTest, FreshProcessWithoutFileKnowsNoMode)
{
    // "threadsafe" runs the child as a new program, so no earlier test's mode leaks in
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The child hands its findings over in the exit code: 0 when the read gave -1 and no mode is
    // set.
    EXPECT_EXIT(
        {
            int r = Read();
            bool none = !WM_IsModeNormal() && !WM_IsModeEnhance() && !WM_IsModeIsolation();
            exit(r == -1 && none ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(WorkModeTest, SavedModesReadBackWithTheSameKey)
{
    for (int mode : {QG_WM_ISOLATION, QG_WM_NORMAL}) {
        SaveFresh(mode);
        EXPECT_EQ(ReadFile(QG_WORK_MODE_FILE).size(), 80u);
        EXPECT_EQ(Read(), mode);
        EXPECT_EQ(WM_IsModeNormal(), mode == QG_WM_NORMAL);
        EXPECT_EQ(WM_IsModeIsolation(), mode == QG_WM_ISOLATION);
    }
    // only the first 8 bytes of the key count
    char longer[256];
    memcpy(longer, m_key, sizeof(longer));
    // Byte 100 lies far behind the 8 bytes that count. The file still holds normal, the last mode
    // of the loop above.
    longer[100] ^= 1;
    EXPECT_EQ(WM_GetWorkMode(longer, sizeof(longer)), QG_WM_NORMAL);
}

TEST_F(WorkModeTest, FilesOfOtherSizesAreRefused)
{
    qg_testing::CLogCapture log;
    // 79 and 81 are the direct neighbours of the valid 80 bytes, and 32 is the old format with its
    // own result and message.
    struct Case {
        size_t size;
        int result;
        const char* logged;
    } cases[] = {
        {32, -1, "ReadWorkMode:old mode file"},
        {81, -2, "ReadWorkMode:Mode file format is not match!"},
        {0, -2, "ReadWorkMode:Mode file format is not match!"},
        {79, -2, "ReadWorkMode:Mode file format is not match!"},
    };
    for (const auto& c : cases) {
        // The size is checked before the content, so any filler byte will do.
        WriteFile(QG_WORK_MODE_FILE, Bytes(c.size, 0x51));
        log.Clear();
        EXPECT_EQ(Read(), c.result) << c.size;
        EXPECT_TRUE(log.Contains(c.logged, V4LOG_ERROR)) << c.size;
    }
    // A missing file also gives -1, like the old format; the log message tells the two apart.
    remove(QG_WORK_MODE_FILE);
    log.Clear();
    EXPECT_EQ(Read(), -1);
    EXPECT_TRUE(log.Contains("ReadWorkMode:Open file /opt/velmar/bin/.mode failed!", V4LOG_ERROR));
}

// What the service works in: a file it cannot use isolates the terminal.
TEST_F(WorkModeTest, ModeInForceIsIsolationUnlessTheFileNamesAMode)
{
    SaveFresh(QG_WM_NORMAL);
    const Bytes normal = ReadFile(QG_WORK_MODE_FILE);
    Bytes flipped = normal;
    // Byte 40 is the place of the enciphered mode (16 + 24). SM4 works on 16 bytes at once, so
    // this one bit garbles bytes 32 to 47 of the file, the magic at 44 among them.
    flipped[40] ^= 0x20;
    char other[256];
    memcpy(other, m_key, sizeof(other));
    // Byte 2 is one of the 8 that enter the file key, so this is really another key.
    other[2] ^= 1;
    struct Case {
        const char* name;
        bool present;
        Bytes bytes;
        const char* key;
        int inForce;
    } cases[] = {
        {"normal", true, normal, m_key, QG_WM_NORMAL},
        {"missing", false, Bytes(), m_key, QG_WM_ISOLATION},
        {"old size", true, Bytes(32, 0x51), m_key, QG_WM_ISOLATION},
        {"wrong size", true, Bytes(50, 0), m_key, QG_WM_ISOLATION},
        {"changed byte", true, flipped, m_key, QG_WM_ISOLATION},
        {"other key", true, normal, other, QG_WM_ISOLATION},
    };
    for (const auto& c : cases) {
        remove(QG_WORK_MODE_FILE);
        if (c.present) WriteFile(QG_WORK_MODE_FILE, c.bytes);
        EXPECT_EQ(WM_GetModeInForce(c.key, sizeof(m_key)), c.inForce) << c.name;
    }
    SaveFresh(QG_WM_ISOLATION);
    EXPECT_EQ(WM_GetModeInForce(m_key, sizeof(m_key)), QG_WM_ISOLATION);
}

TEST_F(WorkModeTest, AnyChangedByteOrAnotherKeyIsRefused)
{
    SaveFresh(QG_WM_ISOLATION);
    const Bytes good = ReadFile(QG_WORK_MODE_FILE);
    // The saved copy says isolation while the current mode is normal, so a refused read that still
    // stored its mode would be noticed below.
    ASSERT_EQ(Save(QG_WM_NORMAL), 0);  // the current mode is now normal
    for (size_t at = 0; at < good.size(); ++at) {
        Bytes bad = good;
        // One bit is changed at each of the 80 positions in turn. The header's magic and format
        // are not compared on reading; the digest catches changes there.
        bad[at] ^= 0x20;
        WriteFile(QG_WORK_MODE_FILE, bad);
        int r = Read();
        // Which of the two results comes depends on where the change lies and on whether the
        // deciphered magic survives it.
        EXPECT_TRUE(r == -3 || r == -4) << "byte " << at << " gave " << r;
        EXPECT_TRUE(WM_IsModeNormal()) << "a refused file leaves the current mode";
    }
    WriteFile(QG_WORK_MODE_FILE, good);
    char other[256];
    memcpy(other, m_key, sizeof(other));
    other[2] ^= 1;
    int r = WM_GetWorkMode(other, sizeof(other));
    EXPECT_TRUE(r == -3 || r == -4) << r;
    // The unchanged copy still reads with the right key, so the refusals above were due to the
    // changes and not to the file.
    EXPECT_EQ(Read(), QG_WM_ISOLATION);
}

TEST_F(WorkModeTest, UnchangedAndEnhancedModesWriteNothing)
{
    SaveFresh(QG_WM_ISOLATION);
    const Bytes saved = ReadFile(QG_WORK_MODE_FILE);
    qg_testing::CLogCapture log;
    EXPECT_EQ(Save(QG_WM_ISOLATION), 0);
    EXPECT_TRUE(log.Contains("save mode failed, mode not change, mode =2", V4LOG_INFO));
    // A second write would have brought new random words, so equal bytes prove that the file was
    // left alone.
    EXPECT_EQ(ReadFile(QG_WORK_MODE_FILE), saved);

    EXPECT_EQ(Save(QG_WM_STRENGTHEN), 0);
    EXPECT_TRUE(WM_IsModeEnhance());
    EXPECT_TRUE(log.Contains("save mode failed, strengthen mode not save", V4LOG_INFO));
    EXPECT_EQ(ReadFile(QG_WORK_MODE_FILE), saved);
    // The enhanced mode was kept in memory only, so reading the file brings isolation back.
    EXPECT_EQ(Read(), QG_WM_ISOLATION);
}

TEST_F(WorkModeTest, UnwritableFileOrBadArgumentsFailAndKeepTheMode)
{
    SaveFresh(QG_WM_NORMAL);
    remove(QG_WORK_MODE_FILE);
    // rmdir() needs an empty directory, hence the removal above. Without the directory the save
    // cannot create its temporary file.
    ASSERT_EQ(rmdir("/opt/velmar/bin"), 0);
    EXPECT_EQ(Save(QG_WM_ISOLATION), -1);
    EXPECT_TRUE(WM_IsModeNormal());
    mkdir("/opt/velmar/bin", 0755);
    struct Case {
        int mode;
        const char* key;
        unsigned long keyLen;
    } cases[] = {{QG_WM_ISOLATION, m_key, 7}, {QG_WM_ISOLATION, nullptr, 256}, {5, m_key, 256}, {-1, m_key, 256}};
    // The current mode is normal, so both short-key cases ask for isolation: an unchanged mode
    // would return 0 before the key is checked.
    for (const auto& c : cases) {
        EXPECT_EQ(WM_ChgAndSaveMode(c.mode, c.key, c.keyLen), -1) << c.mode << " " << c.keyLen;
        EXPECT_FALSE(Exists(QG_WORK_MODE_FILE));
        EXPECT_TRUE(WM_IsModeNormal());
    }
    EXPECT_EQ(WM_GetWorkMode(m_key, 7), -1);
}

TEST_F(WorkModeTest, SaveLeavesOnlyTheModeFile)
{
    SaveFresh(QG_WM_ISOLATION);
    // The record is first written under a temporary name in this directory, so a leftover would be
    // listed here beside ".mode".
    DIR* dir = opendir("/opt/velmar/bin");
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(dir);
    EXPECT_EQ(names, std::vector<std::string>({".mode"}));
}
