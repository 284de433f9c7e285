// The identity-server session and its login method against a recording
// stand-in of the identity library: the requests they write, how they read
// the replies, the token's copy-out, expiry check and timer, logout,
// password change and OAuth2 codes.
#include <gtest/gtest.h>

#include <qg_testing/LoopbackListener.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <string>
#include <thread>

#include "AuthTestKit.h"
#include "SSLSessionFixture.h"
#include "TerminalCMD.h"
#include "UasAuthMethod.h"
#include "UasAuthServer.h"
#include "UasErrorTransfer.h"
#include "UasTestDouble.h"
#include "UasTokenTimers.h"
#include "v4_error.h"

namespace uastest {
namespace {

// The address the expected requests are written with; the session's is a
// listening port of this test (address selection probes it).
const char* const kUrl = "127.0.0.1:8443";

// A session whose timer key a test can read.
class CUasProbeSession : public UasAuthServer {
public:
    using UasAuthServer::UasAuthServer;
    // Reads the key under the session's own timer lock, as the key can change on another thread. A
    // value of 0 means that no expiry timer is set.
    uintptr_t TimerKey()
    {
        std::lock_guard<std::mutex> g(m_timerLock);
        return m_timerKey;
    }
};

// Fills the name, password, pin, SMS code and token whatever the auth type is, so the request
// tests also show that a login type writes only the fields it needs. The password holds a quote so
// that JSON escaping is tested: p"w must be sent as p\"w.
_st_UserCredential UasCredential(int authType)
{
    _st_UserCredential c;
    c.nSvcType = SVC_UAS;
    c.nAuthType = authType;
    snprintf(c.szUserName, sizeof(c.szUserName), "%s", "alice");
    snprintf(c.szPassword, sizeof(c.szPassword), "%s", "p\"w");
    snprintf(c.szPin, sizeof(c.szPin), "%s", "1234");
    snprintf(c.szSmsCode, sizeof(c.szSmsCode), "%s", "8392");
    c.strToken = "tok-1";
    return c;
}

// Builds a successful login or refresh reply. Both values are pasted in unescaped, so they must
// not hold quotes or backslashes.
std::string TokenReply(const std::string& token, const std::string& expire)
{
    return R"({"errcode":0,"errMsg":"ok","authResult":{"identifyToken":")" + token + R"(","idTokenExpireTime":")" +
           expire + R"("}})";
}

// The local time text of t, as the identity server writes expiries.
std::string LocalText(time_t t)
{
    // The conversion follows the process's current TZ, so a test that changes the zone must do so
    // before it calls this, or the text and the session's reading of it would differ.
    struct tm tmv;
    localtime_r(&t, &tmv);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tmv);
    return text;
}

class CUasSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        authtest::ResetGateways();
        // Port 0 means that the listener could not open, and no session could then find a
        // reachable address.
        ASSERT_NE(0, m_listener.Port());
        m_addr = m_listener.Address();
    }
    void TearDown() override
    {
        // Sessions are released before the gateways they were built from are reset. A test that
        // releases a session itself must first take it off this list.
        for (UasAuthServer* s : m_sessions) s->Release();
        authtest::ResetGateways();
    }
    // text with the test's address in place of kUrl.
    std::string Req(std::string text) const
    {
        size_t at = text.find(kUrl);
        if (at != std::string::npos) text.replace(at, strlen(kUrl), m_addr);
        return text;
    }
    CUasProbeSession* Session(uint32_t flags = 0)
    {
        // The gateway's name comes from the number of sessions made so far: the first is "uas0",
        // which the OAuth2 test names as its server.
        AuthServerInfo* info = authtest::AddGateway("uas" + std::to_string(m_sessions.size()), SVC_UAS, {m_addr}, flags);
        auto* s = new CUasProbeSession(info);
        m_sessions.push_back(s);
        return s;
    }
    // A logged-in session holding token and expire.
    CUasProbeSession* LoggedIn(const std::string& token, const std::string& expire)
    {
        CUasProbeSession* s = Session();
        m_lib.Reply("pwdauth", TokenReply(token, expire));
        _st_UserCredential c = UasCredential(PWD_TYPE_FOR_TEST);
        IAuthMethodPTR m = std::make_shared<CUasAuthMethod>(&c);
        // EXPECT is used here because gtest's ASSERT macros return without a value and so don't
        // compile in a function that returns one.
        EXPECT_EQ(0, s->Login(m));
        EXPECT_TRUE(s->IsAuthed());
        // Drops the login's own request, so that a test counts only what is sent after the login.
        m_lib.ClearRequests();
        return s;
    }
    // Joins the token and its expiry with a bar so that one comparison covers both; "|" alone
    // means that both are empty. The copy-out must succeed even then.
    static std::string Token(UasAuthServer* s)
    {
        char token[512] = {0}, expire[64] = {0};
        int len = sizeof(token), expireLen = sizeof(expire);
        EXPECT_EQ(0, s->GetToken(token, len, expire, expireLen));
        return std::string(token) + "|" + expire;
    }
    // Auth type 2 sends a "pwdauth" request, the type LoggedIn scripts its reply for. The two must
    // be changed together.
    static const int PWD_TYPE_FOR_TEST = 2;
    CUasLibraryDouble m_lib;
    std::vector<UasAuthServer*> m_sessions;
    qg_testing::CLoopbackListener m_listener;
    std::string m_addr;
};

// Checks the two steps from a reply to a client error. Known server codes have their own errors, 0
// stays 0, and other codes, positive or negative, become -251. A reply counts as success only if
// "errcode" is the number 0: the text "0", a missing code and an array all give -251.
TEST(UasErrorTransferTest, CodesAndReplies)
{
    const struct {
        int code;
        int expected;
    } codes[] = {{1013, -507}, {1011, -505}, {1012, -506}, {1001, -302}, {0, 0}, {1002, -251}, {-1, -251}, {-10, -251}};
    for (const auto& row : codes) EXPECT_EQ(row.expected, UasErrorTransfer(row.code)) << row.code;

    const struct {
        const char* reply;
        int expected;
        int raw;
    } replies[] = {
        {R"({"errcode":1011})", -505, 1011},
        {R"({"errcode":0})", 0, 0},
        {R"({"errMsg":"no code"})", -251, 0},
        {R"({"errcode":"0"})", -251, 0},
        {"[]", -251, 0},
    };
    for (const auto& row : replies) {
        neb::CJsonObject reply;
        reply.Parse(row.reply);
        // Starts at a value that no row expects, so a call that leaves the raw code unset is
        // noticed. A reply without a readable code must set it to 0.
        int raw = 77;
        EXPECT_EQ(row.expected, UasReplyError(reply, raw)) << row.reply;
        EXPECT_EQ(row.raw, raw) << row.reply;
    }
}

