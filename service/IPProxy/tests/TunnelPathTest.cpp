// The tunnel's packet paths with real packets through a TUN device in the
// test's network namespace: outbound from a socket through the device, the
// read event and the send loop to a recording channel; inbound from a
// crafted packet through the device to a socket; the full send queue; the
// rebuild after a device failure.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/TimeFactor.h>
#include <qg_testing/Watchdog.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>

#include "PolicyManager.h"
#include "Policy/tests/PolicyTestKit.h"
#include "AuthTestKit.h"
#include <qg_testing/PacketBuilder.h>
#include "TunnelFixture.h"
#include "TunnelMgr.h"
#include "qg_secbuf.h"
#include "VnicLibrary.h"
#include "v4_error.h"

namespace {

using tuntest::Sh;
using tuntest::WaitUntil;

const char kTunnelIfaceIp[] = "10.0.0.2";
const char kSessionVip[] = "10.0.0.77";
const char kRemote[] = "10.1.0.5";

// CPU time the thread has used, in clock ticks.
long ThreadTicks(int tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return -1;
    std::istringstream rest(stat.substr(at + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// A UDP packet from the remote network to dst with a right checksum.
std::vector<uint8_t> Inbound(const char* dst, uint16_t port, const std::string& payload)
{
    std::vector<uint8_t> p = tuntest::Udp(kRemote, dst, std::vector<uint8_t>(payload.begin(), payload.end())).bytes;
    p[20 + 2] = static_cast<uint8_t>(port >> 8);
    p[20 + 3] = static_cast<uint8_t>(port);
    p[20 + 6] = p[20 + 7] = 0;
    std::vector<uint8_t> seg(p.begin() + 20, p.end());
    tuntest::Put16(p, 20 + 6, tuntest::L4Checksum(kRemote, dst, 17, seg));
    return p;
}

class TunnelPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_session = new authtest::FakeSession(nullptr);
        m_session->SetVirIp(inet_addr(kSessionVip));
        m_session->m_AuthStatus = E_SVR_AS_AUTHED;
        m_channel = std::make_shared<tuntest::RecordingChannel>(m_session);
        PolicyManager::Instance()->AddPolicy(TunnelRule(m_session, "10.1.0.0", m_channel));
        Open(1500);
    }
    // Opens the interface with the gateway's MTU, the remote network routed into it.
    void Open(int mtu)
    {
        VNICINFO v;
        snprintf(v.Ip, sizeof(v.Ip), "%s", kTunnelIfaceIp);
        snprintf(v.Mask, sizeof(v.Mask), "255.255.255.0");
        snprintf(v.Gateway, sizeof(v.Gateway), "10.0.0.1");
        v.nMTU = static_cast<uint16_t>(mtu);
        ASSERT_EQ(0, Mgr()->InitVNC(nullptr, &v, true));
        ASSERT_EQ(TS_RUNNING, Mgr()->GetTunnelSatatus());
        std::list<_st_TvnRouteInfo> routes = Routes("10.1.0.0");
        Mgr()->AddRouteList(routes, m_session);
        ASSERT_NE(std::string::npos, Sh("ip route").find("10.1.0.0/16 via 10.0.0.1")) << Sh("ip route");
        ASSERT_TRUE(WaitUntil([] { return Mgr()->bTunWriteThreadStatus && Mgr()->bIPPackageSendThreadStatus; }));
    }
    // The name of the tunnel's interface.
    static std::string Device()
    {
        return Sh(std::string("ip -o -4 addr show | grep ' ") + kTunnelIfaceIp + "/' | awk '{printf $2}'");
    }
    void TearDown() override
    {
        m_channel->SetGate(true);
        VnicUseLib(nullptr);
        Mgr()->Stop();
        PolicyManager::Instance()->RemovePolicyByServer(m_session);
        m_channel.reset();
        m_session->Release();
    }
    static TunnelMgr* Mgr() { return TunnelMgr::Instance(); }
    // A tunnel rule for the /16 network net, carried by ch.
    static IPolicyPTR TunnelRule(IAuthServer* owner, const char* net, const CChannelBasePTR& ch)
    {
        policytest::RuleSpec tun;
        tun.type = TUN_PROXY;
        tun.ip = net;
        tun.mask = "255.255.0.0";
        tun.proto = 255;
        std::string key = std::string("tun-") + net;
        tun.key = key.c_str();
        return policytest::MakeChannelRule(owner, tun, ch);
    }
    // The route of the /16 network net into the interface.
    static std::list<_st_TvnRouteInfo> Routes(const char* net)
    {
        std::list<_st_TvnRouteInfo> routes(1);
        memset(&routes.front(), 0, sizeof(routes.front()));
        snprintf(routes.front().szIP, sizeof(routes.front().szIP), "%s", net);
        snprintf(routes.front().szMask, sizeof(routes.front().szMask), "255.255.0.0");
        return routes;
    }

    // Sends a datagram into the tunnel and waits for its record.
    std::string Outbound(uint16_t port, const std::string& payload)
    {
        tuntest::UdpSocket s(kTunnelIfaceIp);
        s.SendTo(kRemote, port, payload);
        std::string rec;
        WaitUntil([&] {
            auto got = m_channel->UdpTo(port);
            if (!got.empty()) rec = got.back();
            return !got.empty();
        });
        return rec;
    }

    // Holds the channel's writes while n datagrams to dst:port queue behind
    // the first, then lets them go; every datagram must arrive, in order.
    // The writes that carried them.
    std::vector<std::string> HeldBurst(tuntest::RecordingChannel& ch, const char* dst, uint16_t port, int n)
    {
        const std::string fill(1000, 'x');
        size_t before = ch.Writes().size();
        CTunnelRecordQueue& q = Mgr()->RecordQueue();
        uint64_t queuedBefore = q.RecordsQueued();
        ch.SetGate(false);
        tuntest::UdpSocket s(kTunnelIfaceIp);
        for (int i = 0; i < n; ++i) EXPECT_GT(s.SendTo(dst, port, std::to_string(i) + ":" + fill), 0);
        // The first write is held in the closed channel until the reader has
        // passed every packet on: the send loop holds a batch of them, the
        // others queue behind it.
        EXPECT_TRUE(WaitUntil([&] {
            return ch.Writes().size() == before + 1 && q.RecordsQueued() - queuedBefore >= static_cast<uint64_t>(n);
        })) << ch.UdpTo(port).size()
            << " " << q.Queued() << " " << q.RecordsQueued() - queuedBefore;
        ch.SetGate(true);
        EXPECT_TRUE(WaitUntil([&] { return ch.UdpTo(port).size() == static_cast<size_t>(n); })) << ch.UdpTo(port).size();
        auto recs = ch.UdpTo(port);
        for (int i = 0; i < n && i < static_cast<int>(recs.size()); ++i) {
            EXPECT_EQ(std::to_string(i) + ":" + fill, recs[i].substr(2 + 28)) << i;
        }
        auto writes = ch.Writes();
        return std::vector<std::string>(writes.begin() + static_cast<long>(before), writes.end());
    }

    tuntest::EventLoop m_loop;
    authtest::FakeSession* m_session = nullptr;
    std::shared_ptr<tuntest::RecordingChannel> m_channel;
};

TEST_F(TunnelPathTest, OutboundPacketsLeaveAsLengthPrefixedRecordsFromTheSessionAddress)
{
    std::string rec = Outbound(7000, "hello");
    ASSERT_EQ(2u + 28 + 5, rec.size());
    EXPECT_EQ(33, static_cast<uint8_t>(rec[0]) | (static_cast<uint8_t>(rec[1]) << 8));
    std::vector<uint8_t> pkt(rec.begin() + 2, rec.end());
    in_addr_t vip = inet_addr(kSessionVip);
    EXPECT_EQ(0, memcmp(&pkt[12], &vip, 4));
    EXPECT_EQ(0, tuntest::Checksum(std::vector<uint8_t>(pkt.begin(), pkt.begin() + 20)));
    EXPECT_EQ(0, tuntest::L4Checksum(kSessionVip, kRemote, 17, std::vector<uint8_t>(pkt.begin() + 20, pkt.end())));
    // Counted once the channel took the record.
    EXPECT_TRUE(WaitUntil([&] { return m_session->ntunnel_send == 35u; })) << m_session->ntunnel_send;

    // A 1500-byte packet is a 1502-byte record starting DC 05.
    rec = Outbound(7001, std::string(1472, 'x'));
    ASSERT_EQ(1502u, rec.size());
    EXPECT_EQ(0xDC, static_cast<uint8_t>(rec[0]));
    EXPECT_EQ(0x05, static_cast<uint8_t>(rec[1]));
}

TEST_F(TunnelPathTest, OutboundFailuresDropThePacket)
{
    qg_testing::CLogCapture logs;
    // No policy covers the destination (routed into the tunnel by hand).
    Sh("ip route add 10.2.0.0/16 via 10.0.0.1");
    tuntest::UdpSocket s(kTunnelIfaceIp);
    s.SendTo("10.2.0.9", 7100, "nobody");
    EXPECT_TRUE(WaitUntil([&] { return logs.Contains("no matched  policy for 10.0.0.2:"); }));
    EXPECT_TRUE(m_channel->UdpTo(7100).empty());

    // A channel that would block: the packet counts as sent, nothing else.
    m_channel->m_result = V4_E_WOULD_BOLCK;
    uint64_t before = m_session->ntunnel_send;
    std::string rec = Outbound(7101, "blocked");
    EXPECT_FALSE(rec.empty());
    EXPECT_EQ(before, m_session->ntunnel_send.load());
    EXPECT_NE(AS_TUNNEL_ERROR, m_session->GetCurAuthEvent());
    // A failing channel raises the tunnel error.
    m_channel->m_result = -100;
    Outbound(7102, "fails");
    EXPECT_TRUE(WaitUntil([&] { return logs.Contains("Send IP Packet Failed!"); }));
    m_channel->m_result = 0;

    // A suspended channel drops the packet before writing it.
    m_channel->m_status |= E_CS_SUSPEND;
    s.SendTo(kRemote, 7103, "suspended");
    EXPECT_TRUE(WaitUntil([&] { return logs.Contains("Drop ip package ,channel is suspend!"); }));
    EXPECT_TRUE(m_channel->UdpTo(7103).empty());
    m_channel->m_status = E_CS_ACTIVE;
}

TEST_F(TunnelPathTest, InboundPacketsReachTheInterfaceDirectAndQueued)
{
    tuntest::UdpSocket direct(kTunnelIfaceIp), queued(kTunnelIfaceIp);
    // Addressed to the session's address, delivered to the interface's.
    std::vector<uint8_t> pkt = Inbound(kSessionVip, direct.Port(), "direct");
    _QGSecBuf* buf = _QGSecBuf::Make();
    memcpy(buf->buf, pkt.data(), pkt.size());
    buf->len = static_cast<int>(pkt.size());
    EXPECT_EQ(static_cast<int>(pkt.size()), Mgr()->TunWriteDirect(buf));
    EXPECT_EQ("direct", direct.Receive());
    EXPECT_EQ(pkt.size(), m_session->ntunnel_recv.load());

    buf->len = 0;
    EXPECT_EQ(-1, Mgr()->TunWriteDirect(buf));
    std::vector<uint8_t> stranger = Inbound(kSessionVip, direct.Port(), "stranger");
    in_addr_t other = inet_addr("10.9.0.1");
    memcpy(&stranger[12], &other, 4);
    memcpy(buf->buf, stranger.data(), stranger.size());
    buf->len = static_cast<int>(stranger.size());
    EXPECT_EQ(-3, Mgr()->TunWriteDirect(buf));
    delete buf;

    for (int i = 0; i < 3; ++i) {
        _QGSecBuf* q = nullptr;
        ASSERT_EQ(0, Mgr()->AcqurieTunWriteBuf(&q));
        std::vector<uint8_t> p = Inbound(kSessionVip, queued.Port(), "queued" + std::to_string(i));
        memcpy(q->buf, p.data(), p.size());
        q->len = static_cast<int>(p.size());
        Mgr()->PushTunWriteQueue(q);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ("queued" + std::to_string(i), queued.Receive());
}

// A TCP send reaches the channel as the packets the kernel would have sent
// through a device without offloads: none larger than the MTU, in sequence,
// the stream's bytes, every checksum right (checked in Python).
TEST_F(TunnelPathTest, ATcpStreamLeavesAsPacketsOfTheMtuWithRightChecksums)
{
    const uint16_t kPort = 5201;
    const size_t kBytes = 12000;  // within the first window of ten segments
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, kRemote, &to.sin_addr);
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // The TCP packets to the port, as the channel got them (from the session's address).
    auto tcpTo = [&] {
        std::vector<std::vector<uint8_t>> out;
        for (const std::string& r : m_channel->Records()) {
            if (r.size() < 2 + 40 || static_cast<uint8_t>(r[2 + 9]) != 6) continue;
            std::vector<uint8_t> p(r.begin() + 2, r.end());
            size_t ihl = (p[0] & 15) * 4u;
            if ((p[ihl + 2] << 8 | p[ihl + 3]) == kPort) out.push_back(p);
        }
        return out;
    };
    ASSERT_TRUE(WaitUntil([&] { return !tcpTo().empty(); }));
    std::vector<uint8_t> syn = tcpTo().front();
    uint32_t isn = static_cast<uint32_t>(syn[24] << 24 | syn[25] << 16 | syn[26] << 8 | syn[27]);
    // The gateway's answer: SYN-ACK with MSS 1360 and a window for all of it.
    std::vector<uint8_t> synAck = tuntest::Tcp(kRemote, kSessionVip, 0x12, {2, 4, 0x05, 0x50}, {}).bytes;
    memcpy(&synAck[20], &syn[22], 2);
    memcpy(&synAck[22], &syn[20], 2);
    uint32_t ack = htonl(isn + 1);
    memcpy(&synAck[28], &ack, 4);
    tuntest::Put16(synAck, 20 + 14, 65535);
    tuntest::Put16(synAck, 20 + 16, 0);
    tuntest::Put16(synAck, 20 + 16,
                   tuntest::L4Checksum(kRemote, kSessionVip, 6, std::vector<uint8_t>(synAck.begin() + 20, synAck.end())));
    _QGSecBuf* buf = _QGSecBuf::Make();
    memcpy(buf->buf, synAck.data(), synAck.size());
    buf->len = static_cast<int>(synAck.size());
    EXPECT_EQ(static_cast<int>(synAck.size()), Mgr()->TunWriteDirect(buf));
    delete buf;
    std::string stream(kBytes, '\0');
    for (size_t i = 0; i < kBytes; ++i) stream[i] = static_cast<char>(i * 7 + i / 256);
    ASSERT_TRUE(WaitUntil([&] { return send(fd, stream.data(), stream.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kBytes); }));

    std::string got, json = "[";
    ASSERT_TRUE(WaitUntil([&] {
        got.clear();
        json = "[";
        uint32_t next = isn + 1;
        for (const std::vector<uint8_t>& p : tcpTo()) {
            size_t th = (p[0] & 15) * 4u, data = th + (p[th + 12] >> 4) * 4u;
            uint32_t seq = static_cast<uint32_t>(p[th + 4] << 24 | p[th + 5] << 16 | p[th + 6] << 8 | p[th + 7]);
            if (data == p.size() || seq != next) continue;  // no data, or sent again
            EXPECT_LE(p.size(), 1400u);
            got.append(p.begin() + static_cast<long>(data), p.end());
            next += static_cast<uint32_t>(p.size() - data);
            json += std::string(json.size() > 1 ? "," : "") + "{\"name\": \"seq " + std::to_string(seq) +
                    "\", \"hex\": \"" + tuntest::Hex(p) + "\"}";
        }
        json += "]";
        return got.size() >= kBytes;
    })) << got.size();
    // Reset, not closed: the segments nobody acknowledged would otherwise be
    // sent again into the tunnel of a later test, and counted by its session.
    linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(fd);
    EXPECT_TRUE(got == stream);
    EXPECT_EQ("", tuntest::RunPacketChecker("packet_checksums.py", testing::TempDir(), json));
}

// Device writes as they reach the real library: each frame of joined
// segments is noted; a closed gate holds the write loop in its next write
// of a single packet.
struct NotedFrame {
    int type, size, hdrLen, written;
};
std::mutex g_frameLock;
std::condition_variable g_frameChanged;
bool g_writeGateOpen = true, g_writeHeld = false;
std::atomic<bool> g_refuseFrames{false};  // the kernel's answer to a header it does not take
std::vector<NotedFrame> g_frames;
const VnicLibrary kNotedWrites = [] {
    VnicLibrary lib = VnicRealLib();
    lib.Write = [](HANDLE h, const char* in, size_t len) {
        {
            std::unique_lock<std::mutex> g(g_frameLock);
            g_writeHeld = !g_writeGateOpen;
            g_frameChanged.notify_all();
            g_frameChanged.wait(g, [] { return g_writeGateOpen; });
            g_writeHeld = false;
        }
        return VnicRealLib().Write(h, in, len);
    };
    lib.WriteGso = [](HANDLE h, const _VNIC_GSO* hdr, const struct iovec* parts, int count) {
        int r = -1;
        errno = EINVAL;
        if (!g_refuseFrames) r = VnicRealLib().WriteGso(h, hdr, parts, count);
        std::lock_guard<std::mutex> g(g_frameLock);
        g_frames.push_back({hdr->gso_type, hdr->gso_size, hdr->hdr_len, r});
        g_frameChanged.notify_all();
        return r;
    };
    return lib;
}();

void SetWriteGate(bool open)
{
    std::lock_guard<std::mutex> g(g_frameLock);
    g_writeGateOpen = open;
    g_frameChanged.notify_all();
}

// A TCP segment from the remote's port 40001 to the session's address.
std::vector<uint8_t> RemoteSegment(uint16_t port, uint32_t seq, uint32_t ack, uint8_t flags,
                                   const std::vector<uint8_t>& options, const std::string& payload)
{
    std::vector<uint8_t> p =
        tuntest::Tcp(kRemote, kSessionVip, flags, options, std::vector<uint8_t>(payload.begin(), payload.end())).bytes;
    tuntest::Put16(p, 20, 40001);
    tuntest::Put16(p, 22, port);
    for (int i = 0; i < 4; ++i) {
        p[24 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
        p[28 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
    }
    tuntest::Put16(p, 34, 65535);
    tuntest::Put16(p, 36, 0);
    tuntest::Put16(p, 36, tuntest::L4Checksum(kRemote, kSessionVip, 6, std::vector<uint8_t>(p.begin() + 20, p.end())));
    return p;
}

void QueueInbound(const std::vector<uint8_t>& p)
{
    _QGSecBuf* q = nullptr;
    ASSERT_EQ(0, TunnelMgr::Instance()->AcqurieTunWriteBuf(&q));
    memcpy(q->buf, p.data(), p.size());
    q->len = static_cast<int>(p.size());
    TunnelMgr::Instance()->PushTunWriteQueue(q);
}

// Segments of one send that wait in the write queue together reach the
// device as one frame, and the kernel hands the socket the stream's bytes
// in order (it checks the frame's headers and takes its checksum as the
// offload left it). A frame the kernel refuses is written again packet by
// packet: the stream still arrives whole.
TEST_F(TunnelPathTest, OneSendsQueuedSegmentsReachTheSocketAsOneFrame)
{
    struct Row {
        const char* name;
        bool refused;
    };
    const Row rows[] = {{"the frame taken", false}, {"the frame refused", true}};
    const int kSegments = 40;
    const size_t kMss = 1000;
    VnicUseLib(&kNotedWrites);
    uint16_t port = 5202;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++port;
        g_refuseFrames = row.refused;
        {
            std::lock_guard<std::mutex> g(g_frameLock);
            g_frames.clear();
        }
        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(lfd, 0);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        inet_pton(AF_INET, kTunnelIfaceIp, &at.sin_addr);
        ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr*>(&at), sizeof(at)));
        ASSERT_EQ(0, listen(lfd, 1));

        // The remote's handshake; the kernel's SYN-ACK leaves through the tunnel.
        const uint32_t isn = 0xFFFF0000;  // the stream crosses the wrap of the sequence
        QueueInbound(RemoteSegment(port, isn, 0, 0x02, {2, 4, 0x05, 0x50}, ""));
        uint32_t theirs = 0;
        ASSERT_TRUE(WaitUntil([&] {
            for (const std::string& r : m_channel->Records()) {
                std::vector<uint8_t> p(r.begin() + 2, r.end());
                if (p.size() < 40 || p[9] != 6 || (p[20] << 8 | p[21]) != port || p[33] != 0x12) continue;
                theirs = static_cast<uint32_t>(p[24] << 24 | p[25] << 16 | p[26] << 8 | p[27]);
                return true;
            }
            return false;
        }));
        QueueInbound(RemoteSegment(port, isn + 1, theirs + 1, 0x10, {}, ""));
        pollfd pl = {lfd, POLLIN, 0};
        ASSERT_EQ(1, poll(&pl, 1, qg_testing::Scaled(10000)));
        int fd = accept(lfd, nullptr, nullptr);
        close(lfd);
        ASSERT_GE(fd, 0);

        // The write loop held at a lone datagram while the send queues behind it.
        tuntest::UdpSocket blocker(kTunnelIfaceIp);
        SetWriteGate(false);
        QueueInbound(Inbound(kSessionVip, blocker.Port(), "hold"));
        {
            std::unique_lock<std::mutex> g(g_frameLock);
            ASSERT_TRUE(
                g_frameChanged.wait_for(g, std::chrono::seconds(qg_testing::Scaled(10)), [] { return g_writeHeld; }));
        }
        std::string stream;
        for (size_t i = 0; i < kSegments * kMss; ++i) stream.push_back(static_cast<char>(i * 13 + i / 997 + port));
        for (int i = 0; i < kSegments; ++i) {
            uint8_t flags = i == kSegments - 1 ? 0x18 : 0x10;
            QueueInbound(RemoteSegment(port, isn + 1 + static_cast<uint32_t>(i * kMss), theirs + 1, flags, {},
                                       stream.substr(i * kMss, kMss)));
        }
        SetWriteGate(true);
        EXPECT_EQ("hold", blocker.Receive());

        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(qg_testing::Scaled(10));
        while (got.size() < stream.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd pr = {fd, POLLIN, 0};
            if (poll(&pr, 1, 100) != 1) continue;
            char chunk[8192];
            ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0) break;
            got.append(chunk, static_cast<size_t>(n));
        }
        linger reset = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        close(fd);
        EXPECT_EQ(stream.size(), got.size());
        EXPECT_TRUE(got == stream);
        // The kernel may hand the bytes over before the write returns.
        std::unique_lock<std::mutex> g(g_frameLock);
        g_frameChanged.wait_for(g, std::chrono::seconds(qg_testing::Scaled(10)), [] { return !g_frames.empty(); });
        ASSERT_EQ(1u, g_frames.size());
        EXPECT_EQ(1, g_frames[0].type);
        EXPECT_EQ(static_cast<int>(kMss), g_frames[0].size);
        EXPECT_EQ(40, g_frames[0].hdrLen);
        EXPECT_EQ(row.refused ? -1 : static_cast<int>(40 + stream.size()), g_frames[0].written);
    }
    g_refuseFrames = false;
}

