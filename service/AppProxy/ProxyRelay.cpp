#include "ProxyRelay.h"

#include <TvnLog.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "AuthClientService.h"
#include "AuthServiceState.h"
#include "ChannelBase.h"
#include "IAuthServer.h"
#include "SessionTimeoutTrigger.h"
#include "v4_util.h"
#include <TcpUtils.h>

namespace {

const int kRelayBuf = 30720;  // one read: a traffic count stays a 16-bit amount
const int kRelayBatch = 4 * kRelayBuf;
const int kAuthCheckMs = 2000;
const int kIdleCheckMs = 500;
const int kFirstServerBlockDelayMs = 100;
// Between two plain sockets bytes go through a pipe (splice): the kernel
// hands the pages on and the relay copies nothing. A pipe holds at most
// this much, which is also what a connection can have waiting for a side.
const int kPipeBytes = 128 * 1024;
const int kSpliceRounds = 4;         // per turn: the loop's other connections wait meanwhile
const int kMaxPipesPerLoop = 256;    // beyond this, connections copy (descriptors are finite)
const int kSparePipesPerLoop = 8;

std::atomic<int> g_idleLimitMs{10 * 60 * 1000};

void SetNonBlock(int fd, bool on)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

int64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

enum { IO_AGAIN = -1, IO_ERROR = -2 };

// A spliced write to a peer that has gone raises SIGPIPE on the writing
// thread (splice has no MSG_NOSIGNAL): the loops block it and take it back.
void ConsumeSigPipe()
{
    const int saved = errno;
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        timespec none{0, 0};
        sigtimedwait(&pipeOnly, nullptr, &none);
    }
    errno = saved;
}

}  // namespace

int RelayIdleLimitMs() { return g_idleLimitMs.load(); }

void SetRelayIdleLimitMs(int ms) { g_idleLimitMs = ms; }

void EndProxyConnection(const char* kind, const std::string& label, CChannelBase*& channel)
{
    TvnWriteLog(V4LOG_DEBUG, "%s proxy session %s end!", kind, label.c_str());
    CSessionTimeoutTrigger::Instance()->SetProxyTime(time(nullptr));
    CSessionTimeoutTrigger::Instance()->DelAppProxyCount();
    if (channel != nullptr) {
        channel->Close();
        delete channel;
        channel = nullptr;
    }
}

namespace {

void EndRelayJob(SRelayJob& job)
{
    if (job.countsAsProxy) {
        EndProxyConnection(job.kind, job.label, job.channel);
    } else if (job.channel != nullptr) {
        TvnWriteLog(V4LOG_DEBUG, "%s session %s end!", job.kind, job.label.c_str());
        job.channel->Close();
        delete job.channel;
        job.channel = nullptr;
    }
}

}  // namespace

// A pipe between two plain sockets; it belongs to the side its bytes wait
// for while they wait, to the loop's spares otherwise.
struct SRelayPipe {
    int rd = -1, wr = -1;
    int size = 0;  // what it holds at most
    bool Open() const { return rd >= 0; }
    void Close()
    {
        if (rd >= 0) close(rd);
        if (wr >= 0) close(wr);
        rd = wr = -1;
        size = 0;
    }
};

// One side of a relayed connection: a plain socket, or a TLS channel whose
// records only the channel can read and write.
struct SRelayConn;
struct SRelayEnd {
    SRelayConn* conn = nullptr;
    int fd = -1;
    CChannelBase* tls = nullptr;
    bool eof = false;   // nothing more will be read from this side
    bool shut = false;  // our writing side towards it is shut down
    std::unique_ptr<char[]> out;  // bytes waiting to be written to this side
    int outOff = 0, outLen = 0;
    SRelayPipe pipe;  // or waiting in this pipe, piped of them
    int piped = 0;
    bool registered = false;
    uint32_t armed = 0;

    bool Pending() const { return outLen > outOff || piped > 0; }

    int Read(char* buf, int size)
    {
        if (tls != nullptr) {
            int n = tls->ReadData(buf, size);
            if (n > 0) return n;
            if (tls->GetErrno() == -5) return IO_AGAIN;
            return 0;  // closed or failed: the relay ends either way
        }
        ssize_t n = recv(fd, buf, size, MSG_DONTWAIT);
        if (n >= 0) return (int)n;
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? IO_AGAIN : IO_ERROR;
    }