TEST_F(CUasSessionTest, LoginRequestOfEachAuthType)
{
    const struct {
        int authType;
        uint32_t flags;
        std::string token;
        const char* request;
    } rows[] = {
        {1, AUTHSERVER_FLAG_ENABLE_HTTPS, "tok-1",
         R"({"authParam":{"pin":"1234","userType":1,"serverType":1},"authType":"certauth","authUrl":"https://127.0.0.1:8443","timeout":0})"},
        {2, 0, "tok-1",
         R"({"authParam":{"account":"alice","password":"p\"w","userType":1},"authType":"pwdauth","authUrl":"127.0.0.1:8443","timeout":0})"},
        {20, AUTHSERVER_FLAG_ENABLE_HTTPS, "tok-1",
         R"({"authParam":{"account":"alice","password":"p\"w","code":"8392"},"authType":"PwdWithSms","authUrl":"https://127.0.0.1:8443"})"},
        {21, 0, "tok-1",
         R"({"authParam":{"account":"alice","password":"p\"w","pin":"1234","serverType":1},"authType":"PwdWithCert","authUrl":"127.0.0.1:8443"})"},
        {22, 0, "tok-1", R"({"authParam":{"idtoken":"tok-1"},"authType":"refreshToken","authUrl":"127.0.0.1:8443"})"},
        {22, 0, "", R"({"authParam":{"idtoken":""},"authType":"refreshToken","authUrl":"127.0.0.1:8443"})"},
    };
    for (const auto& row : rows) {
        // The flags belong to the gateway, so every row needs a session of its own.
        UasAuthServer* s = Session(row.flags);
        _st_UserCredential c = UasCredential(row.authType);
        c.strToken = row.token;
        CUasAuthMethod method(&c);
        m_lib.ClearRequests();
        EXPECT_EQ(0, method.DoAuth(s)) << row.authType;
        // The method reports 19 for every row: its own type, not the one in the credential.
        EXPECT_EQ(19, method.getAuthType());
        ASSERT_EQ(1u, m_lib.Requests().size()) << row.authType;
        EXPECT_EQ(Req(row.request), m_lib.Requests()[0]) << row.authType;
    }
}

// Covers the checks made before a request is written: the auth type, the session pointer and the
// server's address. Type 19 is refused in a credential although it is what the method itself
// reports, and 23 lies just above the highest accepted type.
TEST_F(CUasSessionTest, LoginRefusedBeforeSending)
{
    UasAuthServer* s = Session();
    for (int authType : {0, 3, 5, 19, 23}) {
        _st_UserCredential c = UasCredential(authType);
        CUasAuthMethod method(&c);
        EXPECT_EQ(V4_E_AUTH_TYPE_ERROR, method.DoAuth(s)) << authType;
        EXPECT_STREQ("认证类型错误", method.m_ErrorBuf);
    }
    _st_UserCredential c = UasCredential(2);
    CUasAuthMethod method(&c);
    EXPECT_EQ(V4_E_PARAMETER_INVALID, method.DoAuth(nullptr));
    EXPECT_STREQ("参数错误", method.m_ErrorBuf);
    // A server without addresses.
    AuthServerInfo* bare = authtest::AddGateway("bare", SVC_UAS, {});
    auto* noAddr = new UasAuthServer(bare);
    // Built without the Session helper, so it must be put on the list by hand for TearDown to
    // release it.
    m_sessions.push_back(noAddr);
    EXPECT_EQ(V4_E_CONNECT_GATEWAY_FAIL, method.DoAuth(noAddr));
    EXPECT_EQ(std::string("连接服务器\"") + noAddr->tostring() + "\"失败", method.m_ErrorBuf);
    // Checked once at the end: no refusal in the whole test may have reached the library.
    EXPECT_TRUE(m_lib.Requests().empty());
}

