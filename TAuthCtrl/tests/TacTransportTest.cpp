// The exchange with a misbehaving service: every transport failure ends
// with its code and text, within the deadline, and sound replies in odd
// pieces are read whole.
#include "ActiveCommandDispense.h"
#include "ServicePort.h"
#include "TacFixture.h"
#include "tauthctrl.h"

#include <qg_testing/LoopbackListener.h>
#include <qg_testing/Sandbox.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

namespace tactest {

// One fake serves the whole suite, so a test has to set its own scenario with Answer instead of
// relying on what an earlier test left.
std::unique_ptr<CTacFakeService> TacFakeServiceTest::s_fake;

namespace {

// The tripled backslashes leave \" in the string itself, because the document is pasted into a
// JSON string of the scenario and has to stay escaped there.
const char kUserInfoXml[] =
    "<?xml version=\\\"1.0\\\" encoding=\\\"UTF-8\\\"?><AuthTerminalActive><UserInfo><AuthResult>1</AuthResult>"
    "<UserID>u-17</UserID><UserName>alice</UserName></UserInfo></AuthTerminalActive>";

std::string LastError()
{
    char text[TAC_ERROR_TEXT_SIZE];
    EXPECT_EQ(0, GetErrInfo(text, sizeof(text)));
    return text;
}

struct TransportCase {
    const char* what;
    std::string rule;  // the "201" entry of the scenario
    int result;
    const char* text;
};

// A command 99 with the body ends as a request that was not sent.
void ExpectRequestNotSent(const std::string& body)
{
    // The call's own result is -2 while the transport code -2002 comes back through status. A
    // reply length of 0 shows that no reply was taken.
    unsigned char reply[kTacFrameSize];
    int cmdOut = 0, status = 0, replyLen = 0;
    char text[kTacErrorTextSize] = {0};
    CActiveCommandDispense d;
    EXPECT_EQ(-2, d.CommunicateDeal(99, reinterpret_cast<const unsigned char*>(body.data()),
                                    static_cast<int>(body.size()), &cmdOut, &status, text, reply, &replyLen));
    EXPECT_EQ(-2002, status);
    EXPECT_STREQ("QuillgateServcie send/recv failed", text);
    EXPECT_EQ(0, replyLen);
}

class TacTransport : public TacFakeServiceTest {};

TEST_F(TacTransport, FaultsOfTheServiceEndWithTheirCodeAndText)
{
    const char* kLink = "QuillgateServcie send/recv failed";
    // The codes follow how far the reply got: -2003 without a whole header, -2004 for a header
    // that does not fit the request or the limits, -2005 for a body that ends early. A negative
    // status from the service is passed on as it is. The 5000 ms holds and gaps outlast the
    // fixture's 2000 ms query limit. The stalled body has 29 bytes against 30 announced, so it
    // could not complete even without the gap, and 4294967295 would be -1 as a signed 32-bit
    // number.
    const TransportCase cases[] = {
        {"closed without a reply", R"({"close": true})", -2003, kLink},
        {"never answers", R"({"hold_ms": 5000})", -2003, kLink},
        {"half a header", R"({"body": "", "split": [5], "split_gap_ms": 5000})", -2003, kLink},
        {"another command echoed", std::string(R"({"reply_cmd": 202, "body": ")") + kUserInfoXml + "\"}", -2004,
         "recv error data"},
        {"16384 bytes announced", R"({"length": 16384, "body": "x"})", -2004, "recv error data"},
        {"length above the signed range", R"({"length": 4294967295})", -2004, "recv error data"},
        {"body shorter than announced", R"({"length": 200, "body": "<AuthTerminalActive/>"})", -2005, kLink},
        {"body stalls after the header", R"({"length": 30, "body": "<AuthTerminalActive></AuthTer", "split": [12, 4], "split_gap_ms": 5000})",
         -2005, kLink},
        {"error status with its document", R"({"status": -109, "body": "<?xml version=\"1.0\"?><AuthTerminalActive><ErrorInfo>not logged in</ErrorInfo></AuthTerminalActive>"})",
         -109, "not logged in"},
        {"error status without a body", R"({"status": -109})", -109, "数据错误"},
        {"error status with another root", R"({"status": -104, "body": "<Other><ErrorInfo>x</ErrorInfo></Other>"})", -104,
         "数据错误"},
        {"success in 1-byte segments", std::string(R"({"segment": 1, "body": ")") + kUserInfoXml + "\"}", 0, ""},
        {"success in uneven pieces", std::string(R"({"split": [1, 11, 3], "split_gap_ms": 5, "body": ")") + kUserInfoXml + "\"}", 0,
         ""},
    };
    for (const TransportCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the scenario of the running fake, so each case costs one exchange and no
        // restart.
        ASSERT_TRUE(Answer("{\"201\": " + c.rule + "}"));
        TAC_UserInfo info;
        EXPECT_EQ(c.result, GetUserInfo(&info));
        // The successes come last in the table, so their empty text also shows that the message of
        // an earlier failure does not linger.
        EXPECT_EQ(c.text, LastError());
        if (c.result == 0) {
            EXPECT_EQ(1, info.nAuthResult);
            EXPECT_STREQ("u-17", info.szUserID);
            EXPECT_STREQ("alice", info.szUserName);
        }
    }
}

