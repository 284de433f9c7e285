// The terminal configuration: the dispatcher with its cache file and hash,
// the node records and the list stores, with documents from the test
// gateway's builders.
#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>
#include <QGConfig.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "AuthClientService.h"
#include "AuthTestKit.h"
#include "BaseConfigStorage.h"
#include "ConfigFile.h"
#include "ConfigHooks.h"
#include "GateWayProxyList.h"
#include "Policy/tests/PolicyTestKit.h"
#include "PolicyDocFile.h"
#include "PolicyManager.h"
#include "Runtime/ConfigWiring.h"
#include "TerminalCfgLists.h"
#include "TerminalCfgNodes.h"
#include "TerminalCfgPolicy.h"

using namespace policytest;

namespace {

// Feeds terminal-configuration documents, built from JSON by the test gateway's builder, into
// CTerminalCfgPolicy and checks its results, its cache file and the stores behind it. A test
// describes elements with El and passes them to Apply, which builds the document and calls Update
// for gateway session A or B. Most tests use a dispatcher of their own, but the node records and
// lists it fills are process-wide singletons. The fixture resets only some of these, so tests that
// depend on others set or clear them first.
class TerminalCfgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QG_REQUIRE_MOUNT_SANDBOX();
        mkdir("/opt/velmar/etc", 0755);
        // Removes a cache left by an earlier test, so whatever is found in the file later was
        // written by this one.
        unlink(CTerminalCfgPolicy::CachePath().c_str());
        InstallConfigHooks();
        // A ReconnectCfg applied to a private dispatcher also changes the shared instance, which
        // outlives the test, so the count is put back here.
        CTerminalCfgPolicy::Instance()->m_ReconnectTimes = CTerminalCfgPolicy::kMinReconnectTimes;
        m_a = Session("A");
        m_b = Session("B");
    }
    void TearDown() override
    {
        // Rules carry their owning session and desktop records are kept per session, so both are
        // dropped before the gateways are reset.
        PolicyManager::Instance()->ClearAllPolicyList();
        CDesktopList::Instance()->ClearDesktopList();
        authtest::ResetGateways();
    }
    IAuthServer* Session(const std::string& id)
    {
        IAuthServer* s = new authtest::FakeSession(authtest::AddGateway(id, 1, {"127.0.0.1:1"}));
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(CAuthClientService::Instance()->AddAuthServer(s));
        return s;
    }
    // One TerminalCfg element per inner JSON list of elements.
    static int Apply(CTerminalCfgPolicy& store, IAuthServer* s, const std::string& cfgs, int nSave = 1)
    {
        // cfgs is inserted as raw JSON: an empty list yields a document without any TerminalCfg,
        // and a list of two lists yields two of them.
        std::string doc = Document("terminal", R"({"terminal_cfgs": )" + cfgs + "}");
        // An empty text means that the builder failed. Reporting the JSON here keeps that from
        // being taken for a refusal by the store.
        EXPECT_FALSE(doc.empty()) << cfgs;
        return store.Update(s, (const unsigned char*)doc.data(), (int)doc.size(), (unsigned char)nSave);
    }
    // attrs is inserted as JSON and not quoted, so the caller also chooses the type of a value: a
    // number, a text or null.
    static std::string El(const std::string& name, const std::string& attrs)
    {
        return R"({"name": ")" + name + R"(", "attrs": )" + attrs + "}";
    }

    IAuthServer* m_a = nullptr;
    IAuthServer* m_b = nullptr;
};