// Calls DoAuth on the method itself, so the session's login state plays no part and one session
// serves all the rows. The return value and m_ErrorNo must agree. On success the error text is
// empty even if the server sent "ok", and a success without "authResult" leaves the result empty.
TEST_F(CUasSessionTest, LoginReplyRead)
{
    // Longer than the method's error text can hold: of the 300 characters, the first 255 must come
    // back.
    const std::string longMsg(300, 'm');
    const struct {
        std::string reply;
        int error;
        std::string errorText;
        std::string authResult;
    } rows[] = {
        {TokenReply("t1", "2031-01-01 00:00:00"), 0, "", R"({"identifyToken":"t1","idTokenExpireTime":"2031-01-01 00:00:00"})"},
        {R"({"errcode":0,"errMsg":"ok"})", 0, "", ""},
        {R"({"errcode":1011,"errMsg":"bad password"})", -505, "bad password", ""},
        {R"({"errcode":1012,"errMsg":"expired"})", -506, "expired", ""},
        {R"({"errcode":1013,"errMsg":"initial"})", -507, "initial", ""},
        {R"({"errcode":1001,"errMsg":"pin"})", -302, "pin", ""},
        {R"({"errcode":-10,"errMsg":"server down"})", -251, "server down", ""},
        {R"({"errcode":1011,"errMsg":")" + longMsg + "\"}", -505, longMsg.substr(0, 255), ""},
        // Neither a reply without its code nor no reply at all is a login.
        {R"({"errMsg":"ok","authResult":{"identifyToken":"t2"}})", -251, "ok", ""},
        {"<none>", -251, v4_err_desp(-251), ""},
    };
    UasAuthServer* s = Session();
    for (const auto& row : rows) {
        m_lib.Reply("pwdauth", row.reply);
        _st_UserCredential c = UasCredential(2);
        // A new method for each row, so that no error or result of the row before can pass for
        // this one's.
        CUasAuthMethod method(&c);
        EXPECT_EQ(row.error, method.DoAuth(s)) << row.reply;
        EXPECT_EQ(row.error, method.m_ErrorNo) << row.reply;
        EXPECT_EQ(row.errorText, method.m_ErrorBuf) << row.reply;
        EXPECT_EQ(row.authResult, method.m_authResult) << row.reply;
    }
}

// The lengths passed in are buffer sizes and must leave room for the closing zero. The token has
// 10 characters, so 11 is enough and 10 gives -7 with nothing written. The token is copied before
// the expiry is checked: with 11 and 19, the 19-character expiry fails but the token is already in
// the caller's buffer. Neither length is changed by the call.
TEST_F(CUasSessionTest, TokenCopyOut)
{
    const std::string token = "T123456789";
    const std::string expire = "2031-02-03 04:05:06";
    UasAuthServer* s = LoggedIn(token, expire);
    const int tokenLen = static_cast<int>(token.size());
    const int expireLen = static_cast<int>(expire.size());
    const struct {
        int len;
        int expireLen;
        int ret;
        std::string token;
        std::string expire;
    } rows[] = {
        {tokenLen + 1, expireLen + 1, 0, token, expire},
        {64, 64, 0, token, expire},
        {tokenLen, 64, -7, "", ""},
        {tokenLen + 1, expireLen, -7, token, ""},
        {0, 64, -7, "", ""},
    };
    for (const auto& row : rows) {
        char tbuf[80], ebuf[80];
        // The 'x' filling shows which bytes the call wrote. The expiry buffer starts zeroed
        // instead, so an untouched one reads as an empty string.
        memset(tbuf, 'x', sizeof(tbuf));
        memset(ebuf, 0, sizeof(ebuf));
        // Ends the filled buffer so that it can be compared as a string even if the call writes
        // nothing.
        tbuf[sizeof(tbuf) - 1] = 0;
        int len = row.len, elen = row.expireLen;
        EXPECT_EQ(row.ret, s->GetToken(tbuf, len, ebuf, elen)) << row.len;
        EXPECT_EQ(row.len, len);
        EXPECT_EQ(row.expireLen, elen);
        EXPECT_EQ(row.expire, ebuf) << row.len;
        if (!row.token.empty()) {
            EXPECT_EQ(row.token, tbuf);
            // The rest of the caller's length is zeroed, nothing beyond it.
            for (int i = tokenLen; i < row.len; ++i) EXPECT_EQ(0, tbuf[i]) << i;
            // The rows that get here have lengths of 11 and 64, so this index stays below the zero
            // set at the end of the 80-byte buffer.
            EXPECT_EQ('x', tbuf[row.len]);
        } else {
            EXPECT_EQ('x', tbuf[0]) << row.len;
        }
    }
    int len = 8, elen = 8;
    // With null buffers the call succeeds although a size of 8 is too small for either value.
    EXPECT_EQ(0, s->GetToken(nullptr, len, nullptr, elen));
}

