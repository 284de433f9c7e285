// The identity-server actions, commands 27 and 28, the certificate-pair
// actions and the password change, against recording doubles of the two
// server libraries: the request each handler builds, and how each library
// answer becomes the reply.
#include "AuthTestKit.h"
#include "CertManagerAuthServer.h"
#include "HandlerRun.h"
#include "SSLSessionFixture.h"
#include "ServerLibraries.h"
#include "ChannelBase.h"
#include "TerminalCMD.h"
#include "v4_error.h"

#include <CJsonObject.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using uicmdtest::Answer;
using uicmdtest::Ask;

namespace {

// What the library double was asked, and what it answers next.
struct SLibraryRecorder {
    // The JSON of each call in order. The loops clear it before every case, so its size is the
    // number of library calls that case made.
    std::vector<std::string> requests;
    // Kept apart from the "errcode" inside the result text, so a test can make the two disagree.
    int rc = 0;
    // When false, the caller's result pointer is left untouched, which plays a library that gives
    // no answer.
    bool giveResult = true;
    std::string result;
};

// Global because the library table holds plain function pointers, which can't carry a test object
// with them.
SLibraryRecorder g_identityRecorder;

// Records the request, then hands out a heap copy of the scripted text. The copy belongs to the
// caller, who gives it back through IdentityDoubleRelease; strdup and free have to stay paired. A
// null request is stored as "(null)" so that it still counts as a call.
int IdentityDoubleRequest(const char* json, char** result)
{
    g_identityRecorder.requests.push_back(json != nullptr ? json : "(null)");
    if (g_identityRecorder.giveResult) *result = strdup(g_identityRecorder.result.c_str());
    return g_identityRecorder.rc;
}

int IdentityDoubleRelease(void* p)
{
    free(p);
    return 0;
}

// One table stands in for both server libraries, so a call to either ends up in the same recorder.
const SServerLibrary kIdentityDouble = {IdentityDoubleRequest, IdentityDoubleRelease, nullptr};

// The one request the library got; an empty text: it was not called.
void ExpectLibraryRequest(const std::string& request)
{
    if (request.empty()) {
        EXPECT_TRUE(g_identityRecorder.requests.empty());
    } else {
        // The assertion leaves only this helper, not the calling test. It still has to be an
        // assertion, since the next line reads the first element.
        ASSERT_EQ(1u, g_identityRecorder.requests.size());
        EXPECT_EQ(request, g_identityRecorder.requests[0]);
    }
}

// A loopback port that accepts connections: gateways whose address is
// probed before use are reachable there.
class CIdentityTestListener {
public:
    // Binds to port 0 so that the kernel chooses a free port, then reads the choice back into
    // m_port. The checks are EXPECT because the ASSERT macros return from the function, which a
    // constructor does not allow.
    CIdentityTestListener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        EXPECT_EQ(0, bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
        // Nothing ever calls accept: the kernel completes each connection by itself and keeps it
        // in this queue. A test that connects far more often than the backlog allows would start
        // to see its probes stall.
        EXPECT_EQ(0, listen(m_fd, 64));
        EXPECT_EQ(0, getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len));
        m_port = ntohs(a.sin_port);
    }
    ~CIdentityTestListener() { close(m_fd); }
    // The host is a parameter so that the same port can be registered by name ("localhost") or by
    // address, which the URL checks tell apart.
    std::string Addr(const char* host = "127.0.0.1") const { return std::string(host) + ":" + std::to_string(m_port); }

    int m_fd = -1;
    int m_port = 0;
};

// Points both library hooks at the recording double and registers a small set of gateways: one for
// each way a request can be addressed, and one that can't be reached. Tests script
// g_identityRecorder, send a command through Ask, then compare the reply and the recorded request.
class IdentityCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This has to come first, because the next step creates a directory under /opt.
        QG_REQUIRE_MOUNT_SANDBOX();
        mkdir("/opt/velmar/etc", 0755);
        // The recorder is global, so without this a return value or request from an earlier test
        // would still be there. Afterwards rc is 0 and giveResult is true, which tests that don't
        // set them rely on.
        g_identityRecorder = SLibraryRecorder();
        SetUasLibrary(&kIdentityDouble);
        SetCertPairLibrary(&kIdentityDouble);
        // uas1 asks for TLS; uas2 does not; ssl1 is another kind of gateway.
        authtest::AddGateway("uas1", SVC_UAS, {m_listener.Addr("localhost")}, AUTHSERVER_FLAG_ENABLE_HTTPS);
        authtest::AddGateway("uas2", SVC_UAS, {m_listener.Addr()});
        authtest::AddGateway("ssl1", SVC_SSL, {m_listener.Addr()});
        authtest::AddGateway("cm1", SVC_CERT_MANAGER, {m_listener.Addr()});
        // Nothing listens on port 1.
        authtest::AddGateway("dead", SVC_UAS, {"127.0.0.1:1"});
    }
    // The library hooks and the gateway list are shared by the whole process, so they are cleared
    // for the next test. The listener is a member and closes its port only after this, when no
    // gateway refers to it any more.
    void TearDown() override
    {
        SetUasLibrary(nullptr);
        SetCertPairLibrary(nullptr);
        authtest::ResetGateways();
    }
    std::string Port() const { return std::to_string(m_listener.m_port); }

    // Built before SetUp runs, so its port is already known when the gateways are registered.
    CIdentityTestListener m_listener;
};