// Gathered as a tunnel's reader gathers what its records carry, a run of one
// send longer than a gather reaches the device in as few frames as their
// 64 KB allow: the run still open where a gather ends goes on with the
// packets that follow, not in a frame of its own.
TEST_F(TunnelPathTest, ALongRunGatheredForDirectWritesLeavesInTheFewestFrames)
{
    const int kSegments = 130;
    const size_t kMss = 1400;
    VnicUseLib(&kNotedWrites);
    {
        std::lock_guard<std::mutex> g(g_frameLock);
        g_frames.clear();
    }
    const std::string payload(kMss, 'r');
    for (int i = 0; i < kSegments; ++i) {
        uint8_t flags = i == kSegments - 1 ? 0x18 : 0x10;
        std::vector<uint8_t> p = RemoteSegment(5299, 1000 + static_cast<uint32_t>(i * kMss), 1, flags, {}, payload);
        Mgr()->GatherDirect(reinterpret_cast<const char*>(p.data()), static_cast<int>(p.size()));
    }
    EXPECT_EQ(0, Mgr()->FlushDirect());
    std::vector<int> segments;
    {
        std::lock_guard<std::mutex> g(g_frameLock);
        for (const NotedFrame& f : g_frames) segments.push_back(f.written < 0 ? -1 : (f.written - 40) / int(kMss));
    }
    // 46 segments of 1400 bytes and their 40 bytes of headers fill a frame.
    const std::vector<int> fewest = {46, 46, 38};
    EXPECT_EQ(fewest, segments);
}

