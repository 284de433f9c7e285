// One policy exchange and the heartbeat against the simulated gateway:
// how replies are read (split, cut, stalled, oversized), gateway error
// documents as notices, and the failures that end the session.
#include <gtest/gtest.h>
#include <CJsonObject.hpp>
#include <qg_testing/LogCapture.h>

#include <chrono>
#include <string>

#include "AuthTestKit.h"
#include "AutoAuthTrigger.h"
#include "GetPolicy.h"
#include "HeartBeatPolicy.h"
#include "PolicyDownloaders.h"
#include "SSLSessionFixture.h"
#include "ServerErrorHandler.h"

namespace {

using ssltest::SSLAuthServerTest;

// Fetches the system-configuration kind and keeps what came.
class ExchangeProbe : public CGetPolicy {
public:
    explicit ExchangeProbe(IAuthServer* ps) : CGetPolicy(ps) { SetPolicyType(CPolicyCMD::GET_SYS_CFG); }
    int GetPolicyInfo() override
    {
        int ret = Init();
        if (ret == 0) ret = Exchange(m_hash, &m_header, &m_body, &m_gatewayError);
        Close();
        return ret;
    }
    unsigned char m_hash[POLICY_HASH_LEN] = {0};
    RecvPolicyHeader m_header{};
    std::string m_body;
    bool m_gatewayError = false;
};

class PolicyExchangeTest : public SSLAuthServerTest {
protected:
    void SetUp() override
    {
        SSLAuthServerTest::SetUp();
        // Sessions ended by a test wait for a re-login that never comes.
        CAutoAuthTrigger::Instance()->WakeThread(1);
        CGetPolicy::SetExchangeTimeLimitMs(30000);
    }
    void TearDown() override
    {
        CAutoAuthTrigger::Instance()->CancelReAuth();
        CAutoAuthTrigger::Instance()->WakeThread(2);
        CGetPolicy::SetExchangeTimeLimitMs(30000);
        SSLAuthServerTest::TearDown();
    }
    static std::string Policies(const std::string& sysCfgEntry)
    {
        return R"({"2": {"policies": {"7": )" + sysCfgEntry + "}}}";
    }
};

TEST_F(PolicyExchangeTest, RepliesAreReadExactlyAndErrorsShown)
{
    const std::string longText(2000, 'e');
    struct Case {
        const char* name;
        std::string entry;
        std::string fault;
        int ret;
        std::string body;
        bool gatewayError;
        std::vector<std::string> notices;
        const char* logged;  // a text the exchange must log, or null
    } cases[] = {
        {"header and body in 1-byte records", R"({"body": "<SysCfg/>"})", R"({"split": true})", 0, "<SysCfg/>", false, {}, nullptr},
        {"7-byte pieces with pauses", R"({"body": "<SysCfg b='2'/>"})", R"({"split": 7, "split_delay_ms": 20})", 0,
         "<SysCfg b='2'/>", false, {}, nullptr},
        {"whole", R"({"hash": "h1", "body": "<SysCfg a='1'/>"})", "{}", 0, "<SysCfg a='1'/>", false, {}, nullptr},
        {"unchanged", R"({"length": 0})", "{}", 0, "", false, {}, nullptr},
        {"gateway error without document", R"({"errno": "0xDDEEFFFE", "length": 0})", "{}", -5, "", true, {}, nullptr},
        {"two error texts", R"({"errno": "0xDDEEFFFE", "errors": ["one", "two"]})", "{}", 0, "", true, {"one", "two"}, nullptr},
        {"error text over 1023 bytes", R"({"errno": 1, "errors": [")" + longText + R"("]})", "{}", 0, "", true,
         {std::string(1023, 'e')}, nullptr},
        {"error document not XML", R"({"errno": 1, "body": "oops"})", "{}", 0, "", true, {}, nullptr},
        // Refused before anything is allocated or read.
        {"length over the bound", R"({"length": "0x01000001", "body": "x"})", "{}", -6, "", false, {},
         "policy length 16777217 over the limit"},
        {"negative length", R"({"length": "0xFFFFFFF0", "body": "x"})", "{}", 0, "", false, {}, nullptr},
        {"body cut short", R"({"length": 100, "body": "<short/>", "close": true})", "{}", -6, "", false, {}, nullptr},
        // 38 bytes of domain reply, then 20 of the 40-byte header.
        {"header cut short", R"({"body": "<x/>"})", R"({"cut_after": 58})", -3, "", false, {}, nullptr},
    };
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    // The notices also reach the desktop program as UDP pushes.
    authtest::PushReceiver pushes;
    for (size_t i = 0; i < n; i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // One gateway for each run of cases with the same fault: the n-th
        // exchange on it takes the n-th entry.
        if (i == 0 || c.fault != cases[i - 1].fault) {
            std::string entries;
            for (size_t j = i; j < n && cases[j].fault == c.fault; j++) entries += (j > i ? "," : "") + cases[j].entry;
            Start(Policies("[" + entries + "]"), "tls", c.fault);
        }
        qg_testing::CLogCapture log;
        ExchangeProbe probe(m_session);
        TrustCa();
        EXPECT_EQ(probe.GetPolicyInfo(), c.ret);
        EXPECT_EQ(probe.m_body, c.body);
        EXPECT_EQ(probe.m_gatewayError, c.gatewayError);
        EXPECT_EQ(probe.GetChannel(), nullptr);
        std::vector<std::string> shown;
        for (const auto& l : log.Lines()) {
            if (l.second.rfind("Get Policy Err : ", 0) == 0) shown.push_back(l.second.substr(17));
        }
        EXPECT_EQ(shown, c.notices);
        std::vector<std::string> pushed, expected;
        for (const std::string& json : pushes.Drain(TAC_SERV_NOTIFY_MESSAGE)) {
            neb::CJsonObject o;
            std::string message;
            if (o.Parse(json) && o.Get("message", message)) pushed.push_back(message);
        }
        for (const std::string& notice : c.notices) expected.push_back("gw-ssl1:" + notice);
        EXPECT_EQ(pushed, expected);
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged));
        }
        if (c.ret == 0 && !c.gatewayError && !c.body.empty()) {
            std::string rec = Records();
            EXPECT_NE(rec.find("\"command\": 7"), std::string::npos) << rec;
        }
        if (i + 1 == n || cases[i + 1].fault != c.fault) {
            StopGateway();
        }
    }
}

