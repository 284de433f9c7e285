// The read-only policy queries against stores fed directly: desktop list
// (14), rule list (16), virtual interface (7), "UIGetPolicys",
// "testAction" and "GetGateWayAddrList".
#include <CJsonObject.hpp>
#include <qg_testing/LogCapture.h>

#include "AuthClientService.h"
#include "AuthTestKit.h"
#include "GateWayProxyList.h"
#include "HandlerRun.h"
#include "Policy/tests/PolicyRules.h"
#include "PolicyManager.h"
#include "TerminalCfgLists.h"
#include "v4_error.h"

using uicmdtest::Answer;
using uicmdtest::Ask;

namespace {

// Sets up four gateways for each test: ssl1, ssl2 and ipsec1 are logged in, idle is not, and
// ipsec1 alone has protocol 2. The tests put rules, desktops and addresses straight into the
// process-wide stores, send a query through Ask and compare the reply text, so whatever a test
// stores has to be taken out again afterwards.
class PolicyCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_ssl = Gateway("ssl1", 1, true);
        m_other = Gateway("ssl2", 1, true);
        m_ipsec = Gateway("ipsec1", 2, true);
        m_idle = Gateway("idle", 1, false);
    }
    void TearDown() override
    {
        // The stores were filled with session pointers as owners, so they are emptied first and
        // the gateways go last; that way no entry is left naming a session that has been reset.
        PolicyManager::Instance()->ClearAllPolicyList();
        CDesktopList::Instance()->ClearDesktopList();
        CGateWayProxyList::Instance()->ClearGatewayProxyList();
        // Set by AddressListActions on the singleton; left true, it would carry over into later
        // tests.
        CAuthClientService::Instance()->m_bAuthed = false;
        CAuthClientService::Instance()->ClearDefaultServer(m_ssl);
        authtest::ResetGateways();
    }
    authtest::FakeSession* Gateway(const std::string& id, int protocol, bool authed)
    {
        // The session is registered with the service and the fixture keeps just the raw pointer,
        // which it never deletes itself.
        auto* s = new authtest::FakeSession(authtest::AddGateway(id, protocol, {"127.0.0.1:1"}));
        if (authed) s->m_AuthStatus = E_SVR_AS_AUTHED;
        EXPECT_TRUE(CAuthClientService::Instance()->AddAuthServer(s));
        return s;
    }
    // The owner may be null, which files a rule that belongs to no gateway.
    static IPolicyPTR File(IAuthServer* owner, policytest::RuleSpec s)
    {
        IPolicyPTR p = policytest::MakeRule(owner, s);
        PolicyManager::Instance()->AddPolicy(p);
        return p;
    }
    // The key is the id of the application rule that the mapping belongs to. In the UIGetPolicys
    // reply, local comes out as localProxyPort and mapped as serviceMapPort.
    static void Reverse(IAuthServer* owner, const char* key, int local, int mapped)
    {
        PolicyManager::Instance()->AddPolicy(policytest::ReverseRule(owner, key, local, mapped));
    }
    // A body that does not parse fails the test but does not stop it; the caller still gets an
    // object.
    static neb::CJsonObject Json(const Answer& a)
    {
        neb::CJsonObject o;
        EXPECT_TRUE(o.Parse(a.frame.body)) << a.frame.body;
        return o;
    }

    authtest::FakeSession* m_ssl = nullptr;
    authtest::FakeSession* m_other = nullptr;
    authtest::FakeSession* m_ipsec = nullptr;
    // Known to the service but not logged in: code 16 refuses it, while UIGetPolicys answers with
    // an empty list.
    authtest::FakeSession* m_idle = nullptr;
};

