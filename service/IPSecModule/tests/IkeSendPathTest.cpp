// The driver's UDP send path: direct sends, at most four datagrams waiting,
// the drain, short and failed sends, batches that stop part-way; and the
// default route of gateway mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <qg_testing/LogCapture.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "AuthTestKit.h"
#include "IPSecAuthServer.h"
#include "IPSecChannel.h"
#include "IkeMgr.h"
#include "TunnelMgr.h"
#include "v4_error.h"

extern std::atomic<unsigned> g_nIkeDefaultRouteSettleMs;

namespace {

sockaddr_in SendPathAddr(const char* ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(ip);
    return a;
}

// A loopback TCP connection whose receiver reads only when asked: its
// sender stands in for a send socket that fills up.
struct StalledStream {
    StalledStream()
    {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = SendPathAddr("127.0.0.1", 0);
        socklen_t len = sizeof(a);
        bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(l, 1);
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        sender = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        receiver = accept(l, nullptr, nullptr);
        setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        close(l);
        fcntl(receiver, F_SETFL, O_NONBLOCK);
    }
    ~StalledStream()
    {
        close(sender);
        close(receiver);
    }
    // Writes until the connection takes nothing more.
    void Fill()
    {
        std::vector<char> chunk(65536, 'f');
        while (send(sender, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
        }
    }
    // Everything received so far.
    std::string Take()
    {
        std::string got;
        char buf[65536];
        ssize_t n;
        while ((n = recv(receiver, buf, sizeof(buf), 0)) > 0) got.append(buf, static_cast<size_t>(n));
        return got;
    }
    int sender = -1;
    int receiver = -1;
};

// A datagram peer whose queue takes only a few datagrams at a time (a Unix
// datagram socket: the kernel's max_dgram_qlen), so that a batch really
// stops part-way in sendmmsg and then finds no room at all. Its abstract
// address fits the 16 bytes of a sockaddr, the length the send path gives.
struct ShortQueuePeer {
    ShortQueuePeer()
    {
        receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sender = socket(AF_UNIX, SOCK_DGRAM, 0);
        memset(&addr, 0, sizeof(addr));
        addr.sa_family = AF_UNIX;
        snprintf(addr.sa_data + 1, sizeof(addr.sa_data) - 1, "qgb%d", static_cast<int>(getpid() % 100000));
        bound = bind(receiver, &addr, sizeof(addr)) == 0;
    }
    ~ShortQueuePeer()
    {
        close(receiver);
        close(sender);
    }
    std::vector<std::string> Take()
    {
        std::vector<std::string> got;
        char buf[65536];
        ssize_t n;
        while ((n = recv(receiver, buf, sizeof(buf), 0)) >= 0) got.emplace_back(buf, static_cast<size_t>(n));
        return got;
    }
    int receiver = -1;
    int sender = -1;
    sockaddr addr{};
    bool bound = false;
};

// Datagrams as the batch send takes them.
std::vector<iovec> Iovecs(std::vector<std::string>& datagrams)
{
    std::vector<iovec> v;
    for (std::string& d : datagrams) v.push_back({&d[0], d.size()});
    return v;
}

class IkeSendPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        udp = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = SendPathAddr("127.0.0.1", 0);
        socklen_t len = sizeof(a);
        bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
        udpAddr = a;
        fcntl(udp, F_SETFL, O_NONBLOCK);
        udpSender = socket(AF_INET, SOCK_DGRAM, 0);
    }
    void TearDown() override
    {
        close(udp);
        close(udpSender);
    }

    int Send(const std::string& data, sockaddr_in to)
    {
        std::string copy = data;
        return mgr.SendTunnelMessage(reinterpret_cast<sockaddr*>(&to), &copy[0], (int)copy.size());
    }
    std::vector<std::string> Datagrams()
    {
        std::vector<std::string> got;
        char buf[4096];
        ssize_t n;
        while ((n = recv(udp, buf, sizeof(buf), 0)) > 0) got.emplace_back(buf, static_cast<size_t>(n));
        return got;
    }
    void Drain() { ike_udpsend_writable_notify(mgr.GetIkeTunnelEvent(), mgr.GetUdpSocket(), 2, &mgr); }

    IkeMgr mgr;
    int udp = -1;
    int udpSender = -1;
    sockaddr_in udpAddr{};
};

TEST_F(IkeSendPathTest, DirectSendAndRefusals)
{
    std::string d = "esp";
    EXPECT_EQ(-1, Send(d, udpAddr));  // no socket yet
    mgr.SetUdpSocket(udpSender);
    EXPECT_EQ(0, Send("esp-1", udpAddr));
    EXPECT_EQ(V4_E_PARAMETER_INVALID, mgr.SendTunnelMessage(nullptr, &d[0], 3));
    EXPECT_EQ(0, mgr.MsgSendTo(reinterpret_cast<sockaddr*>(&udpAddr), &d[0], 0));
    EXPECT_EQ(std::vector<std::string>{"esp-1"}, Datagrams());
}

