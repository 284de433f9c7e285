// The policy driver against the simulated gateway: the download after a
// login (order, events, documents applied and cached, hashes sent back)
// and what stops it.
#include <qg_testing/LogCapture.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "AuthClientService.h"
#include "BaseConfigStorage.h"
#include "ConfigFile.h"
#include "Runtime/ConfigWiring.h"
#include "TerminalCfgLists.h"
#include "Policy/tests/PolicyDriverKit.h"
#include "Policy/tests/PolicyTestKit.h"
#include "PolicyDocFile.h"
#include "PolicyDownloaders.h"
#include "TerminalSecCheckPolicy.h"

namespace {

using namespace policydriver;

// Two logins against one running gateway. The first holds no hashes for the stores the fixture
// cleared and gets documents, which are checked in the session, the stores, the cache files and
// the pushes; the second sends the hashes back and must end with the same rules.
TEST_F(PolicyDriverTest, LoginDownloadsInOrderAppliesCachesAndSendsHashesBack)
{
    const std::string vnicDoc = R"({"ip": "10.9.0.7", "mask": "255.255.255.0", "gateway": "10.9.0.1", "mtu": 1400})";
    const std::string sysDoc = R"({"system_cfgs": [{"portal": "https://portal.test/", "upgrade": "https://up.test/pkg",
                                                    "download_port": 8080}]})";
    // The script lists the policies as 2, 6, 3, 7, 8, 4, while the requests are expected as 2, 6,
    // 3, 7, 4, 8. The order checked below therefore comes from the driver and not from this text.
    // Keys 1, 32 and 2 select what the gateway answers for the login, the token and the policies.
    Start(R"({"1": {"password": "s3cret"}, "32": {"token": "tok-9"}, "2": {"policies": {
        "2": {"hash": "net-1", "netinfo": {"netinfos": [{"gateways": [{"apps": [
              {"proxy_type": 1, "id": "a1", "ip": "10.7.0.0", "mask": "255.255.0.0"}]}]}]}},
        "6": {"hash": "vnic-1", "vnic": )" + vnicDoc + R"(},
        "3": {"hash": "term-1", "terminal": {"terminal_cfgs": [[{"name": "HeartBeatCfg", "attrs": {"CheckTime": 45}}]]}},
        "7": {"hash": "sys-1", "syscfg": )" + sysDoc + R"(},
        "8": {"hash": "sec-1", "sec_check": {"processes": {"blacklist": ["miner"]}}},
        "4": {"hash": "msg-1", "message": {"messages": [{"title": "Notice", "date": "2026-01-02", "uuid": "m-1",
              "type": 1, "content": "Read ###https://kb.test/a?b=1&c=2### <now>"}]}}}}})");
    // The capture and the receiver must exist before Login, since the download and its pushes
    // happen inside that call.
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
    // The address between the ### marks becomes a link, with & escaped in both the href and the
    // visible text. Everything else is escaped as plain text, so <now> arrives as &lt;now&gt; and
    // is shown, not taken as a tag.
    EXPECT_EQ(msg, "Read <a href=\"https://kb.test/a?b=1&amp;c=2\">https://kb.test/a?b=1&amp;c=2</a> &lt;now&gt;");

    std::string rec = Records();
    EXPECT_EQ(PolicyCommands(rec), (std::vector<int>{2, 6, 3, 7, 4, 8}));
    // The login events come after the first pass, the token after them.
    int sys = LineOf(log, "CGetSysCfgPolicy begin"), done = LineOf(log, "vpn state set to login success now!"),
        tokenLine = LineOf(log, "CGetTokenPolicy begin");
    // LineOf gives -1 for an absent text, so this chain also demands that all three lines exist: a
    // missing "login success" line makes done -1, which cannot be greater than sys.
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
    // The return value is the token's length, 5 for "tok-9". The text is then compared by that
    // length and not by a terminator.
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
    // The cache file is stored enciphered. Its deciphered text, turned to hex, must occur in the
    // gateway's records, which shows that the cache holds the sent document byte for byte and not
    // a rewritten one. The message cache is checked the same way below.
    EXPECT_NE(rec.find(Hex(sentSys)), std::string::npos);
    std::string sentMsg = policytest::Decipher(policyfile::CachePath("message.xml"));
    EXPECT_NE(sentMsg.find("<Title>Notice</Title>"), std::string::npos) << sentMsg;
    EXPECT_NE(rec.find(Hex(sentMsg)), std::string::npos);

    std::list<IPolicyPTR> filed;
    PolicyManager::Instance()->GetPolicyByAuthServer(m_session, filed);
    // Kept for the comparison after the second login. The check that it is above zero matters:
    // without it, two logins that both filed nothing would compare equal.
    const size_t rules = filed.size();
    EXPECT_GT(rules, 0u);

    // The next login sends the hashes back and is told "unchanged": what
    // was applied stays, and the rules the logout withdrew are filed again.
    m_session->Logout(false);
    // The gateway was not restarted, so it still has the same documents and hashes, and its
    // records now cover both logins.
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    filed.clear();
    PolicyManager::Instance()->GetPolicyByAuthServer(m_session, filed);
    EXPECT_EQ(filed.size(), rules);
    rec = Records();
    for (const char* held : {"net-1", "vnic-1", "term-1", "sys-1", "sec-1", "msg-1"}) {
        // Hashes travel as raw bytes and are recorded in hex. These texts are first handed out in
        // the replies to the first login, so a request that carries one shows that the client kept
        // it and sent it back.
        std::string hex = Hex(held);
        EXPECT_NE(rec.find("\"hash\": \"" + hex), std::string::npos) << held;
    }
    ASSERT_TRUE(m_session->GetVnicInfo(&vnic));
    EXPECT_STREQ(vnic.Ip, "10.9.0.7");
    EXPECT_TRUE(pushes.Drain(TAC_SERV_GW_NOTIFY_MESSAGE).empty()) << "an unchanged message is not pushed again";
}

