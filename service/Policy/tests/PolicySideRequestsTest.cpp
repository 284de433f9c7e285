// The side requests against the simulated gateway: the bodies byte for
// byte, the replies and their failures, and the terminal report as JSON.
#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>

#include <TvnLog.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "PolicyLogLevels.h"
#include "SSLSessionFixture.h"
#include "SideRequests.h"

namespace {

using ssltest::SSLAuthServerTest;

class SideRequestsTest : public SSLAuthServerTest {};

using Line = std::pair<int, std::string>;
using namespace policy_log_levels;

// The lines the side requests write, in order: their own texts only (the
// log ends each line itself: a text's own final line end is dropped).
std::vector<Line> RequestLines(const qg_testing::CLogCapture& log)
{
    // Matched at the start of a line only, which is why both the C-prefixed and the plain spelling
    // of a request are listed: neither is a prefix of the other. A request that logs under a new
    // first word needs an entry here, or its lines are dropped without a trace and the comparisons
    // never see them.
    static const char* const owners[] = {"CRequestFingerPrintKey",
                                         "RequestFingerPrintKey",
                                         "CDeleteFingerPrintKey",
                                         "ReportTerminalInfo",
                                         "CReportTerminalInfo",
                                         "DeviceName=",
                                         "DeviceID=",
                                         "LogoutAuth"};
    std::vector<Line> out;
    for (const Line& l : log.Lines()) {
        for (const char* o : owners) {
            // Searching backwards from position 0 can match only at position 0, so a line that
            // merely mentions one of these words further on is left out.
            if (l.second.rfind(o, 0) == 0) {
                out.push_back(l);
                break;
            }
        }
    }
    return out;
}

TEST_F(SideRequestsTest, FingerprintKeyRequestAndDelete)
{
    // Refusals by status map to a code of their own if listed (-625) or to a general one (-600),
    // while a reply whose key cannot be used gives -704. The limit is tested from both sides of
    // the buffer: 255 characters plus the terminator fill the 256 bytes of key below, 300 do not
    // fit.
    struct Case {
        const char* name;
        std::string reply39;
        int ret;
        std::string key;
    } cases[] = {
        {"key", R"({"key": "k3y-Secret-Value"})", 0, "k3y-Secret-Value"},
        {"the longest key", R"({"key": ")" + std::string(255, 'k') + R"("})", 0, std::string(255, 'k')},
        {"listed refusal", R"({"status": "0xFFDDEEF0"})", -625, ""},
        {"unknown refusal", R"({"status": "0x12345678"})", -600, ""},
        {"empty key", R"({"key": ""})", -704, ""},
        {"key longer than 255", R"({"key": ")" + std::string(300, 'k') + R"("})", -704, ""},
        // Status 0, length 16, then 10 key bytes and the end.
        {"key cut short", R"({"raw": "000000000010303132333435363738 39", "close_after": true})", -704, ""},
    };
    // Each request takes the next reply; the last one serves the rest.
    std::string replies;
    // Every reply ends in a comma, so the empty object added in Start closes the array validly. It
    // is also the reply for the request made after the loop, whose body is compared byte for byte.
    for (const Case& c : cases) replies += c.reply39 + ",";
    // The raw reply has a space within its hex digits, which goes here. Stripping all spaces is
    // harmless only as long as no key or other value in the table contains one.
    replies.erase(std::remove(replies.begin(), replies.end(), ' '), replies.end());
    Start(R"({"39": [)" + replies + R"({}], "40": [{}, {"status": "0xFFDDEEF0"}]})");
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        qg_testing::CLogCapture log;
        CRequestFingerPrintKey req;
        TrustCa();
        EXPECT_EQ(req.DoRequest(m_session, "PC-1", "ABC"), c.ret);
        char key[256];
        // The getter returns 0 after a failed request too and then gives an empty text, so only
        // the result of DoRequest tells whether a key arrived.
        EXPECT_EQ(req.GetFingerPrintKey(key, sizeof(key)), 0);
        EXPECT_EQ(std::string(key), c.key);
        if (c.ret == 0) {
            // A buffer of one byte has room for the terminator alone: the key is cut to an empty
            // text and the call still succeeds. A null buffer is an error instead.
            EXPECT_EQ(req.GetFingerPrintKey(key, 1), 0);
            EXPECT_STREQ(key, "");
            EXPECT_EQ(req.GetFingerPrintKey(nullptr, 8), -180);
            // The key is a secret and must not show up in any captured line, at any level. The
            // check belongs to the successful cases only: the others expect an empty key, and an
            // empty text is found in every line, so it would fail there.
            for (const auto& l : log.Lines()) EXPECT_EQ(l.second.find(c.key), std::string::npos) << l.second;
        }
    }
    // The body of a name "PC-1" and an identifier "ABC", byte for byte.
    CRequestFingerPrintKey req;
    TrustCa();
    EXPECT_EQ(req.DoRequest(m_session, "PC-1", "ABC"), 0);
    // Each text goes as a two-byte length, high byte first, then its characters and a terminating
    // zero that the length counts. "PC-1" gives 0005 50432d31 00, since 4 characters and the zero
    // make 5, and "ABC" gives 0004 414243 00.
    EXPECT_NE(Records().find("\"hex\": \"000550432d3100000441424300\""), std::string::npos) << Records();
    EXPECT_EQ(req.DoRequest(m_session, std::string(600, 'n').c_str(), std::string(500, 'i').c_str()), -180);
    EXPECT_EQ(req.DoRequest(m_session, nullptr, "ABC"), -180);

