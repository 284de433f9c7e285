// The SSL tunnel of a logged-in SSL gateway session against the simulated
// gateway: the address announcement, the interface and routes it opens
// through the tunnel manager on a real TUN device (the test's own network
// namespace), packets both ways, rebuilds and their limit, and the builds
// that fail.
#include <qg_testing/LogCapture.h>
#include <qg_testing/Shell.h>
#include <qg_testing/TimeFactor.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PolicyManager.h"
#include "NetCfgPolicy.h"
#include "Policy/tests/PolicyTestKit.h"
#include "AutoAuthTrigger.h"
#include "BaseConfigStorage.h"
#include "AuthTerminalPolicy.h"
#include "SSLSessionFixture.h"
#include "TunnelMgr.h"
#include "VnicLibrary.h"
#include "qg_testing/TestPaths.h"

namespace {

using qg_testing::ShellOutput;

// Device writes held at a gate: inbound packets pile up in the write queue.
std::mutex g_gateLock;
std::condition_variable g_gateChanged;
bool g_gateOpen = true;
const VnicLibrary kGatedWrites = [] {
    VnicLibrary lib = VnicRealLib();
    lib.Write = [](HANDLE h, const char* in, size_t len) {
        std::unique_lock<std::mutex> g(g_gateLock);
        g_gateChanged.wait(g, [] { return g_gateOpen; });
        return VnicRealLib().Write(h, in, len);
    };
    return lib;
}();

void SetGate(bool open)
{
    {
        std::lock_guard<std::mutex> g(g_gateLock);
        g_gateOpen = open;
    }
    g_gateChanged.notify_all();
}

// The real library, but the device refuses to open.
const VnicLibrary kNoDevice = [] {
    VnicLibrary lib = VnicRealLib();
    lib.Open = [](HANDLE) { return -1; };
    return lib;
}();

// Device writes as they reach the real library, in order: "tcp" or "udp" for
// a packet alone, "frame/N" for a frame of N joined segments, "refused/N"
// for one the kernel did not take (refused on demand, as a kernel that does
// not know the header answers).
std::mutex g_writesLock;
std::vector<std::string> g_writes;
std::atomic<bool> g_refuseFrames{false};
const VnicLibrary kNotedWrites = [] {
    VnicLibrary lib = VnicRealLib();
    lib.Write = [](HANDLE h, const char* in, size_t len) {
        int r = VnicRealLib().Write(h, in, len);
        int proto = len > 9 ? static_cast<uint8_t>(in[9]) : -1;
        std::lock_guard<std::mutex> g(g_writesLock);
        g_writes.push_back(proto == 6 ? "tcp" : proto == 17 ? "udp" : "other");
        return r;
    };
    lib.WriteGso = [](HANDLE h, const _VNIC_GSO* hdr, const struct iovec* parts, int count) {
        int r = -1;
        errno = EINVAL;
        if (!g_refuseFrames) r = VnicRealLib().WriteGso(h, hdr, parts, count);
        size_t payload = 0;
        for (int i = 0; i < count; ++i) payload += parts[i].iov_len;
        payload -= hdr->hdr_len;
        size_t segments = hdr->gso_size == 0 ? 0 : (payload + hdr->gso_size - 1) / hdr->gso_size;
        std::lock_guard<std::mutex> g(g_writesLock);
        g_writes.push_back((r < 0 ? "refused/" : "frame/") + std::to_string(segments));
        return r;
    };
    return lib;
}();

// The noted writes after the handshake's SYN-ACK (sent again when a SYN
// was), or with it.
std::string NotedWrites(bool afterHandshake)
{
    std::lock_guard<std::mutex> g(g_writesLock);
    std::string all;
    size_t i = 0;
    while (afterHandshake && i < g_writes.size() && g_writes[i] == "tcp") ++i;
    if (afterHandshake && i == 0) return "no SYN-ACK first";
    for (; i < g_writes.size(); ++i) all += (all.empty() ? "" : " ") + g_writes[i];
    return all;
}

// Routes the sessions put on the tunnel's interface, "" when there are none.
std::string TunnelRoutes() { return ShellOutput("ip -4 route show | grep ' via .* dev tun'"); }

// Pings through the tunnel (payload bytes, count, gap in seconds); the
// gateway answers in its "icmp" mode.
std::string PingOutput(int size = 56, int count = 1, const char* gap = "0", int waitSeconds = 3)
{
    return ShellOutput("QG_PING_WAIT=" + std::to_string(waitSeconds) + " " + QG_PYTHON + " " + QG_SOURCE_DIR +
                       "/testing/tunnel/ping.py 10.1.0.5 " + std::to_string(size) + " " + std::to_string(count) + " " +
                       gap);
}

bool Ping(int size = 56) { return PingOutput(size).find("pong") != std::string::npos; }

class SSLTunnelTest : public ssltest::SSLAuthServerTest {
protected:
    void SetUp() override
    {
        SSLAuthServerTest::SetUp();
        CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bTunWriteDirect = true;
        // A session the error handler logs out stays out: no automatic retry.
        CAutoAuthTrigger::Instance()->Exit(0);
    }
    void TearDown() override
    {
        SetGate(true);
        if (m_session) {
            m_session->Logout(false);
            PolicyManager::Instance()->RemovePolicyByServer(m_session);
        }
        TunnelMgr::Instance()->Stop();
        VnicUseLib(nullptr);
        SSLAuthServerTest::TearDown();
        m_session = nullptr;
        CAutoAuthTrigger::Instance()->Init();
    }
    // A gateway whose tunnel domain is tunnel6, a session with two tunnel
    // policies and, unless vip is empty, a virtual address.
    void StartTunnel(const std::string& tunnel6, const char* vip = "10.0.0.2", const std::string& transport = "tls")
    {
        // The login's policy download takes the address from the gateway.
        std::string vnic = vip[0] ? std::string(R"({"vnic": {"ip": ")") + vip + R"(", "mask": "255.255.255.0"}})"
                                  : std::string("{}");
        Start(R"({"1": {"password": "s3cret"}, "2": {"policies": {"6": )" + vnic + R"(}}, "6": )" + tunnel6 + "}",
              transport);
        FileNetInfo();
    }
    // The tunnel rules of a NetInfo body, beside an application rule that
    // the tunnel does not route, as a login's policy download files them.
    void FileNetInfo()
    {
        std::string body = policytest::Document("netinfo", R"({"netinfos": [{"gateways": [{"apps": [
            {"proxy_type": 3, "id": "t1", "ip": "10.1.0.0", "mask": "255.255.0.0", "protocol": 255},
            {"proxy_type": 1, "id": "a1", "ip": "10.7.0.0", "mask": "255.255.0.0"},
            {"proxy_type": 3, "id": "t2", "ip": "192.168.5.0", "mask": "255.255.255.0", "protocol": 255}]}]}]})");
        ASSERT_EQ(CNetCfgPolicy::Instance()->Update(m_session, body.data(), (int)body.size(), 0), 0) << body;
    }
    int TunnelConnections() { return Count(Records(), "\"domain_name\": \"vnic_proxy\""); }
    // A failed build hands the session to the error handler, which logs it
    // out for an automatic retry on a thread of its own: wait for its end.
    void WaitForcedOut()
    {
        ASSERT_TRUE(authtest::WaitUntil([&] { return m_session->GetCurAuthEvent() == AS_AUTO_REAUTH; }));
        ASSERT_TRUE(authtest::WaitUntil([&] { return m_session->RefCount() == 1; }));
    }

    ssltest::WorkerLoop m_loop;
};

