// The policy driver against the simulated gateway: the download after a
// login (order, events, documents applied and cached, hashes sent back),
// what stops it, and the keepalive timer.
#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "AuthTerminalPolicy.h"
#include "AutoAuthTrigger.h"
#include "BaseConfigStorage.h"
#include "GetPolicy.h"
#include "MessagePolicy.h"
#include "PolicyDocFile.h"
#include "PolicyDownloaders.h"
#include "PolicyManager.h"
#include "Policy/tests/PolicyTestKit.h"
#include "SSLSessionFixture.h"
#include "SysCfgPolicy.h"
#include "TerminalCfgPolicy.h"
#include "TerminalSecCheckPolicy.h"
#include "VNICCfgPolicy.h"

namespace {

using ssltest::SSLAuthServerTest;

// The policy commands the gateway received, in connection order.
std::vector<int> PolicyCommands(const std::string& records)
{
    std::vector<int> out;
    const std::string key = "\"command\": ";
    for (size_t p = records.find("\"kind\": \"policy_request\""); p != std::string::npos;
         p = records.find("\"kind\": \"policy_request\"", p + 1)) {
        size_t c = records.find(key, p);
        out.push_back(std::stoi(records.substr(c + key.size())));
    }
    return out;
}

// Where each text first appears among the captured lines; -1 when absent.
int LineOf(const qg_testing::CLogCapture& log, const std::string& text)
{
    auto lines = log.Lines();
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].second.find(text) != std::string::npos) return (int)i;
    }
    return -1;
}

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

// The gateway's times of the heartbeats it received, in order.
std::vector<double> HeartbeatTimes(const std::string& records)
{
    std::vector<double> out;
    for (size_t p = records.find("\"name\": \"heartbeat\""); p != std::string::npos;
         p = records.find("\"name\": \"heartbeat\"", p + 1)) {
        size_t t = records.find("\"time\": ", p);
        if (t != std::string::npos) out.push_back(std::stod(records.substr(t + 8)));
    }
    return out;
}

void SetHeartBeatTime(int seconds)
{
    std::string doc = "<Policy><TerminalCfg><HeartBeatCfg CheckTime=\"" + std::to_string(seconds) +
                      "\"/></TerminalCfg></Policy>";
    CTerminalCfgPolicy::Instance()->Update(nullptr, (const unsigned char*)doc.data(), (int)doc.size(), 0);
}

class PolicyDriverTest : public SSLAuthServerTest {
protected:
    void SetUp() override
    {
        SSLAuthServerTest::SetUp();
        CAutoAuthTrigger::Instance()->WakeThread(1);
        CGetPolicy::SetExchangeTimeLimitMs(30000);
        static const unsigned char kNone[POLICY_HASH_LEN] = {0};
        CVNICCfgPolicy::Instance()->SetHash(kNone, false);
        CSysCfgPolicy::Instance()->SetHash(kNone, false);
        CMessagePolicy::Instance()->SetHash(kNone, false);
        CTerminalCfgPolicy::Instance()->SetHash(kNone, 0);
    }
    void TearDown() override
    {
        m_driver.reset();
        if (m_session) {
            m_session->Logout(false);
            PolicyManager::Instance()->RemovePolicyByServer(m_session);
        }
        SetHeartBeatTime(CTerminalCfgPolicy::kDefaultHeartBeat);
        CAuthServiceState::Instance()->SetCancel(false);
        CAutoAuthTrigger::Instance()->CancelReAuth();
        CAutoAuthTrigger::Instance()->WakeThread(2);
        CGetPolicy::SetExchangeTimeLimitMs(30000);
        SSLAuthServerTest::TearDown();
        m_session = nullptr;
    }
    // A driver of the session outside a login.
    CAuthTerminalPolicy& Driver()
    {
        m_driver.reset(new CAuthTerminalPolicy(m_session));
        return *m_driver;
    }

    ssltest::WorkerLoop m_loop;
    std::unique_ptr<CAuthTerminalPolicy> m_driver;
};

