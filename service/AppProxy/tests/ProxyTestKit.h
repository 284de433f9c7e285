// Fixtures of the proxy tests: a loopback listener served by an accept
// command on its own polling thread, a SOCKS client, a local HTTP server
// (Python's) and commands run to completion.
#ifndef APPPROXY_TESTS_PROXYTESTKIT_H
#define APPPROXY_TESTS_PROXYTESTKIT_H

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

namespace proxytest {

inline int ListenLoopback(int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd, 128) != 0 || getsockname(fd, (sockaddr*)&a, &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

inline int ConnectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Calls the command's read handler whenever its listening socket is readable,
// as the listen loop does.
template <class Cmd>
class AcceptPump {
public:
    AcceptPump()
    {
        int fd = ListenLoopback(&m_port);
        m_cmd.reset(new Cmd(fd, 4));
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_cmd->fd_, POLLIN, 0};
                if (poll(&p, 1, 50) == 1) m_cmd->readEventReceived();
            }
        });
    }
    ~AcceptPump()
    {
        m_stop = true;
        m_thread.join();
    }
    int Port() const { return m_port; }

private:
    std::unique_ptr<Cmd> m_cmd;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

inline bool SendAll(int fd, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

// Up to n bytes, fewer only when the peer closes.
inline std::string RecvUpTo(int fd, size_t n)
{
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, r);
    }
    return out;
}

// Everything until the peer closes.
inline std::string RecvAll(int fd) { return RecvUpTo(fd, (size_t)-1 >> 1); }

inline long long MonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Up to n bytes within ms milliseconds; fewer when the peer closes or the time is up.
inline std::string RecvWithin(int fd, size_t n, int ms)
{
    std::string out;
    char buf[65536];
    const long long end = MonotonicMs() + ms;
    while (out.size() < n) {
        long long left = end - MonotonicMs();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, (int)left) != 1) break;
        ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - out.size()), MSG_DONTWAIT);
        if (r <= 0) break;
        out.append(buf, r);
    }
    return out;
}

// True when the peer ends the connection (close or reset) within ms
// milliseconds; bytes that arrive meanwhile go to got when given.
inline bool EndsWithin(int fd, int ms, std::string* got = nullptr)
{
    char buf[65536];
    const long long end = MonotonicMs() + ms;
    for (;;) {
        long long left = end - MonotonicMs();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, (int)left) != 1) return false;
        ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return true;
        if (r > 0 && got != nullptr) got->append(buf, r);
    }
}

// SOCKS5 connect to ipv4:port through the proxy; the reply (10 bytes, or
// fewer when the proxy closed or did not answer within 10 s) goes to reply.
// The socket, or -1.
inline int Socks5ConnectTo(int proxyPort, const char* ipv4, int port, std::string* reply)
{
    int fd = ConnectLoopback(proxyPort);
    if (fd < 0) return -1;
    unsigned char a[4] = {0};
    inet_pton(AF_INET, ipv4, a);
    std::string req = {5, 1, 0, 5, 1, 0, 1, (char)a[0], (char)a[1], (char)a[2], (char)a[3], (char)(port >> 8),
                       (char)(port & 0xff)};
    SendAll(fd, req);
    std::string greet = RecvWithin(fd, 2, 10000);
    *reply = greet.size() == 2 ? RecvWithin(fd, 10, 10000) : std::string();
    return fd;
}

inline int Socks5Connect(int proxyPort, int port, std::string* reply)
{
    return Socks5ConnectTo(proxyPort, "127.0.0.1", port, reply);
}


// Runs a command (argv) to its end; its exit status, or -1.
inline int RunCommand(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An address on no interface of this host that stands for a far host: the
// test's network namespace sends it out of a veth pair (whose own end has
// kFarSource) and maps it to 127.0.0.1 (nat OUTPUT), so the loopback servers
// answer for it. The proxies see an ordinary far destination.
const char kFarHost[] = "10.252.0.5";
const char kFarSource[] = "10.252.1.1";

inline bool MapFarHostToLoopback()
{
    if (if_nametoindex("qgfar0") == 0) {
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "link", "add", "qgfar0", "type", "veth", "peer", "name", "qgfar1"},
            {"ip", "link", "set", "qgfar1", "up"},
            {"ip", "link", "set", "qgfar0", "up"},
            {"ip", "addr", "add", std::string(kFarSource) + "/32", "dev", "qgfar0"},
            {"ip", "route", "add", "10.252.0.0/24", "dev", "qgfar0", "src", kFarSource}};
        for (const auto& step : steps)
            if (RunCommand(step) != 0) return false;
    }
    const std::vector<std::string> rule = {"-t", "nat", "OUTPUT", "-d", kFarHost, "-p", "tcp",
                                           "-j", "DNAT", "--to-destination", "127.0.0.1"};
    auto with = [&rule](const char* op) {
        std::vector<std::string> cmd = {"iptables", rule[0], rule[1], op};
        cmd.insert(cmd.end(), rule.begin() + 2, rule.end());
        return cmd;
    };
    return RunCommand(with("-C")) == 0 || RunCommand(with("-A")) == 0;
}

// A TCP connection to ipv4:port made by a child process running as uid;
// this process's end of it (the socket belongs to uid), or -1.
inline int ConnectAs(uid_t uid, const char* ipv4, int port)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(pair[0]);
        if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (inet_pton(AF_INET, ipv4, &a.sin_addr) != 1 || connect(fd, (sockaddr*)&a, sizeof(a)) != 0) _exit(3);
        char byte = 0;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof(int));
        _exit(sendmsg(pair[1], &msg, 0) == 1 ? 0 : 4);
    }
    close(pair[1]);
    int fd = -1;
    if (child > 0) {
        char byte;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        if (recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) == 1) {
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            if (c != nullptr && c->cmsg_type == SCM_RIGHTS) memcpy(&fd, CMSG_DATA(c), sizeof(int));
        }
        waitpid(child, nullptr, 0);
    }
    close(pair[0]);
    return fd;
}

inline std::string ReadFileBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Python's HTTP file server over a folder, on a free loopback port.
class HttpFileServer {
public:
    explicit HttpFileServer(const std::string& dir)
    {
        int fd = ListenLoopback(&m_port);
        close(fd);
        m_pid = fork();
        if (m_pid == 0) {
            std::string port = std::to_string(m_port);
            execl(QG_PYTHON, QG_PYTHON, "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.c_str(),
                   port.c_str(), (char*)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 500; i++) {
            int c = ConnectLoopback(m_port);
            if (c >= 0) {
                close(c);
                break;
            }
            usleep(20000);
        }
    }
    ~HttpFileServer()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    int Port() const { return m_port; }

private:
    int m_port = 0;
    pid_t m_pid = -1;
};

}  // namespace proxytest

#endif