    // Bytes taken (possibly fewer than n; a TLS channel takes all or none),
    // or IO_ERROR. Never waits: a gateway that stops reading must not hold
    // the loop's other connections.
    int Write(const char* buf, int n)
    {
        if (tls != nullptr) {
            int w = tls->TryWriteData(buf, n);
            return w > 0 ? w : (w == 0 ? 0 : IO_ERROR);
        }
        ssize_t w = send(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w >= 0) return (int)w;
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : IO_ERROR;
    }

    void Keep(const char* buf, int n)
    {
        out.reset(new char[n]);
        memcpy(out.get(), buf, n);
        outOff = 0;
        outLen = n;
    }

    // Writes what waits; false on failure. progress is set when bytes went.
    bool Flush(bool& progress)
    {
        while (piped > 0) {
            ssize_t w = splice(pipe.rd, nullptr, fd, nullptr, piped, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (w > 0) {
                piped -= (int)w;
                progress = true;
                continue;
            }
            if (w < 0 && (errno == EAGAIN || errno == EINTR)) return true;
            if (w < 0) ConsumeSigPipe();
            return false;
        }
        while (Pending()) {
            int w = Write(out.get() + outOff, outLen - outOff);
            if (w < 0) return false;
            if (w == 0) return true;
            outOff += w;
            progress = true;
        }
        out.reset();
        outOff = outLen = 0;
        return true;
    }
};

struct SRelayConn {
    SRelayJob job;
    CAuthServerRef session;
    SRelayEnd client, server;
    bool dead = false;
    int64_t lastMoved = 0;  // when bytes last went either way
    enum { HOLD_NOT_YET, HOLD_WAITING, HOLD_OVER } hold = HOLD_NOT_YET;
    int64_t holdUntil = 0;
    bool serverSent = false;  // a block has come from the channel
    bool copyOnly = false;    // a socket that cannot be spliced

    bool ServerHeld() const { return hold == HOLD_WAITING; }
};

class CRelayLoop {
public:
    CRelayLoop()
    {
        m_ep = epoll_create1(EPOLL_CLOEXEC);
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        epoll_ctl(m_ep, EPOLL_CTL_ADD, m_wake, &ev);
        m_thread = std::thread([this] { Run(); });
    }
    ~CRelayLoop()
    {
        m_stop = true;
        Wake();
        m_thread.join();
        for (SRelayConn* c : m_incoming) m_conns.insert(c);
        m_incoming.clear();
        for (SRelayConn* c : m_conns) Finish(c);
        CloseSpares();
        close(m_wake);
        close(m_ep);
    }

    void Add(SRelayJob&& job)
    {
        SRelayConn* c = new SRelayConn;
        c->session = CAuthServerRef(job.session);
        c->job = std::move(job);
        c->client.conn = c->server.conn = c;
        c->client.fd = c->job.clientFd;
        c->server.fd = c->job.channel->GetFd();
        if (!c->job.delayFirstServerBlock) c->hold = SRelayConn::HOLD_OVER;
        // Plain and direct channels carry the bytes on their socket as they are.
        if (c->job.channel->GetAuthType() != 0) c->server.tls = c->job.channel;
        if (c->job.noDelay) v4_fd_disable_nagle(c->client.fd, true);
        // The same towards a direct destination, whose socket is the relay's
        // own: blocks go on as they come, and Nagle's algorithm would hold
        // each small one back until the one before it is acknowledged.
        if (c->job.noDelay && c->job.session == nullptr) v4_fd_disable_nagle(c->server.fd, true);
        SetNonBlock(c->client.fd, true);
        SetNonBlock(c->server.fd, true);
        m_count++;
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_incoming.push_back(c);
        }
        Wake();
    }