// Requests are compared as whole text, which fixes member order, the type of each value and what
// missing input turns into. A certificate request without a device type, for example, must still
// carry "deviceType":"".
TEST_F(IdentityCommandsTest, EachActionSendsItsOwnLibraryRequest)
{
    const std::string idTls = "https://127.0.0.1:" + Port();
    const std::string idPlain = "127.0.0.1:" + Port();
    const std::string certTls = "https://localhost:" + Port();
    struct Case {
        const char* action;
        std::string body;
        std::string request;
    } cases[] = {
        {"TAC_UAS_GET_AUTH_METHODS", R"({"SvrId":"uas1"})",
         R"({"authType":"getAuthMethods","authUrl":")" + idTls + "\"}"},
        {"TAC_UAS_ACTIVE_CODE_AUTH", R"({"SvrId":"uas2","Phone":"138","ActiveCode":"A1"})",
         R"({"authParam":{"phone":"138","activeCode":"A1"},"authType":"activeCodeAuth","authUrl":")" + idPlain + "\"}"},
        {"TAC_UAS_GET_SMS_CODE", R"({"svrid":"uas1","UserName":"bob","PassWord":"pw1"})",
         R"({"authParam":{"account":"bob","password":"pw1","userType":1},"authType":"PwdWithSms","authUrl":")" +
             idTls + "\"}"},
        // The certificate URL names the configured host, not its address.
        {"TAC_UAS_REQUEST_CERT", R"({"SvrId":"uas1","PinCode":"1234","AppId":"app"})",
         R"({"authParam":{"pin":"1234","appId":"app","deviceType":"","caType":1,"serverType":1},)"
         R"("authType":"onlineUpdateCert","authUrl":")" + certTls + "\"}"},
        {"TAC_UAS_ONLINE_SCAN_CODE", R"({"SvrId":"uas1","SvrRand":"r","Sid":"s","Operation":"o","Address":"/scan"})",
         R"({"authParam":{"rand":"r","sid":"s","operation":"o"},"authType":"onlineScanCode","authUrl":")" + idTls +
             "/scan\"}"},
        {"TAC_UAS_ONLINE_SCAN_CODE", R"({"SvrId":"uas2"})",
         R"({"authParam":{"rand":"","sid":"","operation":""},"authType":"onlineScanCode","authUrl":")" + idPlain +
             "\"}"},
        // No gateway: no URL, and no "SvrId" is needed.
        {"TAC_UAS_OFFLINE_SCAN_CODE", R"({"EncData":"e"})",
         R"({"authParam":{"encData":"e"},"authType":"offlineScanCode"})"},
        {"TAC_UAS_OFFLINE_SCAN_CODE", "not json", R"({"authParam":{"encData":""},"authType":"offlineScanCode"})"},
        {"TAC_UAS_GET_IMG_CODE", R"({"SvrId":"uas2"})", R"({"authType":"getImageCode","authUrl":")" + idPlain + "\"}"},
        {"TAC_UAS_FIND_PWD", R"({"SvrId":"uas2","UserName":"bob","ImageCode":"x9"})",
         R"({"authParam":{"account":"bob","imageCode":"x9"},"authType":"findPwd","authUrl":")" + idPlain + "\"}"},
        {"TAC_UAS_SEND_CODE", R"({"SvrId":"uas2","Phone":"139"})",
         R"({"authParam":{"phone":"139"},"authType":"sendCode","authUrl":")" + idPlain + "\"}"},
        // The user type is the client's text here.
        {"TAC_UAS_SMS_CODE_AUTH", R"({"SvrId":"uas2","UserType":"2","SmsCode":"0000"})",
         R"({"authParam":{"userType":"2","phoneCode":"0000"},"authType":"smsCodeAuth","authUrl":")" + idPlain + "\"}"},
        {"TAC_UAS_RESET_PWD", R"({"SvrId":"uas2","UserName":"bob","PassWord":"new"})",
         R"({"authParam":{"account":"bob","password":"new"},"authType":"resetPwd","authUrl":")" + idPlain + "\"}"},
    };
    // A plain success for every action; only the outgoing request matters in this test.
    g_identityRecorder.result = R"({"errcode":0,"errMsg":""})";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.body);
        g_identityRecorder.requests.clear();
        Answer a = Ask(99, c.action, c.body.c_str());
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(0, a.frame.status) << a.frame.body;
        ASSERT_EQ(1u, g_identityRecorder.requests.size());
        EXPECT_EQ(c.request, g_identityRecorder.requests[0]);
    }
}

