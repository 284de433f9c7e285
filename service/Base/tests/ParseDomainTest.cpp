// Name resolution into dotted text, in a network namespace without a resolver.
#include "v4_util.h"

#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>

#include <gtest/gtest.h>

#include <cstring>

// Checks that ParseDomainName writes dotted text for addresses and known names, and on failure
// returns 0, logs an error and hands back the host text, cut to the given length in either case.
TEST(ParseDomainName, AddressesNamesAndCutText)
{
    QG_REQUIRE_NET_SANDBOX();
    qg_testing::CLogCapture logs;
    struct Case {
        const char* host;
        int outlen;
        int result;
        const char* text;
    } cases[] = {
        {"10.1.2.3", 16, 1, "10.1.2.3"},
        {"localhost", 16, 1, "127.0.0.1"},
        {"192.168.100.200", 8, 1, "192.168"},
        {"no-such-host.invalid", 32, 0, "no-such-host.invalid"},
        {"no-such-host.invalid", 6, 0, "no-su"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        char out[32];
        memset(out, 'z', sizeof(out));
        EXPECT_EQ(c.result, ParseDomainName(c.host, out, c.outlen));
        EXPECT_STREQ(c.text, out);
        EXPECT_EQ('\0', out[c.outlen - 1]);
    }
    EXPECT_TRUE(logs.Contains("Parse Domain no-such-host.invalid failed :", V4LOG_ERROR));
}