// While the record queue is full, the reader waits for room and burns no
// CPU; every packet arrives once the channel moves again.
TEST_F(TunnelPathTest, AFullSendQueueHoldsTheReaderWithoutSpinning)
{
    m_channel->SetGate(false);
    tuntest::UdpSocket s(kTunnelIfaceIp);
    // A batch holds 15 records of this size; the send loop is held at the
    // write of its first batch, the queue holds its depth of batches, the
    // reader one more it waits to queue, and the rest wait in the device.
    const size_t kFull = TunnelMgr::kRecordQueueDepth;
    const int kPackets = 15 * static_cast<int>(kFull + 2) + 25;
    const std::string fill(1000, '.');
    for (int i = 0; i < kPackets; ++i) ASSERT_GT(s.SendTo(kRemote, 7200, std::to_string(i) + fill), 0);
    // A full queue seen before the send loop is held would still drain.
    ASSERT_TRUE(WaitUntil([&] { return !m_channel->Writes().empty() && Mgr()->RecordQueue().Queued() == kFull; }))
        << Mgr()->RecordQueue().Queued();
    long before = ThreadTicks(m_loop.ThreadId());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long used = ThreadTicks(m_loop.ThreadId()) - before;
    EXPECT_EQ(kFull, Mgr()->RecordQueue().Queued());
    // A spinning reader uses every tick of the second (100 per second).
    EXPECT_LT(used, 20) << "the tunnel loop used " << used << " ticks while it waited";

    m_channel->SetGate(true);
    ASSERT_TRUE(WaitUntil([&] { return m_channel->UdpTo(7200).size() == kPackets; }))
        << m_channel->UdpTo(7200).size();
    auto recs = m_channel->UdpTo(7200);
    for (int i = 0; i < kPackets; ++i) EXPECT_EQ(std::to_string(i) + fill, recs[i].substr(2 + 28)) << i;
}

