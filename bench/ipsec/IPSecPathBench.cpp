// Throughput of the service's IPSec path: iperf3 TCP from this namespace
// through the service's TUN device, the tunnel manager's send path, the
// IPSec channel (PackEsp, the driver's UDP send path) to a far end in a
// second namespace behind a veth pair, and back through the ESP-in-UDP
// callback (UnpackEsp, the device's write queue). The far end is this
// program again: it opens and seals ESP with OpenSSL's EVP between its UDP
// socket and a TUN device in front of the iperf3 server, on enough threads
// that it does not set the pace. References in the same run: PackEsp alone
// on one core (the aim: the path at 0.7 of it or more) and iperf3 over the
// bare veth pair (information); both ratios are printed.
#include "IPSecBenchKit.h"

#include <BenchAuthServer.h>
#include <BenchIperf.h>
#include <BenchLoopHub.h>
#include <BenchSchedTimes.h>
#include <BenchTunnelRule.h>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AuthServerInfo.h"
#include "IPSecChannel.h"
#include "IPolicy.h"
#include "IkeCallbacks.h"
#include "PolicyManager.h"
#include "TunnelMgr.h"

namespace {

using qgbench::Run;

const char kNs[] = "qgbenchesp";
const char kFarVeth[] = "192.168.78.1";
const char kOurVeth[] = "192.168.78.2";
const char kFarTun[] = "10.9.0.1";
const char kOurTun[] = "10.9.0.2";
const int kNatPort = 4500;
const int kSeconds = 3;
const int kInnerMtu = 1400;
// Room for one datagram of the veth, and the inner packet's ESP trailer.
const int kDatagram = 65536;

sockaddr_in Addr(const char* ip, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

int BoundUdp(const char* ip)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Addr(ip, kNatPort);
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
    perror("udp socket");
    if (fd >= 0) close(fd);
    return -1;
}

int OpenTun(const char* name)
{
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name);
    if (fd >= 0 && ioctl(fd, TUNSETIFF, &ifr) == 0) return fd;
    perror("tun");
    if (fd >= 0) close(fd);
    return -1;
}

// Readable within the poll interval; false on timeout, so that the caller
// looks at its stop flag.
bool Readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 200) > 0;
}

// Datagrams one receive or send call of the far end moves.
const int kFarBatch = 64;

// A batch of datagrams or packets with their buffers.
struct FarBatch {
    std::vector<std::vector<unsigned char>> buf, inner;
    std::vector<int> innerLen;
    std::vector<iovec> iov;
    std::vector<mmsghdr> msg;
    FarBatch() : buf(kFarBatch, std::vector<unsigned char>(kDatagram)), inner(buf), innerLen(kFarBatch),
                 iov(kFarBatch), msg(kFarBatch)
    {
    }
    // Receive headers over buf.
    void AimAtBufs()
    {
        for (int i = 0; i < kFarBatch; ++i) {
            iov[i] = {buf[i].data(), buf[i].size()};
            msg[i] = {};
            msg[i].msg_hdr.msg_iov = &iov[i];
            msg[i].msg_hdr.msg_iovlen = 1;
        }
    }
};

// A second thread that opens the back half of a large batch while the
// receiving thread opens the front half: OpenSSL's SM4 alone is about as
// fast as the sealing being measured, so one thread would set the pace.
class HalfOpener {
public:
    HalfOpener() : m_thread([this] { Loop(); }) {}
    ~HalfOpener()
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    void Start(FarBatch* b, int first, int last)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_batch = b;
        m_first = first;
        m_last = last;
        m_done = false;
        m_cv.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> g(m_lock);
        m_cv.wait(g, [this] { return m_done; });
    }
    static void Open(espbench::EvpEsp& esp, FarBatch* b, int first, int last)
    {
        for (int i = first; i < last; ++i) {
            int n = static_cast<int>(b->msg[i].msg_len);
            b->innerLen[i] = n > 0 ? esp.Open(b->buf[i].data(), n, b->inner[i].data()) : -1;
        }
    }

