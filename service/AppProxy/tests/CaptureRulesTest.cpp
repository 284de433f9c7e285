// The capture rule file as gateways log in and out: its lines for IPv4,
// IPv6 and other policies, the SSL gateway's login and logout actions,
// policies that must not become rules, the results and logs of bad calls,
// and logins and logouts racing from many threads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>

#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "../../ClientConn/tests/ChannelTestKit.h"
#include "PolicyManager.h"
#include "Policy/tests/PolicyRules.h"
#include "AuthTestKit.h"
#include "LocalProxyConfigStorage.h"
#include "NFEServiceMgr.h"
#include "ProxyTestKit.h"
#include "SSLAuthServer.h"

namespace {

const char kRuleFile[] = "/opt/velmar/etc/socks.cfg";

IPolicyPTR Policy(IAuthServer* ps, int type, const char* ip, const char* mask, int prefix, int first, int last)
{
    policytest::RuleSpec s;
    s.ip = ip;
    s.mask = mask;
    s.prefix6 = prefix;
    s.v6only = type != 4;
    s.first = first;
    s.last = last;
    IPolicyPTR p = policytest::MakeRule(ps, s);
    // Address types other than 4 and 6 as a gateway could send them.
    PolicyInfo info = p->getPolicyInfo();
    info.ipAddrType = (uint8_t)type;
    p->setPolicyInfo(info);
    return p;
}

class CaptureRulesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MakeInstallFolders();
        CLocalProxyConfigStorage::Instance()->SetLocalProxyPort(1090, 8080, 10800, 10800);
    }
    void TearDown() override
    {
        for (IAuthServer* ps : m_sessions) {
            NFEServiceMgr::Instance()->DeleteFilter(ps);
            PolicyManager::Instance()->RemovePolicyByServer(ps);
            ps->Release();
        }
        authtest::ResetGateways();
        EXPECT_EQ(RuleFile(), "#\n");
    }

    IAuthServer* Gateway(const std::string& id, int protocol = 1)
    {
        AuthServerInfo* info = authtest::AddGateway(id, protocol, {"127.0.0.1:1"});
        m_sessions.push_back(new authtest::FakeSession(info));
        return m_sessions.back();
    }
    void AddV4(IAuthServer* ps, const char* ip, const char* mask, int first, int last)
    {
        PolicyManager::Instance()->AddPolicy(Policy(ps, 4, ip, mask, 0, first, last));
    }
    static std::string RuleFile() { return proxytest::ReadFileBytes(kRuleFile); }

    std::vector<IAuthServer*> m_sessions;
};