// Packets that wait together leave in few writes of whole records, none
// past one TLS record's plaintext, in their order; a packet that finds the
// queue empty leaves alone, without waiting for company.
TEST_F(TunnelPathTest, WaitingPacketsShareWritesAndALonePacketLeavesAtOnce)
{
    auto writes = HeldBurst(*m_channel, kRemote, 7250, 30);
    // 30 records of 1030 bytes, at most 15 to a write: the held write, then
    // the queued records in full writes.
    EXPECT_GE(writes.size(), 2u);
    EXPECT_LE(writes.size(), 4u);
    for (const std::string& w : writes) EXPECT_LE(w.size(), 16384u);

    // The burst has settled once the send queue is empty; the lone packet's
    // write is then told by what it carries, not by its place among writes
    // the interface's own traffic may add on a slow machine.
    ASSERT_TRUE(WaitUntil([&] { return Mgr()->RecordQueue().Queued() == 0; })) << Mgr()->RecordQueue().Queued();
    size_t before = m_channel->Writes().size();
    std::string rec = Outbound(7251, "alone");
    ASSERT_FALSE(rec.empty());
    auto after = m_channel->Writes();
    std::vector<std::string> carrying;
    for (size_t i = before; i < after.size(); ++i) {
        if (after[i].find("alone") != std::string::npos) carrying.push_back(after[i]);
    }
    ASSERT_EQ(1u, carrying.size());
    EXPECT_EQ(rec, carrying.front());
}

