// The URL parser.
#include "v4_url.h"

#include <gtest/gtest.h>

TEST(V4ParseUrl, SplitsSchemeHostPortAndPath)
{
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        // A missing port or port 0 gives the default of the scheme. Others are cut to a signed
        // 16-bit value: 70000 - 65536 = 4464, and 40000, being above 32767, becomes -25536.
        int port;
        // Keeps the query but ends before a '#' or a blank.
        const char* uri;
    } cases[] = {
        {"https://10.1.1.1:8443/path?a=1#frag", "https", "10.1.1.1", 8443, "/path?a=1"},
        {"10.0.0.1/update", "http", "10.0.0.1", 80, "/update"},
        {"https://10.1.1.1", "https", "10.1.1.1", 443, ""},
        {"https://10.1.1.1:0/x", "https", "10.1.1.1", 443, "/x"},
        {"ftp://10.2.2.2/a", "http", "ftp", 80, "//10.2.2.2/a"},
        {"HTTP://10.3.3.3/x", "http", "HTTP", 80, "//10.3.3.3/x"},
        {"http://10.3.3.3:70000/x", "http", "10.3.3.3", 4464, "/x"},
        {"http://gw.example:40000/", "http", "gw.example", 40000 - 65536, "/"},
        {"http://h/a b", "http", "h", 80, "/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        testing::internal::CaptureStdout();
        _v4_url url;
        int rc = v4_parse_url(c.url, url);
        // The capture ends before the first ASSERT, which would leave the test with the output
        // still redirected.
        std::string trace = testing::internal::GetCapturedStdout();
        ASSERT_EQ(0, rc);
        EXPECT_EQ(c.scheme, url.http);
        EXPECT_EQ(c.host, url.host);
        EXPECT_EQ(c.port, url.port);
        EXPECT_EQ(c.uri, url.uri);
        EXPECT_EQ(":6\n", trace.substr(trace.size() - 3));
    }
}

TEST(V4ParseUrl, TextsWithoutAHostDoNotMatch)
{
    for (const char* text : {"", "httpbin", "http://", "http:///x"}) {
        testing::internal::CaptureStdout();
        _v4_url url;
        // Set beforehand to show that a text that does not match leaves the result untouched.
        url.host = "kept";
        EXPECT_EQ(-1, v4_parse_url(text, url)) << text;
        EXPECT_EQ("kept", url.host) << text;
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
    }
}

// A text the size of a long path still parses; one far beyond any URL is
// refused instead of exhausting the stack.
TEST(V4ParseUrl, LongTextsUpToTheLimitParseAndLongerOnesAreRefused)
{
    struct Case {
        size_t pathLength;
        int rc;
    } cases[] = {{4000, 0}, {100000, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pathLength);
        std::string text = "http://10.1.1.1/" + std::string(c.pathLength, 'a');
        testing::internal::CaptureStdout();
        _v4_url url;
        url.host = "kept";
        int rc = v4_parse_url(text.c_str(), url);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(c.rc, rc);
        EXPECT_EQ(c.rc == 0 ? "10.1.1.1" : "kept", url.host);
        if (c.rc == 0) {
            // The path includes the slash before the letters: 4000 letters give 4001 characters.
            EXPECT_EQ(c.pathLength + 1, url.uri.size());
        }
    }
}