TEST_F(SSLTunnelTest, AnnouncesTheAddressOpensTheInterfaceWithRoutesAndCarriesPackets)
{
    // The answer's four bytes are taken in host order.
    StartTunnel(R"({"raw": "07000000", "mode": "icmp"})");
    qg_testing::CLogCapture logs;
    ASSERT_EQ(Login(Password()), 0) << ErrorText();

    // Type 4, length 9 little-endian, the address and its zero byte.
    EXPECT_TRUE(authtest::WaitUntil(
        [&] { return Records().find("\"hex\": \"04090031302e302e302e3200\"") != std::string::npos; }))
        << Records();
    EXPECT_TRUE(logs.Contains("SSLTunnel::IPInfoTreat finished! nErrorNo 7"));

    ASSERT_TRUE(TunnelMgr::Instance()->IsVNCOpened());
    EXPECT_NE(std::string::npos, ShellOutput("ip -o -4 addr show").find("10.0.0.2/24"));
    std::string routes = TunnelRoutes();
    EXPECT_NE(std::string::npos, routes.find("10.1.0.0/16")) << routes;
    EXPECT_NE(std::string::npos, routes.find("192.168.5.0/24")) << routes;

    // Both ways through the device: a ping and its answer; a 1500-byte
    // packet is a 1502-byte record starting DC 05 on the wire.
    EXPECT_TRUE(Ping()) << Records();
    EXPECT_TRUE(Ping(1472)) << Records();
    EXPECT_NE(std::string::npos, Records().find("\"hex\": \"dc0545")) << Records();
    EXPECT_EQ(m_session->GetCurAuthEvent(), AS_LOGIN_SUCCESS);
    EXPECT_GT(m_session->ntunnel_send.load(), 1500u);
    EXPECT_GT(m_session->ntunnel_recv.load(), 1500u);

    // Logout takes the routes off the interface and closes the tunnel.
    EXPECT_EQ(m_session->Logout(false), 0);
    EXPECT_EQ("", TunnelRoutes());
    EXPECT_TRUE(authtest::WaitUntil([&] { return Count(Records(), "\"closed\": true") >= 3; }));
}