// Takes one dispatcher from refused input to a cache of two gateways. The order matters: the log
// line about the missing tree can appear only before a first element has been accepted.
TEST_F(TerminalCfgTest, DispatcherCacheTreeAndResults)
{
    CTerminalCfgPolicy store;
    // Null data with a length and real data with length 0 both give -1; text that is present but
    // not well formed gives -2.
    EXPECT_EQ(store.Update(m_a, nullptr, 5, 1), -1);
    EXPECT_EQ(store.Update(m_a, (const unsigned char*)"<a>", 0, 1), -1);
    EXPECT_EQ(store.Update(m_a, (const unsigned char*)"<a><b></a>", 10, 1), -2);
    qg_testing::CLogCapture log;
    EXPECT_EQ(Apply(store, m_a, R"([{"name": "TerminalCfg", "attrs": {}}])"), -4);
    EXPECT_TRUE(log.Contains("Parse Terminal Policy Failed!，nRet = -4", V4LOG_ERROR));
    // A document without any TerminalCfg is accepted. The save then finds nothing to write, and
    // its -2 goes to the log only while Update returns 0.
    EXPECT_EQ(Apply(store, m_a, "[]"), 0);
    EXPECT_TRUE(log.Contains("SaveTerminalCfg end,nRet = -2", V4LOG_INFO)) << "no tree yet";

    // Gateways A, B, A: A's element is replaced in place; two elements in
    // one body are both applied, the second cached.
    ASSERT_EQ(Apply(store, m_a, "[[" + El("GateWayList", "{}") + "]]"), 0);
    ASSERT_EQ(Apply(store, m_b, "[[" + El("HeartBeatCfg", R"({"CheckTime": 40})") + "]]"), 0);
    // Both elements of this body take effect, giving 45 and 70 below, but the tree keeps one
    // element per gateway, so the ReconnectCfg takes the place of the HeartBeatCfg.
    ASSERT_EQ(Apply(store, m_a, "[[" + El("HeartBeatCfg", R"({"CheckTime": 45})") + "], [" +
                                    El("ReconnectCfg", R"({"times": 70})") + "]]"),
              0);
    EXPECT_EQ(store.GetHeartBeatTime(), 45);
    EXPECT_EQ(store.m_ReconnectTimes, 70);
    std::string file = Decipher(CTerminalCfgPolicy::CachePath());
    // Each search joins the gateway's tag with its first child, which proves what is cached for
    // whom. A standing before B shows that replacing the element kept its place.
    size_t a = file.find("<TerminalCfg uid=\"A\"><ReconnectCfg"), b = file.find("<TerminalCfg uid=\"B\"><HeartBeatCfg");
    EXPECT_NE(a, std::string::npos) << file;
    EXPECT_NE(b, std::string::npos) << file;
    EXPECT_LT(a, b);
    // This came with A's first body and must be gone, since a new element replaces the old one as
    // a whole and is not merged into it.
    EXPECT_EQ(file.find("GateWayList"), std::string::npos) << file;

    // nSave 0: no cache write.
    unlink(CTerminalCfgPolicy::CachePath().c_str());
    ASSERT_EQ(Apply(store, m_b, "[[" + El("HeartBeatCfg", R"({"CheckTime": 41})") + "]]", 0), 0);
    struct stat st;
    // The file was removed just before, so its absence proves that the update did not write it
    // again.
    EXPECT_NE(stat(CTerminalCfgPolicy::CachePath().c_str(), &st), 0);
}

TEST_F(TerminalCfgTest, KeepaliveAndReloginFigures)
{
    // The two figures treat bad values differently. A refused CheckTime leaves the earlier 60,
    // whereas a times of 10 or one without digits gives 50, even right after 70 had been taken.
    struct Case {
        const char* element;
        const char* attrs;
        int heartbeat, reconnect;
    };
    const Case cases[] = {
        {"HeartBeatCfg", R"({"CheckTime": 60})", 60, 50},
        {"HeartBeatCfg", R"({"CheckTime": 0})", 60, 50},   // refused: the keepalive would not pause
        {"HeartBeatCfg", R"({"CheckTime": -5})", 60, 50},
        {"HeartBeatCfg", R"({"CheckTime": "x"})", 60, 50},
        {"HeartBeatCfg", R"({})", 60, 50},
        {"ReconnectCfg", R"({"times": 10})", 60, 50},
        {"ReconnectCfg", R"({"times": 70})", 60, 70},
        {"ReconnectCfg", R"({"times": "none"})", 60, 50},
    };
    // The downloader's private instance: the re-login count reaches the
    // shared instance that the re-login thread reads.
    CTerminalCfgPolicy mine;
    for (const Case& c : cases) {
        ASSERT_EQ(Apply(mine, m_a, "[[" + El(c.element, c.attrs) + "]]", 0), 0);
        EXPECT_EQ(mine.GetHeartBeatTime(), c.heartbeat) << c.element << c.attrs;
        EXPECT_EQ(mine.m_ReconnectTimes, c.reconnect) << c.element << c.attrs;
        EXPECT_EQ(CTerminalCfgPolicy::Instance()->m_ReconnectTimes, c.reconnect) << c.element << c.attrs;
    }
}