// A gateway that finds its documents unchanged (the client sent the hashes of
// what it holds) leaves the session as the first login did: after a logout,
// which withdrew the reverse proxies and the desktops, and after a restart
// (new session objects over the same files, the hashes read back from
// policyhash.xml), which starts without the portal page.
TEST_F(PolicyDriverTest, UnchangedDocumentsAreAppliedAgainAfterALogoutAndARestart)
{
    InstallConfigHooks();
    // The reverse proxy and the desktop both name svcA, the id of the application rule in the
    // network document. The two documents have to agree on that id.
    Start(R"({"1": {"password": "s3cret"}, "2": {"policies": {
        "2": {"hash": "net-again", "netinfo": {"netinfos": [{"gateways": [{"apps": [
              {"proxy_type": 1, "id": "svcA", "ip": "10.7.0.0", "mask": "255.255.0.0"}]}]}]}},
        "3": {"hash": "term-again", "terminal": {"terminal_cfgs": [[
              {"name": "ReverseProxyList", "children": [{"name": "ReverseProxy",
               "attrs": {"ServiceID": "svcA", "local_port": 18080, "service_mapport": 80}}]},
              {"name": "DesktopList", "children": [{"name": "Desktop",
               "attrs": {"ServiceID": "svcA", "DesktopID": "d1", "SvcType": 2}}]}]]}},
        "7": {"hash": "sys-again", "syscfg": {"system_cfgs": [{"portal": "https://portal.test/"}]}}}}})");
    // Set once for all three rounds; each of them, the restarted one included, expects the portal
    // page to be pushed.
    CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nIsOpenMainPage = 1;
    struct Case {
        const char* name;
        bool restart;
    } cases[] = {{"first login", false}, {"after a logout", false}, {"after a restart", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.restart) {
            // The record is copied by value while the old session still exists, because the new
            // session is built from it after the old one has been released.
            AuthServerInfo record = *m_session->GetServerInfo();
            m_session->Release();
            m_session = new SSLAuthServer(&record);
            // Both hashes are wiped in memory first, as a new process would start. When the text
            // "sys-again" shows up afterwards, it can only have come from the file that
            // LoadHashXml read.
            static const unsigned char kNone[POLICY_HASH_LEN] = {0};
            CSysCfgPolicy::Instance()->SetHash(kNone, false);
            CTerminalCfgPolicy::Instance()->SetHash(kNone, 0);
            ASSERT_EQ(CConfigFile::Instance()->LoadHashXml(), 0);
            ASSERT_EQ(CSysCfgPolicy::Instance()->GetHashText(), "sys-again");
        }
        authtest::PushReceiver pushes;
        ASSERT_EQ(Login(Password()), 0) << ErrorText();
        // One entry each is expected in every round: zero would mean an unchanged document was not
        // applied again, two that the logout had left the old entry behind.
        std::list<IPolicyPTR> reverse;
        PolicyManager::Instance()->GetReversePolicyByAuthServer(m_session, reverse);
        EXPECT_EQ(reverse.size(), 1u);
        std::list<Desktop> desks;
        EXPECT_EQ(CDesktopList::Instance()->GetDesktopList(m_session, &desks), 0);
        EXPECT_EQ(desks.size(), 1u);
        EXPECT_TRUE(pushes.WaitFor(TAC_SERV_UI_DO_ACTIONS, "https://portal.test/")) << "no portal page";
        // Withdraws what this round filed, so the next round cannot pass on leftovers. The restart
        // case also begins from a logged-out session.
        m_session->Logout(false);
    }
    // The later logins were told "unchanged".
    std::string rec = Records();
    // Three logins ran and the first had no hash to send for these two kinds, which leaves at
    // least two requests with each hash.
    for (const char* held : {"term-again", "sys-again"}) EXPECT_GE(Count(rec, "\"hash\": \"" + Hex(held)), 2) << held;
}