// A declared length of exactly the limit is read whole; one past it is
// refused (and logged) before anything is read, on each download path: a
// document, a gateway error document, the virtual-interface document and its
// error document. The gateway sends every byte it declares.
TEST_F(PolicyExchangeTest, DeclaredLengthsUpToTheLimitAndOnePast)
{
    // The largest policy the service takes (kept a figure here: the test
    // catches a limit that was changed by mistake).
    const int limit = 16 * 1024 * 1024;
    struct Case {
        const char* name;
        const char* cmd;  // the policy kind
        std::string entry;
        int ret;
        bool read;  // the body was read (and a document or error text used)
    } cases[] = {
        {"document at the limit", "7", R"({"body": "<SysCfg/>"})", 0, true},
        {"document one past", "7", R"({"body": "<SysCfg/>"})", -6, false},
        {"error document at the limit", "7", R"({"errno": 1, "errors": ["big"]})", 0, true},
        {"error document one past", "7", R"({"errno": 1, "errors": ["big"]})", -4, false},
        {"interface document at the limit", "6", R"({"vnic": {"ip": "10.0.0.2", "mask": "255.255.255.0"}})", 0, true},
        {"interface document one past", "6", R"({"vnic": {"ip": "10.0.0.2", "mask": "255.255.255.0"}})",
         V4_E_GET_VNC_POLICY, false},
        {"interface error document at the limit", "6", R"({"errno": 1, "errors": ["big"]})", V4_E_GET_VNC_POLICY,
         true},
        {"interface error document one past", "6", R"({"errno": 1, "errors": ["big"]})", V4_E_GET_VNC_POLICY, false},
    };
    // Each kind's list advances with its requests: the n-th case of a kind
    // meets its n-th entry, padded at the limit or one past it.
    std::string sys, vnic;
    bool atLimit = true;
    for (const Case& c : cases) {
        std::string padded = c.entry.substr(0, c.entry.size() - 1) + R"(, "pad_to": )" +
                             std::to_string(atLimit ? limit : limit + 1) + "}";
        std::string& list = std::string(c.cmd) == "7" ? sys : vnic;
        list += (list.empty() ? "" : ",") + padded;
        atLimit = !atLimit;
    }
    Start(R"({"2": {"policies": {"7": [)" + sys + R"(], "6": [)" + vnic + "]}}}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qg_testing::CLogCapture log;
        TrustCa();
        if (std::string(c.cmd) == "7") {
            ExchangeProbe probe(m_session);
            EXPECT_EQ(probe.GetPolicyInfo(), c.ret);
            EXPECT_EQ(probe.m_gatewayError, c.entry.find("errno") != std::string::npos);
            EXPECT_EQ(probe.m_body.size(), c.read && !probe.m_gatewayError ? (size_t)limit : 0u);
        } else {
            CGetVNICPolicy probe(m_session);
            probe.SetPolicyType(CPolicyCMD::GET_VNIC_CFG);
            EXPECT_EQ(probe.GetPolicyInfo(), c.ret);
        }
        EXPECT_EQ(log.Contains("over the limit"), !c.read);
    }
}

