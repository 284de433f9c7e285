/*
 * Opens listening TCP sockets, one function for IPv4 and one for IPv6. Both check the address text
 * first, then repeat socket, bind and listen with a fresh socket for up to the given number of
 * tries. A failed bind is followed by a pause before the next try, while a failed listen goes on
 * at once. The result is a socket that the caller owns, or -1.
 */
#include "SocketWait.h"
#include "TcpUtils.h"
#include "Waiter.h"

#include <TvnLog.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qg_tcp;

namespace {
const unsigned kBindRetryMs = 2000;
}

int ListenPort(int port, int backlog, const char* ip, int tries)
{
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // A null ip keeps the wildcard address set above, so the socket listens on all interfaces.
    // Text that does not parse ends the call before a socket is made.
    if (ip != nullptr && inet_pton(AF_INET, ip, &addr.sin_addr) != 1) {
        TvnWriteLog(V4LOG_WARN, "Server Address Can't Binding, IP is :%s, Port is: %d, errno is %d", ip, port, EINVAL);
        return -1;
    }
    for (int attempt = 1; attempt <= tries; ++attempt) {
        int s = NewTcpSocket(AF_INET);
        if (s < 0) {
            TvnWriteLog(V4LOG_WARN, "create socket fail! the error is %d.", errno);
            continue;
        }
        int on = 1;
        // Lets bind succeed while old connections on the same port are still in TIME_WAIT, as
        // after a quick restart.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            // Saved first, because close and the logging may change errno.
            int err = errno;
            close(s);
            TvnWriteLog(V4LOG_WARN, "Server Address Can't Binding, IP is :%s, Port is: %d, errno is %d",
                        ip != nullptr ? ip : "0.0.0.0", port, err);
            // No pause follows the last try: with tries at 3, a port that stays busy costs two
            // pauses.
            if (attempt < tries) Sleep(kBindRetryMs);
            continue;
        }
        if (listen(s, backlog) != 0) {
            int err = errno;
            close(s);
            TvnWriteLog(V4LOG_WARN, "listen fail! the error is %d.", err);
            continue;
        }
        return s;
    }
    return -1;
}

int ListenPort_IPV6(int port, int backlog, const char* ip, int tries)
{
    if (tries <= 0 || port <= 0) return -1;
    sockaddr_in6 addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<unsigned short>(port));
    addr.sin6_addr = in6addr_any;
    if (ip != nullptr && inet_pton(AF_INET6, ip, &addr.sin6_addr) != 1) return -1;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        int s = NewTcpSocket(AF_INET6);
        // A socket that cannot be created ends the call here, whereas ListenPort counts it as one
        // used try and goes on.
        if (s < 0) return -1;
        if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close(s);
            if (attempt < tries) Sleep(kBindRetryMs);
            continue;
        }
        if (listen(s, backlog) != 0) {
            close(s);
            continue;
        }
        return s;
    }
    return -1;
}
