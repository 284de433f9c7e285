// Commands 23 and 24 against the simulated gateway: the fingerprint key a
// logged-in gateway issues, its deletion, and every refusal as a status
// with the error text.
#include <CJsonObject.hpp>

#include <string>

#include "HandlerRun.h"
#include "SSLSessionFixture.h"

using uicmdtest::Answer;
using uicmdtest::Ask;

namespace {

class FingerKeyCommandTest : public ssltest::SSLAuthServerTest {
protected:
    void TearDown() override
    {
        // The client service is a singleton that outlives the test, and the tests set this flag by
        // hand. Left set, it would make the next test start as if a login had taken place.
        CAuthClientService::Instance()->m_bAuthed = false;
        SSLAuthServerTest::TearDown();
    }
    // Returns an empty text both when the body is not JSON and when it lacks the member, so a
    // check for a non-empty result covers both.
    static std::string ErrorInfo(const Answer& a)
    {
        neb::CJsonObject o(a.frame.body);
        std::string text;
        o.Get("ErrorInfo", text);
        return text;
    }
};

TEST_F(FingerKeyCommandTest, RequestAndDeleteTheKey)
{
    // The lists are used up in order, one answer for each request that reaches the gateway: "39"
    // serves command 23 and "40" serves command 24. The second entry of each list is the refusal
    // behind the -600 and -625 cases.
    Start(R"({"39": [{"key": "k3y-Secret"}, {"status": "0x12345678"}],
              "40": [{}, {"status": "0xFFDDEEF0"}]})");
    authtest::AddGateway("dead", 1, {"127.0.0.1:1"});
    const char* ask23 = R"({"SvrId":"ssl1","DeviceID":"ABC","DeviceName":"PC-1"})";
    // No gateway logged in yet.
    Answer a = Ask(23, "", ask23, 10000);
    ASSERT_TRUE(a.replied);
    EXPECT_EQ(a.frame.status, V4_E_NOT_AUTH_SUCCESS);
    EXPECT_FALSE(ErrorInfo(a).empty());

    // The session as a login leaves it, known to the client service.
    m_session->AddRef();
    ASSERT_TRUE(CAuthClientService::Instance()->AddAuthServer(m_session));
    // No login is run here. Its results are set by hand: the session's own status, the
    // service-wide flag, and the user id that the success reply returns as "UserUUID".
    m_session->m_AuthStatus = E_SVR_AS_AUTHED;
    CAuthClientService::Instance()->m_bAuthed = true;
    m_session->setUserUUID("uuid-1");
    struct Case {
        int code;
        const char* body;
        int status;
        // An empty text asks only for some non-empty error text; any other text must match
        // exactly.
        const char* errorInfo;  // null: the success reply
    } cases[] = {
        {23, ask23, 0, nullptr},
        {23, ask23, -600, "当前服务器不支持指纹认证"},
        {23, R"({"SvrId":"nope","DeviceID":"ABC","DeviceName":"PC-1"})", V4_E_FIND_SERVER_FAILED, ""},
        {23, R"({"SvrId":"dead","DeviceID":"ABC","DeviceName":"PC-1"})", V4_E_NOT_AUTH_SUCCESS, ""},
        {23, nullptr, V4_E_PARAMETER_INVALID, ""},
        {24, R"({"SvrId":"ssl1","UserUUID":"uuid-1","DeviceID":"ABC"})", 0, nullptr},
        {24, R"({"SvrId":"ssl1","UserUUID":"uuid-1","DeviceID":"ABC"})", -625, ""},
        {24, nullptr, -1, ""},
    };
    // The order of the cases matters, because it decides which scripted answer each one meets.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + (c.body ? c.body : "(none)") + " " + std::to_string(c.status));
        TrustCa();
        a = Ask(c.code, "", c.body, 10000);
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(a.frame.code, c.code);
        EXPECT_EQ(a.frame.status, c.status);
        // Only the key request has a body on success; a successful deletion answers with an empty
        // one.
        if (c.errorInfo == nullptr && c.code == 23) {
            EXPECT_EQ(a.frame.body, R"({"SvrId":"ssl1","UserUUID":"uuid-1","UserFingerKey":"k3y-Secret"})");
        } else if (c.errorInfo == nullptr) {
            EXPECT_EQ(a.frame.body, "");
        } else if (c.errorInfo[0] != '\0') {
            EXPECT_EQ(ErrorInfo(a), c.errorInfo);
        } else {
            EXPECT_FALSE(ErrorInfo(a).empty()) << a.frame.body;
        }
    }
    std::string rec = Records();
    // Each text is sent as a two-byte length that counts the closing zero, then its bytes: "PC-1"
    // counts 5 and "ABC" counts 4. The opening quote in the second search keeps it from matching
    // the tail of the first value.
    EXPECT_NE(rec.find("\"hex\": \"000550432d3100000441424300\""), std::string::npos);
    EXPECT_NE(rec.find("\"hex\": \"000441424300\""), std::string::npos);
}

}  // namespace

namespace {

// A gateway that does not know the deletion is named as such, as it is for
// the request.
TEST_F(FingerKeyCommandTest, DeletionRefusedByAGatewayWithoutFingerprintLogin)
{
    // The deletion meets the same gateway status that the key request meets in its second scripted
    // answer, and the same error text is expected.
    Start(R"({"40": [{"status": "0x12345678"}]})");
    m_session->AddRef();
    ASSERT_TRUE(CAuthClientService::Instance()->AddAuthServer(m_session));
    m_session->m_AuthStatus = E_SVR_AS_AUTHED;
    CAuthClientService::Instance()->m_bAuthed = true;
    TrustCa();
    Answer a = Ask(24, "", R"({"SvrId":"ssl1","UserUUID":"u","DeviceID":"ABC"})", 10000);
    ASSERT_TRUE(a.replied);
    EXPECT_EQ(24, a.frame.code);
    EXPECT_EQ(V4_E_GATEWAY_UNKOWN_ERROR, a.frame.status);
    EXPECT_EQ("当前服务器不支持指纹认证", ErrorInfo(a));
}

}  // namespace