TEST_F(PolicyCommandsTest, RuleListOfCode16)
{
    policytest::RuleSpec app;
    app.ip = "10.1.0.0";
    app.mask = "255.255.0.0";
    app.key = "a1";
    app.name = "OA";
    app.first = 80;
    app.last = 443;
    File(m_ssl, app);
    policytest::RuleSpec tun = app;
    tun.type = TUN_PROXY;
    tun.key = "t1";
    // The three rules cover the protocol names: the one left at its default is listed as TCP, 255
    // as IP, and 47 as PROTOCOL_UNKNOWN.
    tun.proto = 255;
    File(m_other, tun);
    policytest::RuleSpec orphan = app;
    orphan.key = "o1";
    orphan.proto = 47;
    // Without an owner the entry has no svrid member at all, and it appears only when every
    // gateway is asked for.
    File(nullptr, orphan);
    // The mapping must not add an entry to this list, though its application a1 is in it.
    Reverse(m_ssl, "a1", 8080, 80);

    // The order is not that of filing: t1 was added before o1, yet both APP_PROXY rules come ahead
    // of the TUN_PROXY one. The mask is expected empty although the rules carry 255.255.0.0.
    const char* all = R"({"appserver_list":[)"
                      R"({"svrid":"ssl1","name":"OA","id":"a1","proxy_type":"APP_PROXY","ip":"10.1.0.0","port_start":80,"port_end":443,"mask":"","protocol":"TCP"},)"
                      R"({"name":"OA","id":"o1","proxy_type":"APP_PROXY","ip":"10.1.0.0","port_start":80,"port_end":443,"mask":"","protocol":"PROTOCOL_UNKNOWN"},)"
                      R"({"svrid":"ssl2","name":"OA","id":"t1","proxy_type":"TUN_PROXY","ip":"10.1.0.0","port_start":80,"port_end":443,"mask":"","protocol":"IP"}]})";
    // No body and an empty svrid both mean every gateway. An unknown gateway and one that is not
    // logged in fail alike.
    struct Case {
        const char* body;
        int status;
        std::string payload;
    } cases[] = {
        {nullptr, 0, all},
        {R"({"svrid":""})", 0, all},
        {R"({"svrid":"ssl2"})", 0,
         R"({"appserver_list":[{"svrid":"ssl2","name":"OA","id":"t1","proxy_type":"TUN_PROXY","ip":"10.1.0.0","port_start":80,"port_end":443,"mask":"","protocol":"IP"}]})"},
        {R"({"svrid":"nope"})", V4_E_GET_PROXY_LIST_FAIL, ""},
        {R"({"svrid":"idle"})", V4_E_GET_PROXY_LIST_FAIL, ""},
    };
    for (const Case& c : cases) {
        Answer a = Ask(16, "", c.body);
        const char* what = c.body ? c.body : "(none)";
        ASSERT_TRUE(a.replied) << what;
        EXPECT_EQ(16, a.frame.code) << what;
        EXPECT_EQ(c.status, a.frame.status) << what;
        EXPECT_EQ(c.payload, a.frame.body) << what;
        if (c.status != 0) {
            // A failure has no payload, and a frame without payload is 12 bytes long.
            EXPECT_EQ(12u, a.frame.wireSize) << what;
        }
    }
}

TEST_F(PolicyCommandsTest, PolicyListAction)
{
    // An IPv6 rule gives its prefix in destMaskLen, here 48, and leaves destMask empty; the IPv4
    // rule below does the reverse, with destMaskLen 0.
    policytest::RuleSpec v6;
    v6.v6only = true;
    v6.ip = "2001:db8::";
    v6.prefix6 = 48;
    v6.key = "v6";
    v6.name = "six";
    File(m_ssl, v6);
    policytest::RuleSpec v4;
    v4.ip = "10.1.0.0";
    v4.mask = "255.255.0.0";
    v4.key = "v4";
    v4.name = "four";
    File(m_ssl, v4);
    // Joined by key to the rule v4, this yields a third entry that repeats the name, network and
    // port range of v4 but has transProtocol 5 and the ports 8080 and 80.
    Reverse(m_ssl, "v4", 8080, 80);
    Reverse(m_ssl, "ghost", 1, 1);
    // The same rule on a gateway that is not logged in, to show that having rules is not enough to
    // be listed.
    File(m_idle, v4);
    m_ssl->SetVip("10.0.0.2");

    Answer a = Ask(99, "UIGetPolicys", R"({"svrid":""})");
    ASSERT_TRUE(a.replied);
    EXPECT_EQ(0, a.frame.status);
    const std::string entry =
        R"({"svrID":"ssl1","userSession":"","vnic":{"dns":"","mask":"","vip":"10.0.0.2","gw":""},"appPolicyList":[)"
        R"({"id":"v6","name":"six","destNet":"2001:db8::","destMask":"","destMaskLen":48,"startPort":0,"endPort":65535,"protocol":6,"transProtocol":1,"addrType":6,"localProxyPort":0,"serviceMapPort":0},)"
        R"({"id":"v4","name":"four","destNet":"10.1.0.0","destMask":"255.255.0.0","destMaskLen":0,"startPort":0,"endPort":65535,"protocol":6,"transProtocol":1,"addrType":4,"localProxyPort":0,"serviceMapPort":0},)"
        R"({"id":"v4","name":"four","destNet":"10.1.0.0","destMask":"255.255.0.0","destMaskLen":0,"startPort":0,"endPort":65535,"protocol":6,"transProtocol":5,"addrType":4,"localProxyPort":8080,"serviceMapPort":80}]})";
    // Only authenticated gateways with rules; the mapping without an
    // application is left out.
    EXPECT_EQ(a.frame.body, R"({"action":"UIGetPolicys","errCode":0,"data":[)" + entry + "]}");

    // The cast gives both elements the type const char*; with a bare nullptr the list would have
    // no single type to deduce. A missing body is an error here, whereas code 16 takes it as a
    // request for everything.
    for (const char* body : {R"({"svrid":"nope"})", static_cast<const char*>(nullptr)}) {
        Answer e = Ask(99, "UIGetPolicys", body);
        EXPECT_EQ(V4_E_GET_POLICY_FAILED, e.frame.status);
        EXPECT_EQ(12u, e.frame.wireSize);
    }
    // Naming a known gateway that is not logged in succeeds with no data, unlike the unknown id
    // above.
    Answer idle = Ask(99, "UIGetPolicys", R"({"svrid":"idle"})");
    EXPECT_EQ(idle.frame.body, R"({"action":"UIGetPolicys","errCode":0,"data":[]})");
}

