// The OAuth2 code against the fake server: token exchange, the authorise
// request and the redirect it answers, in each of its forms.
#include <string>

#include "IdAuthFixture.h"
#include "IdentityAuthentFactory.h"

namespace idtest {
namespace {

const char* const kOauthAlice = R"({"account":"alice","password":"Secret#1","userType":1})";

// The form picks how the fake's redirect carries the code. The client id holds a space and an "&",
// so the request only finds its client if the id was percent-encoded on the way.
std::string OauthScenario(const std::string& form)
{
    return WithScenario(R"("oauth":{"clients":{"app 1&x":"https://app.example/cb"},"form":")" + form + "\"}");
}

std::string CodeParam(const std::string& requestUri)
{
    return R"({"request_uri":")" + requestUri +
           R"(","client_id":"app 1&x","redirect_uri":"https://app.example/cb","state":"s t&1"})";
}

using OauthTest = CIdAuthTest;

TEST_F(OauthTest, CodeAndStateAreExactDecodedParametersOfTheRedirect)
{
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    ASSERT_EQ(0, Call(Request("pwdauth", m_server.Url(), kOauthAlice)).rc);
    // One login serves the three forms, so each later round starts from the tokens that the round
    // before it left in the store.
    for (const char* form : {"code-state", "state-code", "code-in-path"}) {
        SCOPED_TRACE(form);
        m_server.SetScenario(OauthScenario(form));
        m_server.ClearRequests();
        // Both tokens are read before the call because the exchange replaces the stored jwt; the
        // first request must still carry the old one.
        const std::string idToken = store->GetIdToken();
        const std::string oldJwt = store->getJwtToken();
        SAnswer a = Call(Request("getCode", m_server.Url(), CodeParam(m_server.Url() + "/")));
        ASSERT_EQ(0, a.rc) << a.text;
        EXPECT_EQ(0u, a.Member("authResult.code").find("code-")) << a.text;
        // The state travels as s%20t%261 and must come back decoded, with its "&" not taken for
        // the end of the parameter.
        EXPECT_EQ("s t&1", a.Member("authResult.state"));
        EXPECT_EQ("", a.Member("errMsg"));
        EXPECT_NE(oldJwt, store->getJwtToken());
        auto reqs = m_server.Requests();
        ASSERT_EQ(2u, reqs.size());
        EXPECT_EQ("/appAuth/uas/exchangeToken", reqs[0].path);
        EXPECT_EQ(idToken, reqs[0].Header("idToken"));
        EXPECT_EQ(oldJwt, reqs[0].Header("Authorization"));
        EXPECT_EQ("GET", reqs[1].method);
        // Even the dot of the redirect address is encoded, as %2E. The path begins with a single
        // slash although request_uri ended in one.
        EXPECT_EQ("/oauth/authorize?client_id=app%201%26x&redirect_uri=https%3A%2F%2Fapp%2Eexample%2Fcb&"
                  "response_type=code&state=s%20t%261",
                  reqs[1].path);
        // The authorise request must use the jwt that the exchange just stored, not the one read
        // before the call.
        EXPECT_EQ(store->getJwtToken(), reqs[1].Header("Authorization"));
    }
}

TEST_F(OauthTest, FailureRowsAndForeignRequestUris)
{
    const std::string url = m_server.Url();
    // Before a login: no idToken, nothing asked.
    m_server.SetScenario(OauthScenario("code-state"));
    // Has to come before the login below, which stores an idToken for the rest of the test.
    SAnswer a = Call(Request("getCode", url, CodeParam(url)));
    EXPECT_EQ(-3, a.rc);
    EXPECT_EQ("认证错误：未进行身份认证.", a.Member("errMsg"));
    ASSERT_EQ(0, Call(Request("pwdauth", url, kOauthAlice)).rc);

    // With the port of the running fake, a refused row differs from the configured address only in
    // host name, user part or scheme. "localhost" is refused although it leads to the same server,
    // so the host is judged as written.
    const std::string port = std::to_string(m_server.Port());
    struct {
        std::string scenario;
        std::string param;
        int rc;
        // Compared as a prefix because the code-only message goes on with the code itself, of
        // which only the beginning is known here.
        std::string errMsg;  // prefix
        // Only false is checked: such a row must be refused before the token exchange. A true row
        // makes no claim about requests.
        bool asked;          // whether the fake may see any request
    } cases[] = {
        {OauthScenario("no-location"), CodeParam(url), -111, "服务器错误：获取单点登录授权码错误.", true},
        {OauthScenario("code-only"), CodeParam(url), -111, "服务器错误：获取单点登录授权码错误, code= .code-", true},
        {WithScenario(R"("oauth":{"clients":{}})"), CodeParam(url), -111, "服务器错误：获取单点登录授权码错误.", true},
        {WithScenario(R"("replies":{"exchangeToken":{"msg":"m","data":"j"}})"), CodeParam(url), -102,
         "服务器错误：服务器没有返回code", true},
        {OauthScenario("code-state"), R"({"client_id":"a","redirect_uri":"r","state":"s"})", -1,
         "参数错误：没有找到应用request_uri ", false},
        {OauthScenario("code-state"), R"({"request_uri":"x","redirect_uri":"r","state":"s"})", -1,
         "参数错误：没有找到应用client_id ", false},
        {OauthScenario("code-state"), R"({"request_uri":"x","client_id":"a","state":"s"})", -1,
         "参数错误：没有找到应用redirect_uri ", false},
        {OauthScenario("code-state"), R"({"request_uri":"x","client_id":"a","redirect_uri":"r"})", -1,
         "参数错误：没有找到应用state ", false},
        // The tokens go to the configured server only.
        {OauthScenario("code-state"), CodeParam("http://127.0.0.1:" + std::to_string(UnusedPort())), -1,
         "参数错误：request_uri不是认证服务器地址", false},
        {OauthScenario("code-state"), CodeParam("http://localhost:" + port), -1,
         "参数错误：request_uri不是认证服务器地址", false},
        {OauthScenario("code-state"), CodeParam("http://u@127.0.0.1:" + port), -1,
         "参数错误：request_uri不是认证服务器地址", false},
        {OauthScenario("code-state"), CodeParam("https://127.0.0.1:" + port), -1,
         "参数错误：request_uri不是认证服务器地址", false},
        {OauthScenario("code-state"), CodeParam("HTTP://127.0.0.1:" + port + "/"), 0, "", true},
        // An address without a scheme is plain HTTP, as the transfers take it.
        {OauthScenario("code-state"), CodeParam("127.0.0.1:" + port), 0, "", true},
        {OauthScenario("code-state"), CodeParam("127.0.0.1:" + std::to_string(UnusedPort())), -1,
         "参数错误：request_uri不是认证服务器地址", false},
    };
    // The store is not reset between rows, as the two that expect 0 need the idToken from the
    // login above.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.param);
        m_server.SetScenario(c.scenario);
        m_server.ClearRequests();
        a = Call(Request("getCode", url, c.param));
        EXPECT_EQ(c.rc, a.rc) << a.text;
        // An empty prefix is found at 0 in whatever text there is, so for the success rows the
        // return code alone decides.
        EXPECT_EQ(0u, a.Member("errMsg").find(c.errMsg)) << a.text;
        if (!c.asked) {
            EXPECT_TRUE(m_server.Requests().empty());
        }
    }
}

}  // namespace
}  // namespace idtest