// The national TLS layer reads ahead: the packets that follow the
// announcement's answer are in the channel, not the socket.
TEST_F(SSLTunnelTest, TunnelOverNationalTls)
{
    if (qg_testing::CGatewaySim::TlcpArgs().empty()) GTEST_SKIP() << "TLCP peer not built";
    m_transportCa = "sm2_ca";
    StartTunnel(R"({"mode": "icmp"})", "10.0.0.2", "tlcp");
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    EXPECT_NE(Records().find("\"hex\": \"04090031302e302e302e3200\""), std::string::npos);
    EXPECT_TRUE(Ping()) << Records();
    EXPECT_TRUE(Ping(1000)) << Records();
}

// Answers that share one record, and a frame cut across two records (the
// reader finds nothing more between them), reach the interface whole, both
// written at once and through the queue.
struct TunnelFramesCase {
    const char* tunnel;
    bool direct;
    int size;
    int count;
};

class SSLTunnelFramesTest : public SSLTunnelTest, public ::testing::WithParamInterface<TunnelFramesCase> {};

TEST_P(SSLTunnelFramesTest, ArriveWhole)
{
    const TunnelFramesCase& c = GetParam();
    StartTunnel(c.tunnel);
    CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bTunWriteDirect = c.direct;
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    qg_testing::CLogCapture logs;
    std::string out = PingOutput(c.size, c.count, "0.001");
    EXPECT_NE(std::string::npos, out.find("pong")) << out << Records();
    EXPECT_FALSE(logs.Contains("SSLTunnelRead")) << "the reader gave up on the stream";
    EXPECT_EQ(m_session->GetCurAuthEvent(), AS_LOGIN_SUCCESS);
    EXPECT_EQ(1, TunnelConnections());
}

INSTANTIATE_TEST_SUITE_P(Records, SSLTunnelFramesTest,
                         ::testing::Values(TunnelFramesCase{R"({"mode": "icmp", "together": 4})", true, 56, 12},
                                           TunnelFramesCase{R"({"mode": "icmp", "cut": 1})", true, 56, 3},
                                           TunnelFramesCase{R"({"mode": "icmp", "together": 3, "cut": 700})", false,
                                                            1472, 12}));

TEST_F(SSLTunnelTest, ABurstPastTheWriteQueueWaitsForRoomAndNoneIsDropped)
{
    StartTunnel(R"({"mode": "icmp"})");
    CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bTunWriteDirect = false;
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    EXPECT_TRUE(Ping()) << Records();

    // The device holds its writes: the write loop is held at its first
    // write with at most a run of 64 taken, the queue fills, and the reader
    // waits for room while the rest stay in the stream. Once the device
    // moves, every answer arrives.
    VnicUseLib(&kGatedWrites);
    SetGate(false);
    TunnelMgr* mgr = TunnelMgr::Instance();
    const uint64_t dropsBefore = mgr->WriteQueueDrops();
    const size_t kFull = 2 * TunnelMgr::kWriteQueueDepth + 1;
    const int kPings = 64 + static_cast<int>(kFull) + 80;
    qg_testing::CLogCapture logs;
    std::string out;
    // The answers come only once the test opens the device, after the queue
    // filled: on a loaded machine that takes longer than a ping's usual wait.
    std::thread pinger([&] { out = PingOutput(56, kPings, "0", 30); });
    bool filled = authtest::WaitUntil([&] { return mgr->WriteQueue().QueuedCount() == kFull; });
    SetGate(true);
    pinger.join();
    EXPECT_TRUE(filled) << mgr->WriteQueue().QueuedCount();
    EXPECT_EQ("pong", out.substr(0, 4)) << out;
    EXPECT_EQ(dropsBefore, mgr->WriteQueueDrops());
    EXPECT_FALSE(logs.Contains("packet dropped"));
    EXPECT_FALSE(logs.Contains("packet length is invalid"));
    EXPECT_TRUE(Ping()) << Records();
    EXPECT_EQ(m_session->GetCurAuthEvent(), AS_LOGIN_SUCCESS);
}

