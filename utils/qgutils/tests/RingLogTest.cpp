/*
 * Checks the log that WriteLog keeps as a ring in one file: entries run up to a size limit, then
 * start again at the top, and a zero byte marks the end of the newest text. Entries are written
 * inside RunInChild because the file name is settled once per process, and the parent then reads
 * the file back. Entries of equal length let the tests compute exact offsets.
 */
#include "ChildProcess.h"

#include <RingLog.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::string ReadFile(const std::string& path)
{
    // Binary mode and rdbuf keep the zero bytes, which the tests search for. A file that cannot be
    // opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The head has 10 characters for numbers 0 to 999, so a message always has 80 and an entry 20 + 80
// + 2 = 102 bytes.
std::string Message(int i)
{
    char head[16];
    snprintf(head, sizeof(head), "entry-%03d ", i);
    return head + std::string(70, 'm');
}

// Stamp, message and the blank line.
const size_t kEntry = 20 + Message(0).size() + 2;
// Entries of the first round: the one that reaches 1 KB is the last.
const int kPerRound = static_cast<int>((1024 + kEntry - 1) / kEntry);

// Gives each test its own temporary folder, so no ring is left over from another test. With
// 102-byte entries kPerRound is 1125 / 102 = 11: ten entries reach 1020 bytes, still under 1024,
// and the eleventh crosses the limit.
class RingLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/ringlogXXXXXX";
        // mkdtemp replaces the X letters in place, so dir has to be a writable array and is copied
        // only afterwards.
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override { std::system(("rm -rf " + m_dir).c_str()); }

    // Writes entries first..last into <dir>/ring.log with a 1 KB limit, in a
    // fresh process.
    bool WriteEntries(int first, int last)
    {
        // The name goes in without an extension; the log code adds ".log" itself.
        const std::string base = m_dir + "/ring";
        return RunInChild([&] {
            SetLogFile(base.c_str());
            if (SetLogFileSize(1) != 1024) return false;
            for (int i = first; i <= last; ++i) WriteLog("%s", Message(i).c_str());
            return true;
        });
    }

    std::string m_dir;
};

TEST_F(RingLogTest, EntryIsStampMessageAndBlankLineThenZero)
{
    ASSERT_TRUE(WriteEntries(0, 0));
    const std::string data = ReadFile(m_dir + "/ring.log");
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data.back(), '\0');
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
    // %n stores how many characters were read and does not count as a field, hence 6 matches. The
    // stamp has 19 characters and one space, which makes 20.
    ASSERT_EQ(sscanf(data.c_str(), "%4d-%2d-%2d %2d:%2d:%2d %n", &y, &mo, &d, &h, &mi, &sec, &used), 6) << data;
    EXPECT_EQ(used, 20);
    EXPECT_GE(y, 2000);
    // Comparing everything from offset 20 also proves that nothing follows the zero byte.
    EXPECT_EQ(data.substr(20), Message(0) + "\n\n" + std::string(1, '\0'));
}

TEST_F(RingLogTest, WrapsToTheStartAndKeepsOlderTextBehindTheZero)
{
    // Writes entries 0 to 12. Entries 0 to 10 fill 1122 bytes, then 11 and 12 overwrite the first
    // 204, so the zero lands at 204.
    ASSERT_TRUE(WriteEntries(0, kPerRound + 1));
    const std::string data = ReadFile(m_dir + "/ring.log");
    const size_t zero = data.find('\0');
    ASSERT_EQ(zero, 2 * kEntry);
    const std::string newest = data.substr(0, zero);
    EXPECT_EQ(newest.find(Message(kPerRound)), 20u) << "the file starts with the newest round";
    EXPECT_EQ(newest.find(Message(kPerRound + 1)), kEntry + 20);
    const std::string older = data.substr(zero + 1);
    EXPECT_NE(older.find(Message(kPerRound - 1)), std::string::npos) << "older text stays behind the zero";
    // The zero byte overwrites only the first stamp character of entry 2, so its message is still
    // whole.
    EXPECT_NE(older.find(Message(2)), std::string::npos);
    // The size stays at 11 * 102 + 1 = 1123, the extra byte being the zero written after entry 10.
    EXPECT_EQ(data.size(), kPerRound * kEntry + 1) << "at most one entry past the limit";
}

TEST_F(RingLogTest, RestartResumesAtTheZeroByte)
{
    ASSERT_TRUE(WriteEntries(0, kPerRound + 1));
    const std::string before = ReadFile(m_dir + "/ring.log");
    const size_t zero = before.find('\0');
    ASSERT_TRUE(WriteEntries(kPerRound + 2, kPerRound + 2));
    const std::string after = ReadFile(m_dir + "/ring.log");
    EXPECT_EQ(after.size(), before.size()) << "not appended at the end";
    EXPECT_EQ(after.substr(0, zero), before.substr(0, zero));
    // Entry 13 takes the place of the old zero at 204, so its message starts at 224 and the new
    // zero is at 306.
    EXPECT_EQ(after.find(Message(kPerRound + 2)), zero + 20);
    EXPECT_EQ(after.find('\0'), zero + kEntry);
}

TEST_F(RingLogTest, FirstNameOfAProcessStays)
{
    const std::string first = m_dir + "/service";
    const std::string second = m_dir + "/other";
    ASSERT_TRUE(RunInChild([&] {
        SetLogFile(first.c_str());
        SetLogFile(second.c_str());
        WriteLog("kept %d", 1);
        return true;
    }));
    EXPECT_NE(ReadFile(first + ".log").find("kept 1"), std::string::npos);
    EXPECT_FALSE(Exists(second + ".log"));
}

TEST_F(RingLogTest, DefaultNameAndUnwritableFile)
{
    const std::string dir = m_dir;
    ASSERT_TRUE(RunInChild([&] {
        // The default name is relative, so the child moves into the test folder first; the
        // parent's own working folder does not change.
        if (chdir(dir.c_str()) != 0) return false;
        WriteLog("default %s", "name");
        return true;
    }));
    EXPECT_NE(ReadFile(m_dir + "/log.log").find("default name"), std::string::npos);

    const std::string missing = m_dir + "/no/such/dir/x";
    EXPECT_TRUE(RunInChild([&] {
        SetLogFile(missing.c_str());
        WriteLog("dropped");  // the entry is dropped, nothing breaks
        WriteLog("dropped again");
        return true;
    }));
    EXPECT_TRUE(RunInChild([&] {
        SetLogFile(std::string(1020, 'n').c_str());  // name and ".log" do not fit
        SetLogFile(nullptr);
        return true;
    }));
}

}  // namespace