    CDeleteFingerPrintKey del;
    TrustCa();
    EXPECT_EQ(del.DoDelete(m_session, "ABC"), 0);
    // The quote before the digits matters: the key request's body ends in these same bytes, and
    // without the anchor that earlier record would satisfy the search even if the delete had sent
    // something else.
    EXPECT_NE(Records().find("\"hex\": \"000441424300\""), std::string::npos) << Records();
    TrustCa();
    EXPECT_EQ(del.DoDelete(m_session, "ABC"), -625);
    // The two requests differ in their codes for bad arguments: an overlong identifier gives -180
    // in both, but a null one gives -104 here and -180 for the key request.
    EXPECT_EQ(del.DoDelete(m_session, std::string(254, 'i').c_str()), -180);
    EXPECT_EQ(del.DoDelete(m_session, nullptr), -104);
}

TEST_F(SideRequestsTest, TerminalReport)
{
    // The three replies match the three cases in order. The last one refuses in the handshake,
    // before any report is answered, and that counts as success, whereas a refusal in the reply to
    // the report itself gives -625.
    Start(R"({"41": [{}, {"status": "0xFFDDEEF0"}, {"handshake": {"status": "0x12345678", "text": "?"}}]})");
    struct Case {
        const char* name;
        int ret;
    } cases[] = {{"accepted", 0}, {"refused", -625}, {"request unknown to the gateway", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrustCa();
        EXPECT_EQ(CReportTerminalInfo(m_session).DoRequest(), c.ret);
    }
    std::string rec = Records();
    // The gateway parsed the report as JSON; OSType comes first.
    EXPECT_NE(rec.find("\"json\": {\n    \"OSType\": "), std::string::npos) << rec;
    EXPECT_NE(rec.find("\"nul_terminated\": true"), std::string::npos);
    EXPECT_EQ(CReportTerminalInfo::MakeTernimalJsonStr().rfind("{\"OSType\":", 0), 0u);
}

// Each step of each request names itself when it fails, and the step that
// failed is named again by the request: the gateway's staff read which one.
TEST_F(SideRequestsTest, EachStepLogsItsOwnText)
{
    // The expected line is built by the same function the request uses, so the test needs no
    // knowledge of the machine it runs on. This holds only while repeated calls on one machine
    // give the same text.
    const std::string sent = "CReportTerminalInfo;SendRequest:" + CReportTerminalInfo::MakeTernimalJsonStr();
    const std::vector<Line> keyAsked = {{D, "DeviceName=PC-1, DeviceID=ABC"}};
    // The request object is created inside run, so no case inherits state from the one before, and
    // anything logged up to its destruction is part of lines.
    struct Case {
        const char* name;
        std::function<int(IAuthServer*)> run;
        int ret;
        std::vector<Line> lines;
    };
    // The cut replies stop at chosen points of a four-byte status and a two-byte key length.
    // "0000" is half a status, so reading the status fails; "00000000" is a whole status of 0, so
    // that is logged first and reading the length fails next. Hex digits are lower case in the key
    // and report texts but upper case in the delete text, and the comparison is exact. Cases
    // without a session or device have no reply in the script below.
    const Case cases[] = {
        {"key",
         [](IAuthServer* ps) { return CRequestFingerPrintKey().DoRequest(ps, "PC-1", "ABC"); },
         0,
         {keyAsked[0], {D, "RequestFingerPrintKey::RecvResponse nErrNo=0"}}},
        {"key refused",
         [](IAuthServer* ps) { return CRequestFingerPrintKey().DoRequest(ps, "PC-1", "ABC"); },
         -625,
         {keyAsked[0],
          {D, "RequestFingerPrintKey::RecvResponse nErrNo=ffddeef0"},
          {E, "CRequestFingerPrintKey::RecvResponse Read key from server failed,errno=ffddeef0!, v4errno=-625"},
          {E, "CRequestFingerPrintKey::DoRequest RecvResponse function failed"}}},
        {"key status cut short",
         [](IAuthServer* ps) { return CRequestFingerPrintKey().DoRequest(ps, "PC-1", "ABC"); },
         -704,
         {keyAsked[0],
          {E, "RequestFingerPrintKey::RecvResponse Read errno failed!"},
          {E, "CRequestFingerPrintKey::DoRequest RecvResponse function failed"}}},
        {"key length cut short",
         [](IAuthServer* ps) { return CRequestFingerPrintKey().DoRequest(ps, "PC-1", "ABC"); },
         -704,
         {keyAsked[0],
          {D, "RequestFingerPrintKey::RecvResponse nErrNo=0"},
          {E, "RequestFingerPrintKey::RecvResponse Read keylen failed!"},
          {E, "CRequestFingerPrintKey::DoRequest RecvResponse function failed"}}},
        {"key without session",
         [](IAuthServer*) { return CRequestFingerPrintKey().DoRequest(nullptr, "PC-1", "ABC"); },
         -180,
         {{E, "CRequestFingerPrintKey::DoRequest ps or pDevName or pDevID is null"}}},
        {"delete",
         [](IAuthServer* ps) { return CDeleteFingerPrintKey().DoDelete(ps, "ABC"); },
         0,
         {{D, "DeviceID=ABC"}, {D, "CDeleteFingerPrintKey::RecvResponse nErrNo=0"}}},
        {"delete refused",
         [](IAuthServer* ps) { return CDeleteFingerPrintKey().DoDelete(ps, "ABC"); },
         -625,
         {{D, "DeviceID=ABC"},
          {D, "CDeleteFingerPrintKey::RecvResponse nErrNo=FFDDEEF0"},
          {E, "CDeleteFingerPrintKey::RecvResponse Read errno=-625!"},
          {E, "CDeleteFingerPrintKey::DoDelete RecvResponse function failed"}}},
        {"delete status cut short",
         [](IAuthServer* ps) { return CDeleteFingerPrintKey().DoDelete(ps, "ABC"); },
         -704,
         {{D, "DeviceID=ABC"},
          {E, "CDeleteFingerPrintKey::RecvResponse Read errno failed!"},
          {E, "CDeleteFingerPrintKey::DoDelete RecvResponse function failed"}}},
        {"delete without session",
         [](IAuthServer*) { return CDeleteFingerPrintKey().DoDelete(nullptr, "ABC"); },
         -104,
         {{E, "CDeleteFingerPrintKey Init error, auth server is NULL!"},
          {E, "CDeleteFingerPrintKey::DoDelete Init function failed"}}},
        {"delete without device",
         [](IAuthServer* ps) { return CDeleteFingerPrintKey().DoDelete(ps, nullptr); },
         -104,
         {{E, "CDeleteFingerPrintKey::DoDelete pDevID is null"}}},
        {"report",
         [](IAuthServer* ps) { return CReportTerminalInfo(ps).DoRequest(); },
         0,
         {{D, sent},
          {D, "ReportTerminalInfo::RecvResponse nErrNo=0"},
          {I, "ReportTerminalInfo::RecvResponse from server success"}}},
        {"report refused",
         [](IAuthServer* ps) { return CReportTerminalInfo(ps).DoRequest(); },
         -625,
         {{D, sent},
          {D, "ReportTerminalInfo::RecvResponse nErrNo=ffddeef0"},
          {E, "ReportTerminalInfo::RecvResponse from server failed,errno=ffddeef0!, v4errno=-625"},
          {E, "ReportTerminalInfo::DoRequest RecvResponse function failed"}}},
        {"report status cut short",
         [](IAuthServer* ps) { return CReportTerminalInfo(ps).DoRequest(); },
         -704,
         {{D, sent},
          {E, "ReportTerminalInfo::RecvResponse Read errno failed!"},
          {E, "ReportTerminalInfo::DoRequest RecvResponse function failed"}}},
        // A gateway without the request counts as reported.
        {"report unknown to the gateway",
         [](IAuthServer* ps) { return CReportTerminalInfo(ps).DoRequest(); },
         0,
         {{I, "ReportTerminalInfo::DoRequest Init server not supported ReportTerminalinfo"},
          {E, "ReportTerminalInfo::DoRequest Init function failed"}}},
        {"report without session",
         [](IAuthServer*) { return CReportTerminalInfo(nullptr).DoRequest(); },
         -180,
         {{E, "ReportTerminalInfo::DoRequest ps or pDevName or pDevID is null"}}},
        {"logout",
         [](IAuthServer* ps) { return CLogoutAuth::Instance()->LogoutAuth(ps); },
         0,
         {{I, "LogoutAuth gw-ssl1 Success!"}}},
        {"logout without session",
         [](IAuthServer*) { return CLogoutAuth::Instance()->LogoutAuth(nullptr); },
         -1,
         {{E, "LogoutAuth get local vpn server point is null"}}},
    };
    // Each domain's requests take its replies in the order of the cases.
    Start(R"({"39": [{"key": "k"}, {"status": "0xFFDDEEF0"}, {"raw": "0000", "close_after": true},)"
          R"( {"raw": "00000000", "close_after": true}],)"
          R"( "40": [{}, {"status": "0xFFDDEEF0"}, {"raw": "00", "close_after": true}],)"
          R"( "41": [{}, {"status": "0xFFDDEEF0"}, {"raw": "000000", "close_after": true},)"
          R"( {"handshake": {"status": "0x12345678", "text": "?"}}]})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps earlier lines out. The comparison covers level, text
        // and order, so an additional line from a request fails the case just as a missing one
        // does.
        qg_testing::CLogCapture log;
        TrustCa();
        EXPECT_EQ(c.run(m_session), c.ret);
        EXPECT_EQ(RequestLines(log), c.lines);
    }
    // The first gateway has to go before the second starts with another script, one that never
    // completes the handshake.
    StopGateway();
    // The logout is the domain handshake alone: it fails only when the
    // channel does not open (here the gateway hangs up after the ClientHello).
    Start("{}", "tls", R"({"close_at": "client_hello"})");
    qg_testing::CLogCapture log;
    TrustCa();
    // -2 stands for a channel that did not open, as opposed to -1 for a missing session in the
    // table above.
    EXPECT_EQ(CLogoutAuth::Instance()->LogoutAuth(m_session), -2);
    // Read after the second Start, so that the address is that of the gateway now in use; the log
    // appends it directly to the message, with no space between.
    const std::string where = "[" + m_gw.Host() + ":" + std::to_string(m_gw.Port()) + "]";
    EXPECT_EQ(RequestLines(log), (std::vector<Line>{{E, "LogoutAuth Send Logout CMD to Server Failed!" + where}}));
}

}  // namespace
