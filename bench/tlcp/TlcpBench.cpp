// Client CPU time of the first handshake of a fresh process (ours, and the
// peer's command-line client), per full TLCP handshake (ECC, ECDHE) and bulk
// throughput (CBC, GCM) of our client and of the peer's library as a client,
// against the same peer server in the same run. Prints our figures, the peer's and
// the ratio (above 1: we are faster). Runs itself in a private network
// namespace, as the peer's server binds every address. Handshakes repeat
// against one gateway, as a client reconnecting does: our layer parses the
// gateway's certificates and checks their signatures once per process (the
// chain itself is checked every time). "handshake" or "bulk" as argument
// runs one part only, for profiling ("handshake-ours"
// leaves the peer's client out, "first" runs only the first handshakes of
// fresh processes, "memory" the resident memory over a long transfer).
//
// The peer's server writes its ChangeCipherSpec and Finished apart with
// Nagle on, so a client that delays its ACK waits ~40 ms for the Finished
// (ours acknowledges at once; the peer's library does not), and a client
// whose CPU idles that long comes back to cold caches. The handshakes run
// twice: as served, then with the namespace's loopback route acknowledging
// every segment at once for both clients, which compares the clients' own
// work alone.
//
// Bulk: records of 1536 bytes echoed by the peer's server, client CPU per
// MB sent and received. The "bulk" rows keep a window of records in flight
// ahead of the echo, as a download keeps the pipe full: one record written
// per record read, reads cut records anywhere. They are printed beside what
// the record ciphers alone allow for records of that size and beside the
// same window over plain TCP (an echo with no TLS: the socket work alone).
// The "ping-pong" rows write one record and wait for its echo each time:
// there every record pays a send, a blocking recv and a wake-up, which the
// plain-TCP ping-pong printed beside them measures, and which alone keep a
// ping-pong far below the ciphers' limit. Ours, the peer's client and plain
// TCP move data the same way in each, taking turns with each other and with
// the measure of the ciphers alone, so that other work on the machine weighs
// on all of them alike.
//
// Resident memory before and after 1 GB through one connection, ours and
// the peer's, through the same window as the bulk rows.
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BulkStream.h"
#include "OurClient.h"
#include "ProcessCpu.h"
#include "PeerClient.h"
#include "RecordLimit.h"
#include "TlsTestSupport.h"

using namespace qgtls;
using namespace qgtls_test;
using namespace tlcpbench;

