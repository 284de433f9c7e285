// The reference of the command benchmark: one acceptor thread handing
// connections round robin to worker threads, each with its own epoll; a
// worker reads the 12-byte request header (and any body), answers the
// version as command 22 does, and closes.
#ifndef BENCH_COMMAND_REFERENCESERVER_H
#define BENCH_COMMAND_REFERENCESERVER_H

#include <atomic>
#include <thread>
#include <vector>

class CReferenceServer {
public:
    // Serves the listening socket lfd with workers threads until Stop.
    CReferenceServer(int lfd, int workers);
    ~CReferenceServer() { Stop(); }
    void Stop();
    // CPU seconds of the server's threads so far.
    double CpuSeconds();

private:
    void Accept();
    void Work(int index);

    int m_lfd;
    std::atomic<bool> m_stop{false};
    std::vector<int> m_handoff;  // write ends of the workers' pipes
    std::vector<int> m_handoffRead;
    std::vector<std::thread> m_threads;
};

#endif