// An IPSec gateway's records gather like any other's: its channel seals
// each record of a write into an ESP packet of its own and sends them
// together. Every write holds whole records only, for one gateway.
TEST_F(TunnelPathTest, AnIPSecGatewaysRecordsGatherIntoWholeRecordWrites)
{
    AuthServerInfo info;
    info.nProtocol = SVC_IPSEC;
    auto* ipsec = new authtest::FakeSession(&info);
    ipsec->SetVirIp(inet_addr("10.0.0.78"));
    ipsec->m_AuthStatus = E_SVR_AS_AUTHED;
    auto channel = std::make_shared<tuntest::RecordingChannel>(ipsec);
    PolicyManager::Instance()->AddPolicy(TunnelRule(ipsec, "10.3.0.0", channel));
    std::list<_st_TvnRouteInfo> routes = Routes("10.3.0.0");
    Mgr()->AddRouteList(routes, ipsec);

    const int kPackets = 12;
    auto writes = HeldBurst(*channel, "10.3.0.5", 7260, kPackets);
    EXPECT_LE(writes.size(), 3u);
    int records = 0;
    for (const std::string& w : writes) {
        size_t at = 0;
        while (at + 2 <= w.size()) {
            at += 2u + (static_cast<uint8_t>(w[at]) | (static_cast<uint8_t>(w[at + 1]) << 8));
            ++records;
        }
        EXPECT_EQ(w.size(), at);
    }
    EXPECT_EQ(kPackets, records);
    EXPECT_LE(HeldBurst(*m_channel, kRemote, 7261, kPackets).size(), 3u);

    channel->SetGate(true);
    Mgr()->DeleteRouteList(routes, ipsec);
    PolicyManager::Instance()->RemovePolicyByServer(ipsec);
    channel.reset();
    ipsec->Release();
}