    int Count() const { return m_count.load(); }
    int Pipes() const { return m_pipes.load(); }

private:
    void Wake()
    {
        uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof(one));
    }

    void Arm(SRelayEnd& e, uint32_t want)
    {
        if (e.registered && e.armed == want) return;
        epoll_event ev{};
        ev.events = want;
        ev.data.ptr = &e;
        if (epoll_ctl(m_ep, e.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, e.fd, &ev) != 0) {
            TvnWriteLog(V4LOG_ERROR, "%s [%s] relay cannot watch socket %d, errno %d", e.conn->job.kind,
                        e.conn->job.label.c_str(), e.fd, errno);
            Kill(e.conn);
            return;
        }
        e.registered = true;
        e.armed = want;
    }

    // The epoll events for reading and writing as asked.
    static uint32_t Want(bool read, bool write)
    {
        return (read ? static_cast<uint32_t>(EPOLLIN) : 0u) | (write ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    }

    void Rearm(SRelayConn* c)
    {
        if (c->dead) return;
        Arm(c->client, Want(!c->client.eof && !c->server.Pending(), c->client.Pending()));
        if (c->dead || c->ServerHeld()) return;
        Arm(c->server, Want(!c->server.eof && !c->client.Pending(), c->server.Pending()));
    }

    // Out of the poll set (a hang-up would be reported without end).
    void Park(SRelayEnd& e)
    {
        if (e.registered) epoll_ctl(m_ep, EPOLL_CTL_DEL, e.fd, nullptr);
        e.registered = false;
        e.armed = 0;
    }

    void Kill(SRelayConn* c)
    {
        if (c->dead) return;
        c->dead = true;
        m_dead.push_back(c);
        Park(c->client);
        Park(c->server);
    }

    void Count(SRelayConn* c, bool fromClient, int n)
    {
        if (!c->job.countsAsProxy) return;
        CAuthServiceState::Instance()->UpdateProxyTraffic(fromClient ? (short)n : 0, fromClient ? 0 : (short)n);
        if (c->session) (fromClient ? c->session->nproxy_send : c->session->nproxy_recv) += (uint64_t)n;
    }

    // A pipe for bytes on their way to e, empty; false when none can be had.
    bool TakePipe(SRelayEnd& e)
    {
        if (e.pipe.Open()) return true;
        if (!m_spare.empty()) {
            e.pipe = m_spare.back();
            m_spare.pop_back();
            return true;
        }
        if (m_pipes >= kMaxPipesPerLoop) return false;
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
        // A smaller pipe still works, in more turns.
        int size = fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
        if (size <= 0) size = fcntl(fds[1], F_GETPIPE_SZ);
        e.pipe.rd = fds[0];
        e.pipe.wr = fds[1];
        e.pipe.size = size > 0 ? std::min(size, kPipeBytes) : 4096;
        m_pipes++;
        return true;
    }

    // An emptied pipe goes back to the spares; one that still holds bytes is
    // closed with them (its connection has ended).
    void DropPipe(SRelayEnd& e)
    {
        if (!e.pipe.Open()) return;
        if (e.piped == 0 && m_spare.size() < (size_t)kSparePipesPerLoop) {
            m_spare.push_back(e.pipe);
        } else {
            e.pipe.Close();
            m_pipes--;
        }
        e.pipe = SRelayPipe();
        e.piped = 0;
    }

    // The traffic count takes 16-bit amounts.
    void Moved(SRelayConn* c, SRelayEnd& from, int n)
    {
        c->lastMoved = m_now;
        if (&from == &c->server) c->serverSent = true;
        for (int left = n; left > 0; left -= kRelayBuf) Count(c, &from == &c->client, std::min(left, kRelayBuf));
    }

    // Pump between two plain sockets through a pipe. 1 done, 0 the relay
    // must end, -1 no pipe to be had or no splicing on these sockets (the
    // bytes are copied instead).
    int Splice(SRelayConn* c, SRelayEnd& from, SRelayEnd& to)
    {
        for (int rounds = 0; !to.Pending() && !from.eof && rounds < kSpliceRounds; rounds++) {
            if (!TakePipe(to)) return rounds == 0 ? -1 : 1;
            ssize_t n = splice(from.fd, nullptr, to.pipe.wr, nullptr, to.pipe.size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) break;
                if (errno == EINVAL && rounds == 0) {
                    c->copyOnly = true;
                    DropPipe(to);
                    return -1;
                }
                TvnWriteLog(V4LOG_ERROR, "[%s] %s Transfer recv from %s failed!fd=%d,ErrorNO:%d", c->job.label.c_str(),
                            c->job.kind, &from == &c->client ? "appclient" : "server", from.fd, errno);
                return 0;
            }
            if (n == 0) {
                from.eof = true;
                break;
            }
            Moved(c, from, (int)n);
            to.piped = (int)n;
            bool progress = false;
            if (!to.Flush(progress)) {
                TvnWriteLog(V4LOG_ERROR, "[%s] %s Transfer send to %s failed!fd=%d,ErrorNO:%d", c->job.label.c_str(),
                            c->job.kind, &to == &c->client ? "appclient" : "server", to.fd, errno);
                return 0;
            }
            // Less than a pipeful: the socket had no more just now. The
            // loop's poll is level-triggered and comes back if it had, so
            // a read that would only say so is left out.
            if (n < to.pipe.size) break;
        }
        if (!to.Pending()) DropPipe(to);
        return 1;
    }

    // Moves bytes from one side to the other until the reader has no more,
    // or the writer cannot take them now; false when the relay must end.
    bool Pump(SRelayConn* c, SRelayEnd& from, SRelayEnd& to)
    {
        // A TLS side has records only the channel can read or write, and a
        // filter must see the bytes.
        if (from.tls == nullptr && to.tls == nullptr && !c->copyOnly && !(&from == &c->server && c->job.serverFilter)) {
            int r = Splice(c, from, to);
            if (r >= 0) return r == 1;
        }
        static thread_local char buf[kRelayBatch];
        // Reads stay at kRelayBuf each; towards a plain socket several of
        // them go out in one send: each send wakes the reader, so fewer and
        // larger sends cost both sides less.
        const bool batch = to.tls == nullptr && !(&from == &c->server && c->job.serverFilter);
        const int room = batch ? kRelayBatch : kRelayBuf;
        const int maxRounds = 16 * kRelayBuf / room;  // the loop's other connections wait meanwhile
        // A TLS side is read dry: its records may hold bytes the socket no longer shows.
        for (int rounds = 0; !to.Pending() && !from.eof && (from.tls != nullptr || rounds < maxRounds); rounds++) {
            int n = 0;
            bool again = false;
            while (n + kRelayBuf <= room) {
                int got = from.Read(buf + n, kRelayBuf);
                if (got == IO_AGAIN) {
                    again = true;
                    break;
                }
                if (got == IO_ERROR) {
                    TvnWriteLog(V4LOG_ERROR, "[%s] %s Transfer recv from %s failed!fd=%d,ErrorNO:%d",
                                c->job.label.c_str(), c->job.kind, &from == &c->client ? "appclient" : "server",
                                from.fd, errno);
                    return false;
                }
                if (got == 0) {
                    from.eof = true;
                    break;
                }
                Moved(c, from, got);
                n += got;
                if (got < kRelayBuf && from.tls == nullptr) {
                    again = true;  // the socket had no more just now
                    break;
                }
            }
            if (n == 0) break;
            const char* data = buf;
            if (&from == &c->server && c->job.serverFilter) {
                int f = c->job.serverFilter->OnServerBlock(buf, n, m_filtered);
                if (f < 0) return false;
                if (f > 0) {
                    data = m_filtered.data();
                    n = (int)m_filtered.size();
                }
            }
            if (n == 0) continue;
            bool progress = false;
            bool ok;
            if (to.tls != nullptr) {
                // A TLS write not taken now must be offered again from the same bytes.
                to.Keep(data, n);
                ok = to.Flush(progress);
            } else {
                int w = to.Write(data, n);
                ok = w >= 0;
                if (ok && w < n) to.Keep(data + w, n - w);
            }
            if (!ok) {
                TvnWriteLog(V4LOG_ERROR, "[%s] %s Transfer send to %s failed!fd=%d,ErrorNO:%d", c->job.label.c_str(),
                            c->job.kind, &to == &c->client ? "appclient" : "server", to.fd, errno);
                return false;
            }
            if (again) break;
        }
        return true;
    }

    // The first block from the channel waits a little, on the loop's clock;
    // an end of the channel does not.
    bool HoldServer(SRelayConn* c, uint32_t events)
    {
        if (c->hold == SRelayConn::HOLD_OVER) return false;
        if (c->hold == SRelayConn::HOLD_NOT_YET) {
            char probe;
            if ((events & (EPOLLHUP | EPOLLERR)) != 0 ||
                (c->server.tls == nullptr && recv(c->server.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0)) {
                return false;
            }
            c->hold = SRelayConn::HOLD_WAITING;
            c->holdUntil = m_now + kFirstServerBlockDelayMs;
            m_held.push_back(c);
            Park(c->server);
        }
        return true;
    }

    void ReleaseHeld()
    {
        for (size_t i = 0; i < m_held.size();) {
            SRelayConn* c = m_held[i];
            if (!c->dead && m_now < c->holdUntil) {
                i++;
                continue;
            }
            m_held[i] = m_held.back();
            m_held.pop_back();
            if (c->dead) continue;
            c->hold = SRelayConn::HOLD_OVER;
            Service(c, c->server, Want(true, c->server.Pending()));
            // Woken with nothing to read: the first real block waits in its turn.
            if (!c->dead && !c->serverSent) c->hold = SRelayConn::HOLD_NOT_YET;
        }
    }

    int NextWaitMs() const
    {
        int64_t wait = kIdleCheckMs;
        for (const SRelayConn* c : m_held) wait = std::min<int64_t>(wait, std::max<int64_t>(0, c->holdUntil - m_now));
        return (int)wait;
    }

    void Service(SRelayConn* c, SRelayEnd& e, uint32_t events)
    {
        SRelayEnd& other = &e == &c->client ? c->server : c->client;
        if (&e == &c->server && (events & EPOLLIN) != 0 && HoldServer(c, events)) return;
        bool ok = (events & EPOLLERR) == 0;
        if (ok && (events & EPOLLOUT) != 0) {
            bool progress = false;
            ok = e.Flush(progress);
            if (progress) c->lastMoved = m_now;
            if (ok && !e.Pending()) DropPipe(e);
            if (ok && !e.Pending()) ok = Pump(c, other, e);
        }
        if (ok && (events & (EPOLLIN | EPOLLHUP)) != 0) ok = Pump(c, e, other);
        if (ok && (events & EPOLLHUP) != 0 && e.eof) ok = false;  // the peer is gone both ways
        // A side that ended reading: pass the end on once its bytes are out.
        for (SRelayEnd* r : {&c->client, &c->server}) {
            SRelayEnd& w = r == &c->client ? c->server : c->client;
            if (!ok || !r->eof || w.Pending() || w.shut) continue;
            if (w.tls != nullptr || w.eof) {
                ok = false;
            } else {
                shutdown(w.fd, SHUT_WR);
                w.shut = true;
            }
        }
        if (!ok) {
            Kill(c);
            return;
        }
        Rearm(c);
    }

    void CheckAuth()
    {
        if (CAuthClientService::Instance()->IsServiceAuthed()) return;
        std::lock_guard<std::mutex> g(m_lock);
        for (SRelayConn* c : m_conns) {
            if (!c->session || c->dead) continue;
            TvnWriteLog(V4LOG_ERROR, "应用代理[%s]：认证状态为未认证成功状态，停止转发数据！", c->job.label.c_str());
            Kill(c);
        }
    }

    // One side ended, or bytes wait for a side that takes none: such a
    // connection ends once nothing has moved for the idle limit. An open
    // connection with nothing to carry stays.
    void CheckIdle()
    {
        const int limit = RelayIdleLimitMs();
        std::lock_guard<std::mutex> g(m_lock);
        for (SRelayConn* c : m_conns) {
            if (c->dead || m_now - c->lastMoved < limit) continue;
            bool halfOver = c->client.eof || c->server.eof;
            bool stuck = c->client.Pending() || c->server.Pending();
            if (!halfOver && !stuck) continue;
            TvnWriteLog(V4LOG_ERROR, "%s [%s] nothing moved for %d ms with %s, connection closed", c->job.kind,
                        c->job.label.c_str(), limit, halfOver ? "one side ended" : "bytes waiting");
            Kill(c);
        }
    }

    void Finish(SRelayConn* c)
    {
        m_held.erase(std::remove(m_held.begin(), m_held.end(), c), m_held.end());
        DropPipe(c->client);
        DropPipe(c->server);
        if (c->client.fd >= 0) SocketClose(c->client.fd);
        EndRelayJob(c->job);
        delete c;
        m_count--;
    }

    void Run()
    {
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
        pthread_setname_np(pthread_self(), "qgrelay");  // the loops' time apart in top, perf and the benchmark
        std::vector<epoll_event> events(256);
        m_now = NowMs();
        int64_t nextCheck = m_now + kAuthCheckMs;
        int64_t nextIdleCheck = m_now + kIdleCheckMs;
        while (!m_stop) {
            int n = epoll_wait(m_ep, events.data(), (int)events.size(), NextWaitMs());
            m_now = NowMs();
            if (n < 0 && errno != EINTR) {
                TvnWriteLog(V4LOG_ERROR, "proxy relay: epoll_wait failed, errno %d", errno);
                break;
            }
            for (int i = 0; i < n; i++) {
                if (events[i].data.ptr == nullptr) {
                    uint64_t v;
                    (void)!read(m_wake, &v, sizeof(v));
                    continue;
                }
                SRelayEnd* e = static_cast<SRelayEnd*>(events[i].data.ptr);
                if (!e->conn->dead) Service(e->conn, *e, events[i].events);
            }
            TakeIncoming();
            ReleaseHeld();
            if (m_now >= nextCheck) {
                nextCheck = m_now + kAuthCheckMs;
                CheckAuth();
            }
            if (m_now >= nextIdleCheck) {
                nextIdleCheck = m_now + kIdleCheckMs;
                CheckIdle();
            }
            Sweep();
        }
    }

    void TakeIncoming()
    {
        std::vector<SRelayConn*> in;
        {
            std::lock_guard<std::mutex> g(m_lock);
            in.swap(m_incoming);
            for (SRelayConn* c : in) m_conns.insert(c);
        }
        for (SRelayConn* c : in) {
            c->lastMoved = m_now;
            Rearm(c);
            // Bytes that came with the handshake may already wait in a TLS record.
            if (!c->dead && c->server.tls != nullptr) Service(c, c->server, EPOLLIN);
        }
    }

    // Runs after every pass: it looks at the connections that ended, not at
    // every one the loop has (most of which are idle while a few move bytes).
    void Sweep()
    {
        if (m_dead.empty()) return;
        std::vector<SRelayConn*> dead;
        dead.swap(m_dead);
        {
            std::lock_guard<std::mutex> g(m_lock);
            for (SRelayConn* c : dead) m_conns.erase(c);
        }
        for (SRelayConn* c : dead) Finish(c);
        // An idle loop keeps no spare pipes: the service's descriptors do
        // not grow with what it relayed before.
        bool idle = false;
        {
            std::lock_guard<std::mutex> g(m_lock);
            idle = m_conns.empty() && m_incoming.empty();
        }
        if (idle) CloseSpares();
    }

    void CloseSpares()
    {
        for (SRelayPipe& p : m_spare) p.Close();
        m_pipes -= (int)m_spare.size();
        m_spare.clear();
    }

    int m_ep = -1;
    int m_wake = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_count{0};
    std::mutex m_lock;
    std::vector<SRelayConn*> m_incoming;
    std::unordered_set<SRelayConn*> m_conns;
    std::string m_filtered;  // a filter's output, used on the loop's thread only
    // Loop thread only: its clock, read once per pass, and the connections
    // whose first channel block is being held back.
    int64_t m_now = 0;
    std::vector<SRelayConn*> m_held;
    std::vector<SRelayConn*> m_dead;  // ended, still in m_conns until the pass's sweep
    std::vector<SRelayPipe> m_spare;  // empty pipes
    std::atomic<int> m_pipes{0};      // open pipes, spares included; changed on the loop's thread only
    std::thread m_thread;
};

