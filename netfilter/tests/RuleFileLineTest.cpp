// Lines of the capture rule file: which become DNAT rules and which not.
#include "RuleFileLine.h"

#include <gtest/gtest.h>

namespace {

using tnfe::ELineResult;

// One input line and what is expected of it. The last four fields are compared for kRule rows
// alone; in the other rows they are fillers.
struct LineCase {
    const char* line;
    ELineResult result;
    const char* address;
    const char* mask;
    int first;
    int last;
};

TEST(RuleFileLine, ClassifiesLines)
{
    // A full line has six words: kind, proxy, address, mask, first port, last port. With one word
    // too few the line is skipped, while a full line with a bad field is invalid. That is why the
    // tab row ends in an extra 90: the tab joins address and mask into one word, and the 90 brings
    // the count back to six.
    const LineCase cases[] = {
        {"SOCKD4 @=127.0.0.1:1080 10.1.0.0 255.255.0.0 80 80\n", ELineResult::kRule, "10.1.0.0", "255.255.0.0", 80, 80},
        {"SOCKD4 @=127.0.0.1:1080 10.1.0.0 255.255.0.0 1 65535\r\n", ELineResult::kRule, "10.1.0.0", "255.255.0.0", 1,
         65535},
        // A run of blanks is one separator.
        {"SOCKD4   @=127.0.0.1:1080  10.2.0.0 255.255.255.0    443 443", ELineResult::kRule, "10.2.0.0",
         "255.255.255.0", 443, 443},
        {"# SOCKD4 @=127.0.0.1:1080 10.1.0.0 255.255.0.0 80 80", ELineResult::kSkipped, "", "", 0, 0},
        {"\r\nSOCKD4 @=127.0.0.1:1080 10.1.0.0 255.255.0.0 80 80", ELineResult::kSkipped, "", "", 0, 0},
        {"HTTP4 @=127.0.0.1:1080 10.1.0.0 255.255.0.0 80 80", ELineResult::kSkipped, "", "", 0, 0},
        {"SOCKD4 @=127.0.0.1:1080 10.1.0.0 255.255.0.0 80", ELineResult::kSkipped, "", "", 0, 0},
        {"", ELineResult::kSkipped, "", "", 0, 0},
        // A tab is no separator: it stays in the address, which is then no address.
        {"SOCKD4 @=127.0.0.1:1080 10.1.0.0\t255.255.0.0 80 80 90", ELineResult::kInvalid, "", "", 0, 0},
        {"SOCKD5 @=::1:1080 fd00:: ffff:ffff:: 80 80", ELineResult::kIpv6, "", "", 0, 0},
        {"SOCKD4 @=127.0.0.1:1080 fd00::1 255.255.0.0 80 80", ELineResult::kIpv6, "", "", 0, 0},
        // Nothing but addresses and numbers reaches a rule.
        {"SOCKD4 @=127.0.0.1:1080 10.1.0.0;reboot 255.255.0.0 80 80", ELineResult::kInvalid, "", "", 0, 0},
        {"SOCKD4 @=127.0.0.1:1080 10.1.0.0 -j 80 80", ELineResult::kInvalid, "", "", 0, 0},
        {"SOCKD4 @=127.0.0.1:1080 10.1.0.0 255.255.0.0 x80 80", ELineResult::kInvalid, "", "", 0, 0},
        {"SOCKD4 @=127.0.0.1:1080 10.1.0.0 255.255.0.0 80 70000", ELineResult::kInvalid, "", "", 0, 0},
    };
    for (const LineCase& c : cases) {
        // A fresh record for each line, so no field can pass on a value left by the row before.
        CNetRuleConf rule;
        EXPECT_EQ(c.result, tnfe::ParseRuleLine(c.line, &rule)) << c.line;
        if (c.result != ELineResult::kRule) continue;
        EXPECT_EQ(c.address, rule.address) << c.line;
        EXPECT_EQ(c.mask, rule.mask) << c.line;
        EXPECT_EQ(c.first, rule.firstPort) << c.line;
        EXPECT_EQ(c.last, rule.lastPort) << c.line;
    }
}

TEST(RuleFileLine, ProxyWordIsKeptEvenOnShortLine)
{
    CNetRuleConf rule;
    EXPECT_EQ(ELineResult::kSkipped, tnfe::ParseRuleLine("SOCKD4 @=127.0.0.9:1090 10.1.0.0", &rule));
    EXPECT_EQ("127.0.0.9", rule.proxyHost);
    EXPECT_EQ(1090, rule.proxyPort);
    EXPECT_EQ("SOCKD4", rule.kind);
}

}  // namespace