TEST_F(TerminalCfgTest, FlagsOfTheDesktopProgram)
{
    CTerminalCfgPolicy store;
    _st_PCsetInfo* pc = CBaseConfigStorage::Instance()->GetGeneralPCInfo();
    // The Hide elements work in reverse: enable 1 clears the matching show flag, while SaveUserPwd
    // and AutoLogin set theirs. An enable of 2 counts as on. The pointer to member lets one loop
    // check different flags of the same settings record.
    struct Case {
        const char* element;
        int enable;
        bool _st_PCsetInfo::*field;
        bool want;
    };
    // Each flag is driven both ways, so at least one row of a pair has to change it; a flag that
    // merely had the wanted value already cannot pass both.
    const Case cases[] = {
        {"HidePwdAuth", 1, &_st_PCsetInfo::bShowPwdAuthTab, false},
        {"HidePwdAuth", 0, &_st_PCsetInfo::bShowPwdAuthTab, true},
        {"HideCertAuth", 1, &_st_PCsetInfo::bShowKeyAuthTab, false},
        {"HideCertAuth", 0, &_st_PCsetInfo::bShowKeyAuthTab, true},
        {"SaveUserPwd", 0, &_st_PCsetInfo::bShowSavePwdButton, false},
        {"SaveUserPwd", 2, &_st_PCsetInfo::bShowSavePwdButton, true},
        {"AutoLogin", 0, &_st_PCsetInfo::bShowAutoLoginButton, false},
        {"AutoLogin", 1, &_st_PCsetInfo::bShowAutoLoginButton, true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Apply(store, m_a, "[[" + El(c.element, R"({"enable": )" + std::to_string(c.enable) + "}") + "]]", 0), 0);
        EXPECT_EQ(pc->*c.field, c.want) << c.element << " " << c.enable;
    }
}

