// Load test of the local SOCKS proxy: set-up of thousands of concurrent
// connections, round-trip latency and bulk throughput through the proxy,
// against a direct connection and microsocks in the same run; memory per
// idle connection of both proxies. The proxy connects directly only to far
// hosts, so the echo target is reached at a far address that a network
// namespace of the benchmark's own maps to it (the same path for all three).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchStart.h"
#include "ProxyAcceptCommand.h"
#include "ProxyRelay.h"
#include "qg_testing/TestPaths.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kConns = 2000;
const int kRounds = 2000;
const size_t kBulk = 256 << 20;
const int kBulkRounds = 5;
const size_t kMicrosocksBulk = 32 << 20;  // a thread per connection, slow

double Secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

int Listen(int* port) { return qgbench::ListenLoopback(port, 4096); }

const char kFarHost[] = "10.252.0.5";
const unsigned char kFarBytes[4] = {10, 252, 0, 5};

// The far address goes out of a veth pair and is mapped to 127.0.0.1.
bool MapFarHostToLoopback()
{
    const char* const steps[] = {
        "ip link add qgfar0 type veth peer name qgfar1", "ip link set qgfar1 up", "ip link set qgfar0 up",
        "ip addr add 10.252.1.1/32 dev qgfar0", "ip route add 10.252.0.0/24 dev qgfar0 src 10.252.1.1",
        "iptables -t nat -A OUTPUT -d 10.252.0.5 -p tcp -j DNAT --to-destination 127.0.0.1"};
    for (const char* step : steps)
        if (system(step) != 0) return false;
    return true;
}

int ConnectTo(const char* ip, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(port);
    if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

int Connect(int port) { return ConnectTo("127.0.0.1", port); }

bool ReadN(int fd, char* p, size_t n)
{
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= r;
    }
    return true;
}

// The echo target: one epoll thread.
void EchoServer(int lfd, std::atomic<bool>* stop)
{
    int ep = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    std::vector<epoll_event> evs(512);
    static char buf[65536];
    while (!*stop) {
        int n = epoll_wait(ep, evs.data(), (int)evs.size(), 100);
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == lfd) {
                int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                epoll_event ce{};
                ce.events = EPOLLIN;
                ce.data.fd = c;
                epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
                continue;
            }
            ssize_t r = read(fd, buf, sizeof(buf));
            if (r <= 0) {
                close(fd);
                continue;
            }
            ssize_t off = 0;
            while (off < r) {
                ssize_t w = write(fd, buf + off, r - off);
                if (w <= 0) break;
                off += w;
            }
        }
    }
    close(ep);
}

// A connection to the echo target: direct (proxyPort 0) or via SOCKS5.
int Open(int proxyPort, int echoPort)
{
    if (proxyPort == 0) return ConnectTo(kFarHost, echoPort);
    int fd = Connect(proxyPort);
    if (fd < 0) return -1;
    // Greeting and request in turn: microsocks takes one message per read.
    unsigned char greet[3] = {5, 1, 0};
    unsigned char req[10] = {5, 1, 0, 1, kFarBytes[0], kFarBytes[1], kFarBytes[2], kFarBytes[3],
                             (unsigned char)(echoPort >> 8), (unsigned char)echoPort};
    char reply[10];
    if (write(fd, greet, sizeof(greet)) != sizeof(greet) || !ReadN(fd, reply, 2) ||
        write(fd, req, sizeof(req)) != sizeof(req) || !ReadN(fd, reply, 10) || reply[1] != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

long RssKb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    }
    return 0;
}

struct Result {
    double setup = 0, rtt = 0, mbps = 0, kbPerConn = 0, cpuMsPerMb = 0;
    int opened = 0;
    std::vector<int> bulkFds;
};

// Through our relay in each turn: its throughput over direct TCP's in the
// same turn, and the loops' CPU time and wake-ups per MB moved.
struct Turns {
    std::vector<double> ratio, loopMsPerMb, loopWakesPerMb;
};

double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

