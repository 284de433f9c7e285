// What the reverse proxy does to each block from the gateway: response heads
// with a Location are rebuilt to point at the local listener, everything
// else passes untouched.
#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>

#include "Reverse/LocalReverseProxy.h"
#include "Reverse/ReverseProxyService.h"

namespace {

// Hands the proxy whole blocks in memory and compares the bytes it would pass on, so no gateway
// has to run. Two tests go through Forward, with blocks that must be rebuilt or left alone. A
// third calls the parser, the field setter and the head builder directly, in that order, because
// the last two work on the head parsed before. The fourth reads the log. gtest builds a new
// fixture for each test, but the cases inside one test share a proxy.
const int kListenerPort = 18123;

class ReverseHeadTest : public ::testing::Test {
protected:
    ReverseHeadTest()
        : m_service(std::make_shared<const LocalReverseProxyPolicy>(), kListenerPort), m_proxy(&m_service, -1)
    {
    }

    // The bytes the application receives for one gateway block; "<end>"
    // when the connection is ended instead.
    std::string Forward(const std::string& block)
    {
        std::string out;
        int r = m_proxy.OnServerBlock(block.data(), (int)block.size(), out);
        // A negative result ends the connection, 0 means the block goes on as it came and out is
        // ignored, and a positive one means out replaces it.
        return r < 0 ? "<end>" : (r == 0 ? block : out);
    }

    // Must stay declared before m_proxy, which is constructed with its address: members are built
    // in this order and destroyed in reverse.
    CReverseProxyService m_service;
    CLocalReverseProxy m_proxy;
};

TEST_F(ReverseHeadTest, LocationPointsAtTheListenerAndTheRestIsKept)
{
    const std::string local = "http://127.0.0.1:" + std::to_string(kListenerPort);
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"path kept, other fields in order",
         "HTTP/1.1 302 Found\r\nServer: x\r\nLocation: http://10.0.0.5/app/\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 302 Found\r\nServer: x\r\nLocation: " + local + "/app/\r\nContent-Length: 0\r\n\r\n"},
        {"old port dropped, no path",
         "HTTP/1.0 301 Moved Permanently\r\nLocation: http://10.0.0.5:8080\r\n\r\n",
         "HTTP/1.0 301 Moved Permanently\r\nLocation: " + local + "\r\n\r\n"},
        {"query and a colon in the path",
         "HTTP/1.1 302 Found\r\nLocation: http://10.0.0.5:8080/login?x=1&t=a:b\r\n\r\n",
         "HTTP/1.1 302 Found\r\nLocation: " + local + "/login?x=1&t=a:b\r\n\r\n"},
        {"lower-case name, scheme in capitals",
         "HTTP/1.1 303 See Other\r\nlocation: HTTP://app.example/next\r\n\r\n",
         "HTTP/1.1 303 See Other\r\nlocation: " + local + "/next\r\n\r\n"},
        {"body bytes after the head follow it",
         "HTTP/1.1 302 Found\r\nLocation: http://h/a\r\nContent-Length: 4\r\n\r\nbody",
         "HTTP/1.1 302 Found\r\nLocation: " + local + "/a\r\nContent-Length: 4\r\n\r\nbody"},
        {"a line without \": \" leaves a rebuilt head",
         "HTTP/1.1 302 Found\r\nX-Odd:nospace\r\nLocation: http://h/\r\n\r\n",
         "HTTP/1.1 302 Found\r\nLocation: " + local + "/\r\n\r\n"},
    };
    // The cases run through one proxy in order, so a field left over from an earlier head would
    // show up in a later answer.
    for (const Case& c : cases) {
        EXPECT_EQ(Forward(c.in), c.out) << c.name;
    }
}