TEST_F(IdentityCommandsTest, LibraryAnswersBecomeRepliesAndFailuresAnswerAtOnce)
{
    // Capture starts before the first request, so the check at the end covers the log lines of all
    // the cases.
    qg_testing::CLogCapture log;
    struct Case {
        const char* action;
        const char* body;
        int rc;             // the library's return value
        const char* result; // null: the library hands back no text
        // A positive library code is translated: 1011 becomes -505, and 4242, which has no mapping
        // of its own, becomes the common error -251. A negative one such as -7 goes through
        // unchanged.
        int status;
        std::string reply;
        // Zero shows that the refusal came before the library was called, not from its answer.
        size_t libraryCalls;
    } cases[] = {
        // Only the renamed member, whatever else the result holds; the
        // action echoed as sent.
        {"tac_uas_active_code_auth", R"({"SvrId":"uas1","Phone":"1","ActiveCode":"secret-code"})", 0,
         R"({"errcode":0,"authResult":{"uuid":"u","identifyToken":"tok-123","idTokenExpireTime":"9"}})", 0,
         R"({"UasToken":"tok-123","Action":"tac_uas_active_code_auth"})", 1},
        {"TAC_UAS_SEND_CODE", R"({"SvrId":"uas1"})", 0, R"({"errcode":0,"errMsg":"ok"})", 0,
         R"({"Action":"TAC_UAS_SEND_CODE"})", 1},
        {"TAC_UAS_GET_AUTH_METHODS", R"({"SvrId":"uas1"})", 0,
         R"({"errcode":0,"authResult":{"suportAuthMethods":[1,2]}})", 0,
         R"({"suportAuthMethods":[1,2],"Action":"TAC_UAS_GET_AUTH_METHODS"})", 1},
        {"TAC_UAS_FIND_PWD", R"({"SvrId":"uas1"})", 0, R"({"errcode":0,"authResult":{"phone":"138****"}})", 0,
         R"({"Phone":"138****","Action":"TAC_UAS_FIND_PWD"})", 1},
        {"TAC_UAS_GET_IMG_CODE", R"({"SvrId":"uas1"})", 0, R"({"errcode":0})", 0,
         R"({"ImageCode":"","Action":"TAC_UAS_GET_IMG_CODE"})", 1},
        // A result that is not JSON counts as success with nothing in it.
        {"TAC_UAS_OFFLINE_SCAN_CODE", R"({"EncData":"e"})", 0, "garbage", 0,
         R"({"RandCode":"","Action":"TAC_UAS_OFFLINE_SCAN_CODE"})", 1},
        // The server's own message, the code mapped.
        {"TAC_UAS_GET_SMS_CODE", R"({"SvrId":"uas1","UserName":"bob","PassWord":"pw-secret"})", 1011,
         R"({"errcode":1011,"errMsg":"wrong password"})", V4_E_GATEWAY_PWD_ERROR,
         R"({"Action":"TAC_UAS_GET_SMS_CODE","errInfo":"wrong password","errCode":-505})", 1},
        {"TAC_UAS_RESET_PWD", R"({"SvrId":"uas1"})", 4242, R"({"errcode":4242,"errMsg":"odd"})",
         V4_E_UAS_COMMON_ERROR, R"({"Action":"TAC_UAS_RESET_PWD","errInfo":"odd","errCode":-251})", 1},
        {"TAC_UAS_RESET_PWD", R"({"SvrId":"uas1"})", -7, nullptr, -7,
         R"({"Action":"TAC_UAS_RESET_PWD","errInfo":"","errCode":-7})", 1},
        // Refused before the library.
        {"TAC_UAS_FIND_PWD", R"({"SvrId":"nope"})", 0, "{}", V4_E_FIND_SERVER_FAILED,
         R"({"Action":"TAC_UAS_FIND_PWD","errInfo":"不存在ID为[nope]的认证服务器","errCode":-101})", 0},
        {"TAC_UAS_REQUEST_CERT", R"({"SvrId":"nope"})", 0, "{}", V4_E_FIND_SERVER_FAILED,
         R"({"Action":"TAC_UAS_REQUEST_CERT","errInfo":"不存在ID为[nope]的认证服务器","errCode":-101})", 0},
        {"TAC_UAS_SEND_CODE", "not json", 0, "{}", V4_E_FIND_SERVER_FAILED,
         R"({"Action":"TAC_UAS_SEND_CODE","errInfo":"不存在ID为[]的认证服务器","errCode":-101})", 0},
        // A scan address that would name another host or port.
        {"TAC_UAS_ONLINE_SCAN_CODE", R"({"SvrId":"uas1","Address":"@127.0.0.2/qrscan"})", 0, "{}",
         V4_E_INNER_DATA_ERROR,
         R"({"Action":"TAC_UAS_ONLINE_SCAN_CODE","errInfo":"请求数据无效! 扫码地址不是认证服务器上的路径","errCode":-104})",
         0},
        {"TAC_UAS_ONLINE_SCAN_CODE", R"({"SvrId":"uas1","Address":"1/qrscan"})", 0, "{}", V4_E_INNER_DATA_ERROR,
         R"({"Action":"TAC_UAS_ONLINE_SCAN_CODE","errInfo":"请求数据无效! 扫码地址不是认证服务器上的路径","errCode":-104})",
         0},
        {"TAC_UAS_SEND_CODE", nullptr, 0, "{}", V4_E_INNER_DATA_ERROR,
         R"({"Action":"TAC_UAS_SEND_CODE","errInfo":"请求数据无效!","errCode":-104})", 0},
        {"TAC_UAS_SEND_CODE", R"({"SvrId":"dead"})", 0, "{}", V4_E_CONNECT_GATEWAY_FAIL,
         R"({"Action":"TAC_UAS_SEND_CODE","errInfo":"连接服务器\"[127.0.0.1:1]\"失败","errCode":-103})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + (c.body ? c.body : "(none)"));
        g_identityRecorder.requests.clear();
        g_identityRecorder.rc = c.rc;
        // The recorder keeps its values between cases, so all three settings are written each
        // time. giveResult carries the null case, because a std::string can't be assigned from a
        // null pointer.
        g_identityRecorder.giveResult = c.result != nullptr;
        g_identityRecorder.result = c.result ? c.result : "";
        Answer a = Ask(99, c.action, c.body);
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(99, a.frame.code);
        EXPECT_EQ(c.status, a.frame.status);
        EXPECT_EQ(c.reply, a.frame.body);
        EXPECT_EQ(c.libraryCalls, g_identityRecorder.requests.size());
    }
    // The activation code and the password come in with requests and the token comes back in a
    // library answer, so both directions are checked. The token does appear in the reply; it just
    // must not be logged.
    for (const char* secret : {"secret-code", "pw-secret", "tok-123"}) EXPECT_FALSE(log.Contains(secret)) << secret;
}

