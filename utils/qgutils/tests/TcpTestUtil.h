// Loopback helpers for the socket tests, built on the plain socket calls so
// that they do not depend on the helpers under test.
#ifndef QG_TESTS_TCPTESTUTIL_H
#define QG_TESTS_TCPTESTUTIL_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace qg_test_tcp {

// A listening socket on ip:port (port 0: any free port) of the family of ip.
inline int Listen(const char* ip, unsigned short port = 0)
{
    bool v6 = strchr(ip, ':') != nullptr;
    int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, ip, &a->sin6_addr);
        len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, ip, &a->sin_addr);
        len = sizeof(*a);
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(s, 16) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline unsigned short PortOf(int s)
{
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Ports given to DropPort in this process: their rules stay for the rest of
// the namespace's life, so a later "closed" port must not be one of them.
inline std::set<unsigned short>& DroppedPorts()
{
    static std::set<unsigned short> ports;
    return ports;
}

// A port on which nothing listens (taken from the system, then released)
// and whose packets no DropPort rule swallows: the system may hand the same
// number out twice, and a closed port that is also dropped times out
// instead of being refused.
inline unsigned short ClosedPort(const char* ip = "127.0.0.1")
{
    for (;;) {
        int s = Listen(ip);
        unsigned short port = PortOf(s);
        close(s);
        if (DroppedPorts().count(port) == 0) return port;
    }
}

// True when a connection waits on the listener right now.
inline bool Pending(int listener)
{
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

inline bool IsBlocking(int fd)
{
    return (fcntl(fd, F_GETFL, 0) & O_NONBLOCK) == 0;
}

inline int OpenFdCount()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

inline bool Run(const std::string& cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Packets to this port vanish, so a connect to it never completes.
inline bool DropPort(unsigned short port)
{
    const std::string rule = " -A OUTPUT -p tcp --dport " + std::to_string(port) + " -j DROP";
    DroppedPorts().insert(port);
    return Run("iptables" + rule) && Run("ip6tables" + rule);
}

}  // namespace qg_test_tcp

#endif