private:
    void Loop()
    {
        espbench::EvpEsp esp;
        std::unique_lock<std::mutex> g(m_lock);
        for (;;) {
            m_cv.wait(g, [this] { return m_stop || m_batch != nullptr; });
            if (m_stop) return;
            FarBatch* b = m_batch;
            m_batch = nullptr;
            g.unlock();
            Open(esp, b, m_first, m_last);
            g.lock();
            m_done = true;
            m_cv.notify_all();
        }
    }
    std::mutex m_lock;
    std::condition_variable m_cv;
    FarBatch* m_batch = nullptr;
    int m_first = 0, m_last = 0;
    bool m_done = true, m_stop = false;
    std::thread m_thread;
};

// The far end, in the second namespace: ESP from the veth opened onto the
// TUN device, the device's packets sealed back to the sender, both in
// batches of what is waiting. Runs until its standard input closes.
int FarEnd()
{
    int udp = BoundUdp(kFarVeth), tun = OpenTun("qgespfe0");
    if (udp < 0 || tun < 0) return 1;
    fcntl(tun, F_SETFL, fcntl(tun, F_GETFL) | O_NONBLOCK);
    printf("ready\n");
    fflush(stdout);
    std::atomic<bool> stop{false};
    std::atomic<long> received{0}, opened{0};
    std::thread in([&] {
        espbench::EvpEsp esp;
        HalfOpener helper;
        FarBatch b;
        while (!stop) {
            b.AimAtBufs();
            int n = recvmmsg(udp, b.msg.data(), kFarBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) {
                Readable(udp);
                continue;
            }
            int half = n >= 4 ? n / 2 : n;
            if (half < n) helper.Start(&b, half, n);
            HalfOpener::Open(esp, &b, 0, half);
            if (half < n) helper.Wait();
            received += n;
            for (int i = 0; i < n; ++i) {
                if (b.innerLen[i] <= 0) continue;
                ++opened;
                if (write(tun, b.inner[i].data(), static_cast<size_t>(b.innerLen[i])) < 0) continue;
            }
        }
    });
    std::thread out([&] {
        espbench::EvpEsp esp;
        FarBatch b;
        sockaddr_in to = Addr(kOurVeth, kNatPort);
        uint32_t seq = 0;
        while (!stop) {
            int n = 0;
            for (; n < kFarBatch; ++n) {
                // Room behind the packet for the trailer the seal writes.
                ssize_t got = read(tun, b.inner[n].data(), b.inner[n].size() - 64);
                if (got <= 0) break;
                int len = esp.Seal(b.inner[n].data(), static_cast<int>(got), b.buf[n].data(), espbench::kSpi, ++seq);
                if (len <= 0) break;
                b.iov[n] = {b.buf[n].data(), static_cast<size_t>(len)};
                b.msg[n] = {};
                b.msg[n].msg_hdr.msg_name = &to;
                b.msg[n].msg_hdr.msg_namelen = sizeof(to);
                b.msg[n].msg_hdr.msg_iov = &b.iov[n];
                b.msg[n].msg_hdr.msg_iovlen = 1;
            }
            for (int sent = 0; sent < n;) {
                int r = sendmmsg(udp, b.msg.data() + sent, static_cast<unsigned>(n - sent), 0);
                if (r <= 0) break;
                sent += r;
            }
            if (n == 0) Readable(tun);
        }
    });
    char line[16];
    while (fgets(line, sizeof(line), stdin) != nullptr) {
    }
    stop = true;
    in.join();
    out.join();
    fprintf(stderr, "far end: %ld ESP datagrams received, %ld opened\n", received.load(), opened.load());
    return 0;
}

// iperf3 TCP from here to host: bits per second, -1 on failure; the
// retransmitted segments into *resent.
double IperfTcp(const char* host, double* resent)
{
    std::string cmd = std::string("timeout 30 iperf3 -J --connect-timeout 5000 -t ") + std::to_string(kSeconds) +
                      " -c " + host + " 2>/dev/null";
    std::string json = qgbench::Out(cmd);
    if (json.find("\"error\"") != std::string::npos) {
        sleep(1);  // a server just started, or still ending the last test
        json = qgbench::Out(cmd);
    }
    if (json.find("\"error\"") != std::string::npos || json.empty()) {
        fprintf(stderr, "iperf3 to %s: %s\n", host, json.empty() ? "no output" : json.substr(json.find("\"error\"")).c_str());
        return -1;
    }
    if (resent != nullptr) *resent = qgbench::JsonNumber(json, "retransmits");
    return qgbench::JsonNumber(json, "bits_per_second");
}

