/*
 * Checks that the identifier is ten digits and a zero byte, the same on a second call and in a
 * forked process, and that the code block is 512 bytes of 0x01. Filler bytes behind the expected
 * end show whether a function writes too far. Null buffers have to give -1.
 */
#include <TermInfo.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string IdFromChildProcess()
{
    int fds[2];
    if (pipe(fds) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        char buf[QG_TERMINAL_ID_SIZE];
        TerminalID(buf);
        ssize_t n = write(fds[1], buf, sizeof(buf));
        // _exit skips the exit handlers and the flushing of stdio buffers that the child copied
        // from the test process.
        _exit(n == static_cast<ssize_t>(sizeof(buf)) ? 0 : 1);
    }
    // With this end still open in the parent, read would block for good if the child died without
    // writing.
    close(fds[1]);
    char buf[QG_TERMINAL_ID_SIZE] = {};
    ssize_t n = read(fds[0], buf, sizeof(buf));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != static_cast<ssize_t>(sizeof(buf)) || buf[10] != '\0') return "";
    return buf;
}

TEST(TerminalIDTest, TenDigitsZeroAndNothingMore)
{
    char buf[256];
    memset(buf, 'x', sizeof(buf));
    ASSERT_EQ(TerminalID(buf), 0);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(isdigit(static_cast<unsigned char>(buf[i]))) << i;
    EXPECT_EQ(buf[10], '\0');
    for (size_t i = 11; i < sizeof(buf); ++i) ASSERT_EQ(buf[i], 'x') << i;
}

TEST(TerminalIDTest, SameInEveryProcessAndCall)
{
    char first[QG_TERMINAL_ID_SIZE];
    char second[QG_TERMINAL_ID_SIZE];
    ASSERT_EQ(TerminalID(first), 0);
    ASSERT_EQ(TerminalID(second), 0);
    EXPECT_STREQ(first, second);
    EXPECT_EQ(IdFromChildProcess(), first);
}

TEST(GenTerminailIDTest, Fills512BytesOfOnes)
{
    unsigned char buf[600];
    memset(buf, 0xAB, sizeof(buf));
    ASSERT_EQ(GenTerminailID(buf), 0);
    for (int i = 0; i < QG_TERMINAL_CODE_SIZE; ++i) ASSERT_EQ(buf[i], 0x01) << i;
    for (size_t i = QG_TERMINAL_CODE_SIZE; i < sizeof(buf); ++i) ASSERT_EQ(buf[i], 0xAB) << i;
}

TEST(TermInfoNull, NullBuffersAreRefused)
{
    EXPECT_EQ(TerminalID(nullptr), -1);
    EXPECT_EQ(GenTerminailID(nullptr), -1);
}

}  // namespace
