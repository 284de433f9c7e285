/*
 * Accepts redirected TCP connections and relays each through a SOCKS4 proxy to the destination it
 * had before the redirect. CNetDataProxy::Svc listens and gives every accepted socket to a
 * CNetConn with its own thread; there Svc runs Handshake, then Relay if that succeeded, and
 * finally deletes the object. A CNetConn must therefore come from new, and it owns both of its
 * sockets until its destructor closes them. An accept error other than EAGAIN or EINTR closes the
 * listener and opens it anew, while a failure to listen ends the service loop.
 */
#include "NetDataProxy.h"

#include <TcpUtils.h>
#include <TvnLog.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef SO_ORIGINAL_DST
#define SO_ORIGINAL_DST 80
#endif

namespace {

const int kRelayChunk = 32736;
const int kRelayWaitMs = 2000;
const int kSocks4GrantedReply = 90;

}  // namespace

CNetDataProxy::CNetDataProxy(short port, const char* address)
    : m_port(static_cast<unsigned short>(port)), m_address(address ? address : "")
{
}

int CNetDataProxy::Svc()
{
    // The constructor stores a null address as an empty string; here it becomes null again for
    // ListenPort.
    const char* address = m_address.empty() ? nullptr : m_address.c_str();
    for (;;) {
        int listenFd = ListenPort(m_port, 100, address, 3);
        if (listenFd < 0) {
            TvnWriteLog(V4LOG_ERROR, "Listen Port(%s:%d) Fault, error is %s", m_address.c_str(), m_port,
                        strerror(errno));
            return -1;
        }
        TvnWriteLog(V4LOG_INFO, "Listen Port(%s:%d) Success.", m_address.c_str(), m_port);
        for (;;) {
            sockaddr_in peer{};
            socklen_t len = sizeof(peer);
            int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            TvnWriteLog(V4LOG_INFO, "accept ListenFd=%d,clientFd=%d", listenFd, fd);
            if (fd >= 0) {
                CNetConn* conn = new CNetConn(fd, peer);
                // After a successful Start the object belongs to its thread and may already be
                // gone, so it must not be touched here. Only a failed Start leaves it to be
                // deleted by this loop.
                if (conn->Start() != 0) delete conn;
                continue;
            }
            if (errno == EAGAIN || errno == EINTR) {
                TvnWriteLog(V4LOG_INFO, "Accept continue");
                continue;
            }
            TvnWriteLog(V4LOG_ERROR, "Accept Port Fault, error is %s", strerror(errno));
            close(listenFd);
            TvnWriteLog(V4LOG_INFO, "Close Listen Port(%s:%d)", m_address.c_str(), m_port);
            break;
        }
    }
}

CNetConn::CNetConn(int socket, sockaddr_in client) : m_client(client), m_clientFd(socket) {}

CNetConn::~CNetConn()
{
    // The value -1 marks a socket that is not open, as the proxy side is when the handshake ends
    // early.
    if (m_clientFd != -1) close(m_clientFd);
    if (m_proxyFd != -1) close(m_proxyFd);
    m_clientFd = -1;
    m_proxyFd = -1;
}

int CNetConn::Svc()
{
    TvnWriteLog(V4LOG_INFO, "CNetConn Svc begin");
    char client[INET_ADDRSTRLEN] = "";
    if (!inet_ntop(AF_INET, &m_client.sin_addr, client, sizeof(client))) {
        TvnWriteLog(V4LOG_ERROR, "Client:(%d) Convect Client Addr Fault.", m_clientFd);
    } else if (Handshake(client, ntohs(m_client.sin_port))) {
        Relay();
    }
    // Nothing after this may use a member; the destructor has closed both sockets.
    delete this;
    return 0;
}