// Commands 27 and 28 carry a ready-made library request from the client. The table checks what is
// let through, what is dropped from it, and which operations and URLs are refused without a
// library call.
TEST_F(IdentityCommandsTest, PassThroughCommandsOnlyCarryTheirOperationToIdentityGateways)
{
    const std::string url = "https://127.0.0.1:" + Port();
    // A registered gateway of another kind. Its URL is refused below although the address is
    // known, which shows that being on the gateway list is not enough.
    authtest::AddGateway("ssl9", SVC_SSL, {"127.0.0.9:9"});
    struct Case {
        int code;
        std::string body;
        // Used for both the return value and the "errcode" in the answer, so the two agree
        // throughout this test.
        int errcode;  // of the library's answer
        int status;
        // Unlike the actions sent with code 99, these commands reply with the bare error text and
        // no JSON around it. On success the body is empty, even though the library's answer holds
        // an "authResult".
        std::string reply;
        // The request is not a copy of the body: "extra" is dropped, and "authtype" goes out as
        // "authType" while its value keeps the client's capitals.
        std::string request;  // empty: the library is not called
    } cases[] = {
        {28, R"({"authType":"queryHaveCert","authParam":{"phone":"1"}})", 0, 0, "",
         R"({"authType":"queryHaveCert","authParam":{"phone":"1"}})"},
        {28, R"({"authtype":"QUERYHAVECERT","authUrl":")" + url + R"(/x","extra":1})", 0, 0, "",
         R"({"authType":"QUERYHAVECERT","authUrl":")" + url + "/x\"}"},
        // The configured host name serves as well as its address.
        {27, R"({"authType":"onlineUpdateCert","authUrl":"https://localhost:)" + Port() + R"(","authParam":{}})", 1012,
         V4_E_GATEWAY_PWD_EXPIRED, "server says 1012",
         R"({"authType":"onlineUpdateCert","authUrl":"https://localhost:)" + Port() + R"(","authParam":{}})"},
        {28, R"({"authType":"queryHaveCert"})", 1013, V4_E_GATEWAY_DEFAULT_PWD, "server says 1013",
         R"({"authType":"queryHaveCert"})"},
        {28, R"({"authType":"queryHaveCert"})", 1011, V4_E_GATEWAY_PWD_ERROR, "server says 1011",
         R"({"authType":"queryHaveCert"})"},
        {28, R"({"authType":"queryHaveCert"})", 1001, V4_E_KEY_PIN_ERROR, "server says 1001",
         R"({"authType":"queryHaveCert"})"},
        {28, R"({"authType":"queryHaveCert"})", 77, V4_E_UAS_COMMON_ERROR, "server says 77",
         R"({"authType":"queryHaveCert"})"},
        // Another host, another kind of gateway, another operation, or
        // the other command's operation: refused.
        {28, R"({"authType":"queryHaveCert","authUrl":"https://evil.example:443"})", 0, V4_E_INNER_DATA_ERROR,
         "请求数据无效!", ""},
        {28, R"({"authType":"queryHaveCert","authUrl":"https://127.0.0.1:)" + Port() + R"(@evil.example"})", 0,
         V4_E_INNER_DATA_ERROR, "请求数据无效!", ""},
        {27, R"({"authType":"onlineUpdateCert","authUrl":"http://127.0.0.9:9"})", 0, V4_E_INNER_DATA_ERROR,
         "请求数据无效!", ""},
        {28, R"({"authType":"getAuthMethods","authUrl":")" + url + "\"}", 0, V4_E_INNER_DATA_ERROR, "请求数据无效!",
         ""},
        {27, R"({"authType":"queryHaveCert"})", 0, V4_E_INNER_DATA_ERROR, "请求数据无效!", ""},
        {28, "not json", 0, V4_E_INNER_DATA_ERROR, "请求数据无效!", ""},
        {28, "", 0, V4_E_INNER_DATA_ERROR, "请求数据无效!", ""},
        // Longer than the work buffer.
        {28, R"({"authType":"queryHaveCert","pad":")" + std::string(16384, 'p') + "\"}", 0, V4_E_INNER_DATA_ERROR,
         "数据解密错误", ""},
    };
    for (const Case& c : cases) {
        // Shortened because one of the bodies is more than 16384 bytes long.
        SCOPED_TRACE(std::to_string(c.code) + " " + c.body.substr(0, 120));
        g_identityRecorder.requests.clear();
        g_identityRecorder.rc = c.errcode;
        g_identityRecorder.result = "{\"errcode\":" + std::to_string(c.errcode) + ",\"errMsg\":\"server says " +
                                    std::to_string(c.errcode) + "\",\"authResult\":{\"isHaveCert\":true}}";
        // An empty body in the table is sent as a null pointer, meaning a command without any
        // data.
        Answer a = Ask(c.code, "", c.body.empty() ? nullptr : c.body.c_str());
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(c.code, a.frame.code);
        EXPECT_EQ(c.status, a.frame.status);
        EXPECT_EQ(c.reply, a.frame.body);
        ExpectLibraryRequest(c.request);
    }
    // A server message longer than the error field is cut to it, on a
    // character boundary (170 three-byte characters fit in 511 bytes).
    std::string wide;
    // 900 characters are 2700 bytes in UTF-8, far past the limit. After 170 of them 510 bytes are
    // used, and the next would end at 513, so the expected text stops one byte short of the limit.
    for (int i = 0; i < 900; ++i) wide += "错";
    std::string cut;
    for (int i = 0; i < 170; ++i) cut += "错";
    const struct {
        std::string message;
        std::string shown;
    } longTexts[] = {{std::string(900, 'm'), std::string(511, 'm')}, {wide, cut}};
    for (const auto& t : longTexts) {
        // A positive code without a mapping, so the status is the common error and the server's
        // message becomes the reply body.
        g_identityRecorder.rc = 5;
        g_identityRecorder.result = R"({"errcode":5,"errMsg":")" + t.message + "\"}";
        Answer a = Ask(28, "", R"({"authType":"queryHaveCert"})");
        EXPECT_EQ(V4_E_UAS_COMMON_ERROR, a.frame.status);
        EXPECT_EQ(t.shown, a.frame.body);
        // The identity-server actions pass the same cut text on.
        g_identityRecorder.result = R"({"errcode":4242,"errMsg":")" + t.message + "\"}";
        a = Ask(99, "TAC_UAS_RESET_PWD", R"({"SvrId":"uas1"})");
        neb::CJsonObject reply;
        // The message is placed inside JSON here, so a cut that damaged the text or its closing
        // quote would show up as a parse failure.
        ASSERT_TRUE(reply.Parse(a.frame.body)) << a.frame.body.substr(0, 200);
        std::string errInfo;
        reply.Get("errInfo", errInfo);
        EXPECT_EQ(t.shown, errInfo);
    }
}