// A logout withdraws the rules the gateway filed for its cascade gateway
// too; the next login files them again.
TEST_F(PolicyDriverTest, ALogoutWithdrawsTheRulesFiledForACascadeGateway)
{
    AuthServerInfo* cascadeInfo = authtest::AddGateway("casc", 1, {"127.0.0.1:1"});
    // Marks the added gateway as a cascade one before the login, so that the rule naming "casc"
    // can be filed for it.
    cascadeInfo->bCascade_GW_ = true;
    Start(R"({"1": {"password": "s3cret"}, "2": {"policies": {
        "2": {"hash": "net-casc", "netinfo": {"netinfos": [{"gateways": [{"apps": [
              {"proxy_type": 1, "id": "viaC", "ip": "10.8.0.0", "mask": "255.255.0.0", "cascade_gateway_id": "casc"},
              {"proxy_type": 1, "id": "self", "ip": "10.7.0.0", "mask": "255.255.0.0"}]}]}]}}}}})");
    // This reference is held through both rounds, so the counts before and after each logout are
    // taken on the same session object.
    CAuthServerRef cascade = CAuthClientService::Instance()->GetAuthServerRefByID("casc");
    ASSERT_TRUE(cascade);
    auto rulesOf = [](IAuthServer* s) {
        std::list<IPolicyPTR> l;
        PolicyManager::Instance()->GetPolicyByAuthServer(s, l);
        return l.size();
    };
    // The second round shows that filing starts from nothing again: a rule that survived the first
    // logout would already have failed the zero checks, and one filed twice would give a count of
    // 2 here.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(Login(Password()), 0) << ErrorText();
        // viaC carries cascade_gateway_id and counts for the cascade gateway, self does not and
        // counts for the login session. The expected split is 1 and 1, not 2 and 0.
        EXPECT_EQ(rulesOf(cascade.get()), 1u);
        EXPECT_EQ(rulesOf(m_session), 1u);
        m_session->Logout(false);
        EXPECT_EQ(rulesOf(cascade.get()), 0u) << "a rule filed for the cascade gateway outlived the logout";
        EXPECT_EQ(rulesOf(m_session), 0u);
    }
}

// What reached the desktop program of a message document: the titles of
// the messages pushed, and whether the user was told the document failed.
struct MessagePushes {
    std::vector<std::string> titles;
    bool failureNotice = false;
};

MessagePushes MessagePushesOf(authtest::PushReceiver& pushes)
{
    // DrainAll empties the receiver, so each push is counted once and a second call would not see
    // it again. The two kinds differ in code and in field: a gateway message has a "title", the
    // service's own notice a "message".
    MessagePushes out;
    for (const authtest::Push& p : pushes.DrainAll()) {
        neb::CJsonObject o(p.text);
        std::string v;
        if (p.code == TAC_SERV_GW_NOTIFY_MESSAGE && o.Get("title", v)) out.titles.push_back(v);
        if (p.code == TAC_SERV_NOTIFY_MESSAGE && o.Get("message", v)) {
            // Collected with |= so that a later notice with another text does not clear a failure
            // already seen.
            out.failureNotice |= v.find("解析消息失败") != std::string::npos;
        }
    }
    return out;
}

