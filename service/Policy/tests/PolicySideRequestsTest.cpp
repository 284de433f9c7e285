// The side requests against the simulated gateway: the bodies byte for
// byte, the replies and their failures, and the terminal report as JSON.
#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>

#include <algorithm>
#include <string>

#include "SSLSessionFixture.h"
#include "SideRequests.h"

namespace {

using ssltest::SSLAuthServerTest;

class SideRequestsTest : public SSLAuthServerTest {};

TEST_F(SideRequestsTest, FingerprintKeyRequestAndDelete)
{
    struct Case {
        const char* name;
        std::string reply39;
        int ret;
        const char* key;
    } cases[] = {
        {"key", R"({"key": "k3y-Secret-Value"})", 0, "k3y-Secret-Value"},
        {"listed refusal", R"({"status": "0xFFDDEEF0"})", -625, ""},
        {"unknown refusal", R"({"status": "0x12345678"})", -600, ""},
        {"empty key", R"({"key": ""})", -704, ""},
        {"key longer than 255", R"({"key": ")" + std::string(300, 'k') + R"("})", -704, ""},
        // Status 0, length 16, then 10 key bytes and the end.
        {"key cut short", R"({"raw": "000000000010303132333435363738 39", "close_after": true})", -704, ""},
    };
    // Each request takes the next reply; the last one serves the rest.
    std::string replies;
    for (const Case& c : cases) replies += c.reply39 + ",";
    replies.erase(std::remove(replies.begin(), replies.end(), ' '), replies.end());
    Start(R"({"39": [)" + replies + R"({}], "40": [{}, {"status": "0xFFDDEEF0"}]})");
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        qg_testing::CLogCapture log;
        CRequestFingerPrintKey req;
        TrustCa();
        EXPECT_EQ(req.DoRequest(m_session, "PC-1", "ABC"), c.ret);
        char key[256];
        EXPECT_EQ(req.GetFingerPrintKey(key, sizeof(key)), 0);
        EXPECT_STREQ(key, c.key);
        if (c.ret == 0) {
            EXPECT_EQ(req.GetFingerPrintKey(key, 1), 0);
            EXPECT_STREQ(key, "");
            EXPECT_EQ(req.GetFingerPrintKey(nullptr, 8), -180);
            for (const auto& l : log.Lines()) EXPECT_EQ(l.second.find(c.key), std::string::npos) << l.second;
        }
    }
    // The body of a name "PC-1" and an identifier "ABC", byte for byte.
    CRequestFingerPrintKey req;
    TrustCa();
    EXPECT_EQ(req.DoRequest(m_session, "PC-1", "ABC"), 0);
    EXPECT_NE(Records().find("\"hex\": \"000550432d3100000441424300\""), std::string::npos) << Records();
    EXPECT_EQ(req.DoRequest(m_session, std::string(600, 'n').c_str(), std::string(500, 'i').c_str()), -180);
    EXPECT_EQ(req.DoRequest(m_session, nullptr, "ABC"), -180);

    CDeleteFingerPrintKey del;
    TrustCa();
    EXPECT_EQ(del.DoDelete(m_session, "ABC"), 0);
    EXPECT_NE(Records().find("\"hex\": \"000441424300\""), std::string::npos) << Records();
    TrustCa();
    EXPECT_EQ(del.DoDelete(m_session, "ABC"), -625);
    EXPECT_EQ(del.DoDelete(m_session, std::string(254, 'i').c_str()), -180);
    EXPECT_EQ(del.DoDelete(m_session, nullptr), -104);
}

TEST_F(SideRequestsTest, TerminalReport)
{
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

}  // namespace
