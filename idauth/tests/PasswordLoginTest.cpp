// The front door and the password login against the fake identity server:
// the requests on the wire, the answers, the session store, the failure rows.
#include <atomic>
#include <chrono>
#include <memory>
#include <future>
#include <thread>
#include <vector>

#include <TvnUasSdk.h>
#include <qg_testing/LoopbackListener.h>
#include <qg_testing/TimeFactor.h>

#include <qg_testing/TimeFactor.h>

#include "CUrlUtil.h"
#include "IdAuthFixture.h"
#include "IdentityAuthentFactory.h"

namespace idtest {
namespace {

// Matches the alice entry of kScenario. The userType has to be there too: FrontDoorRefusals has a
// row for its absence.
const char* const kAlice = R"({"account":"alice","password":"Secret#1","userType":1})";

using PasswordLoginTest = CIdAuthTest;

TEST_F(PasswordLoginTest, SucceedsAndSendsItsRequests)
{
    // The extra slash must be gone again in the stored certificate URL and in the X-Real-IP header
    // checked below.
    SAnswer a = Call(Request("pwdauth", m_server.Url() + "/", kAlice));
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ(0, a.Code());
    EXPECT_EQ("登录成功", a.Member("errMsg"));
    EXPECT_EQ("uuid-alice", a.Member("authResult.uuid"));
    EXPECT_EQ("2027-01-01 08:00:00", a.Member("authResult.idTokenExpireTime"));
    EXPECT_EQ("10.0.0.9", a.Member("authResult.lastLoginIp"));
    EXPECT_EQ("pc", a.Member("authResult.lastLoginDevice"));
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    EXPECT_EQ("Bearer jwt-1", store->getJwtToken());
    // The token's text is not known to the test, so the answer and the store are compared with
    // each other.
    EXPECT_EQ(a.Member("authResult.identifyToken"), store->GetIdToken());
    EXPECT_EQ("uuid-alice", store->GetUuid());
    EXPECT_EQ("2027-01-01 08:00:00", store->getTokenExpireTime());
    EXPECT_EQ(m_server.Url(), store->getOnlineCertUrl());
    // Two sids are in play: the session exchange gives "sid-1", which is stored, while the one for
    // the user gives "login-sid", which only goes into the login body.
    EXPECT_EQ("sid-1", store->getSid());

    auto reqs = m_server.Requests();
    // A first login takes three requests: the session salt, the salt of the user, then the login
    // itself.
    ASSERT_EQ(3u, reqs.size());
    EXPECT_EQ("GET", reqs[0].method);
    EXPECT_EQ("/webauth/pwdauth/getSalt", reqs[0].path);
    EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
    EXPECT_EQ("/webauth/pwdauth/getSalt?userLoginName=alice", reqs[1].path);
    EXPECT_FALSE(reqs[1].HasHeader("Cookie"));
    const SRequest& login = reqs[2];
    EXPECT_EQ("POST", login.method);
    EXPECT_EQ("/webauth/uaslogin", login.path);
    std::vector<std::string> order;
    for (const auto& h : login.headers) {
        // Collects just these names in the order they were sent, so headers the transport adds do
        // not disturb the comparison. Unlike Header(), the match here is exact in case.
        for (const char* n : {"Content-Type", "user-agent", "X-Real-IP", "authToken", "authEntityType", "Cookie"}) {
            if (h.first == n) order.push_back(n);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"Content-Type", "user-agent", "X-Real-IP", "authToken", "authEntityType",
                                        "Cookie"}),
              order);
    EXPECT_EQ("application/x-www-form-urlencoded", login.Header("Content-Type"));
    EXPECT_EQ("1234567812345678", login.Header("user-agent"));
    EXPECT_EQ(m_server.Url(), login.Header("X-Real-IP"));
    // Header() also gives "" for an absent header; it is the order check above that proves
    // authToken was sent, with an empty value.
    EXPECT_EQ("", login.Header("authToken"));
    EXPECT_EQ("app", login.Header("authEntityType"));
    EXPECT_EQ("JSESSIONID=salt-cookie; Path=/; HttpOnly", login.Header("Cookie"));
    EXPECT_FALSE(login.HasHeader("Authorization"));
    // The client salt is 16 random bytes, its "+", "/" and "=" encoded; the
    // cipher 64 lower-case hex digits; the password never travels.
    std::vector<std::string> m;
    ASSERT_TRUE(MatchesShape(login.body, "sid=login-sid&type=pwd&userAccount=alice&clientSalt={enc}&signData={hex64}", &m))
        << login.body;
    EXPECT_EQ(std::string::npos, m[0].find_first_of("+/="));
    // 16 bytes make 24 Base64 characters, the last two of them "=", so the encoded salt has to
    // contain %3D%3D.
    EXPECT_NE(std::string::npos, m[0].find("%3D%3D"));
    for (const auto& r : reqs) EXPECT_EQ(std::string::npos, r.body.find("Secret")) << r.path;
    // Kept for the second login, whose fresh client salt must lead to another cipher for the same
    // password.
    const std::string firstCipher = m[1];

