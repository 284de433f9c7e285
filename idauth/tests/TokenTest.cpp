// Token refresh, JWT exchange and idToken check against the fake server,
// which only honours the idTokens and JWTs it issued.
#include <string>
#include <vector>

#include "IdAuthFixture.h"
#include "IdentityAuthentFactory.h"

namespace idtest {
namespace {

const char* const kTokenAlice = R"({"account":"alice","password":"Secret#1","userType":1})";

// The token is pasted in without escaping, so it must not contain quotes or backslashes.
std::string Token(const std::string& idToken) { return R"({"idtoken":")" + idToken + "\"}"; }

using TokenTest = CIdAuthTest;

// One chain of calls: log in, refresh, exchange, check. Each step needs what the one before it
// left behind, so they cannot be reordered: the refresh spends the first idToken, and the exchange
// and the check run on the second.
TEST_F(TokenTest, RefreshExchangeAndCheckTheIssuedTokens)
{
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    // The expiry is deliberately not in the "2027-01-01 08:00:00" form of a login, so any
    // reformatting on the way to the answer or the store would show.
    m_server.SetScenario(WithScenario(R"("refreshed":{"sub":"uuid-alice","exp":"2027/02/01T08:00"})"));
    SAnswer login = Call(Request("pwdauth", m_server.Url(), kTokenAlice));
    ASSERT_EQ(0, login.rc) << login.text;
    const std::string first = login.Member("authResult.identifyToken");

    m_server.ClearRequests();
    // The member name is in capitals here and in small letters in Token(); both must be found.
    SAnswer a = Call(Request("refreshToken", m_server.Url(), R"({"IDTOKEN":")" + first + "\"}"));
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ("刷新成功", a.Member("errMsg"));
    const std::string second = a.Member("authResult.identifyToken");
    EXPECT_NE(first, second);
    // The server's expiry text, character for character.
    EXPECT_EQ("2027/02/01T08:00", a.Member("authResult.idTokenExpireTime"));
    EXPECT_EQ(second, store->GetIdToken());
    EXPECT_EQ("uuid-alice", store->GetUuid());
    EXPECT_EQ("2027/02/01T08:00", store->getTokenExpireTime());
    auto reqs = m_server.Requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("POST", reqs[0].method);
    EXPECT_EQ("/appAuth/uas/refreshToken", reqs[0].path);
    std::vector<std::string> order;
    // Only these three headers are collected, in the order they arrived. Others that the HTTP
    // library adds are ignored, so they cannot upset the comparison.
    for (const auto& h : reqs[0].headers) {
        if (h.first == "idToken" || h.first == "Content-Type" || h.first == "Authorization") order.push_back(h.first);
    }
    EXPECT_EQ((std::vector<std::string>{"idToken", "Content-Type", "Authorization"}), order);
    EXPECT_EQ(first, reqs[0].Header("idToken"));
    // The JWT from the login is sent as it was stored, with its "Bearer " prefix already part of
    // the value.
    EXPECT_EQ("Bearer jwt-1", reqs[0].Header("Authorization"));
    EXPECT_EQ("", reqs[0].body);
    EXPECT_FALSE(reqs[0].HasHeader("Cookie"));

    // The old idToken is spent.
    a = Call(Request("refreshToken", m_server.Url(), Token(first)));
    // For a refresh, the server's code becomes the return value itself, here 2001.
    EXPECT_EQ(2001, a.rc);
    EXPECT_EQ("idToken无效", a.Member("errMsg"));

    // The failed refresh just before used the first token and must not have disturbed the second.
    a = Call(Request("refreshJwtToken", m_server.Url(), Token(second)));
    ASSERT_EQ(0, a.rc) << a.text;
    // The number of the new JWT is left open: it has to start like one and differ from the login's
    // jwt-1.
    EXPECT_EQ(0u, a.Member("authResult.accessToken").find("Bearer jwt-"));
    EXPECT_NE("Bearer jwt-1", a.Member("authResult.accessToken"));
    EXPECT_EQ(a.Member("authResult.accessToken"), store->getJwtToken());
    EXPECT_EQ(second, store->GetIdToken());

    m_server.ClearRequests();
    a = Call(Request("tokenAuth", m_server.Url(), Token(second)));
    EXPECT_EQ(0, a.rc) << a.text;
    EXPECT_EQ("有效", a.Member("errMsg"));
    reqs = m_server.Requests();
    ASSERT_EQ(1u, reqs.size());
    // The sid goes into this query as it is, with its hyphen, unlike the encoded sid%2D1 of the
    // password recovery.
    EXPECT_EQ("/appAuth/uas/checkIdToken?sid=sid-1", reqs[0].path);
    EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
    // A refused token is the server's verdict in the answer.
    a = Call(Request("tokenAuth", m_server.Url(), Token(first)));
    // Code() is checked instead of rc, because for tokenAuth the refusal travels inside the
    // answer.
    EXPECT_EQ(401, a.Code()) << a.text;
    EXPECT_EQ("idToken已失效", a.Member("errMsg"));
}