// A session that is logged in refuses another login without asking the server, and its error text
// is the plain description of the code. Once the login state is cleared, the attempt reaches the
// library, and its failure must leave the token and expiry as they were.
TEST_F(CUasSessionTest, SecondLoginKeepsTokenOutOfTheErrorText)
{
    UasAuthServer* s = LoggedIn("SECRET-TOKEN", "2031-02-03 04:05:06");
    _st_UserCredential c = UasCredential(2);
    IAuthMethodPTR m = std::make_shared<CUasAuthMethod>(&c);
    EXPECT_EQ(V4_E_QUILLGATE_HAS_LOGINED, s->DoLogin(m));
    char err[256];
    s->getErrorInfo(err, sizeof(err));
    EXPECT_EQ(v4_err_desp(V4_E_QUILLGATE_HAS_LOGINED), err);
    EXPECT_EQ(std::string::npos, std::string(err).find("SECRET"));
    EXPECT_TRUE(m_lib.Requests().empty());

    // A failed login keeps the token of the earlier one.
    s->setAuthed(false);
    m_lib.Reply("pwdauth", R"({"errcode":1011,"errMsg":"bad password"})");
    EXPECT_EQ(-505, s->DoLogin(m));
    EXPECT_EQ("SECRET-TOKEN|2031-02-03 04:05:06", Token(s));
    // The session holds the method of the latest attempt, even though that attempt failed.
    EXPECT_EQ(m.get(), s->GetAuthMethod().get());
    IAuthMethodPTR none;
    EXPECT_EQ(V4_E_PARAMETER_INVALID, s->DoLogin(none));
}

