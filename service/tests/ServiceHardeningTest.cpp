// The running service against a hostile local user: descriptor exhaustion,
// peers that vanish, connection floods, a launcher whose output goes away.
// Each case in a fresh installation root and network namespace.
#include "ServiceProcess.h"

#include "Base/eventloop/ListenerAccept.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <qg_testing/Sandbox.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const int kCommandPort = 10318;
const int kNetCapPort = 10800;
const char* const kPidFile = "/opt/velmar/etc/TvnAuthService.pid";

// Starts connecting without waiting for the service to accept.
int ConnectNoWait(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the service closed the connection (end of stream) within limitSec.
bool ClosedByPeer(int fd, int limitSec)
{
    for (int i = 0; i < limitSec * 10; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            char c;
            ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        }
    }
    return false;
}

int OpenDescriptors(pid_t pid)
{
    int n = 0;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Waits until the service holds at least (or, with atMost, at most) count descriptors.
bool WaitDescriptors(pid_t pid, int count, bool atMost)
{
    for (int i = 0; i < 400; ++i) {
        int n = OpenDescriptors(pid);
        if (atMost ? n <= count : n >= count) return true;
        usleep(50 * 1000);
    }
    return false;
}

// CPU time the process used, in clock ticks (all its threads).
long CpuTicks(pid_t pid)
{
    std::string stat = CServiceProcess::Read("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream in(stat.substr(end + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

int CountOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string Output(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    if (p != nullptr) pclose(p);
    return out;
}

class ServiceHardeningTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QG_REQUIRE_MOUNT_SANDBOX();
        QG_REQUIRE_NET_SANDBOX();
        CServiceProcess::ClearRoot();
    }

    void StartService(CServiceProcess& svc)
    {
        ASSERT_TRUE(svc.Start({}));
        ASSERT_TRUE(CServiceProcess::WaitListening(kCommandPort)) << svc.Stdout() << svc.Stderr();
        ASSERT_TRUE(CServiceProcess::WaitListening(kNetCapPort)) << CServiceProcess::Log();
        ASSERT_TRUE(CServiceProcess::WaitLog("VelMarCoreService join begin!"));
    }

    static void ExpectCleanStop(CServiceProcess& svc)
    {
        EXPECT_EQ(0, svc.Stop(SIGTERM)) << svc.Stderr();
        EXPECT_EQ(std::string::npos, svc.Stderr().find("Sanitizer")) << svc.Stderr();
    }
};

// With no descriptor left, a listener stays readable: a loop that retries at
// once spins a core and starves the other listener. The service must stay
// near idle, still answer the other port, and accept again once
// descriptors are free.
TEST_F(ServiceHardeningTest, DescriptorExhaustionBacksOffAndRecovers)
{
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    ASSERT_GE(saved.rlim_max, 1024u);
    rlimit low{64, saved.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    CServiceProcess svc;
    svc.Start({});
    rlimit mine{saved.rlim_max, saved.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &mine));
    ASSERT_TRUE(CServiceProcess::WaitListening(kCommandPort)) << svc.Stderr();
    // Each handler runs once before the exhaustion: the sanitizers' first
    // type check of an object needs a descriptor of its own.
    ASSERT_TRUE(CServiceProcess::WaitListening(kNetCapPort)) << svc.Stderr();
    ASSERT_TRUE(CServiceProcess::WaitLog("VelMarCoreService join begin!"));
    int idle = OpenDescriptors(svc.Pid());

    // Each client sends a byte: with the short listen queue, a handshake
    // finished while the queue was full only reaches the service with data.
    std::vector<int> flood;
    for (int i = 0; i < 300; ++i) {
        int fd = ConnectNoWait(kCommandPort);
        ASSERT_GE(fd, 0);
        flood.push_back(fd);
    }
    for (int fd : flood) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 5000);
        send(fd, "x", 1, MSG_NOSIGNAL);
    }
    // Near the limit (some descriptors may be held by threads that start);
    // the rest of the flood keeps coming.
    ASSERT_TRUE(WaitDescriptors(svc.Pid(), static_cast<int>(low.rlim_cur) - 8, false))
        << OpenDescriptors(svc.Pid()) << " open\n" << CServiceProcess::Log();
    sleep(1);

    // A spinning loop uses a whole core: about 100 ticks a second.
    long before = CpuTicks(svc.Pid());
    sleep(2);
    long used = CpuTicks(svc.Pid()) - before;
    EXPECT_LT(used, 2 * sysconf(_SC_CLK_TCK) / 4) << "ticks in 2 s";

    // The other listener is served: its connection is closed at once, not left waiting.
    int other = ConnectNoWait(kNetCapPort);
    ASSERT_GE(other, 0);
    EXPECT_TRUE(ClosedByPeer(other, 20));
    close(other);
    EXPECT_NE(std::string::npos, CServiceProcess::Log().find("No descriptor left for a new connection"));

    for (int fd : flood) close(fd);
    ASSERT_TRUE(svc.Running()) << svc.Stderr();
    ASSERT_TRUE(WaitDescriptors(svc.Pid(), idle + 1, true)) << OpenDescriptors(svc.Pid());
    int settled = OpenDescriptors(svc.Pid());
    int fresh = CServiceProcess::Connect(kCommandPort);
    ASSERT_GE(fresh, 0) << errno << " " << svc.Running() << svc.Stderr();
    EXPECT_TRUE(WaitDescriptors(svc.Pid(), settled + 1, false));
    EXPECT_FALSE(ClosedByPeer(fresh, 1));
    close(fresh);
    ExpectCleanStop(svc);
}

