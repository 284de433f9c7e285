// "UIAddPassedNetRule" against the real filter in the test's own network
// namespace: a permit appears and goes in isolation mode only, and only for
// one literal address and port.
#include "AuthServiceState.h"
#include "FilterProbe.h"
#include "HandlerRun.h"
#include "tnfe.h"
#include "v4_error.h"

#include <ModeHelper.h>
#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>

#include <string>
#include <vector>

using uicmdtest::Answer;
using uicmdtest::Ask;

namespace {

// The filter permits both protocols of a port.
const std::vector<std::string> kPermit = {"-A OUTPUT -d 127.0.0.9/32 -p udp -m multiport --dports 8443 -j ACCEPT",
                                          "-A OUTPUT -d 127.0.0.9/32 -p tcp -m multiport --dports 8443 -j ACCEPT"};
// Accepted and refused rules get this same answer, so the tests have to read the filter table to
// tell them apart.
const char kReply[] = R"({"action":"UIAddPassedNetRule","errCode":0})";

// The filter table as iptables-save prints it, without its dated comments.
std::string Saved()
{
    std::string out;
    EXPECT_TRUE(authtest::RunProgram({"iptables-save", "-t", "filter"}, &out));
    std::string kept;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        // The count takes in the newline. On a last line without one it runs past the end, and
        // append stops at the end of the string.
        if (out[at] != '#') kept.append(out, at, end - at + 1);
        at = end + 1;
    }
    return kept;
}

// Every OUTPUT rule for the test's addresses.
std::vector<std::string> Permits()
{
    std::vector<std::string> found;
    std::string all = Saved();
    size_t at = 0;
    // The search goes on from the end of the line just read. If that line had no newline, end is
    // npos and the next find ends the loop.
    while ((at = all.find("-A OUTPUT", at)) != std::string::npos) {
        size_t end = all.find('\n', at);
        std::string line = all.substr(at, end - at);
        if (line.find("127.0.0.") != std::string::npos) found.push_back(line);
        at = end;
    }
    return found;
}

// The filter and the work mode outlast a single test, so the filter is cleared before and after
// each one and the mode goes back to normal at the end.
class NetRuleCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QG_REQUIRE_NET_SANDBOX();
        Reset();
    }
    void TearDown() override
    {
        Reset();
        CAuthServiceState::Instance()->SetCurWorkMode(QG_WM_NORMAL);
    }
    // Also called between the rows of PortsAtTheEndsOfTheRange, so that a permit from one port is
    // not counted for the next.
    static void Reset()
    {
        TNFE_Init();
        TNFE_CleanNetRule();
        TNFE_EnableNetWork();
        TNFE_Finish();
    }
    // Both addr and port go into the JSON as they are, so the caller brings the quotes: 8443 is
    // sent as a number, "\"8443\"" as a string. That is how a port of the wrong type can be tried.
    static std::string Rule(const std::string& addr, const std::string& port, bool pass)
    {
        return R"({"action":"UIAddPassedNetRule","addr":)" + addr + R"(,"port":)" + port +
               R"(,"passflag":)" + (pass ? "true" : "false") + "}";
    }
};

// With no reply to look at, the log line is what shows that the handler was reached and declined
// the request, and the whole table is compared to show that nothing moved.
TEST_F(NetRuleCommandTest, OutsideIsolationNothingIsAnsweredOrChanged)
{
    for (int mode : {QG_WM_NORMAL, QG_WM_STRENGTHEN}) {
        CAuthServiceState::Instance()->SetCurWorkMode(mode);
        std::string before = Saved();
        qg_testing::CLogCapture log;
        Answer a = Ask(99, "UIAddPassedNetRule", Rule("\"127.0.0.9\"", "8443", true).c_str(), 200);
        EXPECT_EQ(0, a.rc);
        EXPECT_FALSE(a.replied) << mode;
        EXPECT_TRUE(log.Contains("CUINetRulePassAddHandler::DealUIRequest is not isolated, need not handle"));
        EXPECT_EQ(before, Saved()) << mode;
    }
}

// The steps share one table and depend on their order: the second withdraws what the first
// permitted, the refused ones must then leave it empty, and the last shows that a good rule is
// still taken after them.
TEST_F(NetRuleCommandTest, IsolationPermitsAndWithdrawsOneAddressAndPort)
{
    CAuthServiceState::Instance()->SetCurWorkMode(QG_WM_ISOLATION);
    struct Step {
        std::string body;
        bool permitted;
    } steps[] = {
        {Rule("\"127.0.0.9\"", "8443", true), true},
        {Rule("\"127.0.0.9\"", "8443", false), false},
        // Refused rules change nothing: names, ranges, ports out of range.
        {Rule("\"localhost\"", "8443", true), false},
        {Rule("\"127.0.0.0/8\"", "8443", true), false},
        {Rule("\"127.0.0.9 -j ACCEPT\"", "8443", true), false},
        {Rule("\"127.0.0.9\"", "0", true), false},
        {Rule("\"127.0.0.9\"", "70000", true), false},
        {Rule("\"127.0.0.9\"", "\"8443\"", true), false},
        {Rule("\"127.0.0.9\"", "8443", true), true},
    };
    for (const Step& s : steps) {
        Answer a = Ask(99, "UIAddPassedNetRule", s.body.c_str());
        ASSERT_TRUE(a.replied) << s.body;
        EXPECT_EQ(0, a.frame.status);
        EXPECT_EQ(kReply, a.frame.body);
        // Vectors compare in order, so the udp rule has to stand before the tcp one, as in
        // kPermit.
        EXPECT_EQ(s.permitted ? kPermit : std::vector<std::string>{}, Permits())
            << s.body;
    }
    // A request without a body is treated differently from a refused rule: the handler returns an
    // error and sends no reply.
    Answer none = Ask(99, "UIAddPassedNetRule", nullptr, 200);
    EXPECT_EQ(V4_E_INNER_DATA_ERROR, none.rc);
    EXPECT_FALSE(none.replied);
}

}  // namespace

namespace {

// The ports at each end of the range are taken; one past the top is not.
TEST_F(NetRuleCommandTest, PortsAtTheEndsOfTheRange)
{
    CAuthServiceState::Instance()->SetCurWorkMode(QG_WM_ISOLATION);
    struct Case {
        const char* port;
        bool permitted;
    } cases[] = {{"1", true}, {"65535", true}, {"65536", false}, {"-1", false}};
    for (const Case& c : cases) {
        // Each port starts from an empty table, otherwise the permit for 1 would still be listed
        // when 65535 is checked.
        Reset();
        Answer a = Ask(99, "UIAddPassedNetRule", Rule("\"127.0.0.9\"", c.port, true).c_str());
        ASSERT_TRUE(a.replied) << c.port;
        EXPECT_EQ(kReply, a.frame.body);
        std::vector<std::string> expected;
        // Same order as in kPermit, udp first, because the lists are compared element by element.
        for (const char* proto : {"udp", "tcp"})
            expected.push_back(std::string("-A OUTPUT -d 127.0.0.9/32 -p ") + proto + " -m multiport --dports " +
                               c.port + " -j ACCEPT");
        EXPECT_EQ(c.permitted ? expected : std::vector<std::string>{}, Permits()) << c.port;
    }
}

}  // namespace