// The refresh window is 0 to 14400 seconds before expiry, both ends included (4 * 3600 = 14400).
// One second more is too early, and a token that expired a second ago is no longer refreshed. The
// summer rows guard the reading of local time: an hour's error would turn 14401 into 10801 and
// refresh too soon, or 14400 into 18000 and not refresh at all.
TEST_F(CUasSessionTest, ExpiryCheckRefreshesInTheLastFourHours)
{
    const char* const summer = "CET-1CEST,M3.5.0,M10.5.0/3";
    const struct {
        const char* zone;
        const char* now;
        long left;
        bool refreshed;
    } rows[] = {
        {"UTC0", "2026-01-15 12:00:00", 14400, true},
        {"UTC0", "2026-01-15 12:00:00", 14401, false},
        {"UTC0", "2026-01-15 12:00:00", 0, true},
        {"UTC0", "2026-01-15 12:00:00", -1, false},
        {summer, "2026-07-01 12:00:00", 14400, true},
        {summer, "2026-07-01 12:00:00", 14401, false},
        {summer, "2026-07-01 12:00:00", 0, true},
        {summer, "2026-07-01 12:00:00", -1, false},
        {summer, "2026-01-15 12:00:00", 14400, true},
    };
    const char* oldZone = getenv("TZ");
    // The value is copied because setenv may overwrite or free the text that getenv returned.
    const std::string saved = oldZone ? oldZone : "";
    for (const auto& row : rows) {
        setenv("TZ", row.zone, 1);
        // localtime_r need not look at TZ again by itself, so the new zone is loaded before a time
        // is converted.
        tzset();
        time_t now = UasAuthServer::StrToDatetime(row.now);
        ASSERT_NE(static_cast<time_t>(-1), now);
        const std::string expire = LocalText(now + row.left);
        UasAuthServer* s = LoggedIn("old", expire);
        m_lib.Reply("refreshToken", TokenReply("new", "2031-01-01 00:00:00"));
        // The check returns 0 whether it refreshes or not, so the recorded requests and the token
        // are what tell the two cases apart.
        EXPECT_EQ(0, s->CheckTokenAt(now));
        std::vector<std::string> sent = m_lib.Requests();
        EXPECT_EQ(row.refreshed ? 1u : 0u, sent.size()) << row.zone << " " << row.now << " " << row.left;
        if (row.refreshed && sent.size() == 1) {
            EXPECT_EQ(Req(R"({"authParam":{"idtoken":"old"},"authType":"refreshToken","authUrl":"127.0.0.1:8443"})"), sent[0]);
            EXPECT_EQ("new|2031-01-01 00:00:00", Token(s));
        } else {
            EXPECT_EQ("old|" + expire, Token(s));
        }
    }
    // TZ belongs to the whole process. It is put back for later tests, and removed if it was not
    // set before, since an empty TZ is not the same as none.
    if (oldZone) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

// The first rows expire in 60 seconds and so are always due. A reply with only a new token
// replaces the token and keeps the old expiry; an error code, a missing code or no reply changes
// neither, even if a token came with it. An expiry that can't be read, such as a date without a
// time, sends nothing. CheckToken returns 0 in all cases.
TEST_F(CUasSessionTest, RefreshRepliesAndUnreadableExpiry)
{
    const time_t now = time(nullptr);
    const std::string soon = LocalText(now + 60);
    const struct {
        std::string expire;
        std::string reply;
        bool sent;
        std::string after;
    } rows[] = {
        {soon, TokenReply("new", "2031-01-01 00:00:00"), true, "new|2031-01-01 00:00:00"},
        {soon, R"({"errcode":0,"authResult":{"identifyToken":"new"}})", true, "new|" + soon},
        {soon, R"({"errcode":1002,"errMsg":"no","authResult":{"identifyToken":"new"}})", true, "old|" + soon},
        {soon, R"({"errMsg":"ok","authResult":{"identifyToken":"new"}})", true, "old|" + soon},
        {soon, "<none>", true, "old|" + soon},
        {"soon", TokenReply("new", "x"), false, "old|soon"},
        {"2031-01-01", TokenReply("new", "x"), false, "old|2031-01-01"},
        {"", TokenReply("new", "x"), false, "old|"},
    };
    for (const auto& row : rows) {
        UasAuthServer* s = LoggedIn("old", row.expire);
        m_lib.Reply("refreshToken", row.reply);
        EXPECT_EQ(0, s->CheckToken()) << row.reply;
        EXPECT_EQ(row.sent ? 1u : 0u, m_lib.Requests().size()) << row.expire;
        EXPECT_EQ(row.after, Token(s)) << row.reply;
    }
}

TEST_F(CUasSessionTest, Logout)
{
    // Not logged in: nothing is sent and the token stays.
    UasAuthServer* s = LoggedIn("tok", "2031-01-01 00:00:00");
    s->setAuthed(false);
    EXPECT_EQ(0, s->DoLogout(false));
    EXPECT_TRUE(m_lib.Requests().empty());
    EXPECT_EQ("tok|2031-01-01 00:00:00", Token(s));

    // The local logout is complete whatever the server answers: a refusal or no reply still gives
    // 0 and clears the token, the expiry, the timer key and the login state.
    for (const char* reply : {R"({"errcode":0,"errMsg":"ok"})", R"({"errcode":1002,"errMsg":"refused"})", "<none>"}) {
        CUasProbeSession* ps = LoggedIn("tok", "2031-01-01 00:00:00");
        m_lib.Reply("logout", reply);
        EXPECT_EQ(0, ps->Logout(false)) << reply;
        ASSERT_EQ(1u, m_lib.Requests().size());
        EXPECT_EQ(Req(R"({"authType":"logout","authUrl":"127.0.0.1:8443"})"), m_lib.Requests()[0]);
        EXPECT_EQ("|", Token(ps)) << reply;
        EXPECT_EQ(0u, ps->TimerKey());
        EXPECT_FALSE(ps->IsAuthed());
    }
}

// A successful change empties the token and expiry but leaves the session logged in; a failed one
// keeps them. The server's message becomes the session's error text even on success ("changed"),
// and without a reply the text is the description of -251.
TEST_F(CUasSessionTest, PasswordChange)
{
    const struct {
        std::string reply;
        int ret;
        std::string errorText;
        std::string tokenAfter;
    } rows[] = {
        {R"({"errcode":0,"errMsg":"changed"})", 0, "changed", "|"},
        {R"({"errcode":1011,"errMsg":"old password wrong"})", -505, "old password wrong", "tok|2031-01-01 00:00:00"},
        {R"({"errMsg":"what"})", -251, "what", "tok|2031-01-01 00:00:00"},
        {"<none>", -251, v4_err_desp(-251), "tok|2031-01-01 00:00:00"},
    };
    for (const auto& row : rows) {
        UasAuthServer* s = LoggedIn("tok", "2031-01-01 00:00:00");
        m_lib.Reply("changePwd", row.reply);
        stChangePwd req;
        snprintf(req.szName, sizeof(req.szName), "%s", "alice");
        snprintf(req.szOldPwd, sizeof(req.szOldPwd), "%s", "old");
        snprintf(req.szNewPwd, sizeof(req.szNewPwd), "%s", "new");
        EXPECT_EQ(row.ret, s->ChangePwd(req)) << row.reply;
        ASSERT_EQ(1u, m_lib.Requests().size());
        EXPECT_EQ(Req(R"({"authParam":{"account":"alice","oldpassword":"old","newpassword":"new","userType":1,)"
                      R"("serverType":1},"authType":"changePwd","authUrl":"127.0.0.1:8443"})"),
                  m_lib.Requests()[0]);
        char err[256];
        s->getErrorInfo(err, sizeof(err));
        EXPECT_EQ(row.errorText, err) << row.reply;
        EXPECT_EQ(row.tokenAfter, Token(s)) << row.reply;
        // The login state does not change.
        EXPECT_TRUE(s->IsAuthed());
    }
}

// The call returns only the code, so a caller learns of an error from the session's error number.
// An empty code with error 0 is possible, when the server reports success without a code. A code
// in a reply that lacks "errcode" is dropped. No login is needed first.
TEST_F(CUasSessionTest, Oauth2Code)
{
    // The longest code that is returned whole. With "xyz" added it has 514 characters and is cut
    // back to these 511.
    const std::string code511(511, 'c');
    const struct {
        std::string reply;
        std::string code;
        int error;
        std::string errorText;
    } rows[] = {
        {R"({"errcode":0,"errMsg":"ok","authResult":{"code":"C-42"}})", "C-42", 0, "before"},
        {R"({"errcode":0,"errMsg":"ok"})", "", 0, "before"},
        {R"({"errcode":1002,"errMsg":"client unknown"})", "", -251, "client unknown"},
        {R"({"errMsg":"ok","authResult":{"code":"C-42"}})", "", -251, "ok"},
        {R"({"errcode":0,"authResult":{"code":")" + code511 + "\"}}", code511, 0, "before"},
        {R"({"errcode":0,"authResult":{"code":")" + code511 + "xyz\"}}", code511, 0, "before"},
    };
    UasAuthServer* s = Session();
    for (const auto& row : rows) {
        m_lib.Reply("getCode", row.reply);
        m_lib.ClearRequests();
        // Sets a known error first. A success must reset the number to 0 but leave the text
        // "before"; a failure must replace both.
        s->setErrorInfo("before", -1);
        // "SvrId" and "Extra" must not show up in the request, while "request_uri", which is not
        // given here, is written as an empty string.
        EXPECT_EQ(row.code, s->GetOauth2Code(R"({"SvrId":"uas0","ClientId":"app","RedirectUri":"http://r/",)"
                                             R"("State":"s1","Extra":"x"})"))
            << row.reply;
        ASSERT_EQ(1u, m_lib.Requests().size());
        EXPECT_EQ(Req(R"({"authParam":{"client_id":"app","redirect_uri":"http://r/","request_uri":"","state":"s1"},)"
                      R"("authType":"getCode","authUrl":"127.0.0.1:8443"})"),
                  m_lib.Requests()[0]);
        EXPECT_EQ(row.error, s->getErrorNo()) << row.reply;
        char err[256];
        s->getErrorInfo(err, sizeof(err));
        EXPECT_EQ(row.errorText, err) << row.reply;
    }
}

