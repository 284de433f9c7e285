/*
 * Connects to a host by trying its resolved addresses one after another until one succeeds. An
 * IPv4 attempt starts a non-blocking connect and waits for it on the calling thread. An IPv6
 * attempt leaves a blocking connect to a detached thread and polls a shared record, so the caller
 * can give up while that connect is still running. On success the socket passes to the caller
 * through fd; after a failure it is closed here or, for an abandoned IPv6 attempt, by the thread.
 */
#include "SocketWait.h"
#include "TcpUtils.h"
#include "Waiter.h"

#include <TvnLog.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qg_tcp;

namespace {

const int kWaitMs = 2000;
const int kV6Polls = 100;  // of 50 ms: 5 s
const int kV6PollMs = 50;

bool ConnectV4(int* fd, const sockaddr_in* target, int tries)
{
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &target->sin_addr, ip, sizeof(ip));
    int port = ntohs(target->sin_port);

    int s = NewTcpSocket(AF_INET);
    if (s < 0) {
        TvnWriteLog(V4LOG_ERROR, "create socket fail! the error is %d.", errno);
        return false;
    }
    int flags = MakeNonBlocking(s);
    if (flags < 0) {
        close(s);
        return false;
    }
    if (connect(s, reinterpret_cast<const sockaddr*>(target), sizeof(*target)) != 0) {
        // EINPROGRESS means the handshake goes on in the background; other errors end the attempt
        // at once.
        if (errno != EINPROGRESS) {
            TvnWriteLog(V4LOG_ERROR, "connect host failed socket error  ret %d", errno);
            close(s);
            return false;
        }
        // Each round waits again for the same pending connect and does not start a new one.
        // Time-outs, failed waits and exceptions each use up a try, while a socket error ends the
        // loop early. With tries = 3, time-outs alone add up to about 6 s.
        for (int used = 0;;) {
            int err = 0;
            ConnectWait w = WaitConnect(s, kWaitMs, &err);
            if (w == ConnectWait::kConnected) break;
            if (w == ConnectWait::kSocketError) {
                TvnWriteLog(V4LOG_ERROR, "connect host failed socket error  ret %d", err);
                close(s);
                return false;
            }
            if (w == ConnectWait::kTimeout) {
                TvnWriteLog(V4LOG_ERROR, "connect host select connect [%s:%d] timeout ret %d", ip, port, 0);
            } else if (w == ConnectWait::kWaitFailed) {
                TvnWriteLog(V4LOG_ERROR, "connect host select ret %d", -1);
            } else {
                TvnWriteLog(V4LOG_ERROR, "connect host select ret exception %d", 1);
            }
            if (++used >= tries) {
                close(s);
                return false;
            }
        }
    }
    // Putting the earlier flags back makes the socket blocking again, as callers of ConnectHost
    // expect.
    fcntl(s, F_SETFL, flags);
    *fd = s;
    return true;
}

// Shared by the caller and the connect thread. The thread owns the socket
// once the caller has given up; until then the caller does.
struct V6Attempt {
    // Guards state and abandoned, and with them the decision which side closes fd.
    std::mutex mutex;
    int fd = -1;
    sockaddr_in6 addr;
    enum { kPending, kConnected, kFailed } state = kPending;
    bool abandoned = false;
};

void* ConnectV6Thread(void* arg)
{
    // The holder frees the heap cell that carried the pointer; the copy in a keeps the record
    // alive even if ConnectV6 has already returned.
    std::unique_ptr<std::shared_ptr<V6Attempt>> holder(static_cast<std::shared_ptr<V6Attempt>*>(arg));
    std::shared_ptr<V6Attempt> a = *holder;
    int rc;
    do {
        // Runs without the mutex, because it can block for long and the caller must still be able
        // to look at state.
        rc = connect(a->fd, reinterpret_cast<const sockaddr*>(&a->addr), sizeof(a->addr));
    } while (rc != 0 && errno == EINTR);
    // The result is stored and abandoned read under one lock, so whichever side comes second sees
    // what the other decided and the socket is closed only once. A connect that succeeds too late
    // is closed as well.
    std::lock_guard<std::mutex> lock(a->mutex);
    a->state = rc == 0 ? V6Attempt::kConnected : V6Attempt::kFailed;
    if (a->abandoned) {
        close(a->fd);
        a->fd = -1;
    }
    return nullptr;
}

bool ConnectV6(int* fd, const sockaddr_in6* answer, unsigned short port)
{
    auto a = std::make_shared<V6Attempt>();
    a->fd = NewTcpSocket(AF_INET6);
    if (a->fd < 0) return false;
    memset(&a->addr, 0, sizeof(a->addr));
    a->addr.sin6_family = AF_INET6;
    a->addr.sin6_port = htons(port);
    a->addr.sin6_addr = answer->sin6_addr;
    a->addr.sin6_scope_id = answer->sin6_scope_id;  // needed by link-local addresses

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    auto* arg = new std::shared_ptr<V6Attempt>(a);
    int rc = pthread_create(&tid, &attr, ConnectV6Thread, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread exists to take over the cell or the socket, so both are released here.
        delete arg;
        close(a->fd);
        return false;
    }

    for (int i = 0; i < kV6Polls; ++i) {
        // Sleeping comes before locking, so the thread can store its result meanwhile; even an
        // instant connect therefore costs about 50 ms.
        Sleep(kV6PollMs);
        std::lock_guard<std::mutex> lock(a->mutex);
        if (a->state == V6Attempt::kPending) continue;
        if (a->state == V6Attempt::kConnected) {
            *fd = a->fd;
            return true;
        }
        close(a->fd);
        return false;
    }
    // Give the socket to the thread; shutting it down ends its connect.
    std::lock_guard<std::mutex> lock(a->mutex);
    // The thread may have finished between the last poll and this lock, so the result is checked
    // once more before giving up.
    if (a->state == V6Attempt::kConnected) {
        *fd = a->fd;
        return true;
    }
    if (a->state == V6Attempt::kFailed) {
        close(a->fd);
        return false;
    }
    // Set before the shutdown and under the lock: the woken thread has to wait for the mutex, then
    // finds the flag and closes the socket. Until then the descriptor stays open, so shutdown
    // cannot hit a reused number.
    a->abandoned = true;
    shutdown(a->fd, SHUT_RDWR);
    return false;
}

}  // namespace

bool ConnectHost(int* fd, const char* host, unsigned short port, int tries)
{
    if (tries <= 0 || fd == nullptr || host == nullptr || port == 0) return false;
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once per type, and each copy
    // would be tried.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) return false;
    bool ok = false;
    for (addrinfo* ai = res; ai != nullptr && !ok; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            sockaddr_in target;
            memcpy(&target, ai->ai_addr, sizeof(target));
            // The lookup was made without a service, so the port has to be filled in here, on a
            // copy of the answer.
            target.sin_port = htons(port);
            ok = ConnectV4(fd, &target, tries);
        } else if (ai->ai_family == AF_INET6) {
            ok = ConnectV6(fd, reinterpret_cast<const sockaddr_in6*>(ai->ai_addr), port);
        } else {
            // An answer of another family ends the search; later answers are not tried.
            break;
        }
    }
    // Can be freed even if an IPv6 thread is still connecting, since ConnectV6 copied the address
    // into its own record.
    freeaddrinfo(res);
    return ok;
}