// A library call that fails without a verdict in its answer (no answer, or
// an answer without an error code) is a failure, never a success.
TEST_F(IdentityCommandsTest, PassThroughFailureWithoutAVerdictIsNoSuccess)
{
    struct Case {
        int rc;
        const char* result;  // null: no answer
        // The return value decides when the two disagree: -3 stays -3 although the answer says
        // "errcode":0. A positive 5 without any answer still becomes the common error.
        int status;
    } cases[] = {
        {-7, nullptr, -7},          {-3, R"({"errcode":0})", -3},
        {-3, "not json", -3},       {5, nullptr, V4_E_UAS_COMMON_ERROR},
        {0, R"({"errcode":0})", 0},
    };
    // Each command accepts only its own operation. With the other one's, the request would be
    // refused early and the call count below would be 0.
    for (int code : {27, 28}) {
        const char* body = code == 28 ? R"({"authType":"queryHaveCert"})" : R"({"authType":"onlineUpdateCert"})";
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(code) + " " + std::to_string(c.rc) + " " + (c.result ? c.result : "(none)"));
            g_identityRecorder.requests.clear();
            g_identityRecorder.rc = c.rc;
            g_identityRecorder.giveResult = c.result != nullptr;
            g_identityRecorder.result = c.result ? c.result : "";
            Answer a = Ask(code, "", body);
            ASSERT_TRUE(a.replied);
            EXPECT_EQ(c.status, a.frame.status);
            // Checks both directions: a failure must carry some text even when the library gave
            // none, and a success must have an empty body.
            EXPECT_EQ(c.status != 0, !a.frame.body.empty()) << a.frame.body;
            EXPECT_EQ(1u, g_identityRecorder.requests.size());
        }
    }
}

