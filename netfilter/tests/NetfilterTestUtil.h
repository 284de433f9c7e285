// Helpers of the network filter tests: shell probes of iptables and the
// links, files, and Python peers run as child processes.
#ifndef TNFE_TESTS_NETFILTERTESTUTIL_H
#define TNFE_TESTS_NETFILTERTESTUTIL_H

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>
#include "qg_testing/TestPaths.h"

// The test's own environment, which CPeer::Start hands to the child so that the peer finds
// programs by the same PATH.
extern char** environ;

namespace tnfe_test {

// Output of a fixed shell command line of the test (stderr included).
inline std::string Shell(const std::string& cmd)
{
    std::string out;
    // The redirection is appended to the text, so in a list such as "a; b" it covers b alone.
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// True only for exit status 0: a shell that cannot be started, or a command ended by a signal,
// also gives false.
inline bool ShellOk(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

inline bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Replaces any earlier content. The stream closes on return, so a reader called next sees the
// whole text.
inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A child process that prints "ready" once it serves.
class CPeer {
public:
    CPeer() = default;
    CPeer(const CPeer&) = delete;
    CPeer& operator=(const CPeer&) = delete;
    ~CPeer() { Stop(); }

    // Returns once the process is spawned, which is before it serves: call WaitReady next.
    bool Start(const std::vector<std::string>& argv)
    {
        int fds[2];
        // Close-on-exec keeps both pipe ends out of the child's program; only the copy made on
        // descriptor 1 survives there, as its standard output.
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawnp(&m_pid, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // With the parent's write end closed, the child holds the last one, so its exit ends the
        // read in WaitReady at once instead of at the time limit.
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            // A failed spawn leaves the pid unspecified; -1 keeps Stop from signalling some other
            // process.
            m_pid = -1;
            return false;
        }
        m_out = fds[0];
        return true;
    }

    // Reads the child's output up to its "ready" line, for limitMs at most.
    bool WaitReady(int limitMs = 20000)
    {
        std::string seen;
        char c;
        timespec start{}, now{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (int left = limitMs; left > 0;) {
            pollfd p{m_out, POLLIN, 0};
            // One byte per read, so nothing after the ready line is taken from the pipe. A
            // timeout, an error and the child's end all leave the loop.
            if (poll(&p, 1, left) != 1 || read(m_out, &c, 1) != 1) break;
            seen += c;
            if (Contains(seen, "ready\n")) return true;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The rest is counted from the start, so a peer that keeps printing cannot stretch the
            // limit: 1500 ms into 20000 leaves 18500.
            left = limitMs - static_cast<int>((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
        }
        ADD_FAILURE() << "peer not ready within " << limitMs << " ms; it printed: " << seen;
        return false;
    }

    pid_t Pid() const { return m_pid; }

    void Stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            // Blocks until the child has ended and reaps it, so its ports are free afterwards. The
            // reset to -1 makes a second Stop, such as the destructor's, do nothing.
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_out >= 0) close(m_out);
        m_out = -1;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
};

inline std::string PeerScript(const char* name) { return std::string(QG_SOURCE_DIR) + "/netfilter/tests/" + name; }

}  // namespace tnfe_test

#endif