    // A second login reuses the session: no session salt exchange, a new cipher.
    m_server.ClearRequests();
    // The upper-case spelling shows that authType is matched without regard to case.
    ASSERT_EQ(0, Call(Request("PWDAUTH", m_server.Url(), kAlice)).rc);
    reqs = m_server.Requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ(std::string::npos, reqs[1].body.find(firstCipher));
}

TEST_F(PasswordLoginTest, AccountIsEncodedInQueryAndBody)
{
    ASSERT_EQ(0, Call(Request("pwdauth", m_server.Url(), R"({"account":"bob smith","password":"pw","userType":1})")).rc);
    auto reqs = m_server.Requests();
    ASSERT_EQ(3u, reqs.size());
    EXPECT_EQ("/webauth/pwdauth/getSalt?userLoginName=bob%20smith", reqs[1].path);
    // The sid of bob shows that the fake decoded the account in the query and found the user. A
    // space encoded twice would have named somebody else.
    EXPECT_EQ(0u, reqs[2].body.find("sid=bob-sid&type=pwd&userAccount=bob%20smith&clientSalt="));
}

TEST_F(PasswordLoginTest, FrontDoorRefusals)
{
    const std::string url = m_server.Url();
    struct {
        std::string request;
        std::string message;
    } cases[] = {
        {"not json", "参数错误：解析认证JSON参数失败"},
        {R"({"authUrl":"x"})", "参数错误：authType认证类型为空"},
        {R"({"authType":7,"authUrl":"x"})", "参数错误：authType认证类型为空"},
        {R"({"authType":"pwdauth"})", "参数错误：authUrl服务器URL为空"},
        {R"({"authType":"pwdauth","authUrl":""})", "参数错误：authUrl服务器URL为空"},
        {Request("noSuchType", url, kAlice), "参数错误：不支持的authType认证类型"},
        {Request("onlineScanCode", url, kAlice), "参数错误：没有找到服务端随机数 ServerRnd "},
        {Request("openDevice", "", R"({"pin":"1"})"), "参数错误：没有找到serverType"},
        {Request("pwdauth", url, ""), "参数错误：authParam认证参数为空"},
        {Request("pwdauth", url, "{}"), "参数错误：authParam认证参数为空"},
        {Request("pwdauth", url, "\"x\""), "参数错误：authParam认证参数为空"},
        {Request("pwdauth", url, "5"), "参数错误：authParam认证参数为空"},
        {Request("pwdauth", url, R"({"password":"p","userType":1})"), "参数错误：没有找到用户名account"},
        {Request("pwdauth", url, R"({"account":1,"password":"p","userType":1})"), "参数错误：没有找到用户名account"},
        {Request("pwdauth", url, R"({"account":"a","userType":1})"), "参数错误：没有找到密码password"},
        {Request("pwdauth", url, R"({"account":"a","password":"p"})"), "参数错误：没有找到密码userType"},
        {Request("pwdauth", url, R"({"account":"","password":"p","userType":1})"), "参数错误：用户名或者密码不能为空."},
    };
    for (const auto& c : cases) {
        SAnswer a = Call(c.request);
        EXPECT_EQ(-1, a.rc) << c.request;
        // The whole text is compared, so the order of the members and the absence of an authResult
        // are fixed as well.
        EXPECT_EQ("{\"errcode\":-1,\"errMsg\":\"" + c.message + "\"}", a.text) << c.request;
    }
    // Only the named-server requests ran the session exchange, once.
    EXPECT_EQ(1u, m_server.Requests().size());
    // Starts as a pointer that cannot be read, so the comparison below only works if the call sets
    // an answer even for a null request.
    char* answer = reinterpret_cast<char*>(1);
    EXPECT_EQ(-1, TvnUasIdentifyAuth(nullptr, &answer));
    EXPECT_STREQ("{\"errcode\":-1,\"errMsg\":\"\"}", answer);
    TvnUasSdkFree(answer);
    // With nowhere to put an answer the call still has to report -1.
    EXPECT_EQ(-1, TvnUasIdentifyAuth("{}", nullptr));
    // Call() relies on this: it hands its pointer on to be freed even when no answer was set.
    EXPECT_EQ(0, TvnUasSdkFree(nullptr));
}

TEST_F(PasswordLoginTest, UrlLosesOneTrailingSlashAndTheSessionGateApplies)
{
    // Two slashes keep one, which the login hands on as its server URL.
    ASSERT_EQ(0, Call(Request("pwdauth", m_server.Url() + "//", kAlice)).rc);
    auto reqs = m_server.Requests();
    ASSERT_EQ(3u, reqs.size());
    EXPECT_EQ(m_server.Url() + "/", reqs[2].Header("X-Real-IP"));
    // A session without salt1 stops the login before any request.
    IdentityAuthentFactory::Instance()->Reset();
    // A stored sid is enough to skip the session exchange, so the login goes on with both salts
    // missing. The two refusals differ only in their dots: two while salt1 is missing, one when
    // salt1 is set and salt2 is not.
    IdentityAuthentFactory::Instance()->setSid("kept");
    m_server.ClearRequests();
    SAnswer a = Call(Request("pwdauth", m_server.Url(), kAlice));
    EXPECT_EQ("{\"errcode\":-1,\"errMsg\":\"获取盐失败..\"}", a.text);
    IdentityAuthentFactory::Instance()->SetSalt1("x");
    EXPECT_EQ("{\"errcode\":-1,\"errMsg\":\"获取盐失败.\"}", Call(Request("pwdauth", m_server.Url(), kAlice)).text);
    EXPECT_TRUE(m_server.Requests().empty());
}

// Replies of the server, one fault at a time, with the code and text the
// login answers.
struct SFaultCase {
    const char* name;
    const char* scenarioMembers;  // members replacing the fixture scenario's own
    // Null stands for longPayload, which is put together at run time and so cannot be a literal in
    // the table.
    int rc;
    const char* message;       // empty: success; a prefix ending in "*"
};

TEST_F(PasswordLoginTest, ServerFaultRows)
{
    // The codes fall into groups. A broken connection gives -10, and a reply or token that cannot
    // be used gives -12. A salt reply that refuses or lacks a member gives -100, and a login reply
    // that lacks one gives -102. When the login itself is refused, the server's own code comes
    // through, as with 5 and 1001. A row that changes one user has to repeat the members it needs,
    // because WithScenario replaces the whole "users" object.
    SFaultCase cases[] = {
        {"session salt refused", R"("replies":{"getSalt":{"code":1,"msg":"busy"}})", -100, "busy"},
        {"session salt lacks code", R"("replies":{"getSalt":{"msg":"m","data":{}}})", -100, "m"},
        {"session salt lacks msg", R"("replies":{"getSalt":{"code":0}})", -100, "服务器错误：服务器没有返回msg"},
        {"session salt lacks sid", R"("drop":{"getSalt":["sid"]})", -100, "服务器错误：服务器没有返回sid"},
        {"session salt lacks data", R"("drop":{"getSalt":["data"]})", -100, "服务器错误：服务器没有返回data"},
        {"session salt 404", R"("faults":{"getSalt":{"mode":"status","status":404}})", -12,
         "服务器返回码错误 错误码404"},
        {"session salt html", R"("faults":{"getSalt":{"mode":"html"}})", -12, "服务器错误：解析服务器返回JSON失败"},
        {"session salt closed", R"("faults":{"getSalt":{"mode":"refuse"}})", -10, "服务器错误：连接服务器失败"},
        {"user salt lacks userSalt", R"("drop":{"getSalt?user":["userSalt"]})", -100,
         "服务器错误：服务器没有返回userSalt"},
        {"user salt http2", R"("faults":{"getSalt?user":{"mode":"http2"}})", -12, "服务器返回码错误 错误码"},
        {"wrong password", R"("users":{"alice":{"password":"other","userSalt":"us-alice"}})", 1001, "用户名或密码错误"},
        {"login array", R"("faults":{"uaslogin":{"mode":"json-array"}})", -12, "服务器错误：解析服务器返回JSON失败"},
        {"login lacks code", R"("drop":{"uaslogin":["code"]})", -102, "服务器错误：服务器没有返回errCode"},
        {"login lacks msg", R"("drop":{"uaslogin":["msg"]})", -102, "服务器错误：服务器没有返回msg"},
        // A refusal with an empty text is told with the missing text's words, not as a blank.
        {"login refused with an empty msg", R"("replies":{"uaslogin":{"code":5,"msg":""}})", 5,
         "服务器错误：服务器没有返回msg"},
        {"login lacks idToken", R"("drop":{"uaslogin":["idToken"]})", -102, "服务器错误：服务器没有返回idToken"},
        {"login 500", R"("faults":{"uaslogin":{"mode":"status","status":500,"body":"oops"}})", -12,
         "服务器错误：URL:*"},
        {"login cut short", R"("faults":{"uaslogin":{"mode":"close-mid-body"}})", -10, "服务器错误：连接服务器失败"},
        {"numeric exp", R"("token":{"payload_raw":"{\"sub\":\"u\",\"exp\":1700000000}"})", -12,
         "token 解析获取过期时间失败."},
        {"no sub", R"("token":{"exp":"e"})", -12, "token 解析获取 uuid 失败."},
        {"token of one piece", R"("token":{"sub":"u","exp":"e","encoding":"none"})", -12,
         "服务器错误：解析服务器返回JSON失败"},
        {"payload too long", nullptr, -12, "服务器错误：解析服务器返回JSON失败"},
        {"standard Base64 payload", R"("token":{"sub":"uuid-alice","exp":"e","encoding":"base64"})", 0, ""},
        {"padded payload", R"("token":{"sub":"uuid-alice","exp":"e","encoding":"base64-padded"})", 0, ""},
        {"interim 100", R"("faults":{"uaslogin":{"mode":"continue"}})", 0, ""},
        {"gzip", R"("faults":{"uaslogin":{"mode":"gzip"}})", 0, ""},
        {"no jwt", R"("token":{"sub":"uuid-alice","exp":"e","jwt":""})", 0, ""},
    };
    // An idToken payload that decodes past its 1,023-byte buffer.
    const std::string longPayload = R"("token":{"payload_raw":"{\"sub\":\"u\",\"exp\":\"e\",\"pad\":\")" +
                                    std::string(1100, 'x') + R"(\"}"})";
    for (const auto& c : cases) {
        // Without the reset, a session stored by an earlier row would skip the session exchange,
        // and the faults set on it would not be met.
        IdentityAuthentFactory::Instance()->Reset();
        m_server.SetScenario(WithScenario(c.scenarioMembers ? c.scenarioMembers : longPayload));
        SAnswer a = Call(Request("pwdauth", m_server.Url(), kAlice));
        EXPECT_EQ(c.rc, a.rc) << c.name << ": " << a.text;
        // The return value and the errcode inside the answer have to agree.
        EXPECT_EQ(c.rc, a.Code()) << c.name;
        std::string want = c.message;
        if (want.empty()) {
            EXPECT_EQ("uuid-alice", a.Member("authResult.uuid")) << c.name;
        } else if (want.back() == '*') {
            // Drops the star and compares the rest as a prefix. The row that uses it has the
            // server's address in its message, and the port changes from run to run.
            EXPECT_EQ(0u, a.Member("errMsg").find(want.substr(0, want.size() - 1))) << c.name << ": " << a.text;
        } else {
            EXPECT_EQ(want, a.Member("errMsg")) << c.name;
        }
    }
}