TEST_F(PolicyCommandsTest, VirtualInterfaceOfCode7)
{
    // The tunnel rule is what fills the Route element: its network and mask become the one
    // RouteItem.
    policytest::RuleSpec tun;
    tun.type = TUN_PROXY;
    tun.ip = "10.1.0.0";
    tun.mask = "255.255.0.0";
    File(m_ssl, tun);
    m_ssl->SetVip("10.0.0.2");
    m_other->SetVip("10.0.0.3");
    Answer a = Ask(7, "", R"({"svrid":"ssl1"})");
    EXPECT_EQ(0, a.frame.status);
    EXPECT_NE(a.frame.body.find("<AuthTerminalUI><SvrID>ssl1</SvrID><VnicLocalAddr>10.0.0.2</VnicLocalAddr>"
                                "<VnicLocalAddrMask></VnicLocalAddrMask><VnicLocalAddrGateway></VnicLocalAddrGateway>"
                                "<VnicLocalDns></VnicLocalDns><Route><RouteItem>"
                                "<IP>10.1.0.0</IP><Mask>255.255.0.0</Mask></RouteItem></Route></AuthTerminalUI>"),
              std::string::npos)
        << a.frame.body;
    // ssl2 has a virtual address but no tunnel rule, so its Route stays empty.
    Answer none = Ask(7, "", R"({"svrid":"ssl2"})");
    EXPECT_NE(none.frame.body.find("<Route/>"), std::string::npos) << none.frame.body;
    // ipsec1 was given no virtual address. The answer is an empty document element, not an error.
    Answer empty = Ask(7, "", R"({"svrid":"ipsec1"})");
    EXPECT_NE(empty.frame.body.find("<AuthTerminalUI/>"), std::string::npos) << empty.frame.body;
    for (const char* body : {R"({"svrid":"nope"})", static_cast<const char*>(nullptr)}) {
        Answer e = Ask(7, "", body);
        EXPECT_EQ(V4_E_GET_DESKTOP_FAIL, e.frame.status);
        EXPECT_EQ(12u, e.frame.wireSize);
    }
}

TEST_F(PolicyCommandsTest, DesktopListOfCode14)
{
    // Handed to UpdateDesktopList below; the test neither deletes the list nor touches it
    // afterwards.
    auto* list = new std::list<Desktop>();
    Desktop web;
    snprintf(web.DesktopID, sizeof(web.DesktopID), "d1");
    snprintf(web.Description, sizeof(web.Description), "OA");
    // Holds & and < so that the reply shows whether the text is escaped for XML.
    snprintf(web.Url, sizeof(web.Url), "https://oa/?a=1&b=<2>");
    web.SvcType = 1;
    web.nLocalPort = 443;
    Desktop vnicApp = web;
    snprintf(vnicApp.DesktopID, sizeof(vnicApp.DesktopID), "d2");
    vnicApp.SvcType = 2;
    snprintf(vnicApp.AppIp, sizeof(vnicApp.AppIp), "10.1.0.0");
    // A service type that the reply must leave out. It keeps the id d1 of its source, so its
    // absence shows in the expected text, where the list closes right after the first item.
    Desktop bad = web;
    bad.SvcType = 7;
    list->push_back(web);
    list->push_back(vnicApp);
    list->push_back(bad);
    CDesktopList::Instance()->UpdateDesktopList(m_ssl, list);

    // Without a virtual address the type-2 entry is left out; without an
    // address in use the icon has no URL.
    Answer a = Ask(14, "", R"({"svrid":"ssl1"})");
    EXPECT_EQ(0, a.frame.status);
    EXPECT_NE(a.frame.body.find("<DesktopList svrid=\"ssl1\"><Item><SvcName>OA</SvcName><SvcType>1</SvcType>"
                                "<SvcUrl>https://oa/?a=1&amp;b=&lt;2&gt;</SvcUrl><SvcData>443</SvcData>"
                                "<BrowerType>1</BrowerType><DesktopID>d1</DesktopID><IconId></IconId>"
                                "<IconUrl></IconUrl></Item></DesktopList>"),
              std::string::npos)
        << a.frame.body;
    EXPECT_EQ(a.frame.body.find("d2"), std::string::npos);
    // The stored list is not updated in between, so the entry d2 appearing now shows that the
    // address is looked at when the query is answered.
    m_ssl->SetVip("10.0.0.2");
    a = Ask(14, "", R"({"svrid":"ssl1"})");
    EXPECT_NE(a.frame.body.find("<DesktopID>d2</DesktopID>"), std::string::npos) << a.frame.body;

    // A gateway without a stored list still gets its own element, empty but with its id.
    Answer empty = Ask(14, "", R"({"svrid":"ssl2"})");
    EXPECT_NE(empty.frame.body.find("<DesktopList svrid=\"ssl2\"/>"), std::string::npos) << empty.frame.body;
    // ipsec1 is refused here, although code 7 answers for it.
    for (const char* body : {R"({"svrid":"nope"})", R"({"svrid":"ipsec1"})", static_cast<const char*>(nullptr)}) {
        Answer e = Ask(14, "", body);
        EXPECT_EQ(V4_E_GET_DESKTOP_FAIL, e.frame.status) << (body ? body : "(none)");
        EXPECT_EQ(12u, e.frame.wireSize);
    }
}