Result Measure(const char* name, int proxyPort, int echoPort, pid_t proxyPid)
{
    Result r;
    fprintf(stderr, "%s: opening %d connections\n", name, kConns);
    long rss0 = proxyPid > 0 ? RssKb(proxyPid) : 0;
    auto t0 = Clock::now();
    std::vector<int> fds;
    for (int i = 0; i < kConns; i++) {
        int fd = Open(proxyPort, echoPort);
        if (fd >= 0) fds.push_back(fd);
    }
    r.setup = Secs(t0);
    r.opened = (int)fds.size();
    usleep(300000);
    long rss1 = proxyPid > 0 ? RssKb(proxyPid) : 0;
    if (proxyPid > 0 && r.opened > 0) r.kbPerConn = double(rss1 - rss0) / r.opened;

    // Round trips of 64 bytes, spread over every open connection, after each
    // connection's first block: the relay holds the first block from the
    // channel for 100 ms, which is no cost of relaying. The first blocks go
    // out together, so their holds overlap.
    char msg[64] = {0}, back[64];
    std::vector<int> written, warm;
    for (int fd : fds)
        if (write(fd, msg, sizeof(msg)) == sizeof(msg)) written.push_back(fd);
    for (int fd : written)
        if (ReadN(fd, back, sizeof(back))) warm.push_back(fd);
    t0 = Clock::now();
    for (int i = 0; i < kRounds && !warm.empty(); i++) {
        int fd = warm[i % warm.size()];
        if (write(fd, msg, sizeof(msg)) != sizeof(msg) || !ReadN(fd, back, sizeof(back))) break;
    }
    r.rtt = Secs(t0) / kRounds * 1e6;
    fprintf(stderr, "%s: round trips done\n", name);

    // Bulk: measured in turns with the other paths (BulkInTurns) on the
    // first four connections, kept open for it.
    for (size_t i = 4; i < fds.size(); i++) close(fds[i]);
    fds.resize(std::min<size_t>(fds.size(), 4));
    r.bulkFds = fds;
    printf("%-10s %5d conns  set-up %6.3f s  rtt %7.1f us  idle %6.1f kB/conn\n", name, r.opened, r.setup, r.rtt,
           r.kbPerConn);
    return r;
}

// CPU time (ns) and wake-ups (voluntary switches) of the relay's loops
// (threads named qgrelay) so far: what relaying costs, whatever else the
// machine runs meanwhile.
struct LoopUse {
    double cpuNs = 0;
    long wakes = 0;
};
LoopUse RelayLoopUse()
{
    LoopUse u;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return u;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(task + "/comm"), comm);
        if (comm != "qgrelay") continue;
        std::ifstream sched(task + "/schedstat");
        double ns = 0;
        sched >> ns;
        u.cpuNs += ns;
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) u.wakes += atol(line.c_str() + 24);
    }
    closedir(d);
    return u;
}

// Four connections each move a quarter of bytes, 256 kB out and back at a
// time (a single-threaded echo and a blocking relay cannot deadlock); MB/s.
double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The process's CPU time per MB moved (clients, echo and, through our proxy,
// the relay loops): a figure a busy machine changes less than the time.
double Bulk(const std::vector<int>& fds, size_t bytes, double* cpuPerMb = nullptr)
{
    const double cpu0 = CpuSeconds();
    auto t0 = Clock::now();
    std::vector<std::thread> th;
    std::atomic<bool> failed{false};
    for (int fd : fds) {
        th.emplace_back([fd, bytes, &failed] {
            std::vector<char> out(256 << 10, 'b'), in(out.size());
            for (size_t done = 0; done < bytes / 4; done += out.size()) {
                if (write(fd, out.data(), out.size()) != (ssize_t)out.size() || !ReadN(fd, in.data(), in.size())) {
                    failed = true;
                    break;
                }
            }
        });
    }
    for (auto& t : th) t.join();
    const double seconds = Secs(t0);
    if (cpuPerMb != nullptr) *cpuPerMb = (CpuSeconds() - cpu0) / (bytes / 1e6) * 1e3;
    return failed || fds.size() < 4 ? 0 : bytes / seconds / 1e6;
}