TEST_F(PasswordLoginTest, LongStatusTextAndCookieOfTheLastSetCookie)
{
    // The key with "?user" aims at the salt request that names a user, not at the session's. The
    // login must send back the last cookie of that reply, with its attributes.
    m_server.SetScenario(WithScenario(R"("faults":{"getSalt?user":{"mode":"two-cookies","cookie":"sid2=b; Path=/; Secure"}})"));
    ASSERT_EQ(0, Call(Request("pwdauth", m_server.Url(), kAlice)).rc);
    // The login is the last request of the run, so back() is the one that carries the cookie.
    EXPECT_EQ("sid2=b; Path=/; Secure", m_server.Requests().back().Header("Cookie"));

    m_server.SetScenario(WithScenario(R"("faults":{"uaslogin":{"mode":"status","status":503,"body":"down"}})"));
    // No reset is needed here: the fault sits on the login request, which follows whether or not
    // the session is reused.
    SAnswer a = Call(Request("pwdauth", m_server.Url(), kAlice));
    EXPECT_EQ(-12, a.rc);
    EXPECT_EQ("服务器错误：URL:" + m_server.Url() + "/webauth/uaslogin 错误描述：503 Service Unavailable\r\n错误返回：down",
              a.Member("errMsg"));
}

TEST_F(PasswordLoginTest, RefusalStallAndEndlessBodyEndInTime)
{
    // Nothing listens: the session exchange fails at once. A reply past the
    // body cap (4 MiB against 1 MiB) ends the transfer as a transport failure.
    SAnswer a = Call(Request("pwdauth", "http://127.0.0.1:" + std::to_string(UnusedPort()), kAlice));
    EXPECT_EQ(-10, a.rc);
    EXPECT_EQ("服务器错误：连接服务器失败", a.Member("errMsg"));

    // Replaces the fixture's 10 seconds, so that the 30-second stall is cut off early and the wait
    // below can be short. SetUp restores the limits for the next test.
    CurlLimits().totalSeconds = 2;
    CurlLimits().maxBody = 1 << 20;
    for (const char* fault : {R"({"mode":"stall","seconds":30})", R"({"mode":"huge","chunks":64})"}) {
        // Makes each fault meet a complete login, session exchange included.
        IdentityAuthentFactory::Instance()->Reset();
        m_server.SetScenario(WithScenario(std::string(R"("faults":{"uaslogin":)") + fault + "}"));
        // The call runs on its own thread so that a hang fails here, within
        // twice the time-out, instead of at the test runner's limit.
        auto result = std::make_shared<std::promise<SAnswer>>();
        std::future<SAnswer> done = result->get_future();
        std::string url = m_server.Url();
        // A detached thread rather than std::async, whose future would wait for the call in its
        // destructor and so hang the test after all.
        std::thread([result, url] { result->set_value(Call(Request("pwdauth", url, kAlice))); }).detach();
        ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(2 * 2)))
            << "the login against " << fault << " did not end within twice its time-out";
        a = done.get();
        EXPECT_EQ(-10, a.rc) << fault;
    }
}

