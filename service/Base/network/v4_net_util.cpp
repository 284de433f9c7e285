/*
 * Turns a host name into dotted IPv4 text, and builds a pair of connected sockets over the
 * loopback interface. The two public functions share no state: each works on its arguments and
 * leans on a small helper, one to cut text to the caller's buffer, one to close whatever was
 * opened before a failure. The return conventions differ: the resolver gives 1 for success and 0
 * for failure, the socket pair 0 for success and a negative number for failure.
 */
#include "v4_util.h"

#include <TvnLog.h>

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// At most outlen - 1 characters, the rest of them zero, terminated at out[outlen - 1].
void CopyCut(const char* text, char* out, int outlen)
{
    strncpy(out, text, static_cast<size_t>(outlen - 1));
    out[outlen - 1] = '\0';
}

void CloseAll(int a, int b, int c)
{
    for (int fd : {a, b, c})
        if (fd >= 0) close(fd);
}

}  // namespace

int ParseDomainName(const char* host, char* out, int outlen)
{
    // Bad arguments leave out untouched; a failed lookup also returns 0 but copies the host text
    // into out.
    if (!host || !out || outlen < 1) return 0;
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answers = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &answers);
    if (rc != 0) {
        TvnWriteLog(V4LOG_ERROR, "Parse Domain %s failed :%d", host, rc);
        CopyCut(host, out, outlen);
        return 0;
    }
    for (addrinfo* a = answers; a; a = a->ai_next) {
        if (a->ai_family == AF_INET6) continue;
        if (a->ai_family != AF_INET) {
            freeaddrinfo(answers);
            CopyCut(host, out, outlen);
            return 0;
        }
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof(text));
        // A later IPv4 answer overwrites an earlier one, so the last in the list stays.
        CopyCut(text, out, outlen);
    }
    freeaddrinfo(answers);
    return 1;
}

int qg_ersatz_socketpair(int family, int type, int protocol, int fds[2])
{
    if (protocol != 0 || (family != AF_UNIX && family != AF_INET)) return -1;
    if (!fds) return -2;
    // CloseAll skips -1, so the fail path can run from whichever step broke.
    int listener = -1, connector = -1, acceptor = -1;
    sockaddr_in listenAddr, connectAddr, peerAddr;
    socklen_t size = sizeof(listenAddr);
    memset(&listenAddr, 0, sizeof(listenAddr));
    listenAddr.sin_family = AF_INET;
    listenAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listener = socket(AF_INET, type, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&listenAddr), sizeof(listenAddr)) == -1 ||
        listen(listener, 1) == -1)
        goto fail;
    connector = socket(AF_INET, type, 0);
    if (connector < 0) goto fail;
    // The bind left the port at 0, so the kernel chose one; it must be read back before
    // connecting.
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&listenAddr), &size) == -1 || size != sizeof(listenAddr))
        goto fail;
    // With a blocking stream socket this returns before accept is called, because the listen queue
    // completes the connection; one thread can play both ends.
    if (connect(connector, reinterpret_cast<sockaddr*>(&listenAddr), sizeof(listenAddr)) == -1) goto fail;
    size = sizeof(peerAddr);
    acceptor = accept(listener, reinterpret_cast<sockaddr*>(&peerAddr), &size);
    if (acceptor < 0 || size != sizeof(peerAddr)) goto fail;
    close(listener);
    // Keeps the fail path from closing the same descriptor number twice.
    listener = -1;
    size = sizeof(connectAddr);
    // The accepted connection must be our own connector's.
    if (getsockname(connector, reinterpret_cast<sockaddr*>(&connectAddr), &size) == -1 ||
        size != sizeof(connectAddr) || connectAddr.sin_family != peerAddr.sin_family ||
        connectAddr.sin_addr.s_addr != peerAddr.sin_addr.s_addr || connectAddr.sin_port != peerAddr.sin_port)
        goto fail;
    fds[0] = connector;
    fds[1] = acceptor;
    return 0;
fail:
    CloseAll(listener, connector, acceptor);
    return -1;
}
