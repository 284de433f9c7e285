// What every load benchmark sets up before it starts: its output, signals
// and descriptor limit, and loopback listeners on free ports.
#ifndef BENCH_BENCHSTART_H
#define BENCH_BENCHSTART_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <thread>
#include <vector>

namespace qgbench {

// Rows appear as they are measured; a peer that closes early does not end
// the run; thousands of connections fit under the descriptor limit.
inline void StartLoadBench()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
}

// A listener on 127.0.0.1 at a free port (written to *port); -1 on failure.
// flags go to socket() beside SOCK_STREAM | SOCK_CLOEXEC (e.g. SOCK_NONBLOCK).
inline int ListenLoopback(int* port, int backlog, int flags = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// CPU seconds the threads have used so far (all cores, whatever else the
// machine runs meanwhile).
inline double ThreadsCpuSeconds(std::vector<std::thread>& threads)
{
    double sum = 0;
    for (std::thread& t : threads) {
        clockid_t clock;
        timespec ts{};
        if (pthread_getcpuclockid(t.native_handle(), &clock) == 0 && clock_gettime(clock, &ts) == 0)
            sum += ts.tv_sec + ts.tv_nsec / 1e9;
    }
    return sum;
}

}  // namespace qgbench

#endif