// With the shipped limits (no test's own): a server that takes the
// connection and never answers the TLS handshake ends the login by the
// connect limit, as a failed connection.
TEST_F(PasswordLoginTest, ShippedConnectLimitEndsASilentServer)
{
    CurlLimits() = SCurlLimits();
    // Read from a fresh SCurlLimits, so the bound follows the shipped value if that changes.
    const long limit = SCurlLimits().connectSeconds;
    qg_testing::CLoopbackListener silent;
    ASSERT_NE(0, silent.Port());
    auto result = std::make_shared<std::promise<SAnswer>>();
    std::future<SAnswer> done = result->get_future();
    // https matters here. The listener completes the TCP connect, and only the TLS handshake,
    // which libcurl counts as part of connecting, is left for the connect limit to end.
    const std::string url = "https://" + silent.Address();
    std::thread([result, url] { result->set_value(Call(Request("pwdauth", url, kAlice))); }).detach();
    // Scaled() widens the margin on top of the limit for slow runs; the limit itself is left as
    // shipped.
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(limit + qg_testing::Scaled(5))))
        << "the login did not end by the shipped connect limit of " << limit << " s";
    SAnswer a = done.get();
    EXPECT_EQ(-10, a.rc) << a.text;
    EXPECT_EQ("服务器错误：连接服务器失败", a.Member("errMsg"));
}

