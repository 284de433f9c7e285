// The SOCKS client handshake over a socket pair: what each client sends,
// the step code, what the proxy answered and the request it recorded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "SocksHandshake.h"

namespace {

// Checks the SOCKS handshake and the final reply over a socket pair, with sv[0] as the client's
// end and sv[1] as the proxy's. The client's bytes are written before the handshake is called, so
// one thread is enough and no timing is involved. RunHandshake gathers the return code, the bytes
// sent back and the recorded request, which a table then compares. Requests are built from numbers
// because they hold zero bytes, which a plain string literal would stop at.
std::string Bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int v : b) s += (char)v;
    return s;
}

// Runs the handshake on one end after the client's bytes (and, when asked,
// the client's close); returns the code and fills what came back.
int RunHandshake(const std::string& client, SSocksReq& req, std::string& answer, bool closeAfter = true)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_EQ(write(sv[0], client.data(), client.size()), (ssize_t)client.size());
    // Closes only the sending direction: the handshake meets the end of the stream instead of
    // waiting for more, and the answer can still be read.
    if (closeAfter) shutdown(sv[0], SHUT_WR);
    int r = SocksClientTreat(sv[1], req);
    // Closed before the read loop, which needs it to see an end; bytes already sent stay readable.
    close(sv[1]);
    char buf[256];
    ssize_t n;
    answer.clear();
    while ((n = read(sv[0], buf, sizeof(buf))) > 0) answer.append(buf, n);
    close(sv[0]);
    return r;
}

TEST(SocksHandshakeTest, ClientRequestsAndAnswers)
{
    // Ports travel high byte first, so 80 is 0, 80.
    const std::string port80 = Bytes({0, 80});
    const std::string lo = Bytes({127, 0, 0, 1});
    const std::string greet = Bytes({5, 1, 0});
    const std::string ok5 = Bytes({5, 0});
    // Version 5, reply 7 for a command that is not supported, a reserved 0, address type 1, then
    // four address bytes and two port bytes, all zero.
    const std::string unsupported = Bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0});
    const struct {
        const char* name;
        std::string in;
        int result;
        std::string answer;
        // 0xFF leaves the type unchecked, as localhost may resolve to IPv4 or IPv6. For cases with
        // a non-zero result the value is not looked at.
        uint8_t addrType;
    } cases[] = {
        {"SOCKS4 connect", Bytes({4, 1}) + port80 + lo + Bytes({0}), 0, "", 0},
        {"SOCKS4 with a user id", Bytes({4, 1}) + port80 + lo + "joe" + Bytes({0}), 0, "", 0},
        {"SOCKS4a host name", Bytes({4, 1}) + port80 + Bytes({0, 0, 0, 1, 0}) + "localhost" + Bytes({0}), 0, "", 0},
        {"SOCKS4 bind is rejected", Bytes({4, 2}) + port80 + lo + Bytes({0}), -3, Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}),
         0},
        {"SOCKS4 user id never ends", Bytes({4, 1}) + port80 + lo + "joe", -6, "", 0},
        // The field holds 256 bytes, its end among them.
        {"SOCKS4 user id of 256 bytes before its end", Bytes({4, 1}) + port80 + lo + std::string(256, 'u') + Bytes({0}),
         -6, "", 0},
        {"SOCKS4a host name of IPv6 only", Bytes({4, 1}) + port80 + Bytes({0, 0, 0, 1, 0}) + "::1" + Bytes({0}), -19,
         "", 0},
        {"SOCKS4a host name of 256 bytes before its end",
         Bytes({4, 1}) + port80 + Bytes({0, 0, 0, 1, 0}) + std::string(256, 'h') + Bytes({0}), -18, "", 0},
        {"SOCKS5 IPv4", greet + Bytes({5, 1, 0, 1}) + lo + port80, 0, ok5, 1},
        {"SOCKS5 user/password offered only", Bytes({5, 1, 2}) + Bytes({5, 1, 0, 1}) + lo + port80, 0, ok5, 1},
        {"SOCKS5 zero methods", Bytes({5, 0}) + Bytes({5, 1, 0, 1}) + lo + port80, 0, ok5, 1},
        {"SOCKS5 IPv6", greet + Bytes({5, 1, 0, 4}) + std::string(15, '\0') + Bytes({1}) + port80, 0, ok5, 4},
        {"SOCKS5 host name", greet + Bytes({5, 1, 0, 3, 9}) + "localhost" + port80, 0, ok5, 0xFF},
        {"SOCKS5 empty host name", greet + Bytes({5, 1, 0, 3, 0}) + port80, -19, ok5, 0},
        {"SOCKS5 unknown host", greet + Bytes({5, 1, 0, 3, 13}) + "no-such.invalid" + port80, -19, ok5, 0},
        {"SOCKS5 bind not supported", greet + Bytes({5, 2, 0, 1}) + lo + port80, -13, ok5 + unsupported, 0},
        {"SOCKS5 UDP associate not supported", greet + Bytes({5, 3, 0, 1}) + lo + port80, -13, ok5 + unsupported, 0},
        {"SOCKS5 command 9", greet + Bytes({5, 9, 0, 1}) + lo + port80, -13, ok5 + unsupported, 0},
        {"SOCKS5 address type 2", greet + Bytes({5, 1, 0, 2}) + lo + port80, -21,
         ok5 + Bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0}), 0},
        {"SOCKS5 request version 4", greet + Bytes({4, 1, 0, 1}) + lo + port80, -11, ok5, 0},
        {"SOCKS5 port missing", greet + Bytes({5, 1, 0, 1}) + lo, -22, ok5, 1},
        {"version 6: no answer", Bytes({6, 1, 0}), -23, "", 0},
        {"nothing at all", "", -1, "", 0},
    };
    for (const auto& c : cases) {
        // A new request for each case, so nothing recorded earlier can satisfy a check.
        SSocksReq req;
        std::string answer;
        int r = RunHandshake(c.in, req, answer);
        EXPECT_EQ(r, c.result) << c.name;
        EXPECT_EQ(answer, c.answer) << c.name;
        if (r != 0) continue;
        EXPECT_EQ(req.PortHost(), 80) << c.name;
        if (c.addrType != 0xFF) {
            EXPECT_EQ(req.byAddrType, c.addrType) << c.name;
        }
        // Type 0 marks the SOCKS4 cases, which hold an IPv4 address as type 1 does. The SOCKS4a
        // name localhost must have been resolved by then, so it prints as an address too.
        if (c.addrType == 0 || c.addrType == 1) {
            EXPECT_EQ(req.tostring(), "127.0.0.1:80") << c.name;
        }
    }
}

