// Throughput of the SSL tunnel's TUN path: iperf3 TCP (upload and download,
// the inner flow's congestion control pinned) and 64-byte UDP from this
// namespace through our TUN device, the tunnel manager's read, send and
// write paths and one channel to the far end (tunnel_far_end, in a second
// namespace behind a veth pair), whose own TUN device hands the packets to
// the iperf3 server. References in the same run: the same channel (same
// suite) carrying a bulk stream of framed packets without the TUN device,
// ours to the far end for the upload and the far end's to us for the
// download, and iperf3 over the bare veth pair. The references and the TUN
// path's TCP runs alternate over three rounds; a ratio row is the median of
// the rounds' ratios. Standard TLS and TLCP.
// Our device hands whole TCP sends (TSO) that the tunnel cuts into packets,
// and the far end hands a run of one send's segments to its kernel in one
// write (as a NIC's receive offload would): per-packet system calls and the
// receiving stack's per-packet work are then not what the ratio measures.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <qgtls/QgTls.h>

#include <BenchAuthServer.h>
#include <BenchIperf.h>
#include <BenchSchedTimes.h>
#include <BenchLoopHub.h>
#include <BenchTunnelRule.h>

#include "BaseConfigStorage.h"
#include "ChannelBase.h"
#include "IAuthServer.h"
#include "PolicyManager.h"
#include "IPolicy.h"
#include "TunnelFrameReader.h"
#include "TunnelMgr.h"
#include "ep_event.h"
#include "ep_event_base.h"
#include "qg_secbuf.h"
#include "SpinThenSleepMutex.h"
#include "v4_error.h"
#include "v4_thread.h"
#include "qg_testing/TestPaths.h"