// The gateway's message documents one after another: each Message element
// is pushed, a root without children clears the message, and a document the
// store cannot take is told to the user and leaves the message as it was.
// Every document taken or refused makes each user see the next one.
TEST_F(PolicyDriverTest, MessageDocumentsTheGatewaySends)
{
    // The steps below depend on their order, because the message store carries its content from
    // one to the next. "b25l" is Base64 for "one": the first step sets it, the three refused
    // documents must leave it, and the root without children clears it. In the third step D is not
    // pushed although it is well formed, because a document with one bad element is refused as a
    // whole.
    const std::string flags = policyfile::CachePath("usermsginfo.xml");
    struct Step {
        const char* name;
        std::string doc;
        std::vector<std::string> titles;  // the messages pushed, in order
        bool failureNotice;
        const char* contentAfter;
    } steps[] = {
        {"two messages", "<P><Message><Title>A</Title><Content>b25l</Content></Message>"
                         "<Message><Title>B</Title></Message></P>", {"A", "B"}, false, "one"},
        {"not XML", "<P><Message><Title>C</Title>", {}, true, "one"},
        {"a message without children", "<P><Message><Title>D</Title></Message><Message/></P>", {}, true, "one"},
        {"no root element", "<?xml version=\"1.0\"?><!-- nothing -->", {}, true, "one"},
        {"a root without children", "<P/>", {}, false, ""},
    };
    int n = 0;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        neb::CJsonObject entry;
        // Each step gets its own hash, msg-1 to msg-5. With a repeated one the client would send
        // back what it holds and the gateway could answer "unchanged", so the new body would never
        // arrive.
        entry.Add("hash", "msg-" + std::to_string(++n));
        // Added through the JSON object, which escapes the quotes in the XML; pasting the text
        // into the script directly would break it.
        entry.Add("body", st.doc);
        Start(R"({"1": {"password": "s3cret"}, "2": {"policies": {"4": )" + entry.ToString() + "}}}");
        // Four bytes are written before every login, so the size of 0 found afterwards is the work
        // of this step and not of an earlier one. The temporary stream is closed at the end of the
        // statement, before the login starts.
        std::ofstream(flags, std::ios::binary) << "seen";
        authtest::PushReceiver pushes;
        ASSERT_EQ(Login(Password()), 0) << ErrorText();
        const MessagePushes seen = MessagePushesOf(pushes);
        EXPECT_EQ(seen.titles, st.titles);
        EXPECT_EQ(seen.failureNotice, st.failureNotice);
        EXPECT_EQ(CMessagePolicy::Instance()->GetContent(), st.contentAfter);
        struct stat sb;
        ASSERT_EQ(stat(flags.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_size, 0) << "the users' shown flags were kept";
        m_session->Logout(false);
        StopGateway();
    }
    // No document at all.
    authtest::PushReceiver pushes;
    // Without data the call returns -1, and the user is still told of the failure.
    EXPECT_EQ(CMessagePolicy::Instance()->Update(nullptr, 0, false), -1);
    EXPECT_TRUE(pushes.WaitFor(TAC_SERV_NOTIFY_MESSAGE, "解析消息失败"));
}

// The message cached by a download is read back and applied as it was,
// without being cached again; a missing or empty file is refused, a cached
// text that is no document is told to the user as a download's would be.
TEST_F(PolicyDriverTest, TheCachedMessageIsAppliedAgain)
{
    const std::string path = policyfile::CachePath("message.xml");
    // Saving through the store gives the file the form that LoadMessagePolicy reads. ASSERT_EQ
    // needs a function returning void, which this lambda is; a failure leaves only the lambda, and
    // the case goes on.
    auto cache = [](const std::string& doc) {
        ASSERT_EQ(CMessagePolicy::Instance()->SaveMessagePolicy(doc.data(), (int)doc.size()), 0);
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        int ret;
        std::vector<std::string> titles;
        bool failureNotice;
    } cases[] = {
        {"no file", [&] { unlink(path.c_str()); }, -2, {}, false},
        {"an empty file", [&] { std::ofstream(path, std::ios::binary); }, 3, {}, false},
        {"a cached text that is no document", [&] { cache("<P><Message>"); }, 0, {}, true},
        {"the cached document", [&] { cache("<P><Message><Title>Kept</Title><Content>a2VwdA==</Content></Message></P>"); },
         0, {"Kept"}, false},
    };
    // A file that cannot be used shows in the return value (-2 when missing, 3 when empty) with no
    // push. A file that was read gives 0 even if its text is no document; that failure reaches the
    // user as a push. The cached document comes last because the final check needs its content:
    // "a2VwdA==" is Base64 for "kept".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        std::ifstream before(path, std::ios::binary);
        // The parentheses around the first iterator keep this from being parsed as a function
        // declaration. For the missing file the stream yields an empty string both before and
        // after, so the comparison holds there too.
        std::string file((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
        authtest::PushReceiver pushes;
        EXPECT_EQ(CMessagePolicy::Instance()->LoadMessagePolicy(), c.ret);
        const MessagePushes seen = MessagePushesOf(pushes);
        EXPECT_EQ(seen.titles, c.titles);
        EXPECT_EQ(seen.failureNotice, c.failureNotice);
        std::ifstream after(path, std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), file);
    }
    EXPECT_EQ(CMessagePolicy::Instance()->GetContent(), "kept");
}