TEST(SocksHandshakeTest, EmptyUserIdIsCompleteAtOnce)
{
    // The client keeps its side open: the single 0 byte must end the user id.
    SSocksReq req;
    std::string answer;
    // With the client's side left open, a handshake that wanted one more byte after these nine
    // would block here instead of failing.
    EXPECT_EQ(RunHandshake(Bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), req, answer, false), 0);
    EXPECT_EQ(req.bySocksVer, 4);
}

TEST(SocksHandshakeTest, RepliesInTheClientsForm)
{
    const struct {
        uint8_t ver, atyp;
        // The result passed in, and below it the code expected back. A failed connect (-1) is
        // still answered to the client, but the call then returns -4.
        int result;
        int code;
        std::string head;
        // SOCKS4 replies take 8 bytes. SOCKS5 has 4 bytes of head, the address and 2 of port: 4 +
        // 4 + 2 = 10 for IPv4 and 4 + 16 + 2 = 22 for IPv6.
        size_t size;
    } cases[] = {
        {4, 0, 0, 0, Bytes({0, 0x5A}), 8},  {4, 0, -1, -4, Bytes({0, 0x5B}), 8},
        {5, 1, 0, 0, Bytes({5, 0, 0, 1}), 10}, {5, 1, -1, -4, Bytes({5, 1, 0, 1}), 10},
        {5, 4, 0, 0, Bytes({5, 0, 0, 4}), 22},
    };
    for (const auto& c : cases) {
        SSocksReq req;
        req.bySocksVer = c.ver;
        req.byAddrType = c.atyp;
        req.wPort = htons(8080);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        EXPECT_EQ(SendClientResponse(sv[1], req, c.result), c.code);
        // Closing first means that a reply that was never sent reads as 0 bytes and does not hang
        // the test.
        close(sv[1]);
        char buf[64];
        ssize_t n = read(sv[0], buf, sizeof(buf));
        close(sv[0]);
        ASSERT_EQ((size_t)n, c.size);
        EXPECT_EQ(std::string(buf, c.head.size()), c.head);
        // 8080 is 0x1F90. SOCKS4 puts the port right after the two head bytes, SOCKS5 at the very
        // end, behind an address of varying length.
        if (c.ver == 4) EXPECT_EQ(std::string(buf + 2, 2), Bytes({0x1F, 0x90}));
        else EXPECT_EQ(std::string(buf + n - 2, 2), Bytes({0x1F, 0x90}));
    }
}

}  // namespace