// The same for the identity-server actions: a failed call stays a failure
// whatever its answer says.
TEST_F(IdentityCommandsTest, ActionFailureWithoutAVerdictIsNoSuccess)
{
    struct Case {
        int rc;
        const char* result;  // null: no answer
        // A zero return value counts as success even when the answer is not JSON; a non-zero one
        // fails even when the answer says "errcode":0 and holds data.
        int status;
    } cases[] = {
        {-3, R"({"errcode":0,"authResult":{"phone":"1"}})", -3},
        {-3, "not json", -3},
        {5, R"({"errcode":0})", V4_E_UAS_COMMON_ERROR},
        {-7, nullptr, -7},
        {0, "not json", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rc) + " " + (c.result ? c.result : "(none)"));
        g_identityRecorder.requests.clear();
        g_identityRecorder.rc = c.rc;
        g_identityRecorder.giveResult = c.result != nullptr;
        g_identityRecorder.result = c.result ? c.result : "";
        Answer a = Ask(99, "TAC_UAS_FIND_PWD", R"({"SvrId":"uas1","UserName":"u"})");
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(c.status, a.frame.status) << a.frame.body;
        neb::CJsonObject reply;
        ASSERT_TRUE(reply.Parse(a.frame.body)) << a.frame.body;
        int errCode = 1;
        std::string phone;
        // Get reports whether the member is there, so "errCode" must be present on failure and
        // absent on success.
        EXPECT_EQ(c.status != 0, reply.Get("errCode", errCode));
        if (c.status != 0) {
            EXPECT_EQ(c.status, errCode);
        }
        // "Phone" must be there on success, though it may be empty, as with the answer that is not
        // JSON. It must be missing on failure, even in the first case, where the failed answer
        // does hold a phone number.
        EXPECT_EQ(c.status == 0, reply.Get("Phone", phone)) << a.frame.body;
    }
}