// A send that takes only part of a datagram has failed: the rest is never
// sent as a datagram of its own.
TEST_F(IkeSendPathTest, ShortSendIsAFailure)
{
    StalledStream s;
    mgr.SetUdpSocket(s.sender);
    std::string big(1 << 20, 'b');
    EXPECT_EQ(V4_E_SEND_DATA_FAILED, Send(big, udpAddr));
    EXPECT_TRUE(mgr.DelayQueue().Empty());
    EXPECT_EQ(IKE_SEND_OPEN, mgr.GetSendBlockFlag());
}

TEST_F(IkeSendPathTest, FourWaitTheFifthIsDroppedAndTheDrainSendsThem)
{
    StalledStream s;
    s.Fill();
    mgr.SetUdpSocket(s.sender);
    qg_testing::CLogCapture log;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(V4_E_WOULD_BOLCK, Send("waiting-" + std::to_string(i), udpAddr));
    EXPECT_EQ(IKE_SEND_BLOCKED, mgr.GetSendBlockFlag());
    EXPECT_EQ(V4_E_WOULD_BOLCK, Send("dropped", udpAddr));
    EXPECT_TRUE(log.Contains("IkeMgr send tunnel message  failed! message block fulled"));
    // Still full: the drain keeps the records.
    Drain();
    EXPECT_FALSE(mgr.DelayQueue().Empty());
    // As the receiver reads, the socket takes more and the drain empties the queue.
    std::string got;
    EXPECT_TRUE(authtest::WaitUntil([&] {
        got += s.Take();
        Drain();
        return mgr.DelayQueue().Empty();
    }));
    EXPECT_TRUE(authtest::WaitUntil([&] {
        got += s.Take();
        return got.find("waiting-3") != std::string::npos;
    }));
    EXPECT_EQ(IKE_SEND_OPEN, mgr.GetSendBlockFlag());
    EXPECT_NE(std::string::npos, got.find("waiting-0waiting-1waiting-2waiting-3"));
    EXPECT_EQ(std::string::npos, got.find("dropped"));
}

// A batch that the socket takes only in part: the rest waits whole and in
// order, even past the queue's four, and the drain delivers it; a datagram
// sent while it waits never overtakes it (the queue is over its bound, so
// that one is dropped).
TEST_F(IkeSendPathTest, ABatchThatStopsPartWayLosesAndReordersNothing)
{
    ShortQueuePeer peer;
    ASSERT_TRUE(peer.bound);
    mgr.SetUdpSocket(peer.sender);
    const int kCount = 40;
    std::vector<std::string> sent;
    for (int i = 0; i < kCount; ++i) sent.push_back("esp-" + std::to_string(i));
    std::vector<iovec> iov = Iovecs(sent);
    EXPECT_EQ(V4_E_WOULD_BOLCK, mgr.SendTunnelBatch(&peer.addr, iov.data(), kCount));
    EXPECT_EQ(IKE_SEND_BLOCKED, mgr.GetSendBlockFlag());
    std::vector<std::string> got = peer.Take();
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), static_cast<size_t>(kCount));
    std::string late = "late";
    EXPECT_EQ(V4_E_WOULD_BOLCK, mgr.SendTunnelMessage(&peer.addr, &late[0], 4));
    EXPECT_TRUE(authtest::WaitUntil([&] {
        Drain();
        for (std::string& d : peer.Take()) got.push_back(d);
        return mgr.DelayQueue().Empty();
    }));
    for (std::string& d : peer.Take()) got.push_back(d);
    EXPECT_EQ(sent, got);
    EXPECT_EQ(IKE_SEND_OPEN, mgr.GetSendBlockFlag());
}

// A datagram the socket refuses in the middle of a batch is the only one
// lost: the others leave in their order and the path stays open.
TEST_F(IkeSendPathTest, ARefusedDatagramInABatchCostsOnlyItself)
{
    ShortQueuePeer peer;
    ASSERT_TRUE(peer.bound);
    mgr.SetUdpSocket(peer.sender);
    // Larger than a Unix datagram socket's send buffer: EMSGSIZE.
    std::vector<std::string> sent = {"a", "b", std::string(1 << 20, 'x'), "c", "d"};
    std::vector<iovec> iov = Iovecs(sent);
    EXPECT_EQ(V4_E_SEND_DATA_FAILED, mgr.SendTunnelBatch(&peer.addr, iov.data(), 5));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), peer.Take());
    EXPECT_EQ(IKE_SEND_OPEN, mgr.GetSendBlockFlag());
    EXPECT_TRUE(mgr.DelayQueue().Empty());
    // More than one call may take and an empty batch: refused, nothing sent.
    std::vector<iovec> many(IkeMgr::kTunnelBatchMax + 1, iov[0]);
    EXPECT_EQ(V4_E_PARAMETER_INVALID, mgr.SendTunnelBatch(&peer.addr, many.data(), static_cast<int>(many.size())));
    EXPECT_EQ(V4_E_PARAMETER_INVALID, mgr.SendTunnelBatch(nullptr, iov.data(), 1));
    EXPECT_EQ(0, mgr.SendTunnelBatch(&peer.addr, iov.data(), 0));
    EXPECT_TRUE(peer.Take().empty());
}