// Each request inside its own limit, the operation past it: the deadline
// covers the whole operation. The second request gets only what the first
// left, so the login ends at the limit, not when the two slow requests
// would have taken 1.6 limits between them.
TEST_F(PasswordLoginTest, SlowRequestsShareOneDeadline)
{
    // With a time factor of 1 the limit is 2 s and each delay 1.6 s. One request fits, but two
    // need 3.2 s, so the second has about 0.4 s left when it starts.
    const long limit = 2L * qg_testing::TimeFactor();
    CurlLimits().totalSeconds = limit;
    // Gives "1.600000" for a limit of 2, which can stand in the JSON as a number.
    const std::string each = std::to_string(0.8 * static_cast<double>(limit));
    m_server.SetScenario(WithScenario(R"("faults":{"getSalt":{"mode":"delay","seconds":)" + each +
                                      "},"
                                      R"("getSalt?user":{"mode":"delay","seconds":)" +
                                      each + "}}"));
    auto result = std::make_shared<std::promise<SAnswer>>();
    std::future<SAnswer> done = result->get_future();
    std::string url = m_server.Url();
    const auto start = std::chrono::steady_clock::now();
    std::thread([result, url] { result->set_value(Call(Request("pwdauth", url, kAlice))); }).detach();
    // Bounds a hang only. Whether the deadline was shared is decided by the time measured below.
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(4 * limit)))
        << "a login of slow requests did not end";
    const auto took = std::chrono::steady_clock::now() - start;
    SAnswer a = done.get();
    EXPECT_EQ(-10, a.rc) << a.text;
    // 1300 ms for each second of the limit: 2.6 s for a limit of 2, which lies between the 2 s of
    // a shared deadline and the 3.2 s of two separate ones.
    EXPECT_LT(took, std::chrono::milliseconds(1300 * limit))
        << "the second request was given its own whole limit, not the time the login had left";
    // Each request alone is within its limit.
    IdentityAuthentFactory::Instance()->setSid("kept");
    IdentityAuthentFactory::Instance()->SetSalt1("x");
    IdentityAuthentFactory::Instance()->SetSalt2("y");
    EXPECT_EQ(0, Call(Request("pwdauth", url, kAlice)).rc);
}