TEST_F(CaptureRulesTest, LoginsAndLogoutsRewriteTheFile)
{
    IAuthServer* gw1 = Gateway("gw1");
    AddV4(gw1, "10.1.0.0", "255.255.0.0", 80, 80);
    AddV4(gw1, "10.2.3.4", "255.255.255.255", 1, 65535);
    EXPECT_EQ(NFEServiceMgr::Instance()->AddNfeFilter(gw1), 0);
    const std::string gw1Lines =
        "SOCKD4 @=127.0.0.1:1090 10.1.0.0 255.255.0.0 80 80\n"
        "SOCKD4 @=127.0.0.1:1090 10.2.3.4 255.255.255.255 1 65535\n";
    EXPECT_EQ(RuleFile(), "#\n" + gw1Lines);

    // A second gateway's rules follow; the SOCKS port is read at each rewrite.
    CLocalProxyConfigStorage::Instance()->SetLocalProxyPort(1091, 8080, 10800, 10800);
    IAuthServer* gw2 = Gateway("gw2");
    PolicyManager::Instance()->AddPolicy(Policy(gw2, 6, "fd00:1::", nullptr, 64, 443, 443));
    EXPECT_EQ(NFEServiceMgr::Instance()->AddNfeFilter(gw2), 0);
    std::string both = "#\n"
                       "SOCKD4 @=127.0.0.1:1091 10.1.0.0 255.255.0.0 80 80\n"
                       "SOCKD4 @=127.0.0.1:1091 10.2.3.4 255.255.255.255 1 65535\n"
                       "SOCKD5 @=::1:1091 fd00:1:: 64 443 443\n";
    EXPECT_EQ(RuleFile(), both);

    // The same gateway logged in twice without a logout: its rules twice.
    EXPECT_EQ(NFEServiceMgr::Instance()->AddNfeFilter(gw2), 0);
    EXPECT_EQ(RuleFile(), both + "SOCKD5 @=::1:1091 fd00:1:: 64 443 443\n");

    // A gateway without policies still rewrites the file from the others'.
    IAuthServer* gw3 = Gateway("gw3");
    unlink(kRuleFile);
    {
        qg_testing::CLogCapture log;
        EXPECT_EQ(NFEServiceMgr::Instance()->AddNfeRuleList(gw3), -2);
        EXPECT_TRUE(log.Contains("NFEServiceMgr::AddNfeRuleList GetSSLAppPolicyByAuthServer failed", V4LOG_INFO));
    }
    EXPECT_EQ(NFEServiceMgr::Instance()->AddNfeFilter(gw3), 0);
    EXPECT_EQ(RuleFile(), both + "SOCKD5 @=::1:1091 fd00:1:: 64 443 443\n");

    // One gateway's logout leaves only the other's lines.
    EXPECT_EQ(NFEServiceMgr::Instance()->DeleteFilter(gw2), 0);
    CLocalProxyConfigStorage::Instance()->SetLocalProxyPort(1090, 8080, 10800, 10800);
    EXPECT_EQ(NFEServiceMgr::Instance()->DeleteFilter(gw3), 0);
    EXPECT_EQ(RuleFile(), "#\n" + gw1Lines);

    // Rules of a gateway that is not SSL are listed but do not rewrite the
    // file; the next rewrite writes them.
    IAuthServer* ipsec = Gateway("ipsec", 2);
    AddV4(ipsec, "10.5.0.0", "255.255.255.0", 22, 22);
    EXPECT_EQ(NFEServiceMgr::Instance()->AddNfeFilter(ipsec), 0);
    EXPECT_EQ(RuleFile(), "#\n" + gw1Lines);
    EXPECT_EQ(NFEServiceMgr::Instance()->DeleteFilter(gw1), 0);
    EXPECT_EQ(RuleFile(), "#\nSOCKD4 @=127.0.0.1:1090 10.5.0.0 255.255.255.0 22 22\n");
}

TEST_F(CaptureRulesTest, SslLoginAndLogoutActionsWriteAndDropTheRules)
{
    AuthServerInfo* info = authtest::AddGateway("ssl1", 1, {"127.0.0.1:1"});
    SSLAuthServer* ssl = new SSLAuthServer(info);
    m_sessions.push_back(ssl);
    AddV4(ssl, "10.6.0.0", "255.255.0.0", 3389, 3389);
    ssl->DoActionAfterAuthed();
    EXPECT_EQ(RuleFile(), "#\nSOCKD4 @=127.0.0.1:1090 10.6.0.0 255.255.0.0 3389 3389\n");
    ssl->DoActionBeforeLogout();
    EXPECT_EQ(RuleFile(), "#\n");
}

TEST_F(CaptureRulesTest, PoliciesThatCannotBeRulesWriteNoLine)
{
    IAuthServer* gw = Gateway("gw1");
    struct Case {
        int type;
        const char* ip;
        const char* mask;
        int prefix, first, last;
        const char* line;  // null: no line
    } cases[] = {
        {4, "10.3.0.0", "255.255.0.0", 0, 8000, 8100, "SOCKD4 @=127.0.0.1:1090 10.3.0.0 255.255.0.0 8000 8100"},
        {6, "2001:db8::1", nullptr, 128, 22, 22, "SOCKD5 @=::1:1090 2001:db8::1 128 22 22"},
        {5, "10.4.0.0", "255.255.0.0", 0, 80, 80, nullptr},               // neither IPv4 nor IPv6
        {4, "10.1.0.0;reboot", "255.255.0.0", 0, 80, 80, nullptr},        // not an address
        {4, "10.1.0.0 -j ACCEPT", "255.255.0.0", 0, 80, 80, nullptr},     // an argument smuggled in
        {4, "10.1.0.0\nSOCKD4", "255.255.0.0", 0, 80, 80, nullptr},       // a line smuggled in
        {4, "10.1.0.0", "255.0.255.0", 0, 80, 80, nullptr},               // not a prefix mask
        {4, "10.1.0.0", "255.255.0.0", 0, 443, 80, nullptr},              // ports reversed
        {6, "fd00::1", nullptr, 129, 80, 80, nullptr},                    // prefix too long
        {6, "10.1.0.0", nullptr, 64, 80, 80, nullptr},                    // IPv4 text as IPv6
        {6, "2001:db8::1", nullptr, -1, 80, 80, nullptr},
    };
    std::string expected = "#\n";
    for (const Case& c : cases) {
        PolicyManager::Instance()->AddPolicy(Policy(gw, c.type, c.ip, c.mask, c.prefix, c.first, c.last));
        if (c.line != nullptr) expected += std::string(c.line) + "\n";
    }
    // A field filled to its end without a terminator is read to its size only.
    IPolicyPTR full = Policy(gw, 4, "", "255.255.255.255", 0, 1, 1);
    PolicyInfo fullInfo = full->getPolicyInfo();
    memset(fullInfo.ipv4Addr, '1', sizeof(fullInfo.ipv4Addr));
    full->setPolicyInfo(fullInfo);
    PolicyManager::Instance()->AddPolicy(full);

    qg_testing::CLogCapture log;
    EXPECT_EQ(NFEServiceMgr::Instance()->AddNfeFilter(gw), 0);
    EXPECT_EQ(RuleFile(), expected);
    int refused = 0;
    for (const auto& line : log.Lines()) {
        if (line.first == V4LOG_ERROR && line.second.find("policy of gw1 refused") != std::string::npos) refused++;
    }
    EXPECT_EQ(refused, 9);
}

