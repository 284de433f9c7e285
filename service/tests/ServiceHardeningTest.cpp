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
#include <sys/stat.h>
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

// Connections of a flood, each sending one byte once connected: with the
// short listen queue, a handshake finished while the queue was full only
// reaches the service with data. Closed however the test ends.
class CFlood {
public:
    ~CFlood() { Close(); }
    bool Grow(int port, int count)
    {
        for (int i = 0; i < count; ++i) {
            int fd = ConnectNoWait(port);
            if (fd < 0) return false;
            m_fds.push_back(fd);
            m_sent.push_back(false);
        }
        return true;
    }
    void SendWhereConnected()
    {
        for (size_t i = 0; i < m_fds.size(); ++i) {
            pollfd p{m_fds[i], POLLOUT, 0};
            if (!m_sent[i] && poll(&p, 1, 0) == 1) m_sent[i] = send(m_fds[i], "x", 1, MSG_NOSIGNAL) == 1;
        }
    }
    void Close()
    {
        for (int fd : m_fds) close(fd);
        m_fds.clear();
        m_sent.clear();
    }
    size_t Size() const { return m_fds.size(); }

private:
    std::vector<int> m_fds;
    std::vector<bool> m_sent;
};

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

// Waits until the service holds no connection of its listener on port
// (closed by the service: ss lists none with that local port).
bool WaitNoConnections(int port, int limitSec)
{
    for (int i = 0; i < limitSec * 10; ++i) {
        if (Output("ss -tnH '( sport = :" + std::to_string(port) + " )'").empty()) return true;
        usleep(100 * 1000);
    }
    return false;
}

// Waits until the listener on port has no connection left in its accept
// queue (the kernel's count, ss's Recv-Q of a listening socket).
bool WaitAcceptQueueEmpty(int port, int limitSec)
{
    for (int i = 0; i < limitSec * 10; ++i) {
        std::istringstream in(Output("ss -ltnH 'sport = :" + std::to_string(port) + "'"));
        std::string state;
        int queued = -1;
        if (in >> state >> queued && queued == 0) return true;
        usleep(100 * 1000);
    }
    return false;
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
    ASSERT_GE(saved.rlim_max, 1024u);  // the flood's 800 connections at most
    rlimit low{64, saved.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    CServiceProcess svc;
    svc.Start({});
    rlimit mine{saved.rlim_max, saved.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &mine));
    ASSERT_TRUE(CServiceProcess::WaitListening(kCommandPort)) << svc.Stderr();
    ASSERT_TRUE(CServiceProcess::WaitListening(kNetCapPort)) << svc.Stderr();
    ASSERT_TRUE(CServiceProcess::WaitLog("VelMarCoreService join begin!"));
    // Each handler runs to its end once before the exhaustion: UBSan's first
    // type check of a class needs a descriptor of its own (it probes memory
    // through a pipe) and, without one, reports a bad type and stops the
    // service. Connecting is not enough: the service must have served and
    // closed both connections before the flood starts.
    int warm = CServiceProcess::Connect(kCommandPort);
    ASSERT_GE(warm, 0);
    ASSERT_EQ(1, send(warm, "x", 1, MSG_NOSIGNAL));
    close(warm);
    ASSERT_TRUE(WaitNoConnections(kCommandPort, 20)) << Output("ss -tn");
    warm = CServiceProcess::Connect(kNetCapPort);
    ASSERT_GE(warm, 0);
    ASSERT_TRUE(ClosedByPeer(warm, 20)) << "capture port connection not closed";
    close(warm);

    // Connections keep coming until the service notes its own exhaustion:
    // on a slow machine a single burst may leave it short of the limit while
    // the dropped handshakes back off.
    const char* const exhausted = "No descriptor left for a new connection";
    CFlood flood;
    bool noted = false;
    for (int round = 0; round < 40 && !noted; ++round) {
        ASSERT_TRUE(flood.Grow(kCommandPort, 20)) << errno;
        usleep(100 * 1000);
        flood.SendWhereConnected();
        noted = CServiceProcess::WaitLog(exhausted, 1);
    }
    ASSERT_TRUE(noted) << "not noted after " << flood.Size() << " connections; running " << svc.Running() << ", "
                       << OpenDescriptors(svc.Pid()) << " open\n" << svc.Stderr() << CServiceProcess::Log();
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

    flood.Close();
    ASSERT_TRUE(svc.Running()) << svc.Stderr();
    // Recovered once a new command connection is taken off the queue and kept
    // (a shed one is closed at once); the flood's end may take a few tries.
    bool kept = false;
    for (int i = 0; i < 30 && !kept && svc.Running(); ++i) {
        int fresh = CServiceProcess::Connect(kCommandPort);
        ASSERT_GE(fresh, 0) << errno << " " << svc.Running() << svc.Stderr();
        kept = WaitAcceptQueueEmpty(kCommandPort, 1) && !ClosedByPeer(fresh, 1);
        close(fresh);
    }
    EXPECT_TRUE(kept) << "no command connection accepted and kept within 30 tries after the flood\n"
                      << OpenDescriptors(svc.Pid()) << " open\n" << Output("ss -ltn");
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
            if (port == kCommandPort) {
                ASSERT_EQ(1, write(fd, "x", 1));
            }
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

// A link placed where the service writes its log or pid file is not
// written through: with one at the pid file the service does not start, with
// one at the log it runs without the file. The link targets stay as they were.
TEST_F(ServiceHardeningTest, LinksAtTheLogAndPidFileAreNotWrittenThrough)
{
    const std::string logFile = "/opt/velmar/data/VelMarServiceRunLog.txt";
    for (const std::string& link : {std::string(kPidFile), logFile}) {
        SCOPED_TRACE(link);
        CServiceProcess::ClearRoot();
        const std::string target = "/opt/velmar/link-target";
        FILE* f = fopen(target.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs("keep", f);
        fclose(f);
        mkdir(link.substr(0, link.rfind('/')).c_str(), 0755);  // may be there already
        ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
        CServiceProcess svc;
        ASSERT_TRUE(svc.Start({}));
        if (link == kPidFile) {
            EXPECT_NE(0, svc.Wait()) << svc.Stdout();
        } else {
            ASSERT_TRUE(CServiceProcess::WaitListening(kCommandPort)) << svc.Stdout() << svc.Stderr();
            ExpectCleanStop(svc);
        }
        EXPECT_EQ("keep", CServiceProcess::Read(target));
    }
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
