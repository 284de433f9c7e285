// The request-head parser: URL fields, the rewritten head, heads in pieces,
// limits and the "400" answer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "HttpParse.h"

namespace {

// Runs request lines through parse_http_request and compares the split fields. The port falls back
// to 80 for http and 443 for https, scheme and method match in either case, and ssl is 1 for
// CONNECT only, not for an https URL. User information stays in hostport but is cut from host.
TEST(HttpParseTest, UrlFields)
{
    const struct {
        std::string line;
        int result;
        std::string gpc, hostport, host, path;
        int port, ssl;
        size_t labels;
    } cases[] = {
        {"GET http://10.1.2.3:8080/a/b?c HTTP/1.1", 0, "GET", "10.1.2.3:8080", "10.1.2.3", "/a/b?c", 8080, 0, 4},
        {"GET http://joe:pw@Web.Example.com/x HTTP/1.1", 0, "GET", "joe:pw@Web.Example.com", "Web.Example.com", "/x", 80,
         0, 3},
        // an https URL is sent on for the root, whatever its path
        {"GET https://secure.example/p/q HTTP/1.1", 0, "GET", "secure.example", "secure.example", "/", 443, 0, 2},
        {"GET HTTPS://s.example:8443/ HTTP/1.1", 0, "GET", "s.example:8443", "s.example", "/", 8443, 0, 2},
        {"CONNECT host.example:443 HTTP/1.1", 0, "CONNECT", "host.example:443", "host.example", "/", 443, 1, 2},
        {"connect h:8443 HTTP/1.0", 0, "connect", "h:8443", "h", "/", 8443, 1, 1},
        {"GET /only-path HTTP/1.1", -5, "", "", "", "", 0, 0, 0},
        {"GET http://a/ HTTP/1.1 extra", -2, "", "", "", "", 0, 0, 0},
        {"GET http://a/", -2, "", "", "", "", 0, 0, 0},
    };
    for (const auto& c : cases) {
        http_request h;
        EXPECT_EQ(parse_http_request(c.line, h), c.result) << c.line;
        // The fields of a refused line are not compared; the empty columns in those rows only fill
        // the table.
        if (c.result != 0) continue;
        EXPECT_EQ(h.gpc, c.gpc) << c.line;
        EXPECT_EQ(h.hostport, c.hostport) << c.line;
        EXPECT_EQ(h.host, c.host) << c.line;
        EXPECT_EQ(h.path, c.path) << c.line;
        EXPECT_EQ(h.port, c.port) << c.line;
        EXPECT_EQ(h.ssl, c.ssl) << c.line;
        EXPECT_EQ(h.dvec.size(), c.labels) << c.line;
    }
}

struct Parsed {
    int result;
    std::string forward;  // what goes to the gateway
    std::string answer;   // what the client got back
};

// The client writes its pieces with a pause between them.
Parsed ParseFrom(const std::vector<std::string>& pieces)
{
    // sv[0] plays the browser, sv[1] is the socket the parser reads from and answers on.
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    // A thread of its own, so that the parser is already reading while later pieces are still to
    // come.
    std::thread writer([&] {
        for (const std::string& p : pieces) {
            if (write(sv[0], p.data(), p.size()) != (ssize_t)p.size()) break;
            usleep(20000);
        }
        // Ends the input but keeps sv[0] readable for the answer. The parser sees end of file,
        // which the cases "nothing sent" and "head never ends" depend on.
        shutdown(sv[0], SHUT_WR);
    });
    client_state cs;
    cs.cfd = sv[1];
    CHttpParse parse;
    Parsed out;
    out.result = parse.HttpCstParse(cs, 2);
    // Asked for only after success; the result holds the rewritten head and any body bytes that
    // were read along with it.
    if (out.result == 0) out.forward = parse.TakeForwardBytes(cs);
    // Joined before sv[1] is closed, because a write to a closed peer would raise SIGPIPE.
    // Whatever the parser leaves unread must fit the socket buffer, or the writer would not
    // finish.
    writer.join();
    // Gives the read loop below its end of file; without it the loop would wait forever after the
    // answer.
    close(sv[1]);
    char buf[256];
    ssize_t n;
    while ((n = read(sv[0], buf, sizeof(buf))) > 0) out.answer.append(buf, n);
    close(sv[0]);
    return out;
}

// Sends whole client inputs through ParseFrom and compares result, forwarded bytes and answer. A
// malformed request line (-2) is answered with 400, a line or head over the limits (-1, -4) with
// 431, and a head cut off by end of file (-3) with nothing. An accepted head goes on with the path
// in place of the URL, its cookies joined into one line, and its own Host and Connection lines.
TEST(HttpParseTest, RewrittenHeads)
{
    const std::string bad = "HTTP/1.0 400 Invalid header received from browser\r\n\r\n";
    const std::string tooLarge = "HTTP/1.0 431 Request Header Fields Too Large\r\n\r\n";
    // n header lines of the given length (CR LF included), then the empty line.
    auto manyLines = [](int n, size_t len) {
        std::string s;
        for (int i = 0; i < n; i++) {
            std::string line = "X-" + std::to_string(i % 10) + ": ";
            // The prefix takes 5 bytes and CR LF 2, so len must be at least 7. With len 8 a line
            // is "X-0: v" plus CR LF.
            s += line + std::string(len - line.size() - 2, 'v') + "\r\n";
        }
        return s + "\r\n";
    };
    // One header line that makes the whole head, request line included, total bytes.
    const std::string requestLine = "GET http://h/ HTTP/1.1\r\n";
    auto headerOfHead = [&](size_t total) {
        // The 7 bytes are "X: " and the two CR LF pairs. For a total of 32767 and the 24-byte
        // request line, 32736 fill characters remain.
        return "X: " + std::string(total - requestLine.size() - 7, 'v') + "\r\n\r\n";
    };
    // The longest head accepted; the case "one byte more" uses 32768 and is refused. The expected
    // output cuts off the last CR LF, because the added Host and Connection lines come before the
    // empty line.
    const std::string largest = headerOfHead(32767);
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        int result;
        std::string forward, answer;
    } cases[] = {
        {"plain request with body",
         {"POST http://10.1.2.3:8080/a HTTP/1.1\r\nHost: 10.1.2.3:8080\r\nUser-Agent: t\r\nProxy-Connection: "
          "keep-alive\r\n"
          "Keep-Alive: 300\r\nContent-Length: 4\r\n\r\nbody"},
         0,
         "POST /a HTTP/1.1\r\nUser-Agent: t\r\nContent-Length: 4\r\nHost: 10.1.2.3:8080\r\nConnection: "
         "close\r\n\r\nbody",
         ""},
        {"head in pieces, lower-case names",
         {"GET http://h/x HT", "TP/1.1\r\nhost: h\r\nconnection: keep-alive\r\nCookie: a=1\r\n",
          "cookie: b=2\r\nUA-cpu: x\r\n\r\n"},
         0,
         "GET /x HTTP/1.1\r\nUA-cpu: x\r\nHost: h\r\nCookie: a=1; b=2\r\nConnection: close\r\n\r\n",
         ""},
        {"user information is not sent on",
         {"GET http://u:p@h:81/ HTTP/1.0\r\n\r\n"},
         0,
         "GET / HTTP/1.0\r\nHost: h:81\r\nConnection: close\r\n\r\n",
         ""},
        {"two fields", {"GET http://h/\r\n\r\n"}, -2, "", bad},
        {"four fields", {"GET http://h/ HTTP/1.1 x\r\n\r\n"}, -2, "", bad},
        {"empty first line", {"\r\nGET http://h/ HTTP/1.1\r\n\r\n"}, -2, "", bad},
        {"nothing sent", {}, -2, "", bad},
        {"head never ends", {"GET http://h/ HTTP/1.1\r\nA: b\r\n"}, -3, "", ""},
        {"first line too long", {std::string(40000, 'a')}, -1, "", tooLarge},
        {"head too long",
         {"GET http://h/ HTTP/1.1\r\n", "X: " + std::string(40000, 'x') + "\r\n\r\n"},
         -4,
         "",
         tooLarge},
        // the bound is on the whole head, not on what waits unread
        {"head too long in lines each short enough",
         {"GET http://h/ HTTP/1.1\r\n", manyLines(90, 400)},
         -4,
         "",
         tooLarge},
        {"the largest head",
         {requestLine, largest},
         0,
         "GET / HTTP/1.1\r\n" + largest.substr(0, largest.size() - 2) + "Host: h\r\nConnection: close\r\n\r\n",
         ""},
        {"one byte more", {requestLine, headerOfHead(32768)}, -4, "", tooLarge},
        {"too many header lines", {"GET http://h/ HTTP/1.1\r\n", manyLines(101, 8)}, -4, "", tooLarge},
        {"as many header lines as allowed",
         {"GET http://h/ HTTP/1.1\r\n", manyLines(100, 8)},
         0,
         "GET / HTTP/1.1\r\n" + manyLines(100, 8).substr(0, 100 * 8) + "Host: h\r\nConnection: close\r\n\r\n",
         ""},
    };
    for (const auto& c : cases) {
        Parsed p = ParseFrom(c.pieces);
        EXPECT_EQ(p.result, c.result) << c.name;
        EXPECT_EQ(p.forward, c.forward) << c.name;
        EXPECT_EQ(p.answer, c.answer) << c.name;
    }
}

// Checks that header lookup ignores case, trims blanks on both sides and matches the whole name,
// so "Hostile" is not taken for "host". A missing header gives an empty string.
TEST(HttpParseTest, HeaderValuesAndRedaction)
{
    std::vector<std::string> h = {"X-A: 1", "HOST:  example.org:81 ", "Hostile: no"};
    EXPECT_EQ(HttpHeaderValue(h, "host"), "example.org:81");
    EXPECT_EQ(HttpHeaderValue(h, "cookie"), "");
    // The credential headers come in mixed case, and the harmless Accept line has to survive.
    std::string red = RedactHead("GET / HTTP/1.1\r\nCookie: sid=secret\r\nauthorization: Basic c2VjcmV0\r\n"
                                 "Proxy-Authorization: Digest secret\r\nAccept: */*\r\n");
    EXPECT_EQ(red.find("secret"), std::string::npos) << red;
    EXPECT_EQ(red.find("c2VjcmV0"), std::string::npos) << red;
    EXPECT_NE(red.find("Accept: */*"), std::string::npos) << red;
    // The header name stays in the log text, so a reader can still see that a cookie was sent.
    EXPECT_NE(red.find("Cookie: <hidden>"), std::string::npos) << red;
}

}  // namespace