TEST_F(CaptureRulesTest, NullSessionsAndEmptyListsAreReported)
{
    qg_testing::CLogCapture log;
    NFEServiceMgr* mgr = NFEServiceMgr::Instance();
    EXPECT_EQ(mgr->AddNfeFilter(nullptr), -1);
    EXPECT_EQ(mgr->DeleteFilter(nullptr), -1);
    EXPECT_EQ(mgr->AddNfeRuleList(nullptr), -1);
    EXPECT_EQ(mgr->DelNfeRuleList(nullptr), -1);
    for (const char* text : {"NFEServiceMgr::AddNfeFilter ps is NULL", "NFEServiceMgr::DeleteFilter ps is NULL",
                             "NFEServiceMgr::AddNfeRuleList ps is NULL", "NFEServiceMgr::DelNfeRuleList ps is NULL"}) {
        EXPECT_TRUE(log.Contains(text, V4LOG_ERROR)) << text;
    }
    IAuthServer* gw = Gateway("gw1");
    EXPECT_EQ(mgr->DelNfeRuleList(gw), -2);
    EXPECT_TRUE(log.Contains("NFEServiceMgr::DelNfeRuleList m_rulelist size is 0", V4LOG_INFO));
    // A logout with nothing listed still leaves a file of its comment line.
    unlink(kRuleFile);
    EXPECT_EQ(mgr->DeleteFilter(gw), 0);
    EXPECT_EQ(RuleFile(), "#\n");
}

TEST_F(CaptureRulesTest, RacingLoginsAndLogoutsKeepEveryGatewaysRulesOnce)
{
    const int kGateways = 6;
    std::vector<IAuthServer*> gws;
    std::set<std::string> expected;
    for (int i = 0; i < kGateways; i++) {
        IAuthServer* gw = Gateway("race" + std::to_string(i));
        for (int p = 0; p < 3; p++) {
            std::string net = "10." + std::to_string(i) + "." + std::to_string(p) + ".0";
            AddV4(gw, net.c_str(), "255.255.255.0", 1000 + p, 1000 + p);
            expected.insert("SOCKD4 @=127.0.0.1:1090 " + net + " 255.255.255.0 " + std::to_string(1000 + p) + " " +
                            std::to_string(1000 + p));
        }
        gws.push_back(gw);
    }
    std::vector<std::thread> threads;
    for (IAuthServer* gw : gws) {
        threads.emplace_back([gw] {
            for (int round = 0; round < 15; round++) {
                NFEServiceMgr::Instance()->AddNfeFilter(gw);
                NFEServiceMgr::Instance()->DeleteFilter(gw);
            }
            NFEServiceMgr::Instance()->AddNfeFilter(gw);
        });
    }
    for (auto& t : threads) t.join();

    std::istringstream in(RuleFile());
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "#");
    std::multiset<std::string> seen;
    while (std::getline(in, line)) seen.insert(line);
    EXPECT_EQ(std::multiset<std::string>(expected.begin(), expected.end()), seen);
}

}  // namespace