// Direct and through our relay in turn, the best of each and the ratio of
// each turn: a load change on a busy machine lands on both sides of a
// turn's ratio.
Turns BulkInTurns(Result& direct, Result& ours)
{
    Turns t;
    const double mb = kBulk / 1e6;
    for (int round = 0; round < kBulkRounds; round++) {
        double cpu = 0;
        const double d = Bulk(direct.bulkFds, kBulk, &cpu);
        direct.mbps = std::max(direct.mbps, d);
        direct.cpuMsPerMb = round == 0 ? cpu : std::min(direct.cpuMsPerMb, cpu);
        const LoopUse before = RelayLoopUse();
        const double o = Bulk(ours.bulkFds, kBulk, &cpu);
        const LoopUse after = RelayLoopUse();
        ours.mbps = std::max(ours.mbps, o);
        ours.cpuMsPerMb = round == 0 ? cpu : std::min(ours.cpuMsPerMb, cpu);
        if (d <= 0 || o <= 0) continue;
        t.ratio.push_back(o / d);
        t.loopMsPerMb.push_back((after.cpuNs - before.cpuNs) / 1e6 / mb);
        t.loopWakesPerMb.push_back((after.wakes - before.wakes) / mb);
        fprintf(stderr, "bulk turn %d: direct %.0f MB/s, ours %.0f MB/s (%.2f); relay loops %.2f ms and %.1f wake-ups per MB\n",
                round, d, o, o / d, t.loopMsPerMb.back(), t.loopWakesPerMb.back());
    }
    return t;
}

}  // namespace

int main(int, char** argv)
{
    if (getenv("QG_NS_NET") == nullptr) {
        execl(QG_NSRUN, QG_NSRUN, "--net", "--", argv[0], static_cast<char*>(nullptr));
        perror("nsrun");
        return 1;
    }
    if (!MapFarHostToLoopback()) {
        fprintf(stderr, "could not map the far address in the namespace\n");
        return 1;
    }
    qgbench::StartLoadBench();

    int echoPort = 0, proxyPort = 0, msPort = 0;
    int echoFd = Listen(&echoPort);
    std::atomic<bool> stop{false};
    std::thread echo(EchoServer, echoFd, &stop);

    int proxyFd = Listen(&proxyPort);
    CSocksProxyCommand cmd(proxyFd, 4);
    std::thread pump([&] {
        while (!stop) {
            pollfd p{proxyFd, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) cmd.readEventReceived();
        }
    });

    close(Listen(&msPort));
    pid_t ms = fork();
    if (ms == 0) {
        std::string port = std::to_string(msPort);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", port.c_str(), (char*)nullptr);
        _exit(127);
    }
    for (int i = 0; i < 200; i++) {
        int c = Connect(msPort);
        if (c >= 0) {
            close(c);
            break;
        }
        usleep(10000);
    }

    Result direct = Measure("direct", 0, echoPort, 0);
    Result ours = Measure("ours", proxyPort, echoPort, getpid());
    Result micro = Measure("microsocks", msPort, echoPort, ms);
    const Turns turns = BulkInTurns(direct, ours);
    micro.mbps = Bulk(micro.bulkFds, kMicrosocksBulk);
    printf("bulk (best of %d in turn): direct %.1f MB/s, ours %.1f MB/s; microsocks %.1f MB/s\n", kBulkRounds,
           direct.mbps, ours.mbps, micro.mbps);
    printf("bulk CPU of this process: direct %.2f ms/MB, ours %.2f ms/MB (the relay's own %.2f ms/MB)\n",
           direct.cpuMsPerMb, ours.cpuMsPerMb, ours.cpuMsPerMb - direct.cpuMsPerMb);
    printf("relay loops in bulk (median of turns): %.2f ms CPU and %.1f wake-ups per MB\n", Median(turns.loopMsPerMb),
           Median(turns.loopWakesPerMb));
    for (const Result* r : {&direct, &ours, &micro})
        for (int fd : r->bulkFds) close(fd);
    printf("added rtt: ours %.1f us, microsocks %.1f us; ratio %.2f\n", ours.rtt - direct.rtt, micro.rtt - direct.rtt,
           (ours.rtt - direct.rtt) / (micro.rtt - direct.rtt));
    printf("throughput ratio: ours/direct %.2f best of each, %.2f median of the turns (aim >= 0.9), ours/microsocks %.2f\n",
           ours.mbps / direct.mbps, Median(turns.ratio), ours.mbps / micro.mbps);
    printf("set-up ratio (ours/microsocks, lower is faster): %.2f\n", ours.setup / micro.setup);
    printf("memory per idle connection: ours %.1f kB, microsocks %.1f kB\n", ours.kbPerConn, micro.kbPerConn);

    kill(ms, SIGTERM);
    waitpid(ms, nullptr, 0);
    stop = true;
    pump.join();
    echo.join();
    return 0;
}