TEST_F(TokenTest, ReplyAndParameterRows)
{
    // Replies that lack a member give -102, and those whose content cannot be used give -12. The
    // code 4294967296 is 2 to the power of 32: cut to 32 bits it would become 0 and pass for
    // success, so it must be refused. The token with two dots in a row must still yield its
    // expiry.
    struct {
        const char* authType;
        const char* reply;  // the reply of the operation's path, or null for a parameter row
        int rc;
        const char* errMsg;
        const char* expiry;  // the answer's expiry of a successful refresh
    } cases[] = {
        {"refreshToken", nullptr, -1, "参数错误：没有找到idtoken", nullptr},
        {"refreshToken", R"({"code":0})", -102, "服务器错误：服务器没有返回result", nullptr},
        {"refreshToken", R"({"result":{"message":"m"}})", -102, "服务器错误：服务器没有返回code", nullptr},
        {"refreshToken", R"({"result":{"code":0,"idToken":"x"}})", -102, "服务器错误：服务器没有返回 message", nullptr},
        {"refreshToken", R"({"result":{"code":2001,"message":"过期"}})", 2001, "过期", nullptr},
        {"refreshToken", R"({"result":{"code":4294967296,"message":"wide"}})", -12, "服务器错误：服务器返回的数值不是整数",
         nullptr},
        {"refreshToken", R"({"result":{"code":0,"message":"m"}})", -102, "服务器错误：服务器没有返回 idToken", nullptr},
        {"refreshToken", R"({"result":{"code":0,"message":"m","idToken":"h.eyJzdWIiOiJ1IiwiZXhwIjo1fQ.s"}})", -12,
         "token 解析获取过期时间失败.", nullptr},
        {"refreshToken", R"({"result":{"code":0,"message":"m","idToken":"h"}})", -12, "服务器错误：解析服务器返回JSON失败",
         nullptr},
        {"refreshToken",
         R"({"result":{"code":0,"message":"m","idToken":"h..eyJzdWIiOiJ1OSIsImV4cCI6IjIwMjcvMDIvMDFUMDg6MDAifQ.s"}})",
         0, "m", "2027/02/01T08:00"},
        {"refreshJwtToken", R"({"code":0,"data":"j"})", -102, "服务器错误：服务器没有返回msg", nullptr},
        {"refreshJwtToken", R"({"msg":"m","data":"j"})", -102, "服务器错误：服务器没有返回code", nullptr},
        {"refreshJwtToken", R"({"code":3,"msg":"no"})", 3, "no", nullptr},
        {"refreshJwtToken", R"({"code":0,"msg":"m","data":{}})", -102, "服务器错误：服务器没有返回data", nullptr},
        {"tokenAuth", R"({"msg":"x"})", -102, "服务器错误：服务器没有返回result", nullptr},
        {"tokenAuth", R"({"result":{"message":"m"}})", -102, "服务器错误：服务器没有返回code", nullptr},
        {"tokenAuth", R"({"result":{"code":0}})", -102, "服务器错误：服务器没有返回 message", nullptr},
    };
    // The fake server files its replies under the last part of the path, which differs from the
    // operation's name for two of the three: refreshJwtToken calls exchangeToken and tokenAuth
    // calls checkIdToken.
    const std::string paths[] = {"refreshToken", "exchangeToken", "checkIdToken"};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.authType) + " " + (c.reply ? c.reply : "param"));
        std::string path = std::string(c.authType) == "refreshToken"      ? paths[0]
                           : std::string(c.authType) == "refreshJwtToken" ? paths[1]
                                                                          : paths[2];
        // A parameter row sets no scenario, since it is refused before any reply matters.
        if (c.reply != nullptr) m_server.SetScenario(WithScenario("\"replies\":{\"" + path + "\":" + c.reply + "}"));
        // The server never issued the token "t", but a canned reply is given regardless. The
        // parameter row sends the member "token" instead, which must not be taken for "idtoken".
        SAnswer a = Call(Request(c.authType, m_server.Url(), c.reply ? Token("t") : R"({"token":"t"})"));
        EXPECT_EQ(c.rc, a.rc) << a.text;
        EXPECT_EQ(c.errMsg, a.Member("errMsg"));
        if (c.expiry != nullptr) {
            EXPECT_EQ(c.expiry, a.Member("authResult.idTokenExpireTime"));
        }
    }
    // A refresh that fails on its payload keeps the idToken it stored.
    EXPECT_EQ("h..eyJzdWIiOiJ1OSIsImV4cCI6IjIwMjcvMDIvMDFUMDg6MDAifQ.s",
              IdentityAuthentFactory::Instance()->GetIdToken());
    m_server.SetScenario(WithScenario(R"("faults":{"checkIdToken":{"mode":"status","status":500}})"));
    SAnswer a = Call(Request("tokenAuth", m_server.Url(), Token("t")));
    EXPECT_EQ(-12, a.rc);
    // Compared from the start only: the message opens with the full URL, query included, and what
    // follows is left open.
    EXPECT_EQ(0u, a.Member("errMsg").find("服务器错误：URL:" + m_server.Url() + "/appAuth/uas/checkIdToken?sid=sid-1"));
}

}  // namespace
}  // namespace idtest