TEST_F(PolicyDriverTest, LoginDownloadsInOrderAppliesCachesAndSendsHashesBack)
{
    const std::string vnicDoc = R"({"ip": "10.9.0.7", "mask": "255.255.255.0", "gateway": "10.9.0.1", "mtu": 1400})";
    const std::string sysDoc = R"({"system_cfgs": [{"portal": "https://portal.test/", "upgrade": "https://up.test/pkg",
                                                    "download_port": 8080}]})";
    Start(R"({"1": {"password": "s3cret"}, "32": {"token": "tok-9"}, "2": {"policies": {
        "2": {"hash": "net-1", "netinfo": {"netinfos": [{"gateways": [{"apps": [
              {"proxy_type": 1, "id": "a1", "ip": "10.7.0.0", "mask": "255.255.0.0"}]}]}]}},
        "6": {"hash": "vnic-1", "vnic": )" + vnicDoc + R"(},
        "3": {"hash": "term-1", "terminal": {"terminal_cfgs": [[{"name": "HeartBeatCfg", "attrs": {"CheckTime": 45}}]]}},
        "7": {"hash": "sys-1", "syscfg": )" + sysDoc + R"(},
        "8": {"hash": "sec-1", "sec_check": {"processes": {"blacklist": ["miner"]}}},
        "4": {"hash": "msg-1", "message": {"messages": [{"title": "Notice", "date": "2026-01-02", "uuid": "m-1",
              "type": 1, "content": "Read ###https://kb.test/a?b=1&c=2### <now>"}]}}}}})");
    qg_testing::CLogCapture log;
    authtest::PushReceiver pushes;
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    std::vector<std::string> messages = pushes.Drain(TAC_SERV_GW_NOTIFY_MESSAGE);
    ASSERT_EQ(messages.size(), 1u);
    neb::CJsonObject pushed(messages[0]);
    std::string msg, title;
    pushed.Get("msg", msg);
    pushed.Get("title", title);
    EXPECT_EQ(title, "Notice");
    EXPECT_EQ(msg, "Read <a href=\"https://kb.test/a?b=1&amp;c=2\">https://kb.test/a?b=1&amp;c=2</a> &lt;now&gt;");

    std::string rec = Records();
    EXPECT_EQ(PolicyCommands(rec), (std::vector<int>{2, 6, 3, 7, 4, 8}));
    // The login events come after the first pass, the token after them.
    int sys = LineOf(log, "CGetSysCfgPolicy begin"), done = LineOf(log, "vpn state set to login success now!"),
        tokenLine = LineOf(log, "CGetTokenPolicy begin");
    EXPECT_TRUE(sys >= 0 && done > sys && tokenLine > done) << sys << " " << done << " " << tokenLine;
    EXPECT_LT(LineOf(log, "GetNetCfgPolicy begin"), LineOf(log, "CGetVNICPolicy begin"));
    EXPECT_LT(LineOf(log, "CGetVNICPolicy begin"), LineOf(log, "GetTerminalCfgPolicy begin"));
    EXPECT_LT(LineOf(log, "GetTerminalCfgPolicy begin"), sys);
    EXPECT_GE(Count(rec, "\"domain\": 32"), 1) << rec;

    VNICINFO vnic;
    ASSERT_TRUE(m_session->GetVnicInfo(&vnic));
    EXPECT_STREQ(vnic.Ip, "10.9.0.7");
    EXPECT_STREQ(vnic.Gateway, "10.9.0.1");
    EXPECT_EQ(vnic.nMTU, 1400);
    char token[64] = {0};
    int tokenLen = sizeof(token), expLen = 0;
    EXPECT_EQ(m_session->GetToken(token, tokenLen, nullptr, expLen), 5);
    EXPECT_EQ(std::string(token, 5), "tok-9");
    EXPECT_EQ(CBaseConfigStorage::Instance()->GetUpgradeUrl(), "https://up.test/pkg");
    EXPECT_EQ(CTerminalCfgPolicy::Instance()->GetHeartBeatTime(), 45);
    EXPECT_EQ(CVNICCfgPolicy::Instance()->GetHashText(), "vnic-1");
    EXPECT_EQ(CSysCfgPolicy::Instance()->GetHashText(), "sys-1");
    EXPECT_EQ(CTerminalSecCheckPolicy::Instance()->GetInfo(m_session).stProcessesInfo.lstBlacklist,
              (std::list<std::string>{"miner"}));
    // The caches hold the documents as sent.
    std::string sentVnic = policytest::Decipher(policyfile::CachePath("vniccfg.xml"));
    EXPECT_NE(sentVnic.find("ip=\"10.9.0.7\""), std::string::npos) << sentVnic;
    std::string sentSys = policytest::Decipher(policyfile::CachePath("syscfg.xml"));
    EXPECT_NE(sentSys.find("<Portal url=\"https://portal.test/\"/>"), std::string::npos) << sentSys;
    EXPECT_NE(rec.find(Hex(sentSys)), std::string::npos);
    std::string sentMsg = policytest::Decipher(policyfile::CachePath("message.xml"));
    EXPECT_NE(sentMsg.find("<Title>Notice</Title>"), std::string::npos) << sentMsg;
    EXPECT_NE(rec.find(Hex(sentMsg)), std::string::npos);

    // The next login sends the hashes back and is told "unchanged": what
    // was applied stays.
    m_session->Logout(false);
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    rec = Records();
    for (const char* held : {"net-1", "vnic-1", "term-1", "sys-1", "sec-1", "msg-1"}) {
        std::string hex = Hex(held);
        EXPECT_NE(rec.find("\"hash\": \"" + hex), std::string::npos) << held;
    }
    ASSERT_TRUE(m_session->GetVnicInfo(&vnic));
    EXPECT_STREQ(vnic.Ip, "10.9.0.7");
    EXPECT_TRUE(pushes.Drain(TAC_SERV_GW_NOTIFY_MESSAGE).empty()) << "an unchanged message is not pushed again";
}