bool CNetConn::Handshake(const std::string& client, int clientPort)
{
    const char* c = client.c_str();
    socklen_t len = sizeof(m_dest);
    sockaddr_in local{};
    socklen_t localLen = sizeof(local);
    // Connection tracking remembers the address the client asked for, which the redirect replaced.
    // The length check confirms that a full IPv4 address came back.
    bool found = getsockopt(m_clientFd, SOL_IP, SO_ORIGINAL_DST, &m_dest, &len) == 0 && len == sizeof(m_dest);
    // With connection tracking a connection made straight to the relay has
    // a record too, naming the relay itself: relaying it would loop back.
    if (found && getsockname(m_clientFd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
        local.sin_addr.s_addr == m_dest.sin_addr.s_addr && local.sin_port == m_dest.sin_port) {
        found = false;
    }
    if (!found) {
        TvnWriteLog(V4LOG_ERROR, "Client:%s:%d Get Org DestAddr Fault.", c, clientPort);
        return false;
    }
    char dest[INET_ADDRSTRLEN] = "";
    if (!inet_ntop(AF_INET, &m_dest.sin_addr, dest, sizeof(dest))) {
        TvnWriteLog(V4LOG_ERROR, "Client:%s:%d Convect Orgi Dest Addr Fault.", c, clientPort);
        return false;
    }
    const char* proxy = m_proxyHost.c_str();
    if (!ConnectHost(&m_proxyFd, proxy, m_proxyPort, 1)) {
        // Makes the destructor skip the proxy side after a failed connect.
        m_proxyFd = -1;
        TvnWriteLog(V4LOG_ERROR, "Client:%s:%d Connect SocksProxy(%s:%d) Fault.", c, clientPort, proxy, m_proxyPort);
        return false;
    }
    // A SOCKS4 connect request: version 1 byte, command 1, port 2, address 4, user id 32 and its
    // closing NUL 1, together 41.
    unsigned char request[41];
    request[0] = 4;
    request[1] = 1;
    // Port and address are already in network byte order, as the protocol wants, so they are
    // copied unchanged: port 443 goes out as the bytes 1 and 187.
    memcpy(request + 2, &m_dest.sin_port, 2);
    memcpy(request + 4, &m_dest.sin_addr, 4);
    memset(request + 8, '1', 32);
    request[40] = 0;
    if (!SendN(m_proxyFd, request, sizeof(request), kProxyReplySeconds)) {
        TvnWriteLog(V4LOG_ERROR, "Client:%s:%d Send Sock4Request To SocksProxy(%s:%d) Fault.", c, clientPort, proxy,
                    m_proxyPort);
        return false;
    }
    unsigned char reply[8];
    // The reply is exactly 8 bytes long; whatever follows is the destination's own data and is
    // left for Relay.
    if (!RecvN(m_proxyFd, reply, sizeof(reply), kProxyReplySeconds)) {
        TvnWriteLog(V4LOG_ERROR, "Client:%s:%d Recv Socks4Resp From SocksProxy(%s:%d) Fault.", c, clientPort, proxy,
                    m_proxyPort);
        return false;
    }
    // The second byte is the result code, and only 90 means that the proxy has made the
    // connection.
    if (reply[1] != kSocks4GrantedReply) {
        TvnWriteLog(V4LOG_ERROR, "Client:%s:%d SocksProxy(%s:%2x) Response Fault(%d).", c, clientPort, proxy,
                    m_proxyPort, reply[1]);
        return false;
    }
    return true;
}

// poll, not select: descriptors above the select set's size stay safe.
void CNetConn::Relay()
{
    char buf[kRelayChunk];
    pollfd fds[2] = {{m_clientFd, POLLIN, 0}, {m_proxyFd, POLLIN, 0}};
    for (;;) {
        int n = poll(fds, 2, kRelayWaitMs);
        // A timeout just polls again, so a quiet connection is kept open.
        if (n == 0 || (n < 0 && errno == EINTR)) continue;
        if (n < 0) return;
        for (int i = 0; i < 2; ++i) {
            // Hang-up and error also lead to a read: it delivers data still queued, and then
            // returns 0 or fails, which ends the loop.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = read(fds[i].fd, buf, sizeof(buf));
            // The end of either side ends the relay for both.
            if (got <= 0) return;
            // The index 1 - i picks the opposite socket: data from the client (0) goes to the
            // proxy (1), and the reverse.
            if (!SendN(fds[1 - i].fd, buf, static_cast<int>(got), 0)) return;
        }
    }
}
