// The user's profile and application list from the server's portal: the
// JWT exchange before the profile, the certificate-request subject the
// profile leaves in the session, the portal cookie of the list.
#include <cJSON.h>

#include <string>
#include <vector>

#include "IdAuthFixture.h"
#include "IdentityAuthentFactory.h"

namespace idtest {
namespace {

const char* const kPortalAlice = R"({"account":"alice","password":"Secret#1","userType":1})";

class UserPortalTest : public CIdAuthTest {
protected:
    // Logs alice in; the idToken the server issued.
    std::string LogIn()
    {
        SAnswer login = Call(Request("pwdauth", m_server.Url(), kPortalAlice));
        EXPECT_EQ(0, login.rc) << login.text;
        m_server.ClearRequests();
        return login.Member("authResult.identifyToken");
    }
    SAnswer UserInfo(const std::string& idToken)
    {
        return Call(Request("getUserInfo", m_server.Url(), R"({"IdToken":")" + idToken + "\"}"));
    }
};

TEST_F(UserPortalTest, ProfileAfterAFreshJwtFillsTheAnswerAndTheSubject)
{
    m_server.SetScenario(WithScenario(R"("profile":{"errCode":0,"resultMsg":"查询成功","name":"王小明",
        "userAccount":"alice","gender":1,"phone":"13800000000","position":"工程师","grade":"高级",
        "secretlevel":"一般","state":1,"email":"alice@example.cn",
        "orgList":[{"orgName":"研发部"},{"orgName":"北京分公司"}]})"));
    const std::string idToken = LogIn();
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    const std::string loginJwt = store->getJwtToken();

    SAnswer a = UserInfo(idToken);
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ(0, a.Code());
    EXPECT_EQ("查询成功", a.Member("errMsg"));
    const std::pair<const char*, const char*> fields[] = {
        {"name", "王小明"}, {"account", "alice"}, {"gender", "男"}, {"phone", "13800000000"},
        {"title", "工程师"}, {"titleRank", "高级"}, {"secretLevel", "一般"}, {"accountStatus", "启用"},
        {"email", "alice@example.cn"}, {"organization", "北京分公司"}};
    for (const auto& f : fields) EXPECT_EQ(f.second, a.Member(std::string("authResult.") + f.first)) << f.first;

    // The subject the online certificate issue reads: the last organisation
    // stands for every level.
    _REQUEST_INFO_st_ subject = store->GetRequestInfo();
    EXPECT_EQ("中国", subject.strCountryName);
    EXPECT_EQ("王小明", subject.strCommonName);
    EXPECT_EQ("alice@example.cn", subject.strEmail);
    for (const std::string* org : {&subject.strProvinceName, &subject.strCityName, &subject.strOrganizeName,
                                   &subject.strDepartName}) {
        EXPECT_EQ("北京分公司", *org);
    }

    auto reqs = m_server.Requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ("POST", reqs[0].method);
    EXPECT_EQ("/appAuth/uas/exchangeToken", reqs[0].path);
    EXPECT_EQ(idToken, reqs[0].Header("idToken"));
    EXPECT_EQ(loginJwt, reqs[0].Header("Authorization"));
    EXPECT_EQ("GET", reqs[1].method);
    EXPECT_EQ("/portal/getUserInfo?sid=sid-1", reqs[1].path);
    // The profile is asked with the JWT the exchange just handed out.
    EXPECT_NE(loginJwt, store->getJwtToken());
    EXPECT_EQ(store->getJwtToken(), reqs[1].Header("Authorization"));
}

TEST_F(UserPortalTest, ProfileAndExchangeReplyRows)
{
    const std::string idToken = LogIn();
    struct {
        const char* scenario;  // extra scenario members
        int rc;
        const char* errMsg;
        long long errcode;         // of a successful answer
        const char* name;          // authResult.name of a successful answer
        const char* gender;        // authResult.gender of a successful answer
        const char* organization;  // of the answer and the subject
        const char* commonName;    // of the subject
        size_t requests;           // how many reached the server
    } cases[] = {
        // The server's errCode travels in the answer; the profile is still read.
        {R"("profile":{"errCode":3,"resultMsg":"部分","name":"N","gender":1,"orgList":[{"orgName":"O"}]})", 0, "部分",
         3, "N", "男", "O", "N", 2},
        {R"("profile":{"errCode":0,"resultMsg":"r","name":"N","orgList":[]})", 0, "r", 0, "N", "", "", "N", 2},
        {R"("profile":{"errCode":0,"resultMsg":"r","orgList":[{"orgName":"O"}]})", 0, "r", 0, "", "", "O", "", 2},
        {R"("profile":{"errCode":0,"resultMsg":"r","gender":"1","state":"1","orgList":[]})", 0, "r", 0, "", "女", "",
         "", 2},
        {R"("profile":{"errCode":0,"resultMsg":"say \"hi\"\r\n","orgList":[]})", 0, "say \"hi\"\r\n", 0, "", "", "",
         "", 2},
        {R"("profile":{"errCode":0,"orgList":[]})", -102, "服务器错误：服务器没有返回resultMsg", 0, "", "", "", "", 2},
        {R"("profile":{"errCode":0,"resultMsg":5,"orgList":[]})", -102, "服务器错误：服务器没有返回resultMsg", 0, "", "",
         "", "", 2},
        {R"("profile":{"resultMsg":"r","orgList":[]})", -102, "服务器错误：服务器获取用户信息失败.", 0, "", "", "", "",
         2},
        {R"("profile":{"errCode":0,"resultMsg":"r"})", -102, "服务器错误：服务器 没有返回 orgList.", 0, "", "", "", "",
         2},
        {R"("profile":{"errCode":0,"resultMsg":"r","orgList":[{"orgName":"O"},{"id":2}]})", -31,
         "服务器错误：获取orgList type失败", 0, "", "", "", "", 2},
        {R"("profile":{"errCode":0,"resultMsg":"r","orgList":[{"orgName":7}]})", -31, "服务器错误：获取orgList type失败",
         0, "", "", "", "", 2},
        {R"("faults":{"getUserInfo":{"mode":"status","status":500}})", -12, "服务器返回码错误 错误码500", 0, "", "", "",
         "", 2},
        {R"("faults":{"getUserInfo":{"mode":"html"}})", -12, "服务器错误：解析服务器返回JSON失败", 0, "", "", "", "",
         2},
        {R"("faults":{"getUserInfo":{"mode":"refuse"}})", -10, "服务器错误：连接服务器失败", 0, "", "", "", "", 2},
        // The exchange before it: a reply without "code" is no success.
        {R"("replies":{"exchangeToken":{"msg":"m","data":"Bearer x"}})", -102, "服务器错误：服务器没有返回code", 0, "",
         "", "", "", 1},
        {R"("replies":{"exchangeToken":{"code":0,"data":"Bearer x"}})", -102, "服务器错误：服务器没有返回msg", 0, "", "",
         "", "", 1},
        {R"("replies":{"exchangeToken":{"code":9,"msg":"令牌失效"}})", 9, "令牌失效", 0, "", "", "", "", 1},
        {R"("replies":{"exchangeToken":{"code":0,"msg":"m"}})", -102, "服务器错误：服务器没有返回data", 0, "", "", "",
         "", 1},
        {R"("faults":{"exchangeToken":{"mode":"refuse"}})", -10, "服务器错误：连接服务器失败", 0, "", "", "", "", 1},
    };
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        m_server.SetScenario(WithScenario(c.scenario));
        m_server.ClearRequests();
        store->SetRequestInfo(_REQUEST_INFO_st_());
        SAnswer a = UserInfo(idToken);
        EXPECT_EQ(c.rc, a.rc) << a.text;
        EXPECT_EQ(c.errMsg, a.Member("errMsg")) << a.text;
        EXPECT_EQ(c.requests, m_server.Requests().size());
        if (c.rc != 0) {
            EXPECT_EQ("<none>", a.Member("authResult.name"));
            continue;
        }
        EXPECT_EQ(c.errcode, a.Code());
        EXPECT_EQ(c.name, a.Member("authResult.name"));
        EXPECT_EQ(c.gender, a.Member("authResult.gender"));
        EXPECT_EQ(c.organization, a.Member("authResult.organization"));
        EXPECT_EQ(c.organization, store->GetRequestInfo().strOrganizeName);
        EXPECT_EQ(c.commonName, store->GetRequestInfo().strCommonName);
        EXPECT_EQ("中国", store->GetRequestInfo().strCountryName);
    }

    SAnswer a = Call(Request("getUserInfo", m_server.Url(), R"({"token":"x"})"));
    EXPECT_EQ(-1, a.rc);
    EXPECT_EQ("参数错误：没有找到用户名idtoken", a.Member("errMsg"));
}

