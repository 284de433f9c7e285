// The exported functions against the fake service: argument and token
// checks, outputs, error texts, the exported symbol list and the sample
// program.
#include "TacFixture.h"
#include "tauthctrl.h"

#include <qg_testing/Sandbox.h>
#include <qg_testing/Shell.h>
#include <sys/stat.h>

#include <cstring>
#include <list>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "qg_testing/TestPaths.h"

namespace tactest {
namespace {

// Returns the library's last error text. GetErrInfo does not clear it, so a test may read the same
// text more than once.
std::string ErrText()
{
    char text[TAC_ERROR_TEXT_SIZE];
    EXPECT_EQ(0, GetErrInfo(text, sizeof(text)));
    return text;
}

// A scenario answering cmd with the XML body (quotes escaped for JSON).
std::string XmlAnswer(int cmd, const std::string& xml, int status = 0)
{
    // Only quotes are escaped, so the XML must hold no backslash or line break. As an example, cmd
    // 216 with <A/> gives {"216": {"status": 0, "body": "<A/>"}}.
    std::string escaped;
    for (char c : xml) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    return "{\"" + std::to_string(cmd) + "\": {\"status\": " + std::to_string(status) + ", \"body\": \"" + escaped + "\"}}";
}

// Sent with a negative status, when the error text is taken from ErrorInfo and the command's own
// reader is not what decides the result.
const char kErrorDoc[] = "<AuthTerminalActive><ErrorInfo>gateway says no</ErrorInfo></AuthTerminalActive>";

class TacExports : public TacFakeServiceTest {};

// Checks that the token is tested before anything is sent and before an output is changed.
TEST_F(TacExports, TokenCheckedFunctionsRefuseWrongTokensWithoutAConnection)
{
    ASSERT_TRUE(Answer(R"({"*": {}})"));
    std::string lower = kTestToken;
    for (char& c : lower) c = static_cast<char>(tolower(c));
    // The preset 5 must survive, because QueryQuillGateStatus sets the event to 0 only after the
    // token has passed.
    TAC_QuillgateStatus status = {5};
    // The cast gives the null entry the same type as the others; a bare nullptr would keep the
    // list from having one element type.
    for (const char* token : {lower.c_str(), "", "3F2A9C41-7B0D-4E8A-9D21-6C5B0A7E19F", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(token != nullptr ? token : "(null)");
        // CheckToken has a separate text for a null pointer; an empty string is not null and
        // counts as a wrong token.
        const char* text = token == nullptr ? "参数错误" : "应用程序令牌不合法";
        EXPECT_EQ(98, Logout(token));
        EXPECT_EQ(text, ErrText());
        EXPECT_EQ(98, HeartBeat(token));
        EXPECT_EQ(98, QueryQuillGateStatus(token, &status));
        EXPECT_EQ(text, ErrText());
        TAC_LoginInfo info;
        memset(&info, 0, sizeof(info));
        // For the null entry szToken stays empty. Login passes its array, which is never null, so
        // it reports the wrong-token text in every round.
        if (token != nullptr) strcpy(info.szToken, token);
        EXPECT_EQ(98, Login(&info));
        EXPECT_EQ("应用程序令牌不合法", ErrText());
    }
    EXPECT_EQ(98, Login(nullptr));
    EXPECT_EQ("参数错误", ErrText());
    EXPECT_EQ(5, status.nAuthEvent);
    // The fake service had an answer ready, so an empty record means that no request reached it.
    EXPECT_EQ("", s_fake->Record());
    // Without a token file no token is accepted, not even the right one.
    TacSetAppTokenPath((s_fake->Dir() + "/none").c_str());
    EXPECT_EQ(98, Logout(kTestToken));
}

// Checks one accepted command and one refused by the service, and what was sent for them.
TEST_F(TacExports, LoginAndLogoutReachTheServiceWithTheRightToken)
{
    ASSERT_TRUE(Answer(R"({"4": {}, "5": {"status": -101, "body": "<AuthTerminalActive><ErrorInfo>no such gateway</ErrorInfo></AuthTerminalActive>"}})"));
    TAC_LoginInfo info;
    memset(&info, 0, sizeof(info));
    info.nAuthType = PWD_TYPE;
    strcpy(info.szUid, "gw-pwd");
    strcpy(info.szUserName, "alice");
    strcpy(info.szPassword, "pw");
    strcpy(info.szToken, kTestToken);
    EXPECT_EQ(0, Login(&info));
    // Each call begins by clearing the error text, and a successful one leaves it empty.
    EXPECT_EQ("", ErrText());
    // The service's status is returned unchanged, together with the text from its ErrorInfo
    // element.
    EXPECT_EQ(-101, Logout(kTestToken));
    EXPECT_EQ("no such gateway", ErrText());
    std::string record = s_fake->Record();
    EXPECT_NE(std::string::npos, record.find("<ServerUid>gw-pwd</ServerUid>")) << record;
    EXPECT_EQ(std::string::npos, record.find(kTestToken));
    // Logout passes no input to the dispatcher, so its request has an empty body; the token is
    // only checked locally.
    EXPECT_NE(std::string::npos, record.find("\"cmd\": 5, \"length\": 0"));
}

// Checks the event number on success, and the result when the reply cannot be read.
TEST_F(TacExports, StatusQuery)
{
    TAC_QuillgateStatus status = {9};
    ASSERT_TRUE(Answer(XmlAnswer(216, "<AuthTerminalActive><AuthEvent>17</AuthEvent></AuthTerminalActive>")));
    EXPECT_EQ(0, QueryQuillGateStatus(kTestToken, &status));
    EXPECT_EQ(17, status.nAuthEvent);
    // An empty root cannot be read.
    ASSERT_TRUE(Answer(XmlAnswer(216, "<AuthTerminalActive/>")));
    // The reader's -4 for a root without a child does not reach the caller: Run turns a dispatcher
    // failure into 99 and sets the library's own text.
    EXPECT_EQ(99, QueryQuillGateStatus(kTestToken, &status));
    EXPECT_EQ("未知错误", ErrText());
    // The event is set to 0 before the request is sent, so the 17 from the earlier call cannot be
    // taken for a new result.
    EXPECT_EQ(0, status.nAuthEvent);
    EXPECT_EQ(-1, QueryQuillGateStatus(kTestToken, nullptr));
}

// Checks the query functions one after another: refusals by the service, null arguments, filled
// records and replies that cannot be read.
TEST_F(TacExports, QueriesFillTheirRecordsOrKeepThePreviousText)
{
    ASSERT_TRUE(Answer(R"({"201": {"status": -109, "body": "<AuthTerminalActive><ErrorInfo>not logged in</ErrorInfo></AuthTerminalActive>"}})"));
    TAC_UserInfo info;
    EXPECT_EQ(-109, GetUserInfo(&info));
    // IsLogined calls GetUserInfo itself, so it sends a second request and sets the error text
    // anew; any failure counts as not logged in.
    EXPECT_EQ(0, IsLogined());
    EXPECT_EQ("not logged in", ErrText());
    // Null outputs: -1, and the text of the previous call stays.
    EXPECT_EQ(-1, GetUserInfo(nullptr));
    EXPECT_EQ(-1, GetSignAndToken(nullptr, nullptr));
    static TAC_SignValAndToken sign;
    EXPECT_EQ(-1, GetSignAndToken(nullptr, &sign));
    EXPECT_EQ(-1, GetUserCertInfo(nullptr));
    EXPECT_EQ(-1, GetUASToken(nullptr));
    EXPECT_EQ(-1, GetWebServiceAddr(nullptr));
    EXPECT_EQ(-1, GetAppUserInfo("1.2.3.4", 80, "u", nullptr));
    EXPECT_EQ("not logged in", ErrText());

    ASSERT_TRUE(Answer(XmlAnswer(201, "<AuthTerminalActive><UserInfo><AuthResult>1</AuthResult><UserID>7</UserID>"
                                      "<CertUserName>Alice A</CertUserName></UserInfo></AuthTerminalActive>")));
    EXPECT_EQ(0, GetUserInfo(&info));
    EXPECT_STREQ("Alice A", info.szCertUserName);
    // Needs both a result of 0 and a nonzero AuthResult, which this reply supplies.
    EXPECT_EQ(1, IsLogined());
    // After a success the error text is empty.
    EXPECT_EQ("", ErrText());

    ASSERT_TRUE(Answer(XmlAnswer(210, "<AuthTerminalActive><SignValAndToken>S.T</SignValAndToken></AuthTerminalActive>")));
    EXPECT_EQ(0, GetSignAndToken("challenge", &sign));
    EXPECT_STREQ("S.T", sign.szSignValAndToken);
    EXPECT_NE(std::string::npos, s_fake->Record().find("<RandomNum>challenge</RandomNum>"));

    ASSERT_TRUE(Answer(XmlAnswer(218, "<AuthTerminalActive><WebServiceList><IP>10.0.0.1</IP><IP>10.0.0.2</IP><IP>10.0.0.3</IP>"
                                      "<Port>443</Port></WebServiceList></AuthTerminalActive>")));
    // Four entries to begin with: exactly three afterwards means the old ones were removed and the
    // Port element was not taken for an address.
    std::list<_st_TAC_GateWayIP> ips(4);
    EXPECT_EQ(0, GetWebServiceAddr(&ips));
    EXPECT_EQ(3u, ips.size());
    ASSERT_TRUE(Answer(XmlAnswer(218, kErrorDoc, -109)));
    // The list is cleared before the request goes out, so a refusal by the service also leaves it
    // empty.
    EXPECT_EQ(-109, GetWebServiceAddr(&ips));
    EXPECT_TRUE(ips.empty());

    // A reply the reader refuses: 99 and the library's own text.
    ASSERT_TRUE(Answer(XmlAnswer(214, "<AuthTerminalActive><UserInfo/></AuthTerminalActive>")));
    TAC_UserCertInfo cert;
    // The reply holds UserInfo where UserCertInfo is expected. The reader fails on that, and the
    // caller sees 99 although the service reported status 0.
    EXPECT_EQ(99, GetUserCertInfo(&cert));
    EXPECT_EQ("未知错误", ErrText());
    ASSERT_TRUE(Answer(XmlAnswer(219, kErrorDoc, -102)));
    static TAC_UASToken token;
    // Here the service itself refuses, so its status and text come through in place of 99 and the
    // library's text.
    EXPECT_EQ(-102, GetUASToken(&token));
    EXPECT_EQ("gateway says no", ErrText());
}

// Checks the length limits of address and URL, and the layout of the output.
TEST_F(TacExports, SingleSignOnRefusesArgumentsThatDoNotFit)
{
    ASSERT_TRUE(Answer(XmlAnswer(204, "<AuthTerminalActive><SSOUserInfo><UserID>bob</UserID><UserPWD>pw</UserPWD>"
                                      "</SSOUserInfo></AuthTerminalActive>")));
    char out[TAC_SSO_OUTPUT_SIZE];
    struct SsoCase {
        const char* ip;
        const char* url;
        int ret;
    };
    std::string longUrl(256, 'u');
    // Lengths on both sides of the limits: an address of 15 characters fits and 16 is refused; a
    // URL of 255 fits and 256 is refused. Adding 1 to the pointer drops the first character of the
    // 256.
    const SsoCase cases[] = {
        {"255.255.255.255", "http://a/", 0},
        {"255.255.255.2550", "http://a/", -1},
        {nullptr, "http://a/", -1},
        {"1.2.3.4", nullptr, -1},
        {"1.2.3.4", longUrl.c_str(), -1},
        {"1.2.3.4", longUrl.c_str() + 1, 0},
    };
    for (const SsoCase& c : cases) {
        SCOPED_TRACE(std::string(c.ip != nullptr ? c.ip : "(null)") + " " + (c.url != nullptr ? c.url : "(null)"));
        // Filled with x so that the strings end properly only if the call clears the buffer and
        // writes its own NULs.
        memset(out, 'x', sizeof(out));
        EXPECT_EQ(c.ret, GetAppUserInfo(c.ip, 8443, c.url, out));
        if (c.ret == 0) {
            EXPECT_STREQ("bob", out);
            EXPECT_STREQ("pw", out + TAC_SSO_USERID_SIZE);
        } else {
            EXPECT_EQ("参数错误", ErrText());
        }
    }
    // 8443 is below 32767, so it passes through the short port parameter unchanged.
    EXPECT_NE(std::string::npos, s_fake->Record().find("<Port>8443</Port>"));
}

// Checks both JSON calls at their size limits, then the PIN change with its own error texts.
TEST_F(TacExports, JsonActionsAndPinChange)
{
    // The text around the data is 33 characters, so 267 letters d make a reply of exactly 300
    // bytes.
    std::string reply300 = "{\"action\":\"testAction\",\"data\":\"" + std::string(300 - 33, 'd') + "\"}";
    ASSERT_EQ(300u, reply300.size());
    ASSERT_TRUE(Answer("{\"99\": {\"body\": \"" + std::string("{\\\"action\\\":\\\"testAction\\\",\\\"data\\\":\\\"") +
                       std::string(300 - 33, 'd') + "\\\"}\"}, \"220\": {\"status\": -311, \"body\": {\"errInfo\": \"no key\"}}}"));
    static char reply[TAC_REPLY_BUFFER_SIZE];
    memset(reply, 0, sizeof(reply));
    // JsonActionDeal copies the reply without adding a NUL. The z just after the 300 bytes must
    // stay, and the comparison below therefore passes an explicit length.
    reply[300] = 'z';
    EXPECT_EQ(0, JsonActionDeal("{\"action\":\"testAction\"}", reply));
    EXPECT_EQ(reply300, std::string(reply, 300));
    EXPECT_EQ('z', reply[300]);

    EXPECT_EQ(-1, JsonActionDeal(nullptr, reply));
    EXPECT_EQ("JsonActionDeal para error", ErrText());
    // One byte over the limit is refused; after pop_back the text has exactly TAC_MAX_REQUEST_BODY
    // bytes and is sent. Its content is only spaces, since the client does not parse it.
    std::string big(TAC_MAX_REQUEST_BODY + 1, ' ');
    EXPECT_EQ(-1, JsonActionDeal(big.c_str(), reply));
    EXPECT_NE("", ErrText());
    big.pop_back();
    EXPECT_EQ(0, JsonActionDeal(big.c_str(), reply));

    ASSERT_TRUE(Answer(R"({"99": {"status": -104, "body": {"action": "x", "errInfo": "bad request", "errCode": -104}}})"));
    memset(reply, 0, sizeof(reply));
    EXPECT_EQ(-104, JsonActionDeal("{\"action\":\"x\"}", reply));
    EXPECT_EQ("bad request", ErrText());
    // With a nonzero status the body serves only as the source of the error text, and the caller's
    // reply buffer stays as it was.
    EXPECT_EQ('\0', reply[0]);

    // A reply longer than one frame buffer, in a room of the caller's size:
    // whole when it fits with its NUL, refused (and nothing written past the
    // room) when it does not.
    std::string longReply = "{\"action\":\"x\",\"data\":\"" + std::string(100000, 'd') + "\"}";
    ASSERT_TRUE(Answer("{\"99\": {\"body\": \"" + std::string("{\\\"action\\\":\\\"x\\\",\\\"data\\\":\\\"") +
                       std::string(100000, 'd') + "\\\"}\"}}"));
    // The reply has 100024 characters, so 100025 bytes are needed. Unlike JsonActionDeal, the
    // sized call ends the text with a NUL, so it can be compared as a plain string.
    std::vector<char> room(longReply.size() + 1, 'z');
    EXPECT_EQ(0, JsonActionDealSized("{\"action\":\"x\"}", room.data(), static_cast<int>(room.size())));
    EXPECT_EQ(longReply, std::string(room.data()));
    // The call is told of exactly 100024 bytes, one too few for the NUL. The 16 bytes behind them
    // are real memory filled with z, so a write past the stated size would show.
    std::vector<char> small(longReply.size() + 16, 'z');
    EXPECT_EQ(-2004, JsonActionDealSized("{\"action\":\"x\"}", small.data(), static_cast<int>(longReply.size())));
    EXPECT_EQ(std::string(16, 'z'), std::string(small.data() + longReply.size(), 16));
    // A size of 0 counts as a missing buffer and is refused before anything is sent.
    EXPECT_EQ(-1, JsonActionDealSized("{\"action\":\"x\"}", room.data(), 0));

    TAC_UKPINInfo pin;
    memset(&pin, 0, sizeof(pin));
    strcpy(pin.szOldPwd, "old");
    strcpy(pin.szNewPwd, "new");
    ASSERT_TRUE(Answer(R"({"220": {"status": -311, "body": {"errInfo": "no key"}}})"));
    EXPECT_EQ(-311, ChangeUKeyPin(&pin));
    EXPECT_EQ("no key", ErrText());
    // The record holds the body as a JSON string, so its quotes appear with backslashes.
    EXPECT_NE(std::string::npos, s_fake->Record().find(R"({\"oldpin\":\"old\",\"newpin\":\"new\"})")) << s_fake->Record();
    // ChangeUKeyPin returns 98 for a null record, where most queries return -1.
    EXPECT_EQ(98, ChangeUKeyPin(nullptr));
    EXPECT_EQ("invalid para", ErrText());
}

// Checks both cuts: when the library stores the text, and when GetErrInfo copies it out.
TEST_F(TacExports, ErrorTextIsCutToTheCallersBuffer)
{
    std::string longText(3000, 'e');
    ASSERT_TRUE(Answer(XmlAnswer(201, "<AuthTerminalActive><ErrorInfo>" + longText + "</ErrorInfo></AuthTerminalActive>", -5)));
    TAC_UserInfo info;
    EXPECT_EQ(-5, GetUserInfo(&info));
    // Eight bytes larger than the library's text, so the first cut is seen to come from the
    // library and not from this buffer.
    char buf[TAC_ERROR_TEXT_SIZE + 8];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(0, GetErrInfo(buf, sizeof(buf)));
    EXPECT_EQ(std::string(TAC_ERROR_TEXT_SIZE - 1, 'e'), buf);
    memset(buf, 'x', sizeof(buf));
    // A length of 5 gives four characters and the NUL, and the byte at index 5 must stay
    // untouched.
    EXPECT_EQ(0, GetErrInfo(buf, 5));
    EXPECT_STREQ("eeee", buf);
    EXPECT_EQ('x', buf[5]);
    // A length of 0 has no room even for the NUL; it is refused before len - 1 is computed, which
    // would wrap round to a huge value.
    EXPECT_EQ(-1, GetErrInfo(buf, 0));
    EXPECT_EQ(-1, GetErrInfo(nullptr, 10));
    EXPECT_EQ(0, TAC_Init());
}

// Compares the library's dynamic symbols with the intended list. A missing name fails the test as
// much as an extra one, so a new exported function must be added here.
TEST(TacLibrary, ExportsOnlyTheClientInterface)
{
    std::string out = qg_testing::ShellOutput(std::string("nm -D --defined-only ") + TAUTHCTRL_LIBRARY);
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // A defined symbol is printed as address, type and name. Undefined ones have no address,
        // so they are listed by a separate command below and searched as plain text.
        std::string addr, type, name;
        std::istringstream(line) >> addr >> type >> name;
        if (!name.empty()) names.insert(name);
    }
    const std::set<std::string> expected = {
        "TAC_Init",          "Login",          "Logout",         "QueryQuillGateStatus", "HeartBeat",
        "GetUserInfo",       "GetAppUserInfo", "GetUASToken",    "GetSignAndToken",      "GetUserCertInfo",
        "GetWebServiceAddr", "ChangeUKeyPin",  "JsonActionDeal", "JsonActionDealSized",  "GetErrInfo",
        "IsLogined"};
    EXPECT_EQ(expected, names) << out;
    // The JSON parser is the loading program's.
    std::string undefined = qg_testing::ShellOutput(std::string("nm -D --undefined-only ") + TAUTHCTRL_LIBRARY);
    EXPECT_NE(std::string::npos, undefined.find("cJSON_Parse"));
}

// The sample reads the installed configuration: it runs in the test's own
// installation root and network.
class TacSample : public TacFakeServiceTest {
protected:
    // The skip comes first, because these tests delete and write the configuration under the real
    // installation path and may do so only in a private mount and network.
    void SetUp() override
    {
        if (!qg_testing::InMountSandbox() || !qg_testing::InNetSandbox()) GTEST_SKIP() << "needs nsrun --mount --net";
        TacFakeServiceTest::SetUp();
    }
};

TEST_F(TacSample, PrintsEmptyLabelsWithTheServiceDown)
{
    // The result is ignored, since the file may not exist.
    unlink("/opt/velmar/etc/qg_config.json");
    // The shell appends the exit status to the output, so one comparison covers both the printed
    // text and the program's result.
    std::string out = qg_testing::ShellOutput(std::string(TAC_SAMPLE_PROGRAM) + "; echo \"exit $?\"");
    EXPECT_EQ("\nuser id: \nuser name:  \ncert user id: \ncert user name:  \n\nuser id: \nis logined:0\n\nexit 0\n", out);
}

TEST_F(TacSample, PrintsTheLoggedInUser)
{
    ASSERT_EQ(0, system("mkdir -p /opt/velmar/etc"));
    // Points the sample at the fake service through the port number in the configuration file,
    // which must exist before the program starts.
    ASSERT_TRUE(WriteTextFile("/opt/velmar/etc/qg_config.json",
                              "{\"commport\": {\"svr_port\": " + std::to_string(s_fake->Port()) + "}}", 0600));
    ASSERT_TRUE(Answer(R"({"201": {"body": "<AuthTerminalActive><UserInfo><AuthResult>1</AuthResult><UserID>u-1</UserID><UserName>alice</UserName><CertUserID>c-1</CertUserID><CertUserName>Alice</CertUserName></UserInfo></AuthTerminalActive>"},
                          "210": {"body": "<AuthTerminalActive><SignValAndToken>SIG</SignValAndToken></AuthTerminalActive>"}})"));
    std::string out = qg_testing::ShellOutput(std::string(TAC_SAMPLE_PROGRAM) + "; echo \"exit $?\"");
    // The second "user id:" label is followed by the signature text from command 210, not by a
    // user id.
    EXPECT_EQ("\nuser id: u-1\nuser name:  alice\ncert user id: c-1\ncert user name:  Alice\n\nuser id: SIG\nis logined:1\n\nexit 0\n", out);
    EXPECT_NE(std::string::npos, s_fake->Record().find("<RandomNum>asfsadfsadfsadfasfsadf</RandomNum>"));
    // Removes the configuration so that it does not stay behind for a later test in the same root.
    unlink("/opt/velmar/etc/qg_config.json");
}

}  // namespace
}  // namespace tactest