// The keepalive interval is the gateway's own: one that sends no setting
// keeps the default, whatever another gateway sent before.
TEST_F(PolicyDriverTest, AGatewayWithoutAHeartbeatSettingKeepsTheDefaultInterval)
{
    // Stands for a second gateway whose setting of 45 is put into the store before each case.
    // Neither case expects 45, so a value shared between gateways would show at once.
    authtest::FakeSession other(authtest::AddGateway("other", 1, {"127.0.0.1:1"}));
    const std::string fromOther = R"(<Policy><TerminalCfg><HeartBeatCfg CheckTime="45"/></TerminalCfg></Policy>)";
    struct Case {
        const char* name;
        const char* terminal;  // this gateway's terminal configuration
        int interval;
    } cases[] = {
        {"no heartbeat setting", R"([[{"name": "AutoLogin", "attrs": {"enable": 1}}]])", 30},
        {"its own setting", R"([[{"name": "HeartBeatCfg", "attrs": {"CheckTime": 20}}]])", 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(CTerminalCfgPolicy::Instance()->Update(&other, (const unsigned char*)fromOther.data(),
                                                         (int)fromOther.size(), 0), 0);
        Start(std::string(R"({"2": {"policies": {"3": {"terminal": {"terminal_cfgs": )") + c.terminal + "}}}}}");
        TrustCa();
        // The driver runs without a login here, so the interval it reports comes from this
        // download or from the default.
        EXPECT_EQ(Driver().GetPolicy(), 0);
        EXPECT_EQ(m_driver->HeartBeatInterval(), c.interval);
        // The driver is dropped before its gateway stops, so nothing of this case runs into the
        // next one.
        m_driver.reset();
        StopGateway();
    }
}

// A NetInfo of 10,000 application rules (about a megabyte, written in
// records of odd sizes) is downloaded and every rule filed for the session.
TEST_F(PolicyDriverTest, TenThousandRuleNetInfoIsApplied)
{
    const int kRules = 10000;
    std::string apps;
    for (int i = 0; i < kRules; i++) {
        char one[160];
        snprintf(one, sizeof(one), R"(%s{"proxy_type": 1, "id": "r%d", "ip": "10.%d.%d.0", "mask": "255.255.255.0", "port_end": 65535})",
                 i ? "," : "", i, 100 + i / 256, i % 256);
        apps += one;
    }
    Start(R"({"1": {"password": "s3cret"}, "2": {"policies": {"2": {"netinfo": {"netinfos": [
        {"gateways": [{"apps": [)" + apps + R"(]}]}]}}}}})",
          "tls", R"({"split": 4093})");
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    std::list<IPolicyPTR> rules;
    PolicyManager::Instance()->GetPolicyByAuthServer(m_session, rules);
    EXPECT_EQ(rules.size(), (size_t)kRules);
    struct Probe {
        const char* dst;
        bool served;
    } probes[] = {{"10.100.0.9", true}, {"10.119.136.1", true}, {"10.139.15.254", true},
                  {"10.139.16.1", false}, {"10.99.255.1", false}};
    for (const Probe& p : probes) {
        CAuthServerRef owner = PolicyManager::Instance()->GetAppAuthServer(policytest::Flow(p.dst, 443, 6, 1));
        EXPECT_EQ(owner.get() == m_session, p.served) << p.dst;
    }
}