// A waiting datagram that cannot be sent is dropped; the path stays open.
TEST_F(IkeSendPathTest, FailedDrainDropsTheDatagramAndReopens)
{
    StalledStream s;
    s.Fill();
    mgr.SetUdpSocket(s.sender);
    // Broadcast without permission: the datagram socket refuses it.
    EXPECT_EQ(V4_E_WOULD_BOLCK, Send("refused", SendPathAddr("255.255.255.255", 4500)));
    mgr.SetUdpSocket(udpSender);
    Drain();
    EXPECT_TRUE(mgr.DelayQueue().Empty());
    EXPECT_EQ(IKE_SEND_OPEN, mgr.GetSendBlockFlag());
    EXPECT_EQ(0, Send("after", udpAddr));
    EXPECT_EQ(std::vector<std::string>{"after"}, Datagrams());
}

// The channel of a policy sends to the policy's tunnel end on port 4500,
// whatever its selectors; without a current SA nothing is sent.
TEST(IPSecChannelTest, BoundToThePolicysTunnelEnd)
{
    IPSecEspSpPtr sp = std::make_shared<EQG_SP>();
    snprintf(sp->dst, sizeof(sp->dst), "10.0.0.1");
    snprintf(sp->dst_ts, sizeof(sp->dst_ts), "192.168.5.0");
    sp->dport = 500;
    IPSecChannel ch;
    ch.SetSp(sp);
    EXPECT_EQ(AF_INET, ch.RemoteAddr().sin_family);
    EXPECT_EQ(htons(4500), ch.RemoteAddr().sin_port);
    EXPECT_EQ(inet_addr("10.0.0.1"), ch.RemoteAddr().sin_addr.s_addr);
    char record[2048] = {0};
    EXPECT_EQ(V4_E_WOULD_BOLCK, ch.WriteData(record, 62));
    char untouched[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_EQ(0, ch.ReadData(untouched, sizeof(untouched)));
    EXPECT_EQ(std::string(8, '\7'), std::string(untouched, sizeof(untouched)));
}

// Gateway mode: the system's default route, replaced by one through the
// tunnel at login, is back after the clean-up.
TEST(IkeGatewayModeTest, DefaultRouteIsPutBack)
{
    if (getenv("QG_NS_NET") == nullptr) GTEST_SKIP() << "needs its own network namespace";
    ASSERT_EQ(0, system("ip link add gwm0 type veth peer name gwm1 && ip link set gwm1 up && ip addr add 192.0.2.10/24 dev gwm0 && ip link set gwm0 up && "
                        "ip route add default via 192.0.2.1"));
    g_nIkeDefaultRouteSettleMs = 0;
    TunnelMgr::Instance()->CleanDefaultGatewayInfo();
    AuthServerInfo* info = authtest::AddGateway("gwm", SVC_IPSEC, {"127.0.0.1:500"});
    (void)info;
    auto* ps = dynamic_cast<IPSecAuthServer*>(CAuthClientService::Instance()->GetAuthServerByID("gwm"));
    ASSERT_NE(nullptr, ps);
    ps->SetFlag(AUTHSERVER_FLAG_GATEWAY_MODE);
    auto defaultRoute = [] {
        FILE* p = popen("ip route show default", "r");
        char line[256] = {0};
        std::string out;
        while (p && fgets(line, sizeof(line), p)) out += line;
        if (p) pclose(p);
        return out;
    };
    EXPECT_EQ(0, IkeMgr::Inst()->DoRouteList(ps, true));
    EXPECT_EQ(std::string::npos, defaultRoute().find("via 192.0.2.1"));
    EXPECT_EQ(0, IkeMgr::Inst()->DoRouteList(ps, false));
    EXPECT_NE(std::string::npos, defaultRoute().find("via 192.0.2.1"));
    authtest::ResetGateways();
    system("ip link del gwm0");
    TunnelMgr::Instance()->CleanDefaultGatewayInfo();
    g_nIkeDefaultRouteSettleMs = 500;
}

}  // namespace
