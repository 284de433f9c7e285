// Helpers of a capture daemon, each run in a child process of the test: the
// pid lock, the port file, detaching, and SIGTERM removing the capture chain
// outside the signal handler.
#include "NetCapApi.h"
#include "NetCapDaemon.h"
#include "NetCapRuleMgr.h"
#include "NetfilterTestUtil.h"

#include <gtest/gtest.h>
#include <qg_testing/Sandbox.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tnfe_test::ReadFile;
using tnfe_test::ShellOk;
using tnfe_test::WriteFile;

const char* kEtc = "/opt/velmar/etc";
const char* kPidFile = "/opt/velmar/etc/authnetcap.pid";
const char* kPortFile = "/opt/velmar/etc/netcapport.cfg";

int ExitStatusOf(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QG_REQUIRE_MOUNT_SANDBOX();
        QG_REQUIRE_NET_SANDBOX();
        mkdir(kEtc, 0755);
    }
};

TEST_F(DaemonTest, PortFile)
{
    unlink(kPortFile);
    EXPECT_EQ(-1, ReadNetcapPort());
    const struct {
        const char* text;
        int port;
    } cases[] = {{"", -1}, {"12345\n", 12345}, {"10800", 10800}, {"abc\n12\n", 0}};
    for (const auto& c : cases) {
        WriteFile(kPortFile, c.text);
        EXPECT_EQ(c.port, ReadNetcapPort()) << c.text;
    }
}

TEST_F(DaemonTest, PidLockHeldAgainstSecondProcess)
{
    // The holder is a child of its own: any close of the file in a process
    // drops that process's lock, and the test reads the file.
    int ready[2], release[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(release));
    pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        close(release[1]);
        int rc = already_running();
        if (write(ready[1], "r", 1) != 1) _exit(2);
        char c;
        ssize_t ignored = read(release[0], &c, 1);
        (void)ignored;
        _exit(rc);
    }
    close(ready[1]);
    close(release[0]);
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    std::string written = ReadFile(kPidFile);
    EXPECT_EQ(std::to_string(holder) + std::string(1, '\0'), written);
    pid_t second = fork();
    if (second == 0) _exit(already_running());
    EXPECT_EQ(1, ExitStatusOf(second));
    EXPECT_EQ(written, ReadFile(kPidFile));
    close(release[1]);
    close(ready[0]);
    EXPECT_EQ(0, ExitStatusOf(holder));
    // Free again once the holder has ended.
    pid_t third = fork();
    if (third == 0) _exit(already_running());
    EXPECT_EQ(0, ExitStatusOf(third));
}

TEST_F(DaemonTest, DetachedDaemonLeavesSessionAndDescriptors)
{
    const std::string out = std::string(kEtc) + "/daemon.txt";
    unlink(out.c_str());
    pid_t child = fork();
    if (child == 0) {
        daemon_init();
        // In the daemon: all descriptors closed, not a session leader.
        int fd0 = fcntl(0, F_GETFD);
        mode_t mask = umask(022);
        std::string text = std::to_string(getpid()) + " " + std::to_string(getsid(0)) + " " +
                           std::to_string(fd0) + " " + std::to_string(mask) + "\n";
        std::string tmp = out + ".tmp";
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ssize_t ignored = write(fd, text.data(), text.size());
        (void)ignored;
        close(fd);
        rename(tmp.c_str(), out.c_str());
        _exit(0);
    }
    EXPECT_EQ(0, ExitStatusOf(child));
    struct stat st;
    while (stat(out.c_str(), &st) != 0) usleep(1000);
    long pid = 0, sid = 0, fd0 = 0, mask = 0;
    ASSERT_EQ(4, sscanf(ReadFile(out).c_str(), "%ld %ld %ld %ld", &pid, &sid, &fd0, &mask));
    EXPECT_NE(child, pid);
    EXPECT_NE(pid, sid);
    EXPECT_NE(getsid(0), sid);
    EXPECT_EQ(-1, fd0);
    EXPECT_EQ(0, mask);
}

TEST_F(DaemonTest, SigtermRemovesCaptureAndEnds)
{
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        sigaction_reg(SIGUSR1, nullptr);
        sigaction_reg(SIGTERM, nullptr);
        NC_NatInit(10960);
        CNetCapRuleMgr::Instance()->WaitRebuilt();
        if (write(ready[1], "r", 1) != 1) _exit(2);
        for (;;) pause();
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    EXPECT_TRUE(ShellOk("iptables -t nat -S AuthGatewayNetCapRule"));
    // Other signals are ignored; SIGTERM ends the process with status 0
    // once the chain is gone.
    kill(child, SIGUSR1);
    kill(child, SIGTERM);
    EXPECT_EQ(0, ExitStatusOf(child));
    EXPECT_FALSE(ShellOk("iptables -t nat -S AuthGatewayNetCapRule"));
    EXPECT_FALSE(ShellOk("iptables -t nat -C OUTPUT -j AuthGatewayNetCapRule"));
}

}  // namespace