TEST_F(PolicyDriverTest, WhatStopsTheDownloadAndWhatDoesNot)
{
    struct Case {
        const char* name;
        std::string domains;
        bool cancel;
        int ret;
        std::vector<int> fetched;
        bool events;
    } cases[] = {
        {"session timeout on the first kind", R"({"2": {"handshake": {"status": "0xEEDDCCB9", "text": "t"}}})", false,
         -581, {}, false},
        {"system configuration without reply header", R"({"2": {"policies": {"7": {"raw": "07", "close": true}}}})",
         false, 0, {2, 6, 3, 7, 4, 8}, true},
        {"virtual-interface pool used up", R"({"2": {"policies": {"6": {"errno": "0xEEDDCC01", "errors": ["x"]}}}})",
         false, 0, {2, 6, 3, 7, 4, 8}, true},
        {"cancelled login", "{}", true, V4_E_LOGIN_CANCELLED, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.domains);
        CAuthServiceState::Instance()->SetCancel(c.cancel);
        qg_testing::CLogCapture log;
        TrustCa();
        EXPECT_EQ(Driver().GetPolicy(), c.ret);
        EXPECT_EQ(PolicyCommands(Records()), c.fetched);
        EXPECT_EQ(log.Contains("vpn state set to login success now!"), c.events);
        CAuthServiceState::Instance()->SetCancel(false);
        m_driver.reset();
        m_session->Release();
        m_session = nullptr;
        authtest::ResetGateways();
        m_gw.Stop();
        CSSLCTXMgr::Instance()->ClearSSLCTX();
        CSSLSessionMg::Instance()->ClearSession();
    }
}

TEST_F(PolicyDriverTest, KeepaliveTimerBeatsAtTheIntervalOnlyWhileAuthenticated)
{
    Start(R"({"2": {"policies": {"1": {},
        "3": {"terminal": {"terminal_cfgs": [[{"name": "HeartBeatCfg", "attrs": {"CheckTime": 1}}]]}}}}})");
    CAuthTerminalPolicy& driver = Driver();
    EXPECT_EQ(driver.HeartBeatInterval(), 30) << "no terminal configuration received yet";
    TrustCa();
    ASSERT_EQ(driver.GetPolicy(), 0);
    EXPECT_EQ(driver.HeartBeatInterval(), 1);

    // Not authenticated (the download's login event made it so): the timer
    // fires but sends nothing.
    m_session->m_AuthStatus = E_SVR_AS_UNAUTHED;
    EXPECT_EQ(driver.StartHeartBeat(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(HeartbeatTimes(Records()).empty());

    m_session->m_AuthStatus = E_SVR_AS_AUTHED;
    ASSERT_TRUE(authtest::WaitUntil([&] { return HeartbeatTimes(Records()).size() >= 3; }));
    EXPECT_EQ(driver.StopHeartBeat(), 0);
    std::vector<double> times = HeartbeatTimes(Records());
    for (size_t i = 1; i < times.size(); i++) EXPECT_GE(times[i] - times[i - 1], 0.8) << i;
    // Stopped: no more.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(HeartbeatTimes(Records()).size(), times.size());
    m_session->m_AuthStatus = E_SVR_AS_UNAUTHED;
}

TEST_F(PolicyDriverTest, StopWhileAHeartbeatStallsEndsItAndReturns)
{
    Start(R"({"2": {"policies": {"1": {"stall": true},
        "3": {"terminal": {"terminal_cfgs": [[{"name": "HeartBeatCfg", "attrs": {"CheckTime": 1}}]]}}}}})");
    CAuthTerminalPolicy& driver = Driver();
    TrustCa();
    ASSERT_EQ(driver.GetPolicy(), 0);
    qg_testing::CLogCapture log;
    driver.Cancel();
    EXPECT_TRUE(log.Contains("policy cancel"));

    m_session->m_AuthStatus = E_SVR_AS_AUTHED;
    driver.StartHeartBeat();
    ASSERT_TRUE(authtest::WaitUntil([&] { return HeartbeatTimes(Records()).size() == 1; }));
    EXPECT_EQ(HeartbeatTimes(Records()).size(), 1u);
    // The timer's exchange waits for a reply that never comes.
    auto start = std::chrono::steady_clock::now();
    driver.StopHeartBeat();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), CGetPolicy::GetExchangeTimeLimitMs() / 2)
        << "stopping the keepalive did not end the stalled heartbeat";
    // Freed right after the stop, then the gateway goes away (a heartbeat
    // still waiting would wake now): nothing may come back to the driver.
    m_driver.reset();
    m_gw.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    m_session->m_AuthStatus = E_SVR_AS_UNAUTHED;
}

}  // namespace