// The timer callback gets a key, not a session pointer, so a late tick looks up the key and finds
// nothing instead of reaching a dead session. The test calls the callback directly rather than
// wait for the loop.
TEST_F(CUasSessionTest, ExpiryTimerLifetime)
{
    // No event loop: the login stands without its timer.
    CUasProbeSession* lone = LoggedIn("tok", "2031-01-01 00:00:00");
    EXPECT_EQ(0u, lone->TimerKey());

    // The loop has to run before the next login, since a login without one sets no timer.
    ssltest::WorkerLoop loop;
    const time_t now = time(nullptr);
    m_lib.Reply("refreshToken", TokenReply("new", LocalText(now + 60)));
    CUasProbeSession* s = LoggedIn("tok", LocalText(now + 60));
    const uintptr_t first = s->TimerKey();
    ASSERT_NE(0u, first);
    // A tick of the timer in place refreshes.
    CheckTokenTimeout(nullptr, -1, 0, reinterpret_cast<void*>(first));
    EXPECT_EQ(1u, m_lib.Requests().size());

    // A new login deletes the old timer: its ticks find no session.
    s->setAuthed(false);
    IAuthMethodPTR m;
    _st_UserCredential c = UasCredential(2);
    m = std::make_shared<CUasAuthMethod>(&c);
    m_lib.Reply("pwdauth", TokenReply("tok", LocalText(now + 60)));
    ASSERT_EQ(0, s->DoLogin(m));
    const uintptr_t second = s->TimerKey();
    EXPECT_NE(first, second);
    m_lib.ClearRequests();
    CheckTokenTimeout(nullptr, -1, 0, reinterpret_cast<void*>(first));
    EXPECT_TRUE(m_lib.Requests().empty());

    // Stopping waits for a tick that runs: the session is gone only after it.
    m_lib.HoldNext();
    std::thread tick([second] { CheckTokenTimeout(nullptr, -1, 0, reinterpret_cast<void*>(second)); });
    // Makes sure the tick is inside its request before the stop begins; otherwise the stop could
    // win and there would be nothing to wait for.
    m_lib.WaitHeld();
    std::atomic<bool> tickDone{false};
    bool doneWhenStopped = false;
    std::thread stopper([&] {
        s->StopCheckTokenExpireTimer();
        // Read as soon as the stop returns: false means that it came back while the tick was still
        // held.
        doneWhenStopped = tickDone.load();
    });
    // Gives a stop that doesn't wait the time to return and read false. The flag is then set
    // before the tick is let go, so a stop that does wait always reads true.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tickDone = true;
    m_lib.Release();
    tick.join();
    stopper.join();
    EXPECT_TRUE(doneWhenStopped);
    m_lib.ClearRequests();
    CheckTokenTimeout(nullptr, -1, 0, reinterpret_cast<void*>(second));
    EXPECT_TRUE(m_lib.Requests().empty());

    // A destroyed session's timer ticks into nothing.
    CUasProbeSession* gone = LoggedIn("tok", LocalText(now + 60));
    // The key is saved now because the session can't be asked for it after its release.
    const uintptr_t goneKey = gone->TimerKey();
    ASSERT_NE(0u, goneKey);
    // LoggedIn put this session last on the list. It is taken off so that TearDown doesn't release
    // it a second time.
    m_sessions.pop_back();
    gone->Release();
    CheckTokenTimeout(nullptr, -1, 0, reinterpret_cast<void*>(goneKey));
    EXPECT_TRUE(m_lib.Requests().empty());
}

}  // namespace
}  // namespace uastest