// Every failure of the virtual-interface download is -804, a gateway error
// included: such an error forgets the address the session had (and its
// document is shown); a failed read keeps it.
TEST_F(PolicyExchangeTest, VirtualInterfaceDownloadFailures)
{
    const std::string good = R"({"vnic": {"ip": "10.0.0.2", "mask": "255.255.255.0"}})";
    struct Case {
        const char* name;
        std::string entry;
        int ret;
        const char* ipAfter;
        const char* logged;  // a text the download logs, or null
    } cases[] = {
        {"address pool used up", R"({"errno": "0xEEDDCC01", "length": 0})", V4_E_GET_VNC_POLICY, "",
         "dhcp addr used up"},
        {"gateway error with a document", R"({"errno": 1, "errors": ["no address"]})", V4_E_GET_VNC_POLICY, "",
         "Get Policy Err : no address"},
        {"gateway error without a document", R"({"errno": 1, "length": 0})", V4_E_GET_VNC_POLICY, "", nullptr},
        {"error document cut short", R"({"errno": 1, "length": 100, "body": "<E/>", "close": true})",
         V4_E_GET_VNC_POLICY, "", nullptr},
        {"document cut short", R"({"length": 100, "body": "<V/>", "close": true})", V4_E_GET_VNC_POLICY, "10.0.0.2",
         nullptr},
        {"header cut short", R"({"raw": "0600", "close": true})", V4_E_GET_VNC_POLICY, "10.0.0.2",
         "read policy header failed"},
        {"unreadable document", R"({"body": "oops"})", 0, "10.0.0.2", "Parse VNIC Info Failed!"},
    };
    // Each case's download follows one that gave the session its address.
    std::string entries;
    for (const Case& c : cases) entries += (entries.empty() ? "" : ",") + good + "," + c.entry;
    Start(R"({"2": {"policies": {"6": [)" + entries + "]}}}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CGetVNICPolicy probe(m_session);
        probe.SetPolicyType(CPolicyCMD::GET_VNIC_CFG);
        TrustCa();
        ASSERT_EQ(probe.GetPolicyInfo(), 0);
        ASSERT_STREQ(probe.GetVnicInfo().Ip, "10.0.0.2");
        qg_testing::CLogCapture log;
        TrustCa();
        EXPECT_EQ(probe.GetPolicyInfo(), c.ret);
        EXPECT_STREQ(probe.GetVnicInfo().Ip, c.ipAfter);
        EXPECT_EQ(probe.GetChannel(), nullptr);
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged));
        }
    }
}