// Each kind of record has its own rule for a value that is bad or missing: keep the old one, empty
// it, or cut it to fit. The rows therefore build on the values set before them.
TEST_F(TerminalCfgTest, NodeRecords)
{
    CTerminalCfgPolicy store;
    CSessionTimeout* idle = CSessionTimeout::Instance();
    // The time arrives in minutes and is kept in seconds: 30 gives 1800 and 2 gives 120. The
    // attributes are handled one by one, so a missing enable keeps the earlier 1, and enable 0 is
    // taken although the time beside it is refused.
    struct Idle {
        const char* attrs;
        int enable, seconds;
    };
    // 99999999 minutes would be 5999999940 seconds, above the 2147483647 that a 32-bit int holds,
    // so the last two rows keep 120.
    const Idle idles[] = {
        {R"({"enable": 1, "time": 30})", 1, 1800},
        {R"({"time": 2})", 1, 120},
        {R"({"enable": 0, "time": "soon"})", 0, 120},        // no digits: refused
        {R"({"time": 99999999})", 0, 120},                    // the seconds overflow: refused
        {R"({"time": -99999999})", 0, 120},
    };
    for (const Idle& c : idles) {
        ASSERT_EQ(Apply(store, m_a, "[[" + El("SessionTimeout", c.attrs) + "]]", 0), 0);
        EXPECT_EQ(idle->m_enable, c.enable) << c.attrs;
        EXPECT_EQ(idle->m_nTime, c.seconds) << c.attrs;
    }

    // The work mode only rises.
    CControlCfg* ctl = CControlCfg::Instance();
    // Documents cannot lower the mode, so a value left by an earlier test would decide the
    // results; the start is set by hand.
    ctl->nWorkMode = 0;
    // After 2 is taken nothing moves it: 1 and -1 are lower, x reads as 0, and 3 is not taken
    // although it is higher.
    const std::pair<const char*, int> modes[] = {{"2", 2}, {"1", 2}, {"3", 2}, {"-1", 2}, {"x", 2}};
    qg_testing::CLogCapture log;
    for (const auto& m : modes) {
        ASSERT_EQ(Apply(store, m_a, "[[" + El("ControlCfg", R"({"UseNDIS": ")" + std::string(m.first) + "\"}") + "]]", 0), 0);
        EXPECT_EQ(ctl->GetWorkModeFromCfg(), m.second) << m.first;
        // The log names the mode that was asked for, not the one in force: for 1 it says 1 while
        // the mode stays at 2.
        EXPECT_TRUE(log.Contains(std::string("CControlCfg UseNDIS,set work mode to ") + (m.first[0] == 'x' ? "0" : m.first)));
    }
    // Reset directly for later tests, since no further document would bring it down.
    ctl->nWorkMode = 0;

    // User name cut to 199 characters, in the store and the session; a
    // missing id empties the store's and leaves the session's.
    const std::string name(250, 'n');
    ASSERT_EQ(Apply(store, m_a, "[[" + El("UserInfo", R"({"UserName": ")" + name + R"(", "UserUUID": "u-1"})") + "]]", 0), 0);
    ASSERT_EQ(Apply(store, m_a, "[[" + El("UserInfo", R"({"UserName": ")" + name + R"("})") + "]]", 0), 0);
    // Larger than the 199 characters kept, so the cut checked below is the store's and is not
    // caused by this buffer.
    char got[256];
    ASSERT_EQ(CUserInfo::Instance()->GetName(got, sizeof(got)), 0);
    EXPECT_EQ(std::string(got), name.substr(0, 199));
    EXPECT_EQ(m_a->getUserName(), name.substr(0, 199));
    CUserInfo::Instance()->GetUserUUID(got, sizeof(got));
    EXPECT_STREQ(got, "");
    EXPECT_EQ(m_a->getUserUUID(), "u-1");
    EXPECT_EQ(CUserInfo::Instance()->GetName(nullptr, 5), -1);
    EXPECT_EQ(CUserInfo::Instance()->Update(nullptr, nullptr), -1);

    // Update addresses; one too long for its field keeps the old one.
    ASSERT_EQ(Apply(store, m_a, "[[" + El("OnlineUpdate", R"({"AndroidUpdateURL": "https://u/a", "WindowsUpdateURL": "https://u/w"})") + "]]", 0), 0);
    // The Android address of 600 characters is refused, and the Windows address is missing
    // altogether. Unlike the user id above, a missing address leaves the stored one in place.
    ASSERT_EQ(Apply(store, m_a, "[[" + El("OnlineUpdate", R"({"AndroidUpdateURL": ")" + std::string(600, 'a') + R"("})") + "]]", 0), 0);
    OnlineUpdate urls;
    ASSERT_EQ(COnlineUpdate::Instance()->GetOnlineUpdate(&urls), 0);
    EXPECT_STREQ(urls.szAndroidUpdateURL, "https://u/a");
    EXPECT_STREQ(urls.szWindowsUpdateURL, "https://u/w");
    EXPECT_EQ(COnlineUpdate::Instance()->GetOnlineUpdate(nullptr), -1);
}

TEST_F(TerminalCfgTest, ProxyTypesAndExclusionLists)
{
    CTerminalCfgPolicy store;
    // The names are compared with regard to case: HTTP gives 2 and SOCKS 1, while http is just
    // another text and gives 3, which still counts as set. Only null gives 0 and leaves the proxy
    // type unset.
    const std::pair<const char*, int> types[] = {{R"("HTTP")", 2}, {R"("SOCKS")", 1}, {R"("http")", 3}, {"null", 0}};
    for (const auto& t : types) {
        ASSERT_EQ(Apply(store, m_a, "[[" + El("IESetting", std::string(R"({"IEProxyType": )") + t.first + "}") + "]]", 0), 0);
        EXPECT_EQ(CControlCfg::Instance()->setIEProxyType, t.second) << t.first;
        EXPECT_EQ(CControlCfg::Instance()->IsSetIEProxy, t.second != 0) << t.first;
        // The same value has to be visible through the hooks that SetUp installed.
        EXPECT_EQ(ConfigHooks().ieProxyType(), t.second) << "the configuration store reads it";
    }
    // Two lists in one element: the later one replaces the earlier, so the entry on port 80 must
    // be gone. The first entry of the second list goes over both limits at once, with an address
    // of 24 characters and a port beyond 16 bits.
    const std::string lists = R"({"name": "IESetting", "attrs": {}, "children": [
        {"name": "ExcludeSvrList", "children": [{"name": "ExcludeSvr", "attrs": {"ip": "1.1.1.1", "port": 80}}]},
        {"name": "ExcludeSvrList", "children": [{"name": "ExcludeSvr", "attrs": {"ip": "123456789012345678901234", "port": 70000}},
                                               {"name": "ExcludeSvr", "attrs": {"ip": "2.2.2.2"}}]}]})";
    ASSERT_EQ(Apply(store, m_a, "[[" + lists + "]]", 0), 0);
    std::list<ExcludeSvr> items = CExcludeSvrList::Instance()->Items();
    ASSERT_EQ(items.size(), 2u) << "the second list's entries";
    EXPECT_STREQ(items.front().Ip, "") << "an over-long address is kept empty";
    // The port is cut to 16 bits, 70000 - 65536 = 4464, and the entry stays in the list despite
    // its empty address.
    EXPECT_EQ(items.front().port, 70000 % 65536);
    EXPECT_STREQ(items.back().Ip, "2.2.2.2");

    const std::string proxyLists = R"({"name": "ProxyExcludeSetting", "attrs": {}, "children": [
        {"name": "ProxyExcludeList", "children": [{"name": "ProxyExcludeSvr", "attrs": {"ip": "3.3.3.3", "port": 8080}}]}]})";
    ASSERT_EQ(Apply(store, m_a, "[[" + proxyLists + "]]", 0), 0);
    // Starts with one default entry, so a size of 2 shows that the call appends to the caller's
    // list and does not replace it.
    std::list<ProxyExcludeSvr> out(1);
    EXPECT_EQ(CProxyExcludeList::Instance()->GetProxyExcludeSvrInfo(out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_STREQ(out.back().Ip, "3.3.3.3");
    out.clear();
    CProxyExcludeList::Instance()->GetProxyExcludeSvrInfo(out);
    EXPECT_TRUE(out.empty()) << "each entry is handed out once";
}

TEST_F(TerminalCfgTest, ReverseProxiesAndDesktops)
{
    CTerminalCfgPolicy store;
    // Reverse proxies and desktops refer to rules by ServiceID, so the rules have to be filed
    // before the document is applied.
    RuleSpec app;
    app.ip = "10.1.0.0";
    app.mask = "255.255.0.0";
    app.key = "svcA";
    app.name = "OA";
    PolicyManager::Instance()->AddPolicy(MakeRule(m_a, app));
    // A rule without an address: its desktop d5 is kept all the same, with an empty AppIp.
    RuleSpec noIp;
    noIp.key = "svcNoIp";
    noIp.ip = "";
    PolicyManager::Instance()->AddPolicy(MakeRule(m_a, noIp));
    // Same network as svcA but owned by gateway B, which separates the checks by key from those by
    // owner.
    RuleSpec other = app;
    other.key = "svcB";
    PolicyManager::Instance()->AddPolicy(MakeRule(m_b, other));

    const std::string body = R"([[{"name": "ReverseProxyList", "children": [
        {"name": "ReverseProxy", "attrs": {"ServiceID": "svcA", "local_port": 8080, "service_mapport": 80}},
        {"name": "ReverseProxy", "attrs": {"local_port": 1}},
        {"name": "ReverseProxy", "attrs": {"ServiceID": "svcB", "local_port": 8081}}]},
       {"name": "DesktopList", "children": [
        {"name": "Desktop", "attrs": {"ServiceID": "svcA", "DesktopID": "d1", "SvcType": 1, "AppPackageInfo": "https://oa:8443/x", "Description": "内网门户"}},
        {"name": "Desktop", "attrs": {"ServiceID": "svcA", "DesktopID": "d2", "SvcType": 1, "AppPackageInfo": "http://oa:70000/"}},
        {"name": "Desktop", "attrs": {"ServiceID": "svcB", "DesktopID": "d3", "SvcType": 2}},
        {"name": "Desktop", "attrs": {"ServiceID": "nothing", "DesktopID": "d4", "SvcType": 2, "Description": "ghost"}},
        {"name": "Desktop", "attrs": {"ServiceID": "svcNoIp", "DesktopID": "d5", "SvcType": 2}},
        {"name": "Desktop", "attrs": {"ServiceID": "svcA", "DesktopID": "d6", "SvcType": 7}},
        {"name": "Desktop", "attrs": {"DesktopID": "d7"}}]}]])";
    qg_testing::CLogCapture log;
    ASSERT_EQ(Apply(store, m_a, body, 0), 0);

    std::list<IPolicyPTR> rev;
    PolicyManager::Instance()->GetReversePolicyByAuthServer(m_a, rev);
    // The entry without a ServiceID is skipped. svcB is listed for A although B owns the rule,
    // whereas the desktop list leaves out d3 for that very reason.
    ASSERT_EQ(rev.size(), 2u);
    EXPECT_STREQ(rev.front()->getPolicyKey(), "svcA");
    EXPECT_EQ(rev.front()->getPolicyInfo().LocalPort, 8080);
    EXPECT_EQ(rev.front()->getPolicyInfo().ServiceMapport, 80);
    EXPECT_STREQ(rev.back()->getPolicyKey(), "svcB");

    std::list<Desktop> desks;
    ASSERT_EQ(CDesktopList::Instance()->GetDesktopList(m_a, &desks), 0);
    std::vector<std::string> ids;
    for (const Desktop& d : desks) ids.push_back(d.DesktopID);
    // d2: a port above 65535; d3: another gateway's application; d4: no
    // application; d7: no ServiceID.
    EXPECT_EQ(ids, (std::vector<std::string>{"d1", "d5", "d6"}));
    // The port comes out of the address in AppPackageInfo; the name checked below comes from the
    // rule svcA, as the document does not carry it.
    EXPECT_EQ(desks.front().nLocalPort, 8443);
    // The portal shows the name as the gateway wrote it.
    EXPECT_STREQ(desks.front().Description, "内网门户");
    EXPECT_STREQ(desks.front().SvrName, "OA");
    // The last record is d6, whose SvcType 7 is logged as invalid. It is kept nevertheless and has
    // the address and mask of its rule.
    EXPECT_STREQ(desks.back().AppIp, "10.1.0.0");
    EXPECT_STREQ(desks.back().Mask, "255.255.0.0");
    EXPECT_STREQ(std::next(desks.begin())->AppIp, "");
    EXPECT_TRUE(log.Contains("Desktop App ghost have not  find  matched proxy source", V4LOG_ERROR));
    EXPECT_TRUE(log.Contains("DesktopList SvcType is invalid ,type is:7", V4LOG_ERROR));

    // An empty DesktopList leaves an empty record list; logout drops it.
    ASSERT_EQ(Apply(store, m_a, R"([[{"name": "DesktopList"}]])", 0), 0);
    // desks still holds the three records from before, so the empty result also shows that the
    // call discards what the caller's list contained.
    EXPECT_EQ(CDesktopList::Instance()->GetDesktopList(m_a, &desks), 0);
    EXPECT_TRUE(desks.empty());
    EXPECT_EQ(CDesktopList::Instance()->DeleteDesktopList(m_a), 0);
    // Tells a gateway without any record, -2, from one whose list is merely empty, which returned
    // 0 above.
    EXPECT_EQ(CDesktopList::Instance()->GetDesktopList(m_a, &desks), -2);
    EXPECT_EQ(CDesktopList::Instance()->GetDesktopList(nullptr, &desks), -1);
}