// The real library with writes that fail on demand.
std::atomic<int> g_failWrites{0};
const VnicLibrary kFailingWrites = [] {
    VnicLibrary lib = VnicRealLib();
    lib.Write = [](HANDLE h, const char* in, size_t len) {
        if (g_failWrites > 0) {
            --g_failWrites;
            errno = EIO;
            return -1;
        }
        return VnicRealLib().Write(h, in, len);
    };
    return lib;
}();

TEST_F(TunnelPathTest, TrafficResumesBothWaysAfterTheDeviceIsRebuilt)
{
    ASSERT_FALSE(Outbound(7300, "before").empty());
    qg_testing::CLogCapture logs;
    VnicUseLib(&kFailingWrites);
    g_failWrites = 1;
    _QGSecBuf* q = nullptr;
    ASSERT_EQ(0, Mgr()->AcqurieTunWriteBuf(&q));
    std::vector<uint8_t> p = Inbound(kSessionVip, 9, "refused");
    memcpy(q->buf, p.data(), p.size());
    q->len = static_cast<int>(p.size());
    Mgr()->PushTunWriteQueue(q);
    {
        qg_testing::CWatchdog hang(20000, qg_testing::FailAndExit("the rebuild of the tunnel device", 20000));
        ASSERT_TRUE(WaitUntil([&] { return logs.Contains("TunnelMgr Reestablish channel thread finished!"); }, 15000));
    }
    EXPECT_EQ(TS_RUNNING, Mgr()->GetTunnelSatatus());
    EXPECT_TRUE(Mgr()->IsVNCOpened());
    ASSERT_TRUE(WaitUntil([] { return Mgr()->bTunWriteThreadStatus && Mgr()->bIPPackageSendThreadStatus; }));
    // The rebuilt device has the session's routes again.
    EXPECT_NE(std::string::npos, Sh("ip route").find("10.1.0.0/16 via 10.0.0.1")) << Sh("ip route");

    // Reading resumes on the new device, more than once.
    for (uint16_t port : {7301, 7302}) {
        std::string rec = Outbound(port, "after");
        ASSERT_EQ(2u + 28 + 5, rec.size()) << "no packet read after the rebuild, port " << port;
        EXPECT_EQ("after", rec.substr(2 + 28));
    }
    tuntest::UdpSocket in(kTunnelIfaceIp);
    std::vector<uint8_t> back = Inbound(kSessionVip, in.Port(), "back");
    _QGSecBuf* b = nullptr;
    ASSERT_EQ(0, Mgr()->AcqurieTunWriteBuf(&b));
    memcpy(b->buf, back.data(), back.size());
    b->len = static_cast<int>(back.size());
    Mgr()->PushTunWriteQueue(b);
    EXPECT_EQ("back", in.Receive());
}