// An IPSec gateway's description: the tunnel hands such a gateway's channel
// one packet per write.
AuthServerInfo IPSecGatewayInfo()
{
    AuthServerInfo info;
    info.nProtocol = SVC_IPSEC;
    return info;
}

class BenchSession : public qgbench::StubAuthServer {
public:
    explicit BenchSession(AuthServerInfo info) : StubAuthServer(&info)
    {
        SetVirIp(inet_addr(kOurTun));
        m_AuthStatus = E_SVR_AS_AUTHED;
    }
};

// What ESP sealing alone allows on one core: PackEsp over 1400-byte
// packets in a loop, the fastest of a few rounds, in inner bytes per second.
double SealAloneBytesPerSecond(IkeMgr* ike)
{
    const int kPacket = 1400, kPerRound = 4000, kRounds = 5;
    auto sp = std::make_shared<EQG_SP>();
    sp->policy = IKE_POLICY_PROTECT;
    sp->sa[0] = espbench::BenchSa(IKE_DIRECTION_OUT);
    sp->sp_state = 0;
    std::vector<unsigned char> inner(kPacket + 64, 0x45), out(65536);
    double best = 1e30;
    for (int r = 0; r < kRounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kPerRound; ++i) {
            int outLen = static_cast<int>(out.size());
            if (ike->PackEsp(inner.data(), kPacket, out.data(), outLen, sp) != 0) return -1;
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return kPerRound * double(kPacket) / best;
}

// The service's side: ESP through the driver's socket to the far end and
// back through the library's ESP-in-UDP callback. Bits per second of
// iperf3 TCP through it, -1 when nothing got through.
double ServicePath(double* sealAlone)
{
    if (!espbench::InstallDeviceAndEngine()) {
        fprintf(stderr, "cannot load the engine\n");
        return -1;
    }
    qgbench::LoopHub hub("bench ipsec loop");
    BenchSession session(IPSecGatewayInfo());
    IkeMgr* ike = IkeMgr::Inst();
    int udp = BoundUdp(kOurVeth);
    if (udp < 0) return -1;
    ike->SetUdpSocket(udp);
    ike->SetIkeState(IKE_SV_RUNNING);
    *sealAlone = SealAloneBytesPerSecond(ike);
    IPSecEspSaPtr inbound = espbench::BenchSa(IKE_DIRECTION_IN);
    ike->AddSa(inbound);
    auto sp = std::make_shared<EQG_SP>();
    sp->policy = IKE_POLICY_PROTECT;
    sp->direction = IKE_DIRECTION_OUT;
    snprintf(sp->dst, sizeof(sp->dst), "%s", kFarVeth);
    sp->sa[0] = espbench::BenchSa(IKE_DIRECTION_OUT);
    sp->sp_state = 0;
    auto ch = std::make_shared<IPSecChannel>();
    ch->m_authServer = &session;
    ch->SetSp(sp);

    qgbench::FileNetRule(&session, ch, "bench-esp", "10.9.0.0", IPSEC_PROXY);

    VNICINFO v = qgbench::Vnic24(kOurTun, kFarTun);
    // The MTU an IPSec gateway gives over a 1500-byte link: the ESP of a
    // full packet then fits the veth without IP fragments, and the packets
    // are those of the sealing-alone row.
    v.nMTU = kInnerMtu;
    TunnelMgr* mgr = TunnelMgr::Instance();
    std::atomic<bool> stop{false};
    std::thread in;
    double tcp = -1, resent = -1;
    if (mgr->InitVNC(&session, &v, true) == 0) {
        // The library's receiving thread: every datagram to the callback,
        // read as the library reads, up to its cap per wake-up.
        in = std::thread([&] {
            const int kPerWake = 1000;
            std::vector<unsigned char> packet(kDatagram);
            while (!stop) {
                if (!Readable(udp)) continue;
                for (int i = 0; i < kPerWake; ++i) {
                    ssize_t n = recv(udp, packet.data(), packet.size(), MSG_DONTWAIT);
                    if (n <= 0) break;
                    on_kernel_ipsec_write_esp_in_udp_packet(packet.data(), static_cast<int>(n));
                }
            }
        });
        usleep(300000);
        const qgbench::SchedTimes before = qgbench::ThreadSchedTimes();
        tcp = IperfTcp(kFarTun, &resent);
        const qgbench::SchedTimes after = qgbench::ThreadSchedTimes();
        printf("IPSec path TCP run: our threads %.0f ms on a processor, %.0f ms waiting for one\n",
               (after.run - before.run) / 1e6, (after.wait - before.wait) / 1e6);
        printf("IPSec path TCP segments retransmitted: %.0f\n", resent);
    }
    stop = true;
    if (in.joinable()) in.join();
    mgr->Stop();
    PolicyManager::Instance()->RemovePolicyByServer(&session);
    ike->SetUdpSocket(-1);
    close(udp);
    return tcp;
}

int Measure(const char* argv0)
{
    std::string ns = std::string("ip netns exec ") + kNs + " ";
    if (!Run(std::string("mount -t tmpfs none /run 2>/dev/null; ip netns add ") + kNs) ||
        !Run("ip link add qgev0 type veth peer name qgev1 && ip link set qgev1 netns " + std::string(kNs)) ||
        !Run(std::string("ip link set lo up && ip addr add ") + kOurVeth + "/24 dev qgev0 && ip link set qgev0 up") ||
        !Run(ns + "sh -c 'ip link set lo up && ip addr add " + kFarVeth + "/24 dev qgev1 && ip link set qgev1 up'")) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    // The far end reads its standard input until it closes: the pipe.
    int toFar[2], fromFar[2];
    if (pipe(toFar) != 0 || pipe(fromFar) != 0) return 1;
    pid_t far = fork();
    if (far == 0) {
        dup2(toFar[0], 0);
        dup2(fromFar[1], 1);
        close(toFar[1]);
        close(fromFar[0]);
        execlp("ip", "ip", "netns", "exec", kNs, argv0, "--far", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(toFar[0]);
    close(fromFar[1]);
    char ready[16] = {0};
    ssize_t got = read(fromFar[0], ready, sizeof(ready) - 1);
    if (got <= 0 || strncmp(ready, "ready", 5) != 0 ||
        !Run(ns + "sh -c 'ip addr add " + kFarTun + "/24 dev qgespfe0 && ip link set qgespfe0 up'") ||
        !Run(ns + "iperf3 -s -D -I /tmp/qg-bench-esp-iperf.pid")) {
        fprintf(stderr, "the far end did not start\n");
        return 1;
    }
    usleep(300000);
    double veth = IperfTcp(kFarVeth, nullptr);
    double sealAlone = -1;
    double path = ServicePath(&sealAlone);
    printf("bare veth                 TCP %9.1f Mbit/s\n", veth / 1e6);
    int status = 0;
    if (path > 0 && veth > 0) {
        printf("IPSec path (SM4, SM3)     TCP %9.1f Mbit/s\n", path / 1e6);
        printf("ratio IPSec path / bare veth: %.3f\n", path / veth);
        if (sealAlone > 0) {
            printf("ESP sealing alone (PackEsp, 1400 bytes, one core) %9.1f Mbit/s\n", sealAlone * 8 / 1e6);
            printf("ratio IPSec path / ESP sealing alone: %.2f (aim >= 0.7)\n", path / (sealAlone * 8));
        }
    } else {
        printf("IPSec path not measured: iperf3 found no way through\n");
        status = 1;
    }
    Run(ns + "sh -c 'kill $(cat /tmp/qg-bench-esp-iperf.pid)' 2>/dev/null");
    close(toFar[1]);
    waitpid(far, nullptr, 0);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    if (argc == 2 && strcmp(argv[1], "--far") == 0) return FarEnd();
    if (getenv("QG_NS_NET") == nullptr || getenv("QG_NS_MOUNT") == nullptr) {
        execl(QG_NSRUN, QG_NSRUN, "--mount", "--net", "--", argv[0], static_cast<char*>(nullptr));
        perror("nsrun");
        return 1;
    }
    return Measure(argv[0]);
}