// The host stops while one operation waits on a stalled server and another
// waits for its turn: both end at once, long before their deadline, and
// operations run again once the cancel is lifted.
TEST_F(PasswordLoginTest, CancelEndsTheRunningAndTheWaitingOperation)
{
    // Ten minutes, as long as the stall, so that within the waits of this test only the cancel can
    // end the calls.
    CurlLimits().totalSeconds = 600;
    m_server.SetScenario(WithScenario(R"("faults":{"getSalt":{"mode":"stall","seconds":600}})"));
    std::string url = m_server.Url();
    std::vector<std::future<SAnswer>> calls;
    for (int i = 0; i < 2; ++i) {
        auto result = std::make_shared<std::promise<SAnswer>>();
        calls.push_back(result->get_future());
        std::thread([result, url] { result->set_value(Call(Request("pwdauth", url, kAlice))); }).detach();
        // The second call starts only after the first has been seen at the server. That fixes the
        // roles: calls[0] is the running operation and calls[1] the waiting one.
        if (i == 0) {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(qg_testing::Scaled(10000));
            while (m_server.Requests().empty() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_FALSE(m_server.Requests().empty()) << "the first operation never reached the server";
        }
    }
    // Both must still be pending before the cancel; otherwise a call that ended by itself would
    // pass for a cancelled one.
    for (auto& c : calls) ASSERT_EQ(std::future_status::timeout, c.wait_for(std::chrono::milliseconds(200)));
    TvnUasSdkCancel(1);
    std::vector<SAnswer> answers;
    for (auto& c : calls) {
        // Bounds a hang only: the deadline of either is ten minutes away.
        ASSERT_EQ(std::future_status::ready, c.wait_for(std::chrono::milliseconds(qg_testing::Scaled(20000))))
            << "an operation did not end when cancelled";
        answers.push_back(c.get());
    }
    // The running operation is only required to fail, while the waiting one must give the cancel's
    // own code and text.
    EXPECT_NE(0, answers[0].rc) << answers[0].text;
    EXPECT_EQ(-2, answers[1].rc) << answers[1].text;
    EXPECT_EQ("请求取消：服务正在停止", answers[1].Member("errMsg"));
    // Counts the stalled session request of the first call alone; the second was turned away
    // before it sent anything.
    EXPECT_EQ(1u, m_server.Requests().size()) << "the waiting operation reached the server";
    // The cancel has to be lifted and the stall removed before the last login, which is meant to
    // succeed from an empty store. Had an assertion above ended the test, TearDown would lift the
    // cancel.
    TvnUasSdkCancel(0);
    m_server.SetScenario(kScenario);
    IdentityAuthentFactory::Instance()->Reset();
    EXPECT_EQ(0, Call(Request("pwdauth", url, kAlice)).rc);
}

TEST_F(PasswordLoginTest, ConcurrentLoginsRunOneAtATime)
{
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t) {
        // Capturing by reference works here because the threads are joined before ok and m_server
        // go away.
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                // Results are only counted in the threads; 4 threads with 3 logins each must bring
                // the count to 12.
                if (Call(Request("pwdauth", m_server.Url(), kAlice)).rc == 0) ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(12, ok.load());
    // After the interleaved logins the store must still hold a complete identity, not one half
    // overwritten by another thread.
    EXPECT_EQ("uuid-alice", IdentityAuthentFactory::Instance()->GetUuid());
}

}  // namespace
}  // namespace idtest