// The real library whose next read, once armed, stands for a frame of many
// packets: the packet really read, then g_heldPackets more that the library
// holds (the device's descriptor shows no event for them).
const uint16_t kHeldPort = 7400;
std::atomic<int> g_armHeld{0}, g_heldPackets{0}, g_heldServed{0};
const VnicLibrary kFrameReads = [] {
    VnicLibrary lib = VnicRealLib();
    lib.Read = [](HANDLE h, char* out, size_t max, int* count) {
        if (g_heldPackets > 0) {
            std::string n = std::to_string(g_heldServed++);
            std::vector<uint8_t> p = tuntest::Udp(kTunnelIfaceIp, kRemote, std::vector<uint8_t>(n.begin(), n.end())).bytes;
            tuntest::Put16(p, 20 + 2, kHeldPort);
            tuntest::Put16(p, 20 + 6, 0);
            memcpy(out, p.data(), p.size());
            --g_heldPackets;
            *count = static_cast<int>(p.size());
            return *count;
        }
        int r = VnicRealLib().Read(h, out, max, count);
        if (r > 0 && g_armHeld.exchange(0) > 0) g_heldPackets = 300;
        return r;
    };
    lib.Held = [](HANDLE) { return g_heldPackets.load(); };
    return lib;
}();

// More packets than one read event takes came in one frame: the reader takes
// them all before it yields, as no event would come for the rest.
TEST_F(TunnelPathTest, PacketsHeldFromOneFrameAreAllTakenBeforeTheReaderYields)
{
    // Nothing else of the kernel's (IPv6 solicitations) comes through the
    // device to wake the reader for the held packets.
    std::string dev = Sh(std::string("ip -o -4 addr show | grep ' ") + kTunnelIfaceIp + "/' | awk '{printf $2}'");
    Sh("sysctl -qw net.ipv6.conf." + dev + ".disable_ipv6=1");
    VnicUseLib(&kFrameReads);
    g_heldServed = 0;
    g_armHeld = 1;
    ASSERT_FALSE(Outbound(7399, "frame").empty());
    EXPECT_TRUE(WaitUntil([] { return g_heldPackets == 0; }, 5000)) << g_heldPackets;
    ASSERT_TRUE(WaitUntil([&] { return m_channel->UdpTo(kHeldPort).size() == 300u; }, 5000))
        << m_channel->UdpTo(kHeldPort).size();
    auto recs = m_channel->UdpTo(kHeldPort);
    for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(std::to_string(i), recs[i].substr(2 + 28)) << i;
}

// A packet larger than the tunnel carries never stops the reader: the
// interface gets no larger MTU than the path carries, and a packet over it
// that still comes (the link changed behind the tunnel's back) is dropped,
// counted and logged, and the packets after it leave. A packet as large as
// the read buffer, or larger, is read into the room after the record's
// length prefix and no further: the device drops what does not fit there.
TEST_F(TunnelPathTest, APacketOverWhatTheTunnelCarriesIsDroppedAndReadingGoesOn)
{
    const size_t kUdpIp = 28;
    const size_t kRoom = QG_SECBUF_CAPACITY - 2;  // after the record's length prefix
    struct Case {
        const char* name;
        int gatewayMtu;
        int raisedLinkMtu;  // set by hand after the interface is up; 0: none
        int linkMtu;        // the interface's MTU when the big datagram goes
        size_t bigPacket;   // the big datagram's IP packet
        uint64_t dropped;   // counted by the tunnel (the device drops what has no room)
    } cases[] = {
        {"gateway MTU 2000", 2000, 0, 1500, kUdpIp + 1800, 0},
        {"link MTU raised to 2000 behind the tunnel", 1500, 2000, 2000, kUdpIp + 1800, 1},
        {"a packet that fills the room after the prefix", 1500, 9000, 9000, kRoom, 1},
        {"a packet one byte over that room", 1500, 9000, 9000, kRoom + 1, 0},
        {"a packet as large as the whole buffer", 1500, 9000, 9000, kRoom + 2, 0},
        {"a packet over the whole buffer", 1500, 9000, 9000, kRoom + 3, 0},
    };
    uint16_t port = 7500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mgr()->Stop();
        Open(c.gatewayMtu);
        std::string dev = Device();
        if (c.raisedLinkMtu != 0) Sh("ip link set dev " + dev + " mtu " + std::to_string(c.raisedLinkMtu));
        EXPECT_NE(std::string::npos, Sh("ip -o link show dev " + dev).find(" mtu " + std::to_string(c.linkMtu) + " "))
            << Sh("ip -o link show dev " + dev);
        qg_testing::CLogCapture logs;
        uint64_t before = Mgr()->OversizedDrops();
        ASSERT_TRUE(WaitUntil([&] { return Mgr()->RecordQueue().Queued() == 0; }));
        const uint16_t big = port++, small = port++;
        tuntest::UdpSocket s(kTunnelIfaceIp);
        EXPECT_GT(s.SendTo(kRemote, big, std::string(c.bigPacket - kUdpIp, 'b')), 0);
        for (int i = 0; i < 5; ++i) EXPECT_GT(s.SendTo(kRemote, small, "small" + std::to_string(i)), 0);
        ASSERT_TRUE(WaitUntil([&] { return m_channel->UdpTo(small).size() == 5u; })) << m_channel->UdpTo(small).size();
        auto recs = m_channel->UdpTo(small);
        for (int i = 0; i < 5; ++i) EXPECT_EQ("small" + std::to_string(i), recs[i].substr(2 + 28)) << i;
        EXPECT_EQ(c.dropped, Mgr()->OversizedDrops() - before);
        EXPECT_EQ(c.dropped != 0, logs.Contains("too large for the tunnel, dropped"));
        // Fragments of at most 1500 bytes carry the big datagram when the
        // interface cut it.
        for (const std::string& r : m_channel->Records()) EXPECT_LE(r.size(), 2u + 1500);
    }
}