// The same download over the other gateway channels, the replies in 1-byte
// pieces: plain TCP, and TLCP through the terminator.
class PolicyTransportTest : public PolicyDriverTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(PolicyTransportTest, DownloadInOrderWithRepliesInBytes)
{
    if (GetParam() == "tlcp") {
        // The TLCP channel needs a separate peer program; where it was not built the case is
        // skipped and not failed.
        if (qg_testing::CGatewaySim::TlcpArgs().empty()) GTEST_SKIP() << "TLCP peer not built";
        m_transportCa = "sm2_ca";
    }
    // Only kinds 6 and 2 have a document here, yet all six are expected to be requested: a kind
    // the gateway has nothing for does not end the download.
    Start(R"({"1": {"password": "s3cret"}, "2": {"policies": {
        "6": {"hash": "vnic-t", "vnic": {"ip": "10.9.1.7", "mask": "255.255.255.0", "gateway": "10.9.1.1", "mtu": 1300}},
        "2": {"netinfo": {"netinfos": [{"gateways": [{"apps": [
              {"proxy_type": 1, "id": "t1", "ip": "10.8.0.0", "mask": "255.255.0.0", "port_end": 65535}]}]}]}}}}})",
          GetParam(), GetParam() == "plain" ? R"({"split": true})" : "{}");
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    std::string rec = Records();
    EXPECT_EQ(PolicyCommands(rec), (std::vector<int>{2, 6, 3, 7, 4, 8}));
    // Makes sure the gateway really served the channel under test, so that a fallback to another
    // one could not pass unnoticed.
    EXPECT_NE(rec.find("\"transport\": \"" + GetParam() + "\""), std::string::npos) << rec;
    VNICINFO vnic;
    ASSERT_TRUE(m_session->GetVnicInfo(&vnic));
    EXPECT_STREQ(vnic.Ip, "10.9.1.7");
    EXPECT_EQ(vnic.nMTU, 1300);
    CAuthServerRef owner = PolicyManager::Instance()->GetAppAuthServer(policytest::Flow("10.8.3.4", 80, 6, 1));
    EXPECT_EQ(owner.get(), m_session);
}

// The parameter itself becomes the end of the test's name, such as
// DownloadInOrderWithRepliesInBytes/plain. GoogleTest accepts only letters, digits and underscores
// there, so a new value with a hyphen would need another name function.
INSTANTIATE_TEST_SUITE_P(Channels, PolicyTransportTest, ::testing::Values("plain", "tlcp"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

TEST_F(PolicyDriverTest, WhatStopsTheDownloadAndWhatDoesNot)
{
    // What decides is whether going on makes sense. A session timeout, a reset channel or a
    // cancelled login ends the download with its error. A kind the gateway refuses, or a system
    // configuration reply without its header, is passed over and the result is 0. In the reset
    // case the list ends at {2, 6}: kind 6 was requested, and 3 was never tried.
    struct Case {
        const char* name;
        std::string domains;
        bool cancel;
        int ret;
        std::vector<int> fetched;
        bool events;
    } cases[] = {
        {"session timeout on the first kind",
         R"({"2": {"handshake": {"status": "0xEEDDCCB9", "text": "t"}}})",
         false,
         -581,
         {},
         false},
        {"system configuration without reply header",
         R"({"2": {"policies": {"7": {"raw": "07", "close": true}}}})",
         false,
         0,
         {2, 6, 3, 7, 4, 8},
         true},
        {"a reset in the middle of a reply",
         R"({"2": {"policies": {"6": {"reset_mid_record": true}}}})",
         false,
         V4_E_SSL_PEER_RESET,
         {2, 6},
         false},
        {"virtual-interface pool used up",
         R"({"2": {"policies": {"6": {"errno": "0xEEDDCC01", "errors": ["x"]}}}})",
         false,
         0,
         {2, 6, 3, 7, 4, 8},
         true},
        {"cancelled login", "{}", true, V4_E_LOGIN_CANCELLED, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.domains);
        // Set before the driver starts, so the cancelled case stops with no policy request sent.
        // It is cleared again after the checks, because the flag is shared by the whole process
        // and would cancel the next case.
        CAuthServiceState::Instance()->SetCancel(c.cancel);
        qg_testing::CLogCapture log;
        TrustCa();
        EXPECT_EQ(Driver().GetPolicy(), c.ret);
        // The fetched kinds are read while the gateway is still up, before StopGateway below.
        EXPECT_EQ(PolicyCommands(Records()), c.fetched);
        // The login events follow only a first pass that was not stopped: in this table they are
        // expected exactly where the result is 0.
        EXPECT_EQ(log.Contains("vpn state set to login success now!"), c.events);
        CAuthServiceState::Instance()->SetCancel(false);
        m_driver.reset();
        StopGateway();
    }
}

}  // namespace