namespace {

using Clock = std::chrono::steady_clock;
const char kNs[] = "qgbenchfar";
const char kFarVeth[] = "192.168.77.1";
const char kOurVeth[] = "192.168.77.2";
const char kFarTun[] = "10.8.0.1";
const char kOurTun[] = "10.8.0.2";
const int kSeconds = 3;
// Rounds of the references and the TUN path, alternating.
const int kRounds = 3;
const int kBulkPacket = 1400;

using qgbench::JsonNumber;
using qgbench::Out;
using qgbench::Run;

// The inner TCP flow's congestion control, pinned: the host's default (bbr
// or cubic) moves the TUN rows by a fifth.
const char kInnerCongestion[] = "cubic";

struct IperfRun {
    bool udp = false;
    bool download = false;  // iperf3 -R: the far end sends
};

struct IperfResult {
    double rate = -1;    // bits per second (TCP) or packets per second received (UDP)
    double resent = -1;  // TCP segments the sender sent again
    std::string congestion;
};

// iperf3 between here and host: TCP upload or download, or 64-byte UDP.
IperfResult Iperf(const char* host, const IperfRun& run)
{
    std::string cmd = std::string("timeout 30 iperf3 -J --connect-timeout 5000 -t ") + std::to_string(kSeconds) +
                      " -c " + host + (run.udp ? " -u -l 64 -b 0" : std::string(" -C ") + kInnerCongestion) +
                      (run.download ? " -R" : "") + " 2>/dev/null";
    std::string json = Out(cmd);
    if (json.find("\"error\"") != std::string::npos) {
        sleep(1);  // a server just started, or still ending the last test
        json = Out(cmd);
    }
    if (json.find("\"error\"") != std::string::npos || json.empty())
        fprintf(stderr, "iperf3 to %s: %s\n", host, json.empty() ? "no output" : json.substr(json.find("\"error\"")).c_str());
    IperfResult r;
    if (!run.udp) {
        r.resent = JsonNumber(json, "retransmits");
        r.rate = JsonNumber(json, "bits_per_second");
        const std::string key = "\"sender_tcp_congestion\":";
        size_t at = json.rfind(key);
        if (at != std::string::npos) {
            size_t from = json.find('"', at + key.size());
            size_t to = from == std::string::npos ? from : json.find('"', from + 1);
            if (to != std::string::npos) r.congestion = json.substr(from + 1, to - from - 1);
        }
        return r;
    }
    double packets = JsonNumber(json, "packets"), lost = JsonNumber(json, "lost_packets");
    double seconds = JsonNumber(json, "seconds");
    r.rate = seconds > 0 ? (packets - lost) / seconds : -1;
    return r;
}

using qgbench::SchedTimes;
using qgbench::ThreadSchedTimes;

class BenchSession : public qgbench::StubAuthServer {
public:
    BenchSession()
    {
        SetVirIp(inet_addr(kOurTun));
        m_AuthStatus = E_SVR_AS_AUTHED;
    }
};

// One connection of the platform's TLS layer to the far end. Reads and
// writes take turns on it (the layer is not for concurrent use).
class BenchChannel : public CChannelBase {
public:
    BenchChannel(IAuthServer* s, qgtls::CTlsConnection* c, int fd) : CChannelBase(s), m_conn(c), m_fd(fd) {}
    ~BenchChannel() override
    {
        delete m_conn;
        close(m_fd);
    }
    int Init(const char*, int, int, bool) override { return 0; }
    int GetServerIP(char*, int) override { return -1; }
    std::string GetLocalIp() override { return ""; }
    int WriteData(const char* data, int len) override { return WriteNData(data, len) == 1 ? len : -1; }
    // One call, as the session's non-blocking channel reads: what it gave,
    // or -1 with V4_E_WOULD_BOLCK when it has nothing now.
    int ReadData(char* data, int len) override
    {
        int cls = SSL_ERROR_NONE;
        int n = Call([&] { return m_conn->Read(data, len); }, &cls);
        m_errno = n > 0                                                       ? 0
                  : cls == SSL_ERROR_WANT_READ || cls == SSL_ERROR_WANT_WRITE ? V4_E_WOULD_BOLCK
                                                                              : V4_E_RECV_DATA_FAILED;
        m_wait = cls;
        return n > 0 ? n : -1;
    }
    // Waits until the socket may give what the last ReadData wanted.
    bool WaitReadable() { return WaitFor(m_wait); }
    int ReadNData(char* data, int len) override
    {
        while (len > 0) {
            int cls = SSL_ERROR_NONE;
            int n = Call([&] { return m_conn->Read(data, len); }, &cls);
            if (n > 0) {
                data += n;
                len -= n;
                continue;
            }
            if (!WaitFor(cls)) return -1;
        }
        return 1;
    }
    int WriteNData(const char* data, int len) override
    {
        while (len > 0) {
            int cls = SSL_ERROR_NONE;
            int n = Call([&] { return m_conn->Write(data, len); }, &cls);
            if (n > 0) {
                data += n;
                len -= n;
                continue;
            }
            if (!WaitFor(cls)) return -1;
        }
        return 1;
    }
    int SetBlock(int) override { return 0; }
    int GetErrno() override { return m_errno; }
    int GetSSLErrno(int) override { return 0; }
    int GetFd() override { return m_fd; }
    void Close() override { shutdown(m_fd, SHUT_RDWR); }
    int IsTimeout() override { return 0; }
    int Pending() override
    {
        std::lock_guard<CSpinThenSleepMutex> g(m_lock);
        return m_conn->Pending();
    }
    int RecordWaiting() override
    {
        std::lock_guard<CSpinThenSleepMutex> g(m_lock);
        return m_conn->RecordWaiting();
    }

private:
    // The call and its error class under one hold of the lock: the class is
    // the connection's last state, which the other thread's next call
    // overwrites (a read's WANT_READ then reads as no error under TLCP and
    // as a syscall failure under libssl, which ended the inbound thread).
    template <class F>
    int Call(F call, int* cls)
    {
        std::lock_guard<CSpinThenSleepMutex> g(m_lock);
        int result = call();
        if (result <= 0) *cls = m_conn->GetError(result);
        return result;
    }
    bool WaitFor(int err)
    {
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
        struct pollfd p = {m_fd, (short)(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        return poll(&p, 1, 10000) > 0;
    }
    CSpinThenSleepMutex m_lock;  // the lock the session's channel takes
    qgtls::CTlsConnection* m_conn;
    int m_fd;
    int m_errno = 0;  // of the last ReadData, which only the inbound side calls
    int m_wait = SSL_ERROR_NONE;
};

// A tunnel rule whose channel is its own.
struct Proto {
    const char* name;
    qgtls::ETlsMethod method;
    const char* suite;
    int port;
};

// The far end's domains: the tunnel, and its bulk stream of framed packets
// (the inbound direction's reference).
const char kDomainTunnel = 6;
const char kDomainBulk = static_cast<char>(0xB0);

std::shared_ptr<BenchChannel> OpenTunnel(IAuthServer* session, const Proto& p, const std::string& ca,
                                         char domain = kDomainTunnel)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)p.port);
    inet_pton(AF_INET, kFarVeth, &a.sin_addr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(fd, (struct sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    qgtls::CTlsContext* ctx = qgtls::CTlsContext::New(p.method);
    if (p.suite) ctx->SetCipherList(p.suite);
    X509_STORE_load_file(ctx->GetCertStore(), ca.c_str());
    qgtls::CTlsConnection* c = qgtls::CTlsConnection::New(ctx);
    ctx->Release();
    c->SetFd(fd);
    auto ch = std::make_shared<BenchChannel>(session, c, fd);
    for (int i = 0; i < 1000; i++) {
        int r = c->Connect();
        if (r == 1) break;
        int err = c->GetError(r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            fprintf(stderr, "%s handshake: error %d\n", p.name, err);
            return nullptr;
        }
        struct pollfd pf = {fd, (short)(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (poll(&pf, 1, 10000) <= 0) return nullptr;
    }
    char req[35] = {1, 2};
    req[34] = domain;
    char reply[38];
    char ann[3 + 9] = {1, 9, 0};
    memcpy(ann + 3, "10.8.0.2", 9);
    char accepted[4];
    if (ch->WriteNData(req, sizeof(req)) != 1 || ch->ReadNData(reply, sizeof(reply)) != 1) return nullptr;
    if (domain == kDomainTunnel &&
        (ch->WriteNData(ann, sizeof(ann)) != 1 || ch->ReadNData(accepted, sizeof(accepted)) != 1))
        return nullptr;
    return ch;
}

// The length of the next framed packet on the channel, 1 to room bytes; -1
// when the channel fails or the length is out of range.
int ReadFrameLength(BenchChannel* ch, int room)
{
    unsigned char head[2];
    if (ch->ReadNData(reinterpret_cast<char*>(head), 2) != 1) return -1;
    int len = head[0] | head[1] << 8;
    return len >= 1 && len <= room ? len : -1;
}

// Framed UDP packets to the far end's device address, as fast as the channel takes them.
double ChannelAlone(BenchChannel* ch)
{
    std::vector<char> frame(2 + kBulkPacket, 0);
    frame[0] = (char)(kBulkPacket & 0xFF);
    frame[1] = (char)(kBulkPacket >> 8);
    unsigned char* ip = reinterpret_cast<unsigned char*>(&frame[2]);
    ip[0] = 0x45;
    ip[2] = kBulkPacket >> 8;
    ip[3] = kBulkPacket & 0xFF;
    ip[8] = 64;
    ip[9] = 17;
    inet_pton(AF_INET, kOurTun, ip + 12);
    inet_pton(AF_INET, kFarTun, ip + 16);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = (unsigned char)(~sum >> 8);
    ip[11] = (unsigned char)(~sum & 0xFF);
    ip[20] = 0x27, ip[21] = 0x0F, ip[22] = 0x00, ip[23] = 0x09;  // port 9999 to 9 (discard)
    ip[24] = (kBulkPacket - 20) >> 8, ip[25] = (kBulkPacket - 20) & 0xFF;  // no UDP checksum
    // A batch per write, as the far end batches its side.
    std::string batch;
    for (int i = 0; i < 10; i++) batch.append(frame.data(), frame.size());
    // What comes back (the far end's kernel answers the discard port with
    // ICMP through its device) is read and dropped, as the TUN path's
    // inbound thread reads it: left unread it fills the socket buffers and
    // the far end, blocked on its write, stops reading ours.
    std::atomic<bool> stop{false};
    std::thread drain([ch, &stop] {
        char sink[2048];
        while (!stop) {
            int len = ReadFrameLength(ch, static_cast<int>(sizeof(sink)));
            if (len < 0 || ch->ReadNData(sink, len) != 1) return;
        }
    });
    auto until = Clock::now() + std::chrono::seconds(kSeconds);
    double bytes = 0;
    auto t0 = Clock::now();
    bool ok = true;
    while (ok && Clock::now() < until) {
        ok = ch->WriteNData(batch.data(), (int)batch.size()) == 1;
        if (ok) bytes += 10.0 * kBulkPacket;
    }
    double bits = bytes * 8 / std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    ch->Close();
    drain.join();
    return ok ? bits : -1;
}

// The far end's bulk stream read through the session's frame reader, as the
// inbound side reads the tunnel, and dropped.
double ChannelAloneInbound(BenchChannel* ch)
{
    CTunnelFrameReader frames;
    double bytes = 0;
    auto t0 = Clock::now();
    auto until = t0 + std::chrono::seconds(kSeconds);
    while (Clock::now() < until) {
        int r = frames.Next(ch);
        if (r == CTunnelFrameReader::kNeedMore && ch->WaitReadable()) continue;
        if (r != CTunnelFrameReader::kFrameReady) return -1;
        bytes += frames.PacketLen();
    }
    return bytes * 8 / std::chrono::duration<double>(Clock::now() - t0).count();
}

// The inbound side of the session, framed packets from the channel to the
// device through the session's frame reader, as the session's reader passes
// them on: written directly (the setting's default) when no whole frame or
// record follows, or through the write queue.
void Inbound(BenchChannel* ch, std::atomic<bool>* stop, bool direct)
{
    TunnelMgr* mgr = TunnelMgr::Instance();
    CTunnelFrameReader frames;
    while (!*stop) {
        int r = frames.Next(ch, [mgr, ch] {
            if (ch->RecordWaiting() != 1) mgr->FlushDirect();
        });
        if (r == CTunnelFrameReader::kNeedMore) {
            mgr->FlushDirect();
            if (!ch->WaitReadable()) break;
            continue;
        }
        if (r != CTunnelFrameReader::kFrameReady) break;
        int len = frames.PacketLen();
        if (direct) {
            mgr->GatherDirect(frames.Packet(), len);
            if (!frames.FrameWaiting() && ch->Pending() == 0 && ch->RecordWaiting() != 1) mgr->FlushDirect();
            continue;
        }
        _QGSecBuf* buf = nullptr;
        mgr->AcquireTunWriteBufWaiting(&buf, [stop] { return stop->load(); });
        if (buf == nullptr) continue;
        memcpy(buf->Data() + TunPrefixLen(), frames.Packet(), static_cast<size_t>(len));
        buf->len = len + TunPrefixLen();
        mgr->PushTunWriteQueue(buf);
    }
    mgr->FlushDirect();
}

// Established sessions on the far end's port of this protocol.
int FarSessions(const Proto& p)
{
    std::string out = Out(std::string("ip netns exec ") + kNs +
                          " ss -Htn state established '( sport = :" + std::to_string(p.port) + " )'");
    int lines = 0;
    for (char c : out) lines += c == '\n';
    return lines;
}

// One round: the channel alone each way, each over a channel of its own
// that is closed again, then the TUN path's TCP upload and download.
struct Round {
    double alone = -1, aloneIn = -1;
    IperfResult up, down;
    SchedTimes upSched;
};

Round MeasureRound(IAuthServer* session, const Proto& p, const std::string& ca)
{
    Round r;
    auto bulk = OpenTunnel(session, p, ca);
    r.alone = bulk ? ChannelAlone(bulk.get()) : -1;
    bulk.reset();
    auto source = OpenTunnel(session, p, ca, kDomainBulk);
    r.aloneIn = source ? ChannelAloneInbound(source.get()) : -1;
    if (source) source->Close();
    source.reset();
    // The reference's session on the far end reads the same device as the
    // TUN path's: it must be gone before the TUN path is measured.
    for (int i = 0; i < 100 && FarSessions(p) > 1; i++) usleep(100000);
    SchedTimes before = ThreadSchedTimes();
    r.up = Iperf(kFarTun, IperfRun{false, false});
    SchedTimes after = ThreadSchedTimes();
    r.upSched.run = after.run - before.run;
    r.upSched.wait = after.wait - before.wait;
    r.down = Iperf(kFarTun, IperfRun{false, true});
    return r;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// The references and the TUN path in alternating rounds (a disturbance of
// the machine then shows in one round, not in one side of every ratio),
// over one TUN path channel kept open throughout; the rows give the median
// of the rounds' ratios.
int MeasureTunnel(int which, const std::string& ca, double vethTcp, double vethUdp)
{
    const Proto protos[] = {{"TLS", qgtls::TLS_METHOD_STANDARD, nullptr, 4431},
                            {"TLCP", GM_SSL_client_method(), "ECC-SM4-CBC-SM3", 4432}};
    const Proto& p = protos[which];
    qgbench::LoopHub hub("bench tunnel loop");
    BenchSession session;
    auto ch = OpenTunnel(&session, p, ca);
    if (!ch) {
        fprintf(stderr, "%s: no tunnel to the far end\n", p.name);
        return 1;
    }
    qgbench::FileNetRule(&session, ch, "bench-tun", "10.8.0.0", TUN_PROXY);
    VNICINFO v = qgbench::Vnic24(kOurTun, kFarTun);
    TunnelMgr* mgr = TunnelMgr::Instance();
    std::atomic<bool> stop{false};
    std::thread in;
    std::vector<Round> rounds;
    IperfResult udp;
    // QG_BENCH_TUN_QUEUED=1 measures the write queue instead of the default.
    const char* queued = getenv("QG_BENCH_TUN_QUEUED");
    if (queued != nullptr && strcmp(queued, "1") == 0)
        CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bTunWriteDirect = false;
    const bool direct = CBaseConfigStorage::Instance()->IsTunWriteDirect();
    if (mgr->InitVNC(&session, &v, true) == 0) {
        in = std::thread(Inbound, ch.get(), &stop, direct);
        for (int i = 0; i < kRounds; i++) rounds.push_back(MeasureRound(&session, p, ca));
        udp = Iperf(kFarTun, IperfRun{true, false});
    }
    std::vector<double> alone, aloneIn, up, down, upRatio, downRatio;
    double upResent = 0, downResent = 0;
    SchedTimes sched;
    bool complete = !rounds.empty() && udp.rate > 0;
    for (const Round& r : rounds) {
        complete = complete && r.alone > 0 && r.aloneIn > 0 && r.up.rate > 0 && r.down.rate > 0;
        alone.push_back(r.alone);
        aloneIn.push_back(r.aloneIn);
        up.push_back(r.up.rate);
        down.push_back(r.down.rate);
        upRatio.push_back(r.up.rate / r.alone);
        downRatio.push_back(r.down.rate / r.aloneIn);
        upResent += r.up.resent;
        downResent += r.down.resent;
        sched.run += r.upSched.run;
        sched.wait += r.upSched.wait;
    }
    if (!complete) {
        printf("%-5s TUN path not measured: no channel to the far end, or iperf3 found no way through\n", p.name);
    } else {
        auto list = [](const std::vector<double>& v) {
            std::string s;
            char one[16];
            for (double x : v) {
                snprintf(one, sizeof(one), " %.2f", x);
                s += one;
            }
            return s;
        };
        printf(
            "%-5s channel alone    %8.1f Mbit/s of framed 1400-byte packets   inbound %8.1f Mbit/s"
            "   (medians of %d rounds)\n",
            p.name, Median(alone) / 1e6, Median(aloneIn) / 1e6, kRounds);
        printf("%-5s TUN path         TCP %8.1f Mbit/s   download %8.1f Mbit/s   UDP 64 bytes %9.0f packets/s\n",
               p.name, Median(up) / 1e6, Median(down) / 1e6, udp.rate);
        printf("%-5s TUN path         inbound packets written %s\n", p.name,
               direct ? "directly when no whole record follows (the default)" : "through the write queue");
        printf("%-5s TUN path         inner TCP congestion control: upload %s, download %s\n", p.name,
               rounds[0].up.congestion.empty() ? "?" : rounds[0].up.congestion.c_str(),
               rounds[0].down.congestion.empty() ? "?" : rounds[0].down.congestion.c_str());
        printf("%-5s TUN path         TCP segments retransmitted: upload %.0f, download %.0f\n", p.name, upResent,
               downResent);
        printf("%-5s TUN path         TCP runs: our threads %.0f ms on a processor, %.0f ms waiting for one\n", p.name,
               sched.run / 1e6, sched.wait / 1e6);
        printf("%-5s TUN path         packets dropped at the device's write queue: %llu\n", p.name,
               static_cast<unsigned long long>(mgr->WriteQueueDrops()));
        printf("%-5s TUN path         rounds' ratios: upload%s, download%s\n", p.name, list(upRatio).c_str(),
               list(downRatio).c_str());
        printf("%-5s ratio TUN path / channel alone (aim >= 0.7): %.2f\n", p.name, Median(upRatio));
        printf("%-5s ratio TUN path / channel alone, download (aim >= 0.7): %.2f\n", p.name, Median(downRatio));
        printf("%-5s ratio TUN path / bare veth (information): TCP %.3f  UDP %.3f\n", p.name, Median(up) / vethTcp,
               udp.rate / vethUdp);
    }
    stop = true;
    ch->Close();
    if (in.joinable()) in.join();
    mgr->Stop();
    PolicyManager::Instance()->RemovePolicyByServer(&session);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && strcmp(argv[1], "--protocol") == 0) {
        setvbuf(stdout, nullptr, _IOLBF, 0);
        return MeasureTunnel(atoi(argv[2]), argv[3], atof(argv[4]), atof(argv[5]));
    }
    if (getenv("QG_NS_NET") == nullptr) {
        execl(QG_NSRUN, QG_NSRUN, "--mount", "--net", "--", argv[0], static_cast<char*>(nullptr));
        perror("nsrun");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string pki = Out(std::string(QG_PYTHON) + " " + QG_SOURCE_DIR + "/bench/tunnel/make_pki.py " + QG_GMSSL_BIN);
    auto field = [&pki](const char* key) {
        size_t at = pki.find(std::string("\"") + key + "\": \"");
        if (at == std::string::npos) return std::string();
        at += strlen(key) + 5;
        return pki.substr(at, pki.find('"', at) - at);
    };
    std::string ns = std::string("ip netns exec ") + kNs + " ";
    if (field("cert").empty() || !Run(std::string("mount -t tmpfs none /run 2>/dev/null; ip netns add ") + kNs) ||
        !Run("ip link add qgv0 type veth peer name qgv1 && ip link set qgv1 netns " + std::string(kNs)) ||
        !Run(std::string("ip addr add ") + kOurVeth + "/24 dev qgv0 && ip link set qgv0 up") ||
        !Run(ns + "sh -c 'ip link set lo up && ip addr add " + kFarVeth + "/24 dev qgv1 && ip link set qgv1 up'")) {
        fprintf(stderr, "set-up failed: %s\n", pki.c_str());
        return 1;
    }
    std::string farCmd = ns + QG_FAR_END + " --forward 127.0.0.1:9 --tun qgfe0 --tls " + kFarVeth +
                         ":4431 --tls-cert " + field("cert") + " --tls-key " + field("key") + " --tlcp " + kFarVeth +
                         ":4432 --certs " + field("sm2_certs") + " --keys " + field("sm2_keys") + " --pass " +
                         field("sm2_pass");
    // Its process id first, so that it can be ended by that id.
    FILE* far = popen(("sh -c 'echo $$; exec " + farCmd + "'").c_str(), "r");
    char pid[32] = {0}, ready[256] = {0};
    if (far == nullptr || fgets(pid, sizeof(pid), far) == nullptr || fgets(ready, sizeof(ready), far) == nullptr ||
        !Run(ns + "sh -c 'ip addr add " + kFarTun + "/24 dev qgfe0 && ip link set qgfe0 up'") ||
        !Run(ns + "iperf3 -s -D -I /tmp/qg-bench-iperf.pid")) {
        fprintf(stderr, "the far end did not start\n");
        return 1;
    }
    usleep(300000);
    double vethTcp = Iperf(kFarVeth, IperfRun{false, false}).rate,
           vethUdp = Iperf(kFarVeth, IperfRun{true, false}).rate;
    printf("bare veth              TCP %8.1f Mbit/s   UDP 64 bytes %9.0f packets/s\n", vethTcp / 1e6, vethUdp);

    // Each protocol in a process of its own: the tunnel manager is one per process.
    int status = 0;
    // TLCP first: it is the slower one.
    for (int i : {1, 0}) {
        std::string ca = field(i == 0 ? "ca" : "sm2_ca");
        char veth[64];
        snprintf(veth, sizeof(veth), " %.0f %.0f", vethTcp, vethUdp);
        if (system((std::string(argv[0]) + " --protocol " + std::to_string(i) + " " + ca + veth).c_str()) != 0)
            status = 1;
    }
    Run("kill $(cat /tmp/qg-bench-iperf.pid) 2>/dev/null");
    kill(atoi(pid), SIGTERM);
    pclose(far);
    return status;
}