TEST(WebAppPort, FromTheUrl)
{
    // Without a port the scheme decides: 443 for https and 80 otherwise, which also covers an
    // empty text and a colon with nothing behind it. 65535 is the highest port taken and anything
    // above gives -1; 808080 is not shortened to a number that would fit. A port of 0 is returned
    // as it is.
    const std::pair<const char*, int> cases[] = {
        {"https://oa.example:8443/index", 8443}, {"https://oa.example/index", 443}, {"http://oa.example/", 80},
        {"oa.example:8080/x", 8080},            {"", 80},                          {"http://h:/x", 80},
        {"http://h:65535", 65535},              {"http://h:65536", -1},            {"http://h:99999/", -1},
        {"http://h:808080", -1},                {"h:0", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(CDesktopList::WebAppPort(c.first), c.second) << c.first;
}

TEST_F(TerminalCfgTest, HashThroughThePolicyHashFile)
{
    unsigned char hash[31];
    memset(hash, 'h', sizeof(hash));
    CTerminalCfgPolicy::Instance()->SetHash(hash, 1);
    std::string file = Decipher(std::string(GetCfgDirPath()) + "policyhash.xml");
    EXPECT_NE(file.find("TerminalCfgHash=\"" + std::string(31, 'h') + "\""), std::string::npos) << file;
    unsigned char zero[31] = {0};
    // Clears the copy in memory but not the file, so the text checked at the end has to come from
    // the load.
    CTerminalCfgPolicy::Instance()->SetHash(zero, 0);
    ASSERT_EQ(CConfigFile::Instance()->LoadHashXml(), 0);
    EXPECT_EQ(CTerminalCfgPolicy::Instance()->GetHashText(), std::string(31, 'h'));
}

// The cache file read back: each cached element of a gateway this process
// knows is applied again and the tree is restored, without writing the file;
// a missing, empty or unreadable cache is refused and changes nothing.
TEST_F(TerminalCfgTest, TheCachedConfigurationIsAppliedAgain)
{
    const std::string path = CTerminalCfgPolicy::CachePath();
    {
        // This dispatcher ends with its block; what the rows below restore can come only from the
        // file.
        CTerminalCfgPolicy download;
        ASSERT_EQ(Apply(download, m_a, "[[" + El("HeartBeatCfg", R"({"CheckTime": 45})") + "]]"), 0);
        ASSERT_EQ(Apply(download, m_b, "[[" + El("HeartBeatCfg", R"({"CheckTime": 40})") + "]]"), 0);
    }
    // The first rows delete or overwrite the file, so its plain text is kept here and saved again
    // for the row that needs it.
    const std::string downloaded = Decipher(path);
    ASSERT_FALSE(downloaded.empty());
    auto cache = [&](const std::string& text) {
        ASSERT_EQ(policyfile::Save("terminalcfg.xml", text.data(), (int)text.size()), 0);
    };
    // Of the three elements only A's 46 may take effect. The one for gone has no session here and
    // the second has no uid, yet the element of gone must stay in the restored tree.
    const std::string withGone =
        R"(<?xml version="1.0"?><AuthTerminalPolicy>)"
        R"(<TerminalCfg uid="gone"><HeartBeatCfg CheckTime="77"/></TerminalCfg>)"
        R"(<TerminalCfg><HeartBeatCfg CheckTime="78"/></TerminalCfg>)"
        R"(<TerminalCfg uid="A"><HeartBeatCfg CheckTime="46"/></TerminalCfg></AuthTerminalPolicy>)";
    // The interval is 30 for a gateway to which nothing has been applied, which is why refused
    // rows expect it for both, and the last row for B. A missing or empty cache gives -2; one that
    // was read but is malformed or has another root gives -4.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        int ret;
        int heartA, heartB;  // the intervals of A and B afterwards
        bool holdsA;
        const char* savedAlso;  // an element a save of the restored tree writes beside A's
    } cases[] = {
        {"no file", [&] { unlink(path.c_str()); }, -2, 30, 30, false, ""},
        {"an empty file", [&] { std::ofstream(path, std::ios::binary); }, -2, 30, 30, false, ""},
        {"a cached text that is no document", [&] { cache("<AuthTerminalPolicy><TerminalCfg>"); }, -4, 30, 30, false,
         ""},
        {"a document of another kind",
         [&] { cache("<NetCfg><TerminalCfg uid=\"A\"><HeartBeatCfg CheckTime=\"50\"/></TerminalCfg></NetCfg>"); }, -4,
         30, 30, false, ""},
        {"the downloads' cache", [&] { cache(downloaded); }, 0, 45, 40, true, "<TerminalCfg uid=\"B\">"},
        {"elements of unknown or unnamed gateways", [&] { cache(withGone); }, 0, 46, 30, true,
         "<TerminalCfg uid=\"gone\">"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // Read after prepare, so the later comparison is with the row's own file. A missing or
        // empty file deciphers to an empty text, and the check works for those rows too.
        const std::string before = Decipher(path);
        // A new dispatcher for each row, so nothing restored by an earlier row can satisfy the
        // checks.
        CTerminalCfgPolicy store;
        EXPECT_EQ(store.LoadTerminalCfg(), c.ret);
        EXPECT_EQ(store.GetHeartBeatTime(m_a), c.heartA);
        EXPECT_EQ(store.GetHeartBeatTime(m_b), c.heartB);
        EXPECT_NE(store.GetHeartBeatTime(), 77) << "no gateway of that id here";
        EXPECT_NE(store.GetHeartBeatTime(), 78);
        EXPECT_EQ(store.HoldsTerminalCfg(m_a), c.holdsA);
        EXPECT_EQ(Decipher(path), before) << "not written again";
        // A refused cache restores no tree, so there is nothing to save and compare.
        if (c.ret != 0) continue;
        // The restored tree keeps every cached element: saving it writes
        // the file as it was read, the unknown gateway's element too.
        ASSERT_EQ(store.SaveTerminalCfg(), 0);
        const std::string saved = Decipher(path);
        EXPECT_NE(saved.find("<TerminalCfg uid=\"A\">"), std::string::npos) << saved;
        EXPECT_NE(saved.find(c.savedAlso), std::string::npos) << saved;
    }
}

// The IE exclusion list walked one entry at a time: each step copies the
// entry into the caller's record; a new list ends a walk that was under way.
TEST_F(TerminalCfgTest, ExclusionListWalk)
{
    CTerminalCfgPolicy store;
    auto list = [&](const std::string& servers) {
        // An empty servers text still produces an ExcludeSvrList, only without entries; that
        // counts as a new list and empties the store.
        const std::string el =
            R"({"name": "IESetting", "attrs": {}, "children": [{"name": "ExcludeSvrList", "children": [)" + servers +
            "]}]}";
        ASSERT_EQ(Apply(store, m_a, "[[" + el + "]]", 0), 0);
    };
    auto server = [](const char* ip, int port) {
        return R"({"name": "ExcludeSvr", "attrs": {"ip": ")" + std::string(ip) + R"(", "port": )" +
               std::to_string(port) + "}}";
    };
    CExcludeSvrList& l = *CExcludeSvrList::Instance();
    enum Op { kFirst, kNext, kReplaceWithOne, kEmpty };
    // The walk reports -2 at its end as often as it is asked, and kFirst starts it over. After
    // kReplaceWithOne the next step gives -2 although the new list has an entry, since the walk
    // belonged to the old list; only kFirst reaches port 443.
    struct Step {
        Op op;
        int ret;
        const char* ip;
        int port;
    } steps[] = {
        {kFirst, 0, "1.1.1.1", 80}, {kNext, 0, "2.2.2.2", 81},   {kNext, -2, "", 0},  {kNext, -2, "", 0},
        {kFirst, 0, "1.1.1.1", 80}, {kReplaceWithOne, 0, "", 0}, {kNext, -2, "", 0},  {kFirst, 0, "3.3.3.3", 443},
        {kNext, -2, "", 0},         {kEmpty, 0, "", 0},          {kFirst, -2, "", 0}, {kNext, -2, "", 0},
    };
    list(server("1.1.1.1", 80) + "," + server("2.2.2.2", 81));
    // Called while the list has entries, so the -1 is due to the null argument; an empty list
    // would give -2.
    EXPECT_EQ(l.GetFirstItem(nullptr), -1);
    EXPECT_EQ(l.GetNextItem(nullptr), -1);
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        // A new record for each step, so an entry left from the step before cannot be mistaken for
        // a result of this one.
        ExcludeSvr got;
        // Steps that change the list fetch no entry; the ret, ip and port in their rows are not
        // checked.
        if (s.op == kReplaceWithOne) {
            list(server("3.3.3.3", 443));
            continue;
        }
        if (s.op == kEmpty) {
            list("");
            continue;
        }
        EXPECT_EQ(s.op == kFirst ? l.GetFirstItem(&got) : l.GetNextItem(&got), s.ret);
        EXPECT_STREQ(got.Ip, s.ip);
        EXPECT_EQ(got.port, s.port);
    }
}

// The gateway-proxy records kept beside the per-gateway map: taken over,
// walked as copies, dropped by Clear; the map is a separate store.
TEST_F(TerminalCfgTest, GatewayProxyRecordsWalk)
{
    CGateWayProxyList& l = *CGateWayProxyList::Instance();
    // The list is shared by the whole process, and the first two rows need it to be empty.
    l.Clear();
    auto record = [](const char* ip, uint16_t port, std::vector<const char*> addrs) {
        // Not deleted by the test, since SetGateWayProxy takes the record over.
        GateWayProxy* p = new GateWayProxy();
        strcpy(p->GateWayIp, ip);
        p->GateWayPort = port;
        for (const char* a : addrs) {
            GateWayIP g;
            strcpy(g.szIp, a);
            p->m_listGateWayIP.push_back(g);
        }
        return p;
    };
    EXPECT_EQ(l.SetGateWayProxy(nullptr), -1);
    // The rows share one list and one cursor, so their order is part of the test: the third files
    // the records that the following rows walk. The null-record row returns -1 and leaves the
    // records in place for the row after it.
    struct Case {
        const char* name;
        std::function<int(GateWayProxy*)> op;
        int ret;
        const char* ip;
        std::vector<std::string> addrs;
    } cases[] = {
        {"first of none", [&](GateWayProxy* o) { return l.GetFirstItem(o); }, -2, "", {}},
        {"next of none", [&](GateWayProxy* o) { return l.GetNextItem(o); }, -2, "", {}},
        {"first",
         [&](GateWayProxy* o) {
             // Records come back in the order they were filed: port 443 first, then 8443, which
             // has no addresses.
             l.SetGateWayProxy(record("192.0.2.1", 443, {"10.0.0.1", "10.0.0.2"}));
             l.SetGateWayProxy(record("192.0.2.2", 8443, {}));
             return l.GetFirstItem(o);
         },
         0,
         "192.0.2.1",
         {"10.0.0.1", "10.0.0.2"}},
        {"second", [&](GateWayProxy* o) { return l.GetNextItem(o); }, 0, "192.0.2.2", {}},
        {"past the end", [&](GateWayProxy* o) { return l.GetNextItem(o); }, -2, "", {}},
        {"null record", [&](GateWayProxy*) { return l.GetFirstItem(nullptr); }, -1, "", {}},
        {"first again", [&](GateWayProxy* o) { return l.GetFirstItem(o); }, 0, "192.0.2.1", {"10.0.0.1", "10.0.0.2"}},
        {"next after Clear",
         [&](GateWayProxy* o) {
             // The walk stands on the first record when Clear drops it. The next step has to
             // report the end and must not follow the old position.
             l.Clear();
             return l.GetNextItem(o);
         },
         -2,
         "",
         {}},
        {"first after Clear", [&](GateWayProxy* o) { return l.GetFirstItem(o); }, -2, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GateWayProxy got;
        EXPECT_EQ(c.op(&got), c.ret);
        EXPECT_STREQ(got.GateWayIp, c.ip);
        // Turned into strings so that the addresses nested in the copied record are compared too,
        // in number and in order.
        std::vector<std::string> addrs;
        for (const GateWayIP& g : got.m_listGateWayIP) addrs.push_back(g.szIp);
        EXPECT_EQ(addrs, c.addrs);
    }
    // Files a record again, so the -2 below cannot be explained by an empty list.
    l.SetGateWayProxy(record("192.0.2.3", 1, {}));
    std::list<GateWayIP> out;
    EXPECT_EQ(l.GetGatewayAddrList(m_a, out), -2) << "the walked records are no gateway's";
    l.Clear();
}

}  // namespace