// Written as they come, one TLS record's packets reach the device at the
// record's end, or with the next records' when those have wholly arrived:
// the segments of one TCP send in one frame (the kernel cuts it back into
// the segments), any other packet alone and in its place, and the segments
// of a frame the kernel refuses again one by one. The socket gets every
// byte in order either way.
TEST_F(SSLTunnelTest, ARecordsSegmentsReachTheDeviceAsOneFrameInTheirPlace)
{
    struct Row {
        const char* name;
        std::vector<int> runs;  // segments of each run; a UDP datagram between two runs
        bool refused;
        bool corked;         // the stream's records (three past 32 KiB) leave the gateway at once
        std::string writes;  // after the handshake's SYN-ACK
    };
    const Row rows[] = {
        {"one run", {12}, false, false, "frame/12"},
        {"a datagram between two runs", {6, 6}, false, false, "frame/6 udp frame/6"},
        {"the frame refused", {12}, true, false, "refused/12 tcp tcp tcp tcp tcp tcp tcp tcp tcp tcp tcp tcp"},
        {"one run over three records", {40}, false, true, "frame/40"},
    };
    // A corked write may still reach the socket in two parts (the sending
    // kernel cuts what it sends by its own measures): the run then leaves in
    // two frames, never in one a record as a reader that flushes at every
    // record's end writes it.
    auto matches = [](const Row& row, const std::string& noted) {
        if (noted == row.writes || !row.corked) return noted == row.writes;
        int frames = 0, segments = 0;
        std::istringstream in(noted);
        for (std::string w; in >> w; ++frames) {
            if (w.compare(0, 6, "frame/") != 0) return false;
            segments += std::atoi(w.c_str() + 6);
        }
        return frames == 2 && segments == row.runs[0];
    };
    const size_t kMss = 1000;
    const uint16_t kPort = 5301;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        size_t bytes = 0;
        for (int n : row.runs) bytes += static_cast<size_t>(n) * kMss;
        std::string stream, hex;
        for (size_t i = 0; i < bytes; ++i) stream.push_back(static_cast<char>(i * 13 + i / 997));
        static const char kDigits[] = "0123456789abcdef";
        for (unsigned char c : stream) hex += {kDigits[c >> 4], kDigits[c & 15]};
        std::string runs;
        for (int n : row.runs) runs += (runs.empty() ? "" : ", ") + std::to_string(n);
        int udp = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(udp, 0);
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        socklen_t localLen = sizeof(local);
        ASSERT_EQ(0, bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof(local)));
        ASSERT_EQ(0, getsockname(udp, reinterpret_cast<sockaddr*>(&local), &localLen));
        StartTunnel(R"({"mode": "tcp", "mss": )" + std::to_string(kMss) + R"(, "runs": [)" + runs +
                    R"(], "udp_port": )" + std::to_string(ntohs(local.sin_port)) + R"(, "corked": )" +
                    (row.corked ? "true" : "false") + R"(, "stream": ")" + hex + R"("})");
        ASSERT_EQ(Login(Password()), 0) << ErrorText();
        VnicUseLib(&kNotedWrites);
        g_refuseFrames = row.refused;
        {
            std::lock_guard<std::mutex> g(g_writesLock);
            g_writes.clear();
        }

        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        timeval limit = {qg_testing::Scaled(10), 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        inet_pton(AF_INET, "10.1.0.5", &to.sin_addr);
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to))) << errno << Records();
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
        for (size_t i = 1; i < row.runs.size(); ++i) {
            pollfd pu = {udp, POLLIN, 0};
            char datagram[64] = {0};
            ASSERT_EQ(1, poll(&pu, 1, qg_testing::Scaled(10000)));
            ASSERT_GT(recv(udp, datagram, sizeof(datagram) - 1, 0), 0);
            EXPECT_EQ("between " + std::to_string(i), std::string(datagram));
        }
        close(udp);
        // The socket may have the bytes before the device's write returned.
        EXPECT_TRUE(authtest::WaitUntil([&] { return matches(row, NotedWrites(true)); }, 10000)) << NotedWrites(false);
        EXPECT_EQ(m_session->GetCurAuthEvent(), AS_LOGIN_SUCCESS);
    }
    g_refuseFrames = false;
}