TEST_F(ReverseHeadTest, BlocksThatAreNotRewrittenPassUnchanged)
{
    const std::string big(20000, 'v');
    // The X-Odd line survives here because nothing is rebuilt without a Location to change. The
    // binary case gives its length, 5 bytes plus "hello", because its zero byte would otherwise
    // end the string early.
    struct Case {
        const char* name;
        std::string in;
    } cases[] = {
        {"no Location", "HTTP/1.1 200 OK\r\nX-Odd:nospace\r\nContent-Length: 0\r\n\r\n"},
        {"relative Location", "HTTP/1.1 302 Found\r\nLocation: /login?x=1\r\n\r\n"},
        {"https Location", "HTTP/1.1 302 Found\r\nLocation: https://10.0.0.5/\r\n\r\n"},
        {"short Location", "HTTP/1.1 302 Found\r\nLocation: h\r\n\r\n"},
        {"TAB in the head", "HTTP/1.1 302 Found\r\nLocation:\thttp://10.0.0.5/\r\n\r\n"},
        {"head not complete in this block", "HTTP/1.1 302 Found\r\nLocation: http://10.0.0.5/\r\n"},
        {"body bytes before the head", "xyz\r\n\r\nHTTP/1.1 302 Found\r\nLocation: http://10.0.0.5/\r\n\r\n"},
        {"unknown version", "HTTP/2.0 302 Found\r\nLocation: http://10.0.0.5/\r\n\r\n"},
        {"status line without a reason", "HTTP/1.1 302\r\nLocation: http://10.0.0.5/\r\n\r\n"},
        {"binary", std::string("\x16\x03\x01\x00\x05hello", 10)},
        {"a head of blanks only", "  \r\n\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Forward(c.in), c.in) << c.name;
    }
    // A rebuilt head that does not fit its buffer ends the connection.
    EXPECT_EQ(Forward("HTTP/1.1 302 Found\r\nX-Big: " + big + "\r\nLocation: http://h/\r\n\r\n"), "<end>");
}

TEST_F(ReverseHeadTest, HeadLengthAndParsedFields)
{
    const std::string head = "\r\nHTTP/1.1 200 OK then\r\nA: 1\r\nB: 2\r\n\r\n";
    // The blank line in front of the status line counts towards the returned length, though it is
    // not kept for the rebuilt head below.
    EXPECT_EQ(m_proxy.ParseResponseHead(head.data(), (int)head.size()), (int)head.size());
    const HttpResponseHead_st& h = m_proxy.ResponseHead();
    EXPECT_EQ(h.sVersion, "HTTP/1.1");
    EXPECT_EQ(h.sStatusCode, "200");
    // The reason is everything after the second space, inner space included.
    EXPECT_EQ(h.sReason, "OK then");
    ASSERT_EQ(h.lstFields.size(), 2u);
    EXPECT_EQ(h.lstFields.front().sFieldName, "A");
    EXPECT_EQ(h.lstFields.back().sFieldVaule, "2");
    // The head ends at LF LF as well as at LF CR LF.
    EXPECT_EQ(CLocalReverseProxy::GetHttpHeadLen("HTTP/1.0 200 OK\n\nrest", 21), 17);
    // Fifteen characters and CR LF CR make 18 bytes; the last LF is still to come, so the result
    // is 0. In the check above, 15 characters and two LFs give 17, without the 4 bytes of "rest".
    EXPECT_EQ(CLocalReverseProxy::GetHttpHeadLen("HTTP/1.0 200 OK\r\n\r", 18), 0);

    // Setting a field changes every field of that name, or appends one.
    m_proxy.SetResponseHeadField("a", "x");
    // No field is called C, so it goes to the end. The call before it matched A despite the
    // lower-case name and kept the spelling that was received.
    m_proxy.SetResponseHeadField("C", "3");
    char buf[64];
    const std::string rebuilt = "HTTP/1.1 200 OK then\r\nA: x\r\nB: 2\r\nC: 3\r\n\r\n";
    EXPECT_EQ(m_proxy.GetResponseHeadData(buf, sizeof(buf)), (int)rebuilt.size());
    EXPECT_EQ(std::string(buf, rebuilt.size()), rebuilt);
    // The head takes 42 bytes (22 for the status line, three fields of 6, 2 for the blank line),
    // so a size of 41 must be refused, not cut short.
    EXPECT_EQ(m_proxy.GetResponseHeadData(buf, (int)rebuilt.size() - 1), -1);
    EXPECT_EQ(m_proxy.GetResponseHeadData(nullptr, 64), -1);
}

TEST_F(ReverseHeadTest, LoggedHeadsHideCookiesAndCredentials)
{
    // Has to exist before Forward runs, or the logged head would be missed.
    qg_testing::CLogCapture logs;
    Forward("HTTP/1.1 302 Found\r\nSet-Cookie: sid=SECRET1\r\nWWW-Authenticate: Basic\r\n"
            "Authorization: Basic SECRET2\r\nCookie: c=SECRET3\r\nLocation: http://h/\r\n\r\n");
    EXPECT_TRUE(logs.Contains("Set-Cookie: <hidden>"));
    // The three secret values share this word, so one search covers Set-Cookie, Authorization and
    // Cookie.
    EXPECT_FALSE(logs.Contains("SECRET"));
}

}  // namespace