TEST_F(TacTransport, NoServiceListeningIsAConnectFailure)
{
    // A port that was free a moment ago.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    // The port is still 0 from the memset, so the kernel picks a free one and getsockname reads it
    // back. The socket never listens, and after the close a connect to that port is refused.
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&a), &n));
    close(s);
    CActiveCommClient::SetConfigPath(s_fake->WriteConfig(ntohs(a.sin_port)).c_str());
    TAC_UserInfo info;
    EXPECT_EQ(-2001, GetUserInfo(&info));
    EXPECT_EQ("connect QuillgateServcie failed", LastError());
    // Without a connection the login query answers 0, not an error code.
    EXPECT_EQ(0, IsLogined());
}

TEST_F(TacTransport, RequestFrameCarriesVersionCodeAndLength)
{
    ASSERT_TRUE(Answer(R"({"217": {}})"));
    ASSERT_EQ(0, HeartBeat(kTestToken));
    // A version of 1 sent as the bytes 01 00 00 00 reads big-endian as 0x01000000, which is
    // 16777216. The command reads back as plain 217, so it travels in network order.
    std::string record = s_fake->Record();
    // The fake reads the version as big-endian: 1 in host (little-endian) order.
    EXPECT_NE(std::string::npos, record.find("\"version\": 16777216, \"cmd\": 217, \"length\": 0")) << record;
}

TEST_F(TacTransport, ExchangeRefusesBodiesPastTheRequestBuffer)
{
    ASSERT_TRUE(Answer(R"({"*": {}})"));
    // One byte over the limit is the smallest body that must be refused. Answer has just removed
    // the old record, so an empty one afterwards means that nothing reached the fake.
    ExpectRequestNotSent(std::string(TAC_MAX_REQUEST_BODY + 1, 'a'));
    EXPECT_EQ("", s_fake->Record());
}

// Sets a setting of this network namespace for the life of the object.
class CTacNetSetting {
public:
    CTacNetSetting(const char* path, const std::string& value) : m_path(path)
    {
        std::ifstream in(path);
        std::getline(in, m_saved);
        // m_ok needs both a saved old value and a successful write, and the destructor restores
        // only then. A setting that is missing or empty is left alone.
        m_ok = !m_saved.empty() && Write(value);
    }
    ~CTacNetSetting()
    {
        if (m_ok) Write(m_saved);
    }
    bool Ok() const { return m_ok; }

private:
    bool Write(const std::string& value)
    {
        std::ofstream out(m_path);
        out << value << "\n";
        // The flush forces the write to the kernel here, so a value it rejects turns up in the
        // result instead of being lost when the stream closes.
        return static_cast<bool>(out.flush());
    }
    std::string m_path;
    std::string m_saved;
    bool m_ok = false;
};

// A service that takes no data: the listener never accepts and keeps a
// small receive buffer, and this network's send buffers hold less than
// one whole request, so the send itself stalls until the deadline.
TEST_F(TacTransport, RequestTheServiceNeverTakesIsASendFailure)
{
    QG_REQUIRE_NET_SANDBOX();
    // Has to come before the library connects, since a TCP socket takes its send buffer size from
    // this setting when it is created. The destructor restores the old value even when an ASSERT
    // leaves the test early.
    CTacNetSetting sendBuffers("/proc/sys/net/ipv4/tcp_wmem", "4096 4096 4096");
    ASSERT_TRUE(sendBuffers.Ok());
    qg_testing::CLoopbackListener silent;
    ASSERT_GT(silent.Port(), 0);
    int smallest = 1;
    // The kernel raises 1 to its own minimum. Set on the listener ahead of the connection, the
    // small buffer is inherited by the connection waiting in the backlog.
    ASSERT_EQ(0, setsockopt(silent.Fd(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof(smallest)));
    CActiveCommClient::SetConfigPath(s_fake->WriteConfig(silent.Port()).c_str());
    CActiveCommClient::SetTimeouts(500, 500);

    // A body of exactly the limit passes the size check, so the same -2002 comes from the stalled
    // send here and not from a refusal.
    ExpectRequestNotSent(std::string(TAC_MAX_REQUEST_BODY, 'a'));
}

TEST_F(TacTransport, PortComesFromTheReadableConfiguration)
{
    struct PortCase {
        const char* text;
        int port;
    };
    // Only svr_port directly inside commport counts, as a whole number from 1 to 65535; everything
    // else gives 0. In the second case the outer 9 is passed over and 20318 is taken. Text cut off
    // after 7001 gives 0 although the number itself was complete.
    const PortCase cases[] = {
        {R"({"commport": {"notify_port": 10315, "svr_port": 7001}})", 7001},
        {R"({"svr_port": 9, "commport" : { "svr_port" :  20318 }})", 20318},
        {R"({"commport": {"notify_port": 10315}, "svr_port": 7001})", 0},
        {R"({"commport": {"svr_port": 0}})", 0},
        {R"({"commport": {"svr_port": 65536}})", 0},
        {R"({"commport": {"svr_port": 1.5}})", 0},
        {R"({"commport": {"svr_port": "7001"}})", 0},
        {R"({"commport": 7})", 0},
        {R"({"commport": {"svr_port": 7001)", 0},
        {"", 0},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.port, TacPortInConfigText(c.text, strlen(c.text)));
    }
    // A configuration file that cannot be read makes ServicePort fall back to 10318.
    CActiveCommClient::SetConfigPath("/nonexistent/qg_config.json");
    EXPECT_EQ(10318, CActiveCommClient::ServicePort());
}

}  // namespace
}  // namespace tactest