TEST_F(SSLTunnelTest, NoPolicyOrNoAddressMeansNoTunnelAndNoInterface)
{
    StartTunnel(R"({})", "");
    qg_testing::CLogCapture logs;
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    EXPECT_TRUE(logs.Contains("获取虚拟IP地址失败，当前无法访问隧道资源!", V4LOG_ERROR));
    EXPECT_EQ(m_session->Logout(false), 0);

    PolicyManager::Instance()->RemovePolicyByServer(m_session);
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    EXPECT_TRUE(logs.Contains("tun policy list is zero, not start ssl tunnel"));
    EXPECT_EQ(TunnelConnections(), 0);
    EXPECT_FALSE(TunnelMgr::Instance()->IsVNCOpened());
    EXPECT_EQ("", TunnelRoutes());
    EXPECT_TRUE(m_session->IsAuthed());
}

TEST_F(SSLTunnelTest, AFailedBuildOpensNoInterfaceAndReachesTheErrorHandler)
{
    struct Case {
        const char* tunnel6;
        int code;
    } cases[] = {
        // The gateway's session time-out keeps its own code.
        {R"({"handshake": {"status": "0xEEDDCCB9", "text": "expired"}})", V4_E_GATEWAY_SESSION_TIMEOUT},
        // A short answer to the announcement is a tunnel failure.
        {R"({"raw": "0000", "close_after": true})", V4_E_TUNNEL_RECONNECT_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tunnel6);
        TearDown();
        SetUp();
        StartTunnel(c.tunnel6);
        qg_testing::CLogCapture logs;
        ASSERT_EQ(Login(Password()), 0) << ErrorText();
        EXPECT_TRUE(logs.Contains("make ssl tunnel fd(-1) end! ret " + std::to_string(c.code)));
        EXPECT_FALSE(TunnelMgr::Instance()->IsVNCOpened());
        EXPECT_EQ("", TunnelRoutes());
        WaitForcedOut();
    }
}

TEST_F(SSLTunnelTest, InterfaceThatCannotOpenTearsTheTunnelDown)
{
    StartTunnel(R"({})");
    VnicUseLib(&kNoDevice);
    qg_testing::CLogCapture logs;
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    EXPECT_TRUE(logs.Contains("AddTunnelRoute open vnic failed!", V4LOG_ERROR));
    EXPECT_TRUE(logs.Contains("SSLTunnel VNIC Open Failed!, -1", V4LOG_ERROR));
    EXPECT_TRUE(logs.Contains("delete ssl tunnel"));
    EXPECT_FALSE(TunnelMgr::Instance()->IsVNCOpened());
    EXPECT_EQ("", TunnelRoutes());
    EXPECT_TRUE(authtest::WaitUntil([&] { return Count(Records(), "\"closed\": true") >= 3; }));
}

TEST_F(SSLTunnelTest, BadPacketLengthsRebuildTheTunnelUpToTheLoggedLimit)
{
    // Every tunnel connection sends a length of 0 or 1501 at once.
    StartTunnel(R"([{"packets": [{"hex": "", "length": 0}]}, {"packets": [{"hex": "aa", "length": 1501}]}])");
    qg_testing::CLogCapture logs;
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    ASSERT_TRUE(authtest::WaitUntil([&] { return logs.Contains("restore tunnel exceed max  threshold value(10)!"); }));
    EXPECT_TRUE(logs.Contains("packet length is invalid:0"));
    EXPECT_TRUE(logs.Contains("packet length is invalid:1501"));
    // Pushed by the state handler after the rebuild thread gave up.
    EXPECT_TRUE(authtest::WaitUntil([&] { return logs.Contains("reconnect failed! force logout"); }));
    WaitForcedOut();
    // The first build and five rebuilds; a rebuild leaves the interface alone.
    EXPECT_EQ(TunnelConnections(), 6);
    int opened = 0;
    for (const auto& l : logs.Lines()) opened += l.second.find("vnic init begin!") != std::string::npos;
    EXPECT_EQ(1, opened);

    // The next login starts counting again; the logout took the rules.
    EXPECT_TRUE(PolicyManager::Instance()->GetTunnelChannel(policytest::Flow("10.1.0.1", 80, 6, 3), false) == nullptr);
    std::list<IPolicyPTR> left;
    PolicyManager::Instance()->GetPolicyByAuthServer(m_session, left);
    EXPECT_TRUE(left.empty());
    FileNetInfo();
    TrustCa();
    ASSERT_EQ(m_session->ReAuth(), 0) << ErrorText();
    ASSERT_TRUE(authtest::WaitUntil([&] { return TunnelConnections() == 12; }));
    WaitForcedOut();
}

}  // namespace