TEST_F(PolicyExchangeTest, RequestCarriesTheHeldHash)
{
    Start(Policies(R"({"hash": "held-hash", "body": "<SysCfg/>"})"));
    ExchangeProbe probe(m_session);
    memcpy(probe.m_hash, "held-hash", 9);
    TrustCa();
    ASSERT_EQ(probe.GetPolicyInfo(), 0);
    EXPECT_EQ(probe.m_body, "");
    EXPECT_EQ(probe.m_header.nPolicyLen, 0);
    std::string rec = Records();
    // version 1, command 7, reserve 0, the hash padded with zeros, data 0
    std::string hex = "0107000068656c642d68617368" + std::string(44, '0') + "00";
    EXPECT_NE(rec.find(hex), std::string::npos) << rec;
}

TEST_F(PolicyExchangeTest, StalledReplyFailsWithinTheLimit)
{
    Start(Policies(R"({"stall": true})"));
    const int limitMs = 1500;
    CGetPolicy::SetExchangeTimeLimitMs(limitMs);
    ExchangeProbe probe(m_session);
    TrustCa();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe.GetPolicyInfo(), -3);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), 2 * limitMs) << "the exchange with a silent gateway did not end within twice its limit";
}

TEST_F(PolicyExchangeTest, FatalAndThresholdFailuresEndTheSession)
{
    EXPECT_TRUE(CServerErrorHandler::IsFatalError(-581));
    for (int code : {-571, -572, -573, -722}) EXPECT_TRUE(CServerErrorHandler::IsFatalError(code)) << code;
    for (int code : {0, -1, -5, -583, -600, -721}) EXPECT_FALSE(CServerErrorHandler::IsFatalError(code)) << code;

    // The gateway refuses the policy domain with its session-timeout status.
    Start(R"({"2": {"handshake": {"status": "0xEEDDCCB9", "text": "timeout"}}})");
    qg_testing::CLogCapture log;
    ExchangeProbe probe(m_session);
    TrustCa();
    int ret = probe.GetPolicyInfo();
    EXPECT_EQ(ret, -581);
    probe.DealPolicyError(ret);
    EXPECT_TRUE(log.Contains("gateway session time out"));

    // A listed kind allowed one failure ends nothing at its first or second.
    log.Clear();
    for (int i = 0; i < 2; i++) {
        probe.IncreaseErrorCount();
        probe.DealPolicyError(-3);
    }
    EXPECT_TRUE(log.Contains("Get Policy GET_SYS_CFG error count exceed max error threshold [1]"));
    EXPECT_TRUE(log.Contains("heartbeat failed! force logout"));
}

TEST_F(PolicyExchangeTest, HeartbeatFailuresInARowEndTheSession)
{
    // Per connection: three failures (error number, error document, cut
    // header), a success, then four failures.
    Start(R"({"2": {"policies": {"1": [
        {"errno": 1, "length": 0}, {"errno": 1, "errors": ["busy"]}, {"raw": "0100", "close": true}, {},
        {"errno": 1, "length": 0}, {"errno": 1, "length": 0}, {"errno": 1, "errors": ["busy"]},
        {"errno": 1, "length": 0}]}}})");
    qg_testing::CLogCapture log;
    CGetHeartBeatPolicy hb(m_session);
    const int expected[] = {-5, -5, -3, 0, -5, -5, -5, -5};
    for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); i++) {
        TrustCa();
        EXPECT_EQ(hb.HeartBeat(m_session), expected[i]) << "heartbeat " << i;
        bool ended = log.Contains("heartbeat failed! force logout");
        EXPECT_EQ(ended, i == 7) << "heartbeat " << i;
    }
    EXPECT_EQ(Count(Records(), "\"name\": \"heartbeat\""), 8);
    EXPECT_NE(Records().find(std::string("\"hash\": \"") + std::string(62, '0') + "\""), std::string::npos);
}

}  // namespace