TEST_F(UserPortalTest, ProfileNeedsASessionSid)
{
    // A salt exchange that hands out an empty sid leaves nothing to ask with.
    m_server.SetScenario(WithScenario(R"("session":{"salt1":"s1","salt2":"s2","sid":"","publicKey":"04ab"})"));
    const std::string idToken = LogIn();
    SAnswer a = UserInfo(idToken);
    EXPECT_EQ(-1, a.rc) << a.text;
    EXPECT_EQ("参数错误：uuid 为空", a.Member("errMsg"));
    for (const auto& r : m_server.Requests()) EXPECT_EQ(std::string::npos, r.path.find("/portal/"));
}

TEST_F(UserPortalTest, ApplicationListThroughAPortalCookie)
{
    struct {
        const char* scenario;  // extra scenario members, or null
        int rc;
        const char* answer;    // the whole answer of a success, or the failure's errMsg
        std::vector<std::string> paths;
        const char* cookie;    // the "Cookie" the list request sent
    } cases[] = {
        {nullptr, 0, R"({"code":0,"data":[{"appName":"办公","appUrl":"https://oa.example"}]})",
         {"/uaslogin?sid=sid-1", "/portal/getAuthAppList?sid=sid-1"}, "PORTAL=portal-"},
        // Handed on byte for byte, JSON or not.
        {R"("apps":"<ul>\r\n <li>\"邮件\"</li>\n</ul>")", 0, "<ul>\r\n <li>\"邮件\"</li>\n</ul>",
         {"/uaslogin?sid=sid-1", "/portal/getAuthAppList?sid=sid-1"}, "PORTAL=portal-"},
        {R"("apps":"")", 0, "", {"/uaslogin?sid=sid-1", "/portal/getAuthAppList?sid=sid-1"}, "PORTAL=portal-"},
        // No cookie handed out: the list is still asked, with an empty one.
        {R"("replies":{"portalLogin":{"code":0}})", -12, "服务器返回码错误 错误码401",
         {"/uaslogin?sid=sid-1", "/portal/getAuthAppList?sid=sid-1"}, ""},
        {R"("faults":{"getAuthAppList":{"mode":"status","status":502}})", -12, "服务器返回码错误 错误码502",
         {"/uaslogin?sid=sid-1", "/portal/getAuthAppList?sid=sid-1"}, nullptr},
        {R"("faults":{"portalLogin":{"mode":"refuse"}})", -10, "服务器错误：连接服务器失败", {"/uaslogin?sid=sid-1"},
         nullptr},
        {R"("faults":{"getAuthAppList":{"mode":"refuse"}})", -10, "服务器错误：连接服务器失败",
         {"/uaslogin?sid=sid-1", "/portal/getAuthAppList?sid=sid-1"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario ? c.scenario : "plain");
        m_server.SetScenario(c.scenario ? WithScenario(c.scenario) : kScenario);
        m_server.ClearRequests();
        SAnswer a = Call(Request("GetUserAPPList", m_server.Url(), ""));
        EXPECT_EQ(c.rc, a.rc) << a.text;
        EXPECT_EQ(c.answer, c.rc == 0 ? a.text : a.Member("errMsg"));
        auto reqs = m_server.Requests();
        std::vector<std::string> paths;
        for (const auto& r : reqs) paths.push_back(r.path);
        // The salt exchange of a new session comes first.
        if (!paths.empty() && paths[0] == "/webauth/pwdauth/getSalt") paths.erase(paths.begin());
        EXPECT_EQ(c.paths, paths);
        const SRequest& portal = reqs[reqs.size() - paths.size()];
        EXPECT_EQ("1234567812345678", portal.Header("User-Agent"));
        EXPECT_EQ(m_server.Url(), portal.Header("X-Real-IP"));
        if (c.cookie != nullptr) {
            const SRequest& list = reqs.back();
            ASSERT_TRUE(list.HasHeader("Cookie"));
            // Only the cookie itself, none of its attributes.
            EXPECT_EQ(0u, list.Header("Cookie").find(c.cookie)) << list.Header("Cookie");
            EXPECT_EQ(std::string::npos, list.Header("Cookie").find(';'));
            EXPECT_EQ(m_server.Url(), list.Header("X-Real-IP"));
        }
    }
}

}  // namespace
}  // namespace idtest
