// Load test of the command channel: 200 concurrent clients, each doing
// connect, command 22, reply, close in a loop; round trips per second and
// p99 latency of the service's channel (its event loops, factory and
// handler, logging at its usual level) against a minimal epoll server of
// the same framing with as many worker threads, in the same run. Then the
// service program's start with a long gateway list (StartBench.cpp).
#include "BenchStart.h"
#include "ReferenceServer.h"
#include "StartBench.h"
#include "UICommandPort.h"
#include "ep_event.h"
#include "ep_event_base.h"
#include "v4_thread.h"

#include <TvnLog.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const int kClients = 200;
const int kPerClient = 100;
// The service serves commands on all of its three workers but the last.
const int kWorkers = 2;
// Both servers listen alike; the service's own listener keeps a backlog of 1.
const int kBacklog = 256;
const int kClientWaitSec = 5;
// Each side runs once per round, in turns, so that a machine busy with
// other work slows every side alike; the ratios printed are the medians.
const int kRounds = 5;

struct Result {
    double cpuUs = 0;  // server CPU per request
    double rps = 0;
    double p50us = 0;
    double p99us = 0;
    int failed = 0;
};

int Listen(int* port) { return qgbench::ListenLoopback(port, kBacklog, SOCK_NONBLOCK); }

// One round trip: connect, command 22, the whole reply, the close.
bool RoundTrip(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval wait = {kClientWaitSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    uint32_t req[3] = {htonl(1), htonl(22), 0};
    ok = ok && send(fd, req, sizeof(req), MSG_NOSIGNAL) == sizeof(req);
    char buf[512];
    size_t got = 0;
    while (ok) {
        ssize_t n = recv(fd, buf + got, sizeof(buf) - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (got == sizeof(buf)) break;
    }
    uint32_t len = 0;
    if (got >= 12) memcpy(&len, buf + 8, 4);
    close(fd);
    return ok && got >= 12 && got == 12 + ntohl(len);
}

// Runs the clients against port; serverCpu() gives the CPU seconds the
// server's threads have used so far.
Result Drive(const char* name, int port, const std::function<double()>& serverCpu)
{
    double cpu0 = serverCpu();
    std::vector<std::vector<double>> lat(kClients);
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            for (int k = 0; k < kPerClient; ++k) {
                Clock::time_point t0 = Clock::now();
                if (!RoundTrip(port)) ++failed;
                lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    }
    for (std::thread& t : clients) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    Result r;
    r.rps = all.size() / secs;
    r.p50us = all[all.size() / 2];
    r.p99us = all[all.size() * 99 / 100];
    r.failed = failed;
    r.cpuUs = (serverCpu() - cpu0) / all.size() * 1e6;
    printf("%-10s %d clients x %d: %9.0f req/s  p50 %8.1f us  p99 %8.1f us  server CPU %5.1f us/req  failed %d\n",
           name, kClients, kPerClient, r.rps, r.p50us, r.p99us, r.cpuUs, r.failed);
    return r;
}

// "median (lowest-highest)" of the rounds' ratios.
std::string Spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    char text[64];
    snprintf(text, sizeof(text), "%.2f (%.2f-%.2f)", v[v.size() / 2], v.front(), v.back());
    return text;
}

// The service's arrangement: a listen loop and worker loops; what is added
// without a loop is spread round robin over the workers.
class CBenchHub : public IEventBaseHub {
public:
    ep_event_base* GetEventPoll() override { return listen; }
    ep_event_base* GetWorkEventPoll(int events) override
    {
        if (events & EventPoll::EVENT_LISTEN) return listen;
        return workers[m_next.fetch_add(1) % workers.size()];
    }
    ep_event_base* listen = nullptr;
    std::vector<ep_event_base*> workers;

private:
    std::atomic<unsigned> m_next{0};
};

void* RunLoop(void* arg)
{
    ep_event_base* base = static_cast<ep_event_base*>(arg);
    base->base_thread_id = v4_curent_thread_id();
    base->ep_loop();
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "--start-row") == 0) return StartRowInside();
    // The start row alone.
    if (argc > 1 && strcmp(argv[1], "--start") == 0) return RunStartRow(argv[0]);
    qgbench::StartLoadBench();
    char logPath[] = "/tmp/command-bench-log.XXXXXX";
    int logFd = mkstemp(logPath);
    if (logFd >= 0) close(logFd);
    V4LOG_SetLogPath(logPath);
    V4LOG_SetLogLevel(V4LOG_INFO);

    CBenchHub hub;
    std::vector<ep_event_base*> bases;
    for (int i = 0; i <= kWorkers; ++i) {
        ep_event_base* b = new ep_event_base();
        b->setName(i == 0 ? "bench listen" : "bench worker");
        b->init();
        bases.push_back(b);
    }
    hub.listen = bases[0];
    hub.workers.assign(bases.begin() + 1, bases.end());
    EP_SetEventBaseHub(&hub);
    std::vector<std::thread> loops;
    for (ep_event_base* b : bases) loops.emplace_back(RunLoop, b);

    int ourPort = 0, refPort = 0;
    int ourFd = Listen(&ourPort);
    // Watched as the service watches its port: by the workers that serve commands.
    CUICommandPort port;
    if (port.Open(ourFd, hub.workers) != 0) {
        fprintf(stderr, "the command port could not be watched\n");
        _exit(1);
    }
    int refFd = Listen(&refPort);
    CReferenceServer reference(refFd, kWorkers);

    // Warm both up, then measure in turns: the reference, ours at the
    // service's usual INFO level, and ours with the log file taking errors
    // only (what the information lines per request cost).
    for (int i = 0; i < 200; ++i) {
        RoundTrip(ourPort);
        RoundTrip(refPort);
    }
    auto refCpu = [&reference] { return reference.CpuSeconds(); };
    auto ourCpu = [&loops] { return qgbench::ThreadsCpuSeconds(loops); };
    std::vector<double> rps, rpsQuiet, p99, p99Quiet, cpu, cpuQuiet;
    int failed = 0;
    for (int round = 0; round < kRounds; ++round) {
        V4LOG_SetLogLevel(V4LOG_INFO);
        Result ref = Drive("reference", refPort, refCpu);
        Result ours = Drive("ours", ourPort, ourCpu);
        V4LOG_SetLogLevel(V4LOG_ERROR);
        Result quiet = Drive("ours,quiet", ourPort, ourCpu);
        failed += ref.failed + ours.failed + quiet.failed;
        cpu.push_back(ours.cpuUs / ref.cpuUs);
        cpuQuiet.push_back(quiet.cpuUs / ref.cpuUs);
        rps.push_back(ours.rps / ref.rps);
        rpsQuiet.push_back(quiet.rps / ref.rps);
        p99.push_back(ours.p99us / ref.p99us);
        p99Quiet.push_back(quiet.p99us / ref.p99us);
    }
    printf("requests per second ratio (ours/reference, aim >= 0.85): %s (log errors only: %s)\n", Spread(rps).c_str(),
           Spread(rpsQuiet).c_str());
    printf("p99 latency ratio (ours/reference, aim <= 2.0): %s (log errors only: %s)\n", Spread(p99).c_str(),
           Spread(p99Quiet).c_str());
    // Less at the mercy of a busy machine than the rates: what each request
    // costs the servers' threads.
    printf("server CPU per request ratio (ours/reference, aim <= 1.3): %s (log errors only: %s)\n", Spread(cpu).c_str(),
           Spread(cpuQuiet).c_str());

    reference.Stop();
    close(refFd);
    for (ep_event_base* b : bases) b->ep_exit(true);
    for (std::thread& t : loops) t.join();
    EP_SetEventBaseHub(nullptr);
    unlink(logPath);
    int start = RunStartRow(argv[0]);
    return failed == 0 && start == 0 ? 0 : 1;
}