// A request body with raw line breaks inside a string (the JSON parser takes
// them) is logged at DEBUG on one line: it cannot forge a line of its own.
TEST_F(PolicyCommandsTest, RequestBodiesCannotForgeLogLines)
{
    // Captures from DEBUG up, because the body is logged at that level and would otherwise be
    // missed.
    qg_testing::CLogCapture log(V4LOG_DEBUG);
    const std::string body = "{\"action\":\"testAction\",\"note\":\"x\n2026-01-01 00:00:00.000 [ERROR] [1] forged\r\"}";
    Answer t = Ask(99, "testAction", body.c_str());
    ASSERT_TRUE(t.replied);
    bool logged = false;
    for (const auto& line : log.Lines()) {
        // Checked on every captured line, so a raw line break in any other message of this request
        // fails the test as well.
        EXPECT_EQ(std::string::npos, line.second.find_first_of("\r\n")) << line.second;
        // Looks for a backslash followed by a letter, the escaped form, in place of the raw line
        // feed and carriage return that were sent.
        logged |= line.second.find("x\\n2026-01-01 00:00:00.000 [ERROR] [1] forged\\r") != std::string::npos;
    }
    EXPECT_TRUE(logged) << "the body is logged, escaped";
    // Puts the level at INFO for the tests that run after this one in the same process.
    V4LOG_SetLogLevel(V4LOG_INFO);
}

TEST_F(PolicyCommandsTest, AddressListActions)
{
    Answer t = Ask(99, "testAction", R"({"action":"testAction"})");
    EXPECT_EQ(t.frame.body, R"({"action":"testAction","errCode":0,"data":{}})");

    // The rows depend on their order, since addresses stay in the store once a row has added them:
    // the empty-list answer has to come first. The second row has addresses but no login, and must
    // report the missing login.
    struct Case {
        bool authed;
        bool addresses;
        const char* reply;
    } cases[] = {
        {true, false, R"({"action":"GetGateWayAddrList","errCode":-806,"errInfo":"网关下发地址列表为空"})"},
        {false, true, R"({"action":"GetGateWayAddrList","errCode":-109,"errInfo":"当前未认证成功!"})"},
        {true, true, R"({"action":"GetGateWayAddrList","errCode":0,"data":{"gwaddrNum":2,"gatewayaddrList":["192.0.2.1","192.0.2.2"]}})"},
    };
    // The request names no gateway, so the default server decides whose address list is returned;
    // the list is stored under the same session below.
    CAuthClientService::Instance()->SetDefaultServer(m_ssl);
    for (const Case& c : cases) {
        CAuthClientService::Instance()->m_bAuthed = c.authed;
        if (c.addresses) {
            // A new record for each row that needs one, passed on to UpdateGatewayProxy and not
            // deleted here.
            auto* record = new GateWayProxy();
            for (const char* ip : {"192.0.2.1", "192.0.2.2"}) {
                GateWayIP g;
                snprintf(g.szIp, sizeof(g.szIp), "%s", ip);
                record->m_listGateWayIP.push_back(g);
            }
            CGateWayProxyList::Instance()->UpdateGatewayProxy(m_ssl, record);
        }
        Answer a = Ask(99, "GetGateWayAddrList", R"({"action":"GetGateWayAddrList"})");
        EXPECT_EQ(a.frame.body, c.reply);
    }
    // The last row left the client logged in with addresses stored, so the error can only come
    // from the missing action member.
    Answer noAction = Ask(99, "GetGateWayAddrList", R"({"other":1})");
    EXPECT_EQ(Json(noAction)["errCode"].ToString(), "-1");
}

}  // namespace
