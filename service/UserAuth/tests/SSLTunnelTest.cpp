// The SSL tunnel of a logged-in SSL gateway session against the simulated
// gateway: the address announcement, the hand-over of the interface record
// and the routes to the tunnel manager, packet reading, rebuilds and their
// limit, and the builds that fail.
#include <qg_testing/LogCapture.h>

#include <thread>

#include "PolicyManager.h"
#include "NetCfgPolicy.h"
#include "Policy/tests/PolicyTestKit.h"
#include "AutoAuthTrigger.h"
#include "BaseConfigStorage.h"
#include "PolicyStandIn.h"
#include "SSLSessionFixture.h"
#include "TunnelMgr.h"

namespace {

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class SSLTunnelTest : public ssltest::SSLAuthServerTest {
protected:
    void SetUp() override
    {
        SSLAuthServerTest::SetUp();
        TunnelMgr::Instance()->ClearRecord();
        TunnelMgr::Instance()->SetOpenVnicResult(0);
        TunnelMgr::Instance()->SetBuffersAvailable(true);
        CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bTunWriteDirect = true;
        // A session the error handler logs out stays out: no automatic retry.
        CAutoAuthTrigger::Instance()->Exit(0);
    }
    void TearDown() override
    {
        if (m_session) {
            m_session->Logout(false);
            PolicyManager::Instance()->RemovePolicyByServer(m_session);
            CAuthTerminalPolicy::SetVnicPolicy(m_session, nullptr);
        }
        SSLAuthServerTest::TearDown();
        m_session = nullptr;
        CAutoAuthTrigger::Instance()->Init();
    }
    // A gateway whose tunnel domain is tunnel6, a session with two tunnel
    // policies and, unless vip is empty, a virtual address.
    void StartTunnel(const std::string& tunnel6, const char* vip = "10.0.0.2", const std::string& transport = "tls")
    {
        Start(R"({"1": {"password": "s3cret"}, "6": )" + tunnel6 + "}", transport);
        FileNetInfo();
        VNICINFO vnic;
        snprintf(vnic.Ip, sizeof(vnic.Ip), "%s", vip);
        snprintf(vnic.Mask, sizeof(vnic.Mask), "255.255.255.0");
        CAuthTerminalPolicy::SetVnicPolicy(m_session, &vnic);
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

TEST_F(SSLTunnelTest, AnnouncesTheAddressHandsOverInterfaceAndRoutesAndDeliversPackets)
{
    const std::string big(1500, 'p');
    // The answer's four bytes are taken in host order.
    StartTunnel(R"({"raw": "07000000", "packets": ["45", ")" + Hex(big) + R"("], "mode": "echo"})");
    qg_testing::CLogCapture logs;
    ASSERT_EQ(Login(Password()), 0) << ErrorText();

    // Type 4, length 9 little-endian, the address and its zero byte.
    EXPECT_TRUE(authtest::WaitUntil(
        [&] { return Records().find("\"hex\": \"04090031302e302e302e3200\"") != std::string::npos; }))
        << Records();
    EXPECT_TRUE(logs.Contains("SSLTunnel::IPInfoTreat finished! nErrorNo 7"));

    TunnelMgr* mgr = TunnelMgr::Instance();
    ASSERT_TRUE(authtest::WaitUntil([&] { return mgr->Recorded().written.size() == 2; }));
    TunnelMgrRecord r = mgr->Recorded();
    ASSERT_EQ(r.opened.size(), 1u);
    EXPECT_STREQ(r.opened[0].Ip, "10.0.0.2");
    EXPECT_STREQ(r.opened[0].Mask, "255.255.255.0");
    ASSERT_EQ(r.routesAdded.size(), 2u);
    EXPECT_STREQ(r.routesAdded[0].szIP, "10.1.0.0");
    EXPECT_STREQ(r.routesAdded[0].szMask, "255.255.0.0");
    EXPECT_STREQ(r.routesAdded[1].szIP, "192.168.5.0");
    EXPECT_STREQ(r.routesAdded[1].szGw, "");
    EXPECT_EQ(r.routesAdded[1].ifindex, 0u);
    // Packet lengths 1 and 1500 are both accepted, in order.
    EXPECT_EQ(r.written[0], "E");
    EXPECT_EQ(r.written[1], big);
    EXPECT_TRUE(r.queued.empty());
    EXPECT_EQ(m_session->GetCurAuthEvent(), AS_LOGIN_SUCCESS);

    // Logout takes the routes off the interface and closes the tunnel.
    EXPECT_EQ(m_session->Logout(false), 0);
    r = mgr->Recorded();
    ASSERT_EQ(r.routesDeleted.size(), 2u);
    EXPECT_STREQ(r.routesDeleted[0].szIP, "10.1.0.0");
    EXPECT_STREQ(r.routesDeleted[1].szIP, "192.168.5.0");
    EXPECT_TRUE(authtest::WaitUntil([&] { return Count(Records(), "\"closed\": true") >= 3; }));
}

// The national TLS layer reads ahead: the packets that follow the
// announcement's answer are in the channel, not the socket.
TEST_F(SSLTunnelTest, TunnelOverNationalTls)
{
    if (qg_testing::CGatewaySim::TlcpArgs().empty()) GTEST_SKIP() << "TLCP peer not built";
    m_transportCa = "sm2_ca";
    StartTunnel(R"({"packets": ["4501", "4502"]})", "10.0.0.2", "tlcp");
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    TunnelMgr* mgr = TunnelMgr::Instance();
    ASSERT_TRUE(authtest::WaitUntil([&] { return mgr->Recorded().written.size() == 2; }));
    EXPECT_EQ(mgr->Recorded().written, (std::vector<std::string>{"E\x01", "E\x02"}));
    EXPECT_NE(Records().find("\"hex\": \"04090031302e302e302e3200\""), std::string::npos);
    EXPECT_EQ(mgr->Recorded().routesAdded.size(), 2u);
}

TEST_F(SSLTunnelTest, QueuedDeliveryAndAnEmptyPoolKeepTheStreamInStep)
{
    StartTunnel(R"({"packets": ["01", "0202", "030303"]})");
    CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bTunWriteDirect = false;
    TunnelMgr* mgr = TunnelMgr::Instance();
    mgr->SetBuffersAvailable(false);
    qg_testing::CLogCapture logs;
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    ASSERT_TRUE(authtest::WaitUntil([&] { return logs.Contains("no packet buffer, packet dropped"); }));
    ASSERT_TRUE(authtest::WaitUntil([&] {
        int dropped = 0;
        for (const auto& l : logs.Lines()) dropped += l.second.find("packet dropped") != std::string::npos;
        return dropped == 3;
    }));
    // Each dropped packet was read whole: no length was misread.
    EXPECT_FALSE(logs.Contains("packet length is invalid"));
    EXPECT_EQ(m_session->GetCurAuthEvent(), AS_LOGIN_SUCCESS);
    EXPECT_TRUE(mgr->Recorded().queued.empty());
    EXPECT_TRUE(mgr->Recorded().written.empty());
}

TEST_F(SSLTunnelTest, QueuedDeliveryHandsEachPacketToTheWriteQueue)
{
    StartTunnel(R"({"packets": ["01", "0202", "030303"]})");
    CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bTunWriteDirect = false;
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    TunnelMgr* mgr = TunnelMgr::Instance();
    ASSERT_TRUE(authtest::WaitUntil([&] { return mgr->Recorded().queued.size() == 3; }));
    EXPECT_EQ(mgr->Recorded().queued, (std::vector<std::string>{"\x01", "\x02\x02", "\x03\x03\x03"}));
    EXPECT_TRUE(mgr->Recorded().written.empty());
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
    TunnelMgrRecord r = TunnelMgr::Instance()->Recorded();
    EXPECT_TRUE(r.opened.empty());
    EXPECT_TRUE(r.routesAdded.empty());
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
        TunnelMgrRecord r = TunnelMgr::Instance()->Recorded();
        EXPECT_TRUE(r.opened.empty());
        EXPECT_TRUE(r.routesAdded.empty());
        WaitForcedOut();
    }
}

TEST_F(SSLTunnelTest, InterfaceThatCannotOpenTearsTheTunnelDown)
{
    StartTunnel(R"({})");
    TunnelMgr::Instance()->SetOpenVnicResult(-1);
    qg_testing::CLogCapture logs;
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    EXPECT_TRUE(logs.Contains("AddTunnelRoute open vnic failed!", V4LOG_ERROR));
    EXPECT_TRUE(logs.Contains("delete ssl tunnel"));
    EXPECT_EQ(TunnelMgr::Instance()->Recorded().opened.size(), 1u);
    EXPECT_TRUE(TunnelMgr::Instance()->Recorded().routesAdded.empty());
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
    EXPECT_EQ(TunnelMgr::Instance()->Recorded().opened.size(), 1u);
    EXPECT_EQ(TunnelMgr::Instance()->Recorded().routesAdded.size(), 2u);

    // The next login starts counting again; the logout took the rules.
    TunnelMgr::Instance()->ClearRecord();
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
