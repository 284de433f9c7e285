/*
 * Turns a host name and port into a connected TCP socket. ConnectServer walks the resolver's
 * answers in their order and hands IPv4 ones to ConnectOne, which starts a non-blocking connect
 * and waits for its outcome. The first success ends the walk, and the caller then owns the socket.
 * Failures come back as -1 for bad arguments, -2 for a failed lookup and -3 when no answer led to
 * a connection.
 */
#include "SocketWait.h"
#include "TcpUtils.h"

#include <TvnLog.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qg_tcp;

namespace {

// One IPv4 answer: the connected socket (blocking) or -1.
int ConnectOne(const sockaddr_in* target, int waitMs)
{
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &target->sin_addr, ip, sizeof(ip));
    int port = ntohs(target->sin_port);
    int s = NewTcpSocket(AF_INET);
    if (s < 0) {
        TvnWriteLog(V4LOG_ERROR, "connect host [%s:%d] failed socket error  ret %d", ip, port, errno);
        return -1;
    }
    // The old flags are kept so that the socket can go back to blocking mode once it is connected.
    int flags = MakeNonBlocking(s);
    if (flags < 0) {
        close(s);
        return -1;
    }
    if (connect(s, reinterpret_cast<const sockaddr*>(target), sizeof(*target)) != 0) {
        // A non-blocking connect normally reports EINPROGRESS, which means the handshake is still
        // running; other errors are final.
        if (errno != EINPROGRESS) {
            TvnWriteLog(V4LOG_ERROR, "connect host [%s:%d] failed socket error  ret %d", ip, port, errno);
            close(s);
            return -1;
        }
        int err = 0;
        ConnectWait w = WaitConnect(s, waitMs, &err);
        if (w != ConnectWait::kConnected) {
            if (w == ConnectWait::kWaitFailed) {
                TvnWriteLog(V4LOG_ERROR, "connect host  [%s:%d] select ret %d", ip, port, -1);
            } else if (w == ConnectWait::kTimeout) {
                TvnWriteLog(V4LOG_ERROR, "connect host select connect [%s:%d] timeout ret %d", ip, port, 0);
            } else if (w == ConnectWait::kException) {
                TvnWriteLog(V4LOG_ERROR, "connect host [%s:%d] select ret exception %d", ip, port, 1);
            } else {
                TvnWriteLog(V4LOG_ERROR, "connect host [%s:%d] failed socket error  ret %d", ip, port, err);
            }
            close(s);
            return -1;
        }
    }
    fcntl(s, F_SETFL, flags);
    return s;
}

}  // namespace

int ConnectServer(const char* host, unsigned short port, int waitMs)
{
    if (host == nullptr || port == 0) return -1;
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) return -2;
    int result = -3;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) break;
        sockaddr_in target;
        // The address is copied so that the port can be set on it; the lookup was made without a
        // service, so its answers carry no port.
        memcpy(&target, ai->ai_addr, sizeof(target));
        target.sin_port = htons(port);
        // The wait applies to each address, so two silent addresses at 3000 ms can take 6000 ms. A
        // negative wait becomes 0, a single check, because poll would take a negative value as no
        // limit.
        int s = ConnectOne(&target, waitMs < 0 ? 0 : waitMs);
        if (s >= 0) {
            result = s;
            break;
        }
    }
    freeaddrinfo(res);
    return result;
}