TEST_F(IdentityCommandsTest, CertificatePairActionsUseTheGatewaysCredentials)
{
    qg_testing::CLogCapture log;
    CAuthClientService* svc = CAuthClientService::Instance();
    // The settings call needs the concrete class. The cast also confirms that registering "cm1"
    // produced a certificate manager and not some other kind of session.
    auto* cm = dynamic_cast<CertManagerAuthServer*>(svc->GetAuthServerByID("cm1"));
    ASSERT_NE(nullptr, cm);
    // The credentials are set on the gateway and appear in no client body below, so finding them
    // in a library request shows that the handler took them from here.
    ASSERT_EQ(0, cm->SetSpecialConfInfo(R"({"App-ID":"app-1","User-ID":"user-1","App-Secret":"the-secret"})"));
    // The part shared by all the expected requests. The "%d" is only a marker for the command
    // number and is never given to a printf function.
    const std::string head = R"({"reqCmd":%d,"Auth-Type":2,"reqUrl":"http://127.0.0.1:)" + Port() +
                             R"(","App-ID":"app-1","User-ID":"user-1","App-Secret":"the-secret",)";
    // Works on a copy, so the template keeps its marker for the next call. The number follows from
    // the action: 1 requests a certificate, 2 updates one and 3 revokes one.
    auto withCmd = [&](int cmd) {
        std::string h = head;
        h.replace(h.find("%d"), 2, std::to_string(cmd));
        return h;
    };
    // All the subject fields are written in a fixed order, with an empty text for those the client
    // left out: the body below gives only "Country" and "Common", yet seven fields go out.
    const std::string issueParams =
        R"("params":{"p10":{"Country":"CN","Province":"","City":"","Organize":"","Common":"bob","Depart":"",)"
        R"("Email":""},"notAfter":"2030","notBefore":"2026","token":"tk-secret"}})";
    // Ends in a comma on purpose: each case adds the gateway id and the closing brace, once as
    // "svrid" and once as "SvrId", so both spellings are covered.
    const std::string issueBody =
        R"({"params":{"notAfter":"2030","notBefore":"2026","token":"tk-secret","p10":{"Country":"CN","Common":"bob"}},)";
    // A successful answer goes to the client unchanged, so this text is also the expected reply.
    // The update and revoke cases get it back with "reqCmd":1 still in it. The cases keep pointers
    // into this string, so it must outlive them.
    const std::string ok = R"({"code":0,"reqCmd":1,"Respone-ID":"r","result":{"encSn":"e1","signSn":"s1"}})";
    struct Case {
        const char* action;
        std::string body;
        int rc;
        const char* response;
        // Negative library codes reach the client as they are. The error text is the answer's
        // "message", or the whole answer when that is not JSON, as with "plain failure".
        int status;
        std::string reply;
        std::string request;  // empty: the library is not called
    } cases[] = {
        {"CMS_REQUEST_CERT", issueBody + R"("svrid":"cm1"})", 0, ok.c_str(), 0, ok, withCmd(1) + issueParams},
        {"cms_update_cert", issueBody + R"("SvrId":"cm1"})", 0, ok.c_str(), 0, ok, withCmd(2) + issueParams},
        {"CMS_REVOKE_CERT", R"({"svrid":"cm1","params":{"revokeReason":"lost"}})", 0, ok.c_str(), 0, ok,
         withCmd(3) + R"("params":{"revokeReason":"lost"}})"},
        {"CMS_REQUEST_CERT", R"({"svrid":"cm1","params":{}})", -1011,
         R"({"code":-1011,"reqCmd":1,"message":"bad request"})", -1011,
         R"({"Action":"CMS_REQUEST_CERT","errInfo":"bad request","errCode":-1011})",
         withCmd(1) + R"("params":{"p10":{"Country":"","Province":"","City":"","Organize":"","Common":"",)"
                      R"("Depart":"","Email":""},"notAfter":"","notBefore":"","token":""}})"},
        {"CMS_REVOKE_CERT", R"({"svrid":"cm1","params":{}})", -3, "plain failure", -3,
         R"({"Action":"CMS_REVOKE_CERT","errInfo":"plain failure","errCode":-3})",
         withCmd(3) + R"("params":{"revokeReason":""}})"},
        {"CMS_REQUEST_CERT", R"({"params":{}})", 0, ok.c_str(), V4_E_INNER_DATA_ERROR,
         R"({"Action":"CMS_REQUEST_CERT","errInfo":"请求数据无效! 没有svrid信息：CMS_REQUEST_CERT","errCode":-104})", ""},
        {"CMS_REQUEST_CERT", R"({"svrid":"ssl1","params":{}})", 0, ok.c_str(), V4_E_INNER_DATA_ERROR,
         R"({"Action":"CMS_REQUEST_CERT","errInfo":"获取证书管理服务失败 svrid：ssl1","errCode":-104})", ""},
        {"CMS_UPDATE_CERT", R"({"svrid":"cm1"})", 0, ok.c_str(), V4_E_INNER_DATA_ERROR,
         R"({"Action":"CMS_UPDATE_CERT","errInfo":"请求数据无效! json解析错误CMS_UPDATE_CERT","errCode":-104})", ""},
        {"CMS_REVOKE_CERT", "[1", 0, ok.c_str(), V4_E_INNER_DATA_ERROR,
         R"({"Action":"CMS_REVOKE_CERT","errInfo":"请求数据无效! json解析错误","errCode":-104})", ""},
        {"CMS_REVOKE_CERT", "", 0, ok.c_str(), V4_E_INNER_DATA_ERROR,
         R"({"Action":"CMS_REVOKE_CERT","errInfo":"请求数据无效!","errCode":-104})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.body);
        g_identityRecorder.requests.clear();
        g_identityRecorder.rc = c.rc;
        g_identityRecorder.result = c.response;
        // An empty body in the table becomes a null pointer, the case of a command without data.
        Answer a = Ask(99, c.action, c.body.empty() ? nullptr : c.body.c_str());
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(c.status, a.frame.status);
        EXPECT_EQ(c.reply, a.frame.body);
        ExpectLibraryRequest(c.request);
    }
    // The application secret does go to the library in each request and the token comes from the
    // client, so both pass through the handler without being logged.
    EXPECT_FALSE(log.Contains("the-secret"));
    EXPECT_FALSE(log.Contains("tk-secret"));
}

// A session whose password change answers a scripted result.
class CPwdChangeSession : public authtest::FakeSession {
public:
    using FakeSession::FakeSession;
    // Keeps a copy of the whole record, so the test can look at it after the command has been
    // answered. The error buffer is filled only on failure; the reply then shows that text behind
    // the gateway's name, as in "gw-pw1:old password wrong".
    int ChangePwd(stChangePwd& change) override
    {
        m_seen = change;
        if (s_result != 0) snprintf(m_ErrorBuf, sizeof(m_ErrorBuf), "%s", "old password wrong");
        return s_result;
    }
    stChangePwd m_seen;
    // Static because the client service creates the session through the maker, so the test can
    // script the result without holding the object.
    static int s_result;
};
int CPwdChangeSession::s_result = 0;