CProxyRelay* CProxyRelay::Instance()
{
    static CProxyRelay relay;
    return &relay;
}

void CProxyRelay::StartLocked()
{
    unsigned n = std::thread::hardware_concurrency();
    n = n == 0 ? 2 : (n > 4 ? 4 : n);
    for (unsigned i = 0; i < n; i++) m_loops.emplace_back(new CRelayLoop);
}

int CProxyRelay::Add(SRelayJob job)
{
    if (job.clientFd < 0 || job.channel == nullptr || job.channel->GetFd() < 0) {
        if (job.clientFd >= 0) SocketClose(job.clientFd);
        EndRelayJob(job);
        return -1;
    }
    std::lock_guard<std::mutex> g(m_lock);
    if (m_loops.empty()) StartLocked();
    m_loops[m_next++ % m_loops.size()]->Add(std::move(job));
    return 0;
}

int CProxyRelay::Count() const
{
    std::lock_guard<std::mutex> g(m_lock);
    int n = 0;
    for (auto& l : m_loops) n += l->Count();
    return n;
}

int CProxyRelay::Pipes() const
{
    std::lock_guard<std::mutex> g(m_lock);
    int n = 0;
    for (auto& l : m_loops) n += l->Pipes();
    return n;
}

void CProxyRelay::Shutdown()
{
    std::vector<std::unique_ptr<CRelayLoop>> loops;
    {
        std::lock_guard<std::mutex> g(m_lock);
        loops.swap(m_loops);
    }
}
