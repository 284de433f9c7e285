// Programs run by argument vector: words reach the program whole, shell
// syntax has no effect, and failures are told apart.
#include "CommandRunner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(CommandRunner, ArgumentsReachProgramUnchanged)
{
    std::string out;
    const char* marker = "/tmp/tnfe-runner-marker";
    unlink(marker);
    ASSERT_EQ(tnfe::kRunDone,
              tnfe::RunCommand({"printf", "%s|", "a b", "x; touch /tmp/tnfe-runner-marker", "$(id)"}, &out));
    EXPECT_EQ("a b|x; touch /tmp/tnfe-runner-marker|$(id)|", out);
    struct stat st;
    EXPECT_NE(0, stat(marker, &st));
}

TEST(CommandRunner, ErrorsAreReadAndReported)
{
    std::string out;
    EXPECT_EQ(tnfe::kRunFailed, tnfe::RunCommand({"ls", "/no/such/dir"}, &out));
    EXPECT_NE(std::string::npos, out.find("/no/such/dir")) << out;
    EXPECT_EQ(tnfe::kRunFailed, tnfe::RunCommand({"false"}, &out));
    EXPECT_EQ(tnfe::kRunNotStarted, tnfe::RunCommand({"/no/such/program"}, &out));
    EXPECT_EQ(tnfe::kRunNotStarted, tnfe::RunCommand({"no-such-program-here"}, &out));
    EXPECT_EQ(tnfe::kRunNotStarted, tnfe::RunCommand({}, &out));
    // Output larger than a pipe holds is read whole.
    ASSERT_EQ(tnfe::kRunDone, tnfe::RunCommand({"head", "-c", "200000", "/dev/zero"}, &out));
    EXPECT_EQ(200000u, out.size());
}

TEST(CommandRunner, ProgramPastTheLimitIsKilled)
{
    struct Row {
        const char* what;
        tnfe::CArgv argv;
    } rows[] = {
        {"still running", {"sh", "-c", "echo started; exec sleep 60"}},
        // The program ends, but what it started keeps its output open.
        {"output held open", {"sh", "-c", "echo started; sleep 30 & exit 0"}},
    };
    for (const Row& row : rows) {
        std::string out;
        EXPECT_EQ(tnfe::kRunTimedOut, tnfe::RunCommand(row.argv, &out, 1000)) << row.what;
    }
    std::string out;
    EXPECT_EQ(tnfe::kRunDone, tnfe::RunCommand({"sh", "-c", "sleep 0.2; echo done"}, &out, 20000));
    EXPECT_EQ("done\n", out);
}

TEST(CommandRunner, ChildInheritsNoDescriptorOfHost)
{
    int fd = dup2(STDERR_FILENO, 77);  // no close-on-exec
    ASSERT_EQ(77, fd);
    std::string out;
    ASSERT_EQ(tnfe::kRunDone, tnfe::RunCommand({"ls", "/proc/self/fd"}, &out));
    close(fd);
    EXPECT_EQ(std::string::npos, out.find("77")) << out;
    EXPECT_NE(std::string::npos, out.find("2\n")) << out;
}

}  // namespace