// A peer that vanished without a reset is found by keep-alive probes.
TEST_F(ServiceHardeningTest, CommandConnectionsCarryKeepAlive)
{
    CServiceProcess svc;
    StartService(svc);
    int fd = CServiceProcess::Connect(kCommandPort);
    ASSERT_GE(fd, 0);
    std::smatch m;
    std::string out;
    std::regex timer(R"(timer:\(keepalive,(\d+)(ms|sec|min),\d+\))");
    for (int i = 0; i < 200 && !std::regex_search(out, m, timer); ++i) {
        usleep(50 * 1000);
        out = Output("ss -tnoH state established '( sport = :10318 )'");
    }
    ASSERT_TRUE(std::regex_search(out, m, timer)) << out;
    EXPECT_NE("min", m[2].str()) << out;
    if (m[2] == "sec") {
        EXPECT_LE(std::stoi(m[1]), kKeepAliveIdleSec) << out;
    }
    close(fd);
    ExpectCleanStop(svc);
}

// One line per connection would let a local flood fill the disk: at most 30
// such lines a minute are written.
TEST_F(ServiceHardeningTest, ConnectionFloodsDoNotFloodTheLog)
{
    CServiceProcess svc;
    StartService(svc);
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int port : {kNetCapPort, kCommandPort}) {
        for (int i = 0; i < (port == kNetCapPort ? 300 : 100); ++i) {
            int fd = CServiceProcess::Connect(port);
            ASSERT_GE(fd, 0);
            if (port == kCommandPort) ASSERT_EQ(1, write(fd, "x", 1));
            close(fd);
        }
    }
    ExpectCleanStop(svc);
    clock_gettime(CLOCK_MONOTONIC, &end);
    // Every minute the flood touched has its own 30 lines.
    int minutes = static_cast<int>((end.tv_sec - start.tv_sec) / 60) + 2;
    std::string log = CServiceProcess::Log();
    // Plain connections to the capture port carry no original destination.
    int netCapLines = CountOf(log, "Get Org DestAddr Fault.") + CountOf(log, "GetDestAddr Failed!") +
                      CountOf(log, "DataTransfer Failed!");
    EXPECT_GE(CountOf(log, "GetDestAddr Failed!"), 1);
    EXPECT_LE(netCapLines, 30 * minutes) << minutes;
    EXPECT_LE(CountOf(log, "UI connection "), 30 * minutes) << minutes;
}

// "-d | head -1": the reader goes away after the first line. The daemon
// must keep running with its standard streams on /dev/null.
TEST_F(ServiceHardeningTest, DaemonOutlivesALauncherOutputThatGoesAway)
{
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t starter = fork();
    if (starter == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        signal(SIGPIPE, SIG_DFL);
        std::string prog = CServiceProcess::Program();
        execl(prog.c_str(), prog.c_str(), "-d", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char c = 0;
    while (c != '\n' && read(out[0], &c, 1) == 1) {
    }
    close(out[0]);
    int status = 0;
    waitpid(starter, &status, 0);
    ASSERT_TRUE(CServiceProcess::WaitListening(kCommandPort)) << CServiceProcess::Log();
    pid_t daemon = atoi(CServiceProcess::Read(kPidFile).c_str());
    ASSERT_GT(daemon, 0);
    for (int fd = 0; fd <= 2; ++fd) {
        char target[256] = {};
        std::string link = "/proc/" + std::to_string(daemon) + "/fd/" + std::to_string(fd);
        ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0) << fd;
        EXPECT_STREQ("/dev/null", target) << fd;
    }
    // It still answers and stops cleanly.
    int fd = CServiceProcess::Connect(kCommandPort);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    ASSERT_EQ(0, kill(daemon, SIGTERM));
    EXPECT_TRUE(CServiceProcess::WaitLog("QuillGate Service end!"));
    for (int i = 0; i < 400 && kill(daemon, 0) == 0; ++i) usleep(50 * 1000);
    EXPECT_NE(0, kill(daemon, 0));
}

}  // namespace