TEST_F(IdentityCommandsTest, PasswordChangeGoesToTheNamedGatewaysSession)
{
    authtest::FakeSessions fakes;
    // Set before the gateway is added, so that "pw1" gets this session class; the cast near the
    // end of the test confirms it.
    CAuthClientService::Instance()->SetAuthServerMaker(
        SVC_SSL, [](AuthServerInfo* i) { return new CPwdChangeSession(i); });
    authtest::AddGateway("pw1", SVC_SSL, {m_listener.Addr()});
    qg_testing::CLogCapture log;
    const std::string longPwd(250, 'n');
    struct Case {
        // The same action name is sent with code 99 and with code 8. Both reach the password
        // change, and the reply carries the code that was used.
        int code;
        std::string body;
        int sessionResult;
        int status;
        std::string reply;
    } cases[] = {
        {99, R"({"SvrId":"pw1","LoginType":2,"UserName":"bob","OldPassword":"old-pw","NewPassword":")" + longPwd + "\"}",
         0, 0, R"({"action":"UIChangePwd","errCode":0})"},
        {8, R"({"SvrId":"pw1","LoginType":2,"UserName":"bob","OldPassword":"old-pw","NewPassword":"n"})",
         V4_E_GATEWAY_CHANGEPWD_OLDPWD_ERROR, V4_E_GATEWAY_CHANGEPWD_OLDPWD_ERROR,
         R"({"action":"UIChangePwd","errInfo":"gw-pw1:old password wrong","errCode":-621})"},
        {99, R"({"SvrId":"none","LoginType":2,"NewPassword":"n"})", 0, V4_E_FIND_SERVER_FAILED,
         R"({"action":"UIChangePwd","errInfo":"未找到id为[none]的服务器","errCode":-101})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        // For the unknown gateway this value plays no part, since no session is reached; the
        // refusal comes from the lookup.
        CPwdChangeSession::s_result = c.sessionResult;
        Answer a = Ask(c.code, "UIChangePwd", c.body.c_str());
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(c.code, a.frame.code);
        EXPECT_EQ(c.status, a.frame.status);
        EXPECT_EQ(c.reply, a.frame.body);
    }
    // The session got the texts cut to the record's width.
    auto* s = dynamic_cast<CPwdChangeSession*>(CAuthClientService::Instance()->GetAuthServerByID("pw1"));
    ASSERT_NE(nullptr, s);
    // These are the values of the second case, the last one to reach this session; the third named
    // a gateway that doesn't exist.
    EXPECT_STREQ("bob", s->m_seen.szName);
    EXPECT_STREQ("old-pw", s->m_seen.szOldPwd);
    EXPECT_EQ(2, s->m_seen.nLoginType);
    EXPECT_FALSE(log.Contains("old-pw"));
    // An empty request, or one too long for the request buffer, gets no
    // answer: only the notice.
    authtest::PushReceiver pushes;
    // The receiver exists before the two commands are sent, so their notice can't be missed. The
    // short timeout is spent in full here, because no reply is expected.
    Answer none = Ask(99, "UIChangePwd", nullptr, 200);
    EXPECT_FALSE(none.replied);
    // The padding alone is 4096 bytes, so the complete body is longer still.
    std::string huge = R"({"LoginType":2,"pad":")" + std::string(4096, 'p') + "\"}";
    Answer big = Ask(99, "UIChangePwd", huge.c_str(), 200);
    EXPECT_FALSE(big.replied);
    // The handler's own return value still reports the error, although no reply frame was sent.
    EXPECT_EQ(V4_E_INNER_DATA_ERROR, big.rc);
    EXPECT_TRUE(pushes.WaitFor(53, "修改密码失败:数据错误"));
}

}  // namespace

namespace {

// Runs the password change against the simulated gateway with a real session, where the tests
// above use a scripted session. It has no code of its own and only gives the test a separate suite
// name.
class PasswordChangeGatewayTest : public ssltest::SSLAuthServerTest {};

TEST_F(PasswordChangeGatewayTest, TheLoggedInGatewayRecordsTheChange)
{
    // Entry "1" sets the password the login has to match. Entry "12" answers the password changes
    // in order: the first is accepted, the second refused with a text of its own.
    Start(R"({"1": {"password": "s3cret"},
              "12": [{"status": 0}, {"status": "0xFFDDEEF4", "text": "old password wrong"}]})");
    CAuthClientService::Instance()->AddAuthServer(m_session);
    m_session->AddRef();
    struct Case {
        std::string newPwd;
        int status;
        std::string errInfo;
    } cases[] = {
        {"n3w-secret", 0, ""},
        {"other-new", V4_E_GATEWAY_CHANGEPWD_OLDPWD_ERROR, "gw-ssl1:old password wrong"},
    };
    // Each round logs in, changes the password and logs out again. The order is tied to the
    // script, which accepts the first change and refuses the second.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.newPwd);
        ASSERT_EQ(Login(Password()), 0) << ErrorText();
        TrustCa();
        std::string body = R"({"SvrId":"ssl1","LoginType":2,"UserName":"alice","OldPassword":"s3cret","NewPassword":")" +
                           c.newPwd + "\"}";
        Answer a = Ask(99, "UIChangePwd", body.c_str(), 10000);
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(c.status, a.frame.status) << a.frame.body;
        if (!c.errInfo.empty()) {
            // The text is only searched for, since the rest of the reply is not fixed here. The
            // "gw-ssl1:" prefix shows that the gateway's own message was passed on under its name.
            EXPECT_NE(std::string::npos, a.frame.body.find(c.errInfo)) << a.frame.body;
        }
        // The new password must have reached the gateway even when the change was refused. Each
        // case uses a different one, so a record left by the first can't satisfy the second.
        EXPECT_NE(std::string::npos, Records().find("<NewPassword>" + c.newPwd + "</NewPassword>"));
        // The session may no longer be logged in after the change, so the logout depends on its
        // state. Either way the next round starts with a new login.
        if (m_session->IsAuthed()) m_session->Logout(false);
    }
}

}  // namespace