// The rebuild's device does not open: the error goes to the error handler
// and the tunnel stays in reconnection.
const VnicLibrary kFailingRebuild = [] {
    VnicLibrary lib = kFailingWrites;
    lib.Open = [](HANDLE) { return -1; };
    return lib;
}();

TEST_F(TunnelPathTest, ARebuildWhoseDeviceDoesNotOpenIsReported)
{
    qg_testing::CLogCapture logs;
    VnicUseLib(&kFailingRebuild);
    g_failWrites = 1;
    _QGSecBuf* q = nullptr;
    ASSERT_EQ(0, Mgr()->AcqurieTunWriteBuf(&q));
    std::vector<uint8_t> p = Inbound(kSessionVip, 9, "refused");
    memcpy(q->buf, p.data(), p.size());
    q->len = static_cast<int>(p.size());
    Mgr()->PushTunWriteQueue(q);
    qg_testing::CWatchdog hang(20000, qg_testing::FailAndExit("the failing rebuild of the tunnel device", 20000));
    EXPECT_TRUE(WaitUntil(
        [&] { return logs.Contains("TunnelMgr Reestablish ssl channel failed error -722!,stop QuillGate Service"); },
        15000));
    EXPECT_EQ(TS_RECONNECT, Mgr()->GetTunnelSatatus());
    EXPECT_FALSE(Mgr()->IsVNCOpened());
    EXPECT_EQ(0, Mgr()->GetReconnectFlag());
}

// A session asking again with another address, mask or gateway moves the
// interface and the routes filed on it; the same record, or another
// session's, leaves the device as it is.
TEST_F(TunnelPathTest, OpenVnicReAddressesForTheSessionThatSuppliedTheAddress)
{
    authtest::FakeSession other(nullptr);
    struct Case {
        const char* name;
        IAuthServer* who;
        const char* ip;
        const char* mask;
        const char* gw;
        const char* addrAfter;   // as `ip -4 addr` shows it
        const char* routeAfter;  // the filed route as `ip route` shows it
        bool reopened;
    } cases[] = {
        {"first session address", m_session, "10.0.0.2", "255.255.255.0", "10.0.0.1", "10.0.0.2/24",
         "10.1.0.0/16 via 10.0.0.1", true},
        {"same record again", m_session, "10.0.0.2", "255.255.255.0", "10.0.0.1", "10.0.0.2/24",
         "10.1.0.0/16 via 10.0.0.1", false},
        {"another session", &other, "10.0.5.2", "255.255.255.0", "10.0.5.1", "10.0.0.2/24",
         "10.1.0.0/16 via 10.0.0.1", false},
        {"new address, mask and gateway", m_session, "10.9.0.2", "255.255.0.0", "10.9.0.1", "10.9.0.2/16",
         "10.1.0.0/16 via 10.9.0.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VNICINFO v;
        snprintf(v.Ip, sizeof(v.Ip), "%s", c.ip);
        snprintf(v.Mask, sizeof(v.Mask), "%s", c.mask);
        snprintf(v.Gateway, sizeof(v.Gateway), "%s", c.gw);
        qg_testing::CLogCapture logs;
        EXPECT_EQ(0, Mgr()->OpenVnic(c.who, &v));
        EXPECT_EQ(c.reopened, logs.Contains("Vnic has opened,so reset vnic to"));
        EXPECT_NE(std::string::npos, Sh("ip -4 -o addr show").find(c.addrAfter)) << Sh("ip -4 -o addr show");
        EXPECT_NE(std::string::npos, Sh("ip route").find(c.routeAfter)) << Sh("ip route");
        EXPECT_EQ(TS_RUNNING, Mgr()->GetTunnelSatatus());
    }
}

TEST_F(TunnelPathTest, StopEndsEveryLoopAndResetsTheRecord)
{
    qg_testing::CWatchdog hang(20000, qg_testing::FailAndExit("TunnelMgr::Stop", 20000));
    EXPECT_EQ(0, Mgr()->Stop());
    EXPECT_FALSE(Mgr()->bTunWriteThreadStatus);
    EXPECT_FALSE(Mgr()->bIPPackageSendThreadStatus);
    EXPECT_FALSE(Mgr()->bTunReadThreadStatus);
    EXPECT_FALSE(Mgr()->IsVNCOpened());
    EXPECT_EQ(TS_NONE, Mgr()->GetTunnelSatatus());
    VNICINFO v = Mgr()->GetVnicInfo();
    EXPECT_STREQ("172.30.15.2", v.Ip);
    EXPECT_STREQ("255.255.255.0", v.Mask);
    EXPECT_STREQ("172.30.15.1", v.Gateway);
    EXPECT_EQ(1500, v.nMTU);
    qg_testing::CLogCapture logs;
    EXPECT_EQ(0, Mgr()->Stop());
    EXPECT_TRUE(logs.Contains("TunnelMgr::stop end,current status is TS_NONE"));
}

}  // namespace