namespace {

CPeerClient PeerFor(const SSuite& s) {
    return CPeerClient(s.peerId, Pki("ca.pem"), s.ecdhe ? Pki("client_certs.pem") : std::string(),
                       s.ecdhe ? Pki("client_keys.pem") : std::string(), "P@ssw0rd");
}

bool StartPeerServer(CPeer* server, const SSuite& s, int* port) {
    *port = FreePort();
    std::vector<std::string> argv = {QG_GMSSL_BIN, "tlcp_server", "-port", std::to_string(*port), "-cipher_suite",
                                     s.peerName, "-cert", Pki("server_certs.pem"), "-key", Pki("server_keys.pem"),
                                     "-pass", "P@ssw0rd"};
    if (s.ecdhe)
        argv.insert(argv.end(), {"-cert_request", "-cacert", Pki("ca.pem")});
    return server->Start(argv, *port);
}

/* The calling thread, and what it starts, on the processor it runs on, until
   the end of the scope. On loopback the kernel's work for the server lands
   in the client's system time or not as the scheduler places the two: with
   them apart, one run's rows came out a third above another's. */
class COneProcessor {
public:
    COneProcessor()
    {
        int cpu = sched_getcpu();
        cpu_set_t one;
        CPU_ZERO(&one);
        if (cpu >= 0) CPU_SET(cpu, &one);
        m_pinned = cpu >= 0 && sched_getaffinity(0, sizeof(m_was), &m_was) == 0 &&
                   sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    ~COneProcessor()
    {
        if (m_pinned) sched_setaffinity(0, sizeof(m_was), &m_was);
    }
    COneProcessor(const COneProcessor&) = delete;
    COneProcessor& operator=(const COneProcessor&) = delete;
    bool Pinned() const { return m_pinned; }

private:
    cpu_set_t m_was;
    bool m_pinned = false;
};

/* Client CPU seconds of `rounds` calls of step, or a negative value. */
double Measure(int rounds, const std::function<bool()>& step) {
    double cpu = 0;
    for (int i = 0; i < rounds; ++i) {
        double start = CpuSeconds();
        bool ok = step();
        cpu += CpuSeconds() - start;
        if (!ok)
            return -1;
    }
    return cpu;
}

void Report(const char* what, const char* unit, double ours, double peer) {
    if (ours <= 0 || peer <= 0) {
        printf("%-50s failed (ours %.3f, peer %.3f)\n", what, ours, peer);
        return;
    }
    printf("%-50s ours %10.3f %s   peer %10.3f %s   ratio %.2f\n", what, ours, unit, peer, unit,
           std::strstr(unit, "/s") ? ours / peer : peer / ours);
}

/* Every segment on loopback acknowledged at once (the route's quickack), or
   the kernel's usual delayed ACKs again. */
bool AckAtOnceOnLoopback(bool atOnce) {
    const char* routes[] = {"127.0.0.0/8", "127.0.0.1"};
    for (const char* r : routes) {
        std::string cmd = std::string("ip route change local ") + r +
                          " dev lo table local proto kernel scope host src 127.0.0.1" + (atOnce ? " quickack 1" : "");
        if (system(cmd.c_str()) != 0)
            return false;
    }
    return true;
}

/* The calling thread's user and system CPU seconds. */
struct SThreadCpu {
    double user = 0, system = 0;
};

SThreadCpu ThreadCpu()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    SThreadCpu t;
    t.user = double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6;
    t.system = double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6;
    return t;
}

/* Per handshake, ms: each turn's CPU (thread clock); user and system time
   summed over all turns, as the kernel splits them by its tick samples
   (too coarse for one turn). */
struct STurns {
    std::vector<double> total;
    double user = 0, system = 0;
    int calls = 0;
    bool failed = false;
};

/* One turn of `count` calls of step into turns, or marks them failed. */
void MeasureTurn(STurns* turns, int count, const std::function<bool()>& step)
{
    if (turns->failed) return;
    SThreadCpu before = ThreadCpu();
    double cpu = Measure(count, step);
    SThreadCpu after = ThreadCpu();
    if (cpu < 0) {
        turns->failed = true;
        return;
    }
    turns->total.push_back(cpu * 1000 / count);
    turns->user += after.user - before.user;
    turns->system += after.system - before.system;
    turns->calls += count;
}

double Median(std::vector<double> v)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void PrintTurns(const char* side, const STurns& t)
{
    printf("%-50s %-4s user %.3f + system %.3f ms (mean of all)   turns %.3f .. %.3f ms\n", "", side,
           t.user * 1000 / t.calls, t.system * 1000 / t.calls, *std::min_element(t.total.begin(), t.total.end()),
           *std::max_element(t.total.begin(), t.total.end()));
}

/* Client CPU per handshake: the median of turns of 10 handshakes, the sides
   taking turns so that a busy machine slows both alike; beside it the user
   and system parts (on loopback the system part holds kernel work done for
   the server in the sender's context) and each side's least and greatest
   turn, where a disturbed phase shows. The clients and the server share one
   processor. */
void Handshakes(const SSuite& s, int rounds, bool peerToo, const char* setting) {
    COneProcessor pinned;
    CPeer server;
    int port = 0;
    if (!StartPeerServer(&server, s, &port)) {
        printf("%s: peer server did not start\n", s.label);
        return;
    }
    CTlsContext* ctx = OurContext(s, PkiDir());
    CPeerClient peer = PeerFor(s);
    // Each side connects, handshakes and drops the connection without a
    // close_notify: the peer's library has no one-way shutdown (its own waits
    // for the server's reply), and the alert is no part of the handshake.
    auto oursStep = [&] {
        int fd = -1;
        CTlsConnection* c = OurConnect(ctx, port, &fd);
        if (!c)
            return false;
        delete c;
        close(fd);
        return true;
    };
    auto peerStep = [&] {
        bool ok = peer.Connect(ConnectTcp(port));
        peer.Close();
        return ok;
    };
    STurns ours, theirs;
    theirs.failed = !(peerToo && peer.Ok());
    const int kTurn = 10;
    for (int done = 0; done < rounds && !ours.failed; done += kTurn) {
        MeasureTurn(&ours, kTurn, oursStep);
        MeasureTurn(&theirs, kTurn, peerStep);
    }
    std::string what = std::string("handshake ") + s.label + " (ms CPU, " + setting + ")";
    if (ours.failed)
        printf("%-50s failed\n", what.c_str());
    else if (peerToo)
        Report(what.c_str(), "ms", Median(ours.total), theirs.failed ? -1 : Median(theirs.total));
    else
        printf("%-50s ours %10.3f ms\n", what.c_str(), Median(ours.total));
    if (!ours.failed) {
        printf("%-50s median of %zu turns of %d handshakes each side, thread CPU%s\n", "", ours.total.size(), kTurn,
               pinned.Pinned() ? ", clients and server on one processor" : "");
        PrintTurns("ours", ours);
        if (peerToo && !theirs.failed) PrintTurns("peer", theirs);
    }
    ctx->Release();
}

/* Our connection and the peer's as senders/receivers of whole chunks. */
SendChunk OurSend(CTlsConnection* c) {
    return [c](const uint8_t* chunk) { return c->Write(chunk, int(kBulkChunk)) == int(kBulkChunk); };
}

ReceiveChunk OurReceive(CTlsConnection* c) {
    return [c](uint8_t* back) {
        for (size_t got = 0; got < kBulkChunk;) {
            int n = c->Read(back + got, int(kBulkChunk - got));
            if (n <= 0)
                return false;
            got += size_t(n);
        }
        return true;
    };
}

SendChunk PeerSend(CPeerClient* p) {
    return [p](const uint8_t* chunk) { return p->Send(chunk, kBulkChunk); };
}

ReceiveChunk PeerReceive(CPeerClient* p) {
    return [p](uint8_t* back) { return p->Receive(back, kBulkChunk); };
}

using Transfer = std::function<bool(int fd, size_t records, const SendChunk&, const ReceiveChunk&)>;

/* Client CPU seconds of a transfer over our connection, over the peer's and
   over plain TCP (each negative on failure), and the record ciphers' limit
   (MB/s) measured meanwhile. */
struct SBulkCpu {
    double ours = 0, peer = 0, plain = 0, limit = 0;
};

/* Adds the CPU since start to *sum, or marks it failed for good. */
void AddCpu(double* sum, double start, bool ok) {
    *sum = ok && *sum >= 0 ? *sum + CpuSeconds() - start : -1;
}

/* The clients take turns (a fresh connection each, the peer's server serving
   one at a time), as does the measure of the ciphers alone, so that a machine
   busy with other work slows them alike. `records` in all per client. */
SBulkCpu BulkCpu(const SSuite& s, int port, size_t records, const Transfer& transfer) {
    const int kTurns = 6;
    const size_t share = records / kTurns;
    SBulkCpu cpu;
    CTlsContext* ctx = OurContext(s, PkiDir());
    CPeerClient peer = PeerFor(s);
    CPlainEcho echo;
    for (int turn = 0; turn < kTurns; ++turn) {
        int fd = -1;
        CTlsConnection* c = OurConnect(ctx, port, &fd);
        double start = CpuSeconds();
        AddCpu(&cpu.ours, start, c && transfer(fd, share, OurSend(c), OurReceive(c)));
        if (c) {
            c->Shutdown();
            delete c;
            close(fd);
        }

        int peerFd = ConnectTcp(port);
        bool connected = peer.Ok() && peer.Connect(peerFd); // takes the socket over
        if (!peer.Ok())
            close(peerFd);
        start = CpuSeconds();
        AddCpu(&cpu.peer, start, connected && transfer(peerFd, share, PeerSend(&peer), PeerReceive(&peer)));
        peer.Close();

        int plainFd = ConnectTcp(echo.Port());
        start = CpuSeconds();
        AddCpu(&cpu.plain, start,
               plainFd >= 0 && transfer(plainFd, share, PlainSend(plainFd), PlainReceive(plainFd)));
        if (plainFd >= 0)
            close(plainFd);

        cpu.limit += RecordCipherLimit(s.peerId == PEER_ECC_GCM, kBulkChunk) / kTurns;
    }
    ctx->Release();
    return cpu;
}

/* Bulk throughput per client CPU second of our client and the peer's
   library against the same peer server, data sent and echoed back counted,
   beside what the record ciphers alone allow and what plain TCP costs. Two
   ways: a window of records in flight (the bulk rows: a transfer of many
   records, as a download) and one record per round trip (ping-pong), whose
   syscalls and blocking wake-ups per record bound it far below the ciphers. */
void Throughput(const SSuite& s, size_t megabytes) {
    CPeer server;
    int port = 0;
    if (!StartPeerServer(&server, s, &port)) {
        printf("%s: peer server did not start\n", s.label);
        return;
    }
    const size_t records = megabytes * 1024 * 1024 / kBulkChunk;
    const double mb = double(records * kBulkChunk) * 2 / (1024.0 * 1024.0); // sent and received
    auto rate = [mb](double cpu) { return cpu > 0 ? mb / cpu : -1; };
    // The sockets' cost as plain TCP pays it, added to the ciphers' own,
    // gives floor / (floor + limit) of the limit. An estimate, not a bound:
    // the plain echo is our own thread, not the peer's server, whose segments
    // differ, so a client may land a little above it.
    auto atBest = [](double floorRate, double limit) { return floorRate / (floorRate + limit); };

    if (!AckAtOnceOnLoopback(true))
        printf("loopback route could not be set to acknowledge at once\n");
    SBulkCpu window = BulkCpu(s, port, records, StreamThroughWindow);
    AckAtOnceOnLoopback(false);
    std::string what = std::string("bulk ") + s.label + " (MB/s per CPU s, " + std::to_string(kBulkWindow) +
                       " records in flight)";
    Report(what.c_str(), "MB/s", rate(window.ours), rate(window.peer));
    if (window.ours > 0)
        printf("%-50s the record ciphers alone %.3f MB/s: ours at %.2f of it\n", "", window.limit,
               rate(window.ours) / window.limit);
    if (window.plain > 0)
        printf("%-50s plain TCP, same window: %.3f MB/s per CPU s: with the ciphers about %.2f of their limit\n", "",
               rate(window.plain), atBest(rate(window.plain), window.limit));

    SBulkCpu pingPong = BulkCpu(s, port, records, [](int, size_t n, const SendChunk& send, const ReceiveChunk& receive) {
        return PingPong(n, send, receive);
    });
    what = std::string("ping-pong ") + s.label + " (MB/s per CPU s, 1 record per round trip)";
    Report(what.c_str(), "MB/s", rate(pingPong.ours), rate(pingPong.peer));
    if (pingPong.ours > 0)
        printf("%-50s the record ciphers alone %.3f MB/s: ours at %.2f of it\n", "", pingPong.limit,
               rate(pingPong.ours) / pingPong.limit);
    if (pingPong.plain > 0)
        printf("%-50s plain TCP ping-pong: %.2f us CPU per round (%.3f MB/s): with the ciphers about %.2f of their limit\n",
               "", pingPong.plain * 1e6 / double(records), rate(pingPong.plain),
               atBest(rate(pingPong.plain), pingPong.limit));
}

/* Resident set of the process, in MB. */
double ResidentMb() {
    FILE* f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void MemoryOverBulk(const SSuite& s, size_t megabytes) {
    CPeer server;
    int port = 0;
    if (!StartPeerServer(&server, s, &port)) {
        printf("%s: peer server did not start\n", s.label);
        return;
    }
    const size_t records = megabytes * 1024 * 1024 / kBulkChunk;
    if (!AckAtOnceOnLoopback(true))
        printf("loopback route could not be set to acknowledge at once\n");

    double oursBefore = ResidentMb(), oursAfter = -1;
    CTlsContext* ctx = OurContext(s, PkiDir());
    int fd = -1;
    if (CTlsConnection* c = OurConnect(ctx, port, &fd)) {
        if (StreamThroughWindow(fd, records, OurSend(c), OurReceive(c)))
            oursAfter = ResidentMb();
        c->Shutdown();
        delete c;
        close(fd);
    }
    ctx->Release();

    double peerBefore = ResidentMb(), peerAfter = -1;
    CPeerClient peer = PeerFor(s);
    int peerFd = ConnectTcp(port);
    if (peer.Ok() && peer.Connect(peerFd) &&
        StreamThroughWindow(peerFd, records, PeerSend(&peer), PeerReceive(&peer)))
        peerAfter = ResidentMb();
    peer.Close();
    AckAtOnceOnLoopback(false);

    std::string what = std::string("RSS over ") + std::to_string(megabytes) + " MB " + s.label + " (MB)";
    if (oursAfter < 0 || peerAfter < 0) {
        printf("%-50s failed (ours %s, peer %s)\n", what.c_str(), oursAfter < 0 ? "failed" : "ok",
               peerAfter < 0 ? "failed" : "ok");
        return;
    }
    printf("%-50s ours %7.1f -> %7.1f   peer %7.1f -> %7.1f\n", what.c_str(), oursBefore, oursAfter, peerBefore,
           peerAfter);
}

/* The CPU of a whole child process; its output kept with QGTLS_PEER_VERBOSE.
   peakKb, when given, receives its largest resident set. */
double ProcessCpu(const std::vector<std::string>& argv, long* peakKb = nullptr) {
    return qgbench::ProcessCpu(argv, getenv("QGTLS_PEER_VERBOSE") != nullptr, peakKb);
}

/* Process CPU from start to exit of a fresh process that makes one
   handshake: our small client program (the TLS layer and what it needs,
   as a short-lived program of the suite links) and the peer's command-line
   client, taking turns. Start-up, set-up and the close_notify count for
   both; the peer's client also decrypts its password-protected keys
   (ECDHE), ours reads plain ones. */
void FirstHandshakes(const SSuite& s, int suiteIndex) {
    CPeer server;
    int port = 0;
    if (!StartPeerServer(&server, s, &port)) {
        printf("%s: peer server did not start\n", s.label);
        return;
    }
    std::vector<std::string> ours = {QG_FIRST_CLIENT, std::to_string(suiteIndex), std::to_string(port), PkiDir()};
    std::vector<std::string> peer = {QG_GMSSL_BIN, "tlcp_client", "-host", "localhost", "-port",
                                     std::to_string(port), "-cacert", Pki("ca.pem"), "-cipher_suite", s.peerName};
    if (s.ecdhe)
        peer.insert(peer.end(), {"-cert", Pki("client_certs.pem"), "-key", Pki("client_keys.pem"), "-pass",
                                 "P@ssw0rd"});
    // each binary started to do nothing: the loading of its libraries
    const std::vector<std::string> oursBare = {QG_FIRST_CLIENT}, peerBare = {QG_GMSSL_BIN, "version"};
    const int kProcesses = 8;
    double oursCpu = 0, peerCpu = 0, oursStart = 0, peerStart = 0, setup = 0, handshake = 0;
    long oursPeak = 0, peerPeak = 0;
    for (int i = 0; i < kProcesses && oursCpu >= 0 && peerCpu >= 0; ++i) {
        long oursKb = 0, peerKb = 0;
        double o = ProcessCpu(ours, &oursKb), p = ProcessCpu(peer, &peerKb);
        oursPeak = oursKb > oursPeak ? oursKb : oursPeak;
        peerPeak = peerKb > peerPeak ? peerKb : peerPeak;
        oursCpu = o < 0 ? -1 : oursCpu + o;
        peerCpu = p < 0 ? -1 : peerCpu + p;
        oursStart += ProcessCpu(oursBare);
        peerStart += ProcessCpu(peerBare);
        double partSetup = 0, partHandshake = 0;
        FILE* f = fopen(PartsFile(PkiDir()).c_str(), "r");
        if (f && fscanf(f, "%lf %lf", &partSetup, &partHandshake) == 2) {
            setup += partSetup;
            handshake += partHandshake;
        }
        if (f)
            fclose(f);
    }
    std::string what = std::string("first handshake of a process ") + s.label + " (ms CPU)";
    Report(what.c_str(), "ms", oursCpu * 1000 / kProcesses, peerCpu * 1000 / kProcesses);
    what = std::string("  the same beyond a bare start of each binary");
    if (oursCpu > 0 && peerCpu > 0)
        Report(what.c_str(), "ms", (oursCpu - oursStart) * 1000 / kProcesses, (peerCpu - peerStart) * 1000 / kProcesses);
    if (oursCpu > 0)
        printf("%-50s ours: context %.3f ms, handshake %.3f ms (the rest: start-up and exit)\n", "",
               setup * 1000 / kProcesses, handshake * 1000 / kProcesses);
    // A process that made one handshake and closed: its largest resident set
    // is what it held after the handshake.
    if (oursCpu > 0 && peerCpu > 0)
        printf("%-50s ours %7.1f MB   peer %7.1f MB\n", "  peak resident set of that process", oursPeak / 1024.0,
               peerPeak / 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    if (!getenv("QG_NS_NET")) {
        std::string nsrun = std::string(QG_SOURCE_DIR) + "/testing/nsrun";
        execl(nsrun.c_str(), nsrun.c_str(), "--net", "--", argv[0], argc > 1 ? argv[1] : static_cast<char*>(nullptr),
              static_cast<char*>(nullptr));
        perror("nsrun");
        return 1;
    }
    std::string only = argc > 1 ? argv[1] : "";
    if (access(QG_GMSSL_BIN, X_OK) != 0 || PkiDir().empty()) {
        printf("tlcp_bench: GmSSL peer or test PKI missing, skipped\n");
        return 0;
    }
    printf("TLCP client, ours against the peer's library (ratio above 1: ours faster)\n");
    if (only.empty() || only == "first") {
        for (int i = 0; FirstSuite(i); ++i)
            FirstHandshakes(*FirstSuite(i), i);
        if (only == "first")
            return 0;
    }
    if (only == "memory") {
        MemoryOverBulk(kEcc, 1024);
        return 0;
    }
    if (only != "bulk") {
        const int rounds = 400;
        bool peerToo = only != "handshake-ours";
        Handshakes(kEcc, rounds, peerToo, "as served");
        Handshakes(kEcdhe, rounds, peerToo, "as served");
        if (AckAtOnceOnLoopback(true)) {
            Handshakes(kEcc, rounds, peerToo, "ACKs at once");
            Handshakes(kEcdhe, rounds, peerToo, "ACKs at once");
            AckAtOnceOnLoopback(false);
        } else {
            printf("loopback route could not be set to acknowledge at once\n");
        }
    }
    if (only.rfind("handshake", 0) != 0) {
        Throughput(kEcc, 32);
        Throughput(kGcm, 32);
    }
    if (only.empty())
        MemoryOverBulk(kEcc, 1024);
    return 0;
}
