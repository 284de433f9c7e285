// Base utilities: descriptor options, socket pairs, text, character sets and
// hexadecimal conversions.
#include "v4_util.h"

#include <qg_testing/LogCapture.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Built from a byte range and not from a C string, so a zero byte does not end the text.
std::string Bytes(std::initializer_list<unsigned char> b)
{
    return std::string(b.begin(), b.end());
}

}  // namespace

TEST(V4Util, DescriptorFlagsAndSocketOptions)
{
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    EXPECT_EQ(0, v4_fd_non_block(fds[0]));
    EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(0, v4_fd_block(fds[0]));
    EXPECT_FALSE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(0, v4_make_socket_closeonexec(fds[0]));
    EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
    // The timeout is in milliseconds: 1500 must arrive in the socket as 1 second and 500000
    // microseconds.
    EXPECT_EQ(0, v4_fd_set_sendtimeout(fds[0], 1500));
    timeval tv = {};
    socklen_t len = sizeof(tv);
    getsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    EXPECT_EQ(1, tv.tv_sec);
    EXPECT_EQ(500000, tv.tv_usec);
    EXPECT_EQ(0, v4_fd_set_recvtimeout(fds[0], 250));
    // Only the result is checked: Linux doubles the requested buffer size, so reading it back
    // would not give 65536.
    EXPECT_EQ(0, v4_fd_set_sendbuf(fds[0], 65536));
    EXPECT_EQ(0, v4_fd_keepalive(fds[0]));
    // 0 is what recv returns once the peer has shut down its side, a positive number is a count of
    // bytes received.
    EXPECT_TRUE(v4_peer_closed(0));
    EXPECT_FALSE(v4_peer_closed(3));
    EXPECT_EQ(0, qg_closesocket(fds[0]));
    EXPECT_EQ(0, qg_closesocket(fds[1]));

    // From here on fds[0] is the number of a closed descriptor, which makes each call fail with
    // EBADF (9). Opening another descriptor before these checks could hand out the same number
    // again and make the calls succeed.
    qg_testing::CLogCapture logs;
    struct Case {
        int (*fn)(int, int);
        const char* log;
    } failing[] = {
        {&v4_fd_set_sendtimeout, "setsockopt(SO_SNDTIMEO) failed! errno[9]"},
        {&v4_fd_set_recvtimeout, "setsockopt(SO_RCVTIMEO) failed! errno[9]"},
        {&v4_fd_set_sendbuf, "IkeMgr setsockopt(SO_SNDBUF) failed! errno[9]"},
    };
    for (const Case& c : failing) {
        // These three setters return the errno value itself, unlike the two calls after the loop,
        // which return -1.
        EXPECT_EQ(EBADF, c.fn(fds[0], 10)) << c.log;
        EXPECT_TRUE(logs.Contains(c.log, V4LOG_ERROR)) << c.log;
    }
    EXPECT_EQ(-1, v4_fd_non_block(fds[0]));
    EXPECT_EQ(-1, v4_make_socket_closeonexec(fds[0]));
}

TEST(V4Util, NagleSwitchOnTcpAndNothingForDescriptorZero)
{
    // Descriptors 0 and -1 count as "no socket": the call answers 0 without an error.
    EXPECT_EQ(0, v4_fd_disable_nagle(0, true));
    EXPECT_EQ(0, v4_fd_disable_nagle(-1, true));
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    // Must be above 0, since descriptor 0 would be passed over and the option never set.
    ASSERT_GT(tcp, 0);
    EXPECT_EQ(0, v4_fd_disable_nagle(tcp, true));
    int on = 0;
    socklen_t len = sizeof(on);
    getsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &on, &len);
    EXPECT_EQ(1, on);
    close(tcp);
    qg_testing::CLogCapture logs;
    // The number is closed but still above 0, so the call gets as far as setsockopt and fails
    // there with EBADF.
    EXPECT_EQ(-1, v4_fd_disable_nagle(tcp, true));
    EXPECT_TRUE(logs.Contains("setsockopt(TCP_NODELAY) failed with error: 9", V4LOG_ERROR));
}

TEST(V4Util, SocketPairsCarryBytesBothWays)
{
    struct Case {
        const char* what;
        int (*make)(int, int, int, int*);
        // The emulation is called with AF_INET, as it connects two sockets over the loopback
        // address; the native pair needs AF_UNIX.
        int family;
    } cases[] = {{"socketpair", &qg_socketpair, AF_UNIX}, {"loopback emulation", &qg_ersatz_socketpair, AF_INET}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2] = {-1, -1};
        ASSERT_EQ(0, c.make(c.family, SOCK_STREAM, 0, fds));
        char got = 0;
        // One byte in each direction shows that both ends can read and write.
        ASSERT_EQ(1, write(fds[0], "a", 1));
        ASSERT_EQ(1, read(fds[1], &got, 1));
        EXPECT_EQ('a', got);
        ASSERT_EQ(1, write(fds[1], "b", 1));
        ASSERT_EQ(1, read(fds[0], &got, 1));
        EXPECT_EQ('b', got);
        close(fds[0]);
        close(fds[1]);
    }
    int fds[2];
    // The emulation refuses this family, and below it a protocol other than 0, with -1; a null
    // result array has its own code, -2.
    EXPECT_EQ(-1, qg_ersatz_socketpair(AF_INET6, SOCK_STREAM, 0, fds));
    EXPECT_EQ(-1, qg_ersatz_socketpair(AF_INET, SOCK_STREAM, 6, fds));
    EXPECT_EQ(-2, qg_ersatz_socketpair(AF_INET, SOCK_STREAM, 0, nullptr));
    // The Windows version checks answer false on this platform.
    EXPECT_FALSE(IsOverWindows7System());
    EXPECT_FALSE(IsOSWindows10());
    EXPECT_EQ(0, v4_init_network());
    EXPECT_EQ("Bad file descriptor", strerror_linux(EBADF));
}

TEST(V4Util, DecimalTexts)
{
    EXPECT_EQ("1", util::to_string(true));
    EXPECT_EQ("0", util::to_string(false));
    EXPECT_EQ("-5", util::to_string(-5));
    // The lowest value has no positive counterpart in 64 bits, so a conversion that negates first
    // would overflow.
    EXPECT_EQ("-9223372036854775808", util::to_string(static_cast<long long>(INT64_MIN)));
    EXPECT_EQ("18446744073709551615", util::to_string(static_cast<unsigned long long>(UINT64_MAX)));
    EXPECT_EQ("4294967295", util::to_string(4294967295u));
    EXPECT_EQ("", util::v4_makestring(nullptr));
    EXPECT_EQ("abc", util::v4_makestring("abc"));
    // Leading blanks are skipped and reading stops at the first character that is no digit. A text
    // without digits gives 0, so the result cannot tell "abc" from "0".
    struct Case {
        const char* text;
        int value;
    } cases[] = {{"", 0}, {"abc", 0}, {"42abc", 42}, {"-17", -17}, {" 8", 8}};
    for (const Case& c : cases) EXPECT_EQ(c.value, v4_strtoint(c.text)) << c.text;
}

TEST(V4Util, PrefixSuffixCutAndTrim)
{
    EXPECT_TRUE(v4_startwith("https://x", "https"));
    // A text shorter than the prefix, or below than the suffix, is simply no match.
    EXPECT_FALSE(v4_startwith("ht", "https"));
    EXPECT_TRUE(v4_endwith("file.json", ".json"));
    EXPECT_FALSE(v4_endwith("json", "file.json"));
    // The empty suffix matches.
    EXPECT_TRUE(v4_endwith("x", ""));

    struct Cut {
        const char* text;
        const char* begin;
        const char* end;
        const char* result;
        // The index of the first character after the begin mark: 1 + 1 = 2 for "a[x]b", 0 + 3 = 3
        // for "<v>12</v>". Nothing between the marks counts like a missing mark, so "a[]b" leaves
        // it alone.
        int pos;  // -1: left as it was
    } cuts[] = {
        {"a[x]b", "[", "]", "x", 2},  {"a[]b", "[", "]", "", -1},     {"ab", "[", "]", "", -1},
        {"a[xb", "[", "]", "", -1},   {"<v>12</v>", "<v>", "</v>", "12", 3},
    };
    for (const Cut& c : cuts) {
        int pos = -1;
        EXPECT_EQ(c.result, v4_strcut(c.text, c.begin, c.end, pos)) << c.text;
        EXPECT_EQ(c.pos, pos) << c.text;
    }
    int pos = -1;
    EXPECT_EQ("", v4_strcut(nullptr, "[", "]", pos));

    EXPECT_EQ("a b", v4_strtrimblank(std::string("  a b  ")));
    // Only blanks are trimmed; tabs stay.
    EXPECT_EQ("\ta b\t", v4_strtrimblank("\ta b\t"));
    EXPECT_EQ("", v4_strtrimblank("   "));
    EXPECT_EQ("", v4_strtrimblank(static_cast<const char*>(nullptr)));
}

TEST(V4Util, Utf8Test)
{
    // The test is looser than the UTF-8 standard. A character cut off by the end of the data
    // passes (E4, or E4 B8), and so does the overlong C0 80. A wrong byte inside a character (C3
    // 28), a stray continuation byte (80) and four-byte characters are refused.
    struct Case {
        std::string bytes;
        bool utf8;
    } cases[] = {
        {"abc", true},
        {Bytes({0xC3, 0x28}), false},
        {Bytes({0xE4}), true},
        {Bytes({0xF0, 0x9F, 0x98, 0x80}), false},
        {"中文", true},
        {Bytes({0x80}), false},
        {Bytes({0xC0, 0x80}), true},
        {Bytes({0xE4, 0xB8}), true},
        {Bytes({0xE4, 0x41, 0x80}), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.utf8, util::v4_isutf8(c.bytes.data(), static_cast<long>(c.bytes.size()))) << c.bytes;
    // No data, be it null or length 0, is not taken as UTF-8.
    EXPECT_FALSE(util::v4_isutf8(nullptr, 3));
    EXPECT_FALSE(util::v4_isutf8("abc", 0));
}

// Every lead byte, each followed by exactly the continuations its class
// needs (and by a wrong one): a four-byte lead given only three bytes must
// still be refused, so that no class passes by the bytes that follow it.
TEST(V4Util, Utf8EveryLeadByteClass)
{
    for (int lead = 0; lead < 256; ++lead) {
        const unsigned char b = static_cast<unsigned char>(lead);
        std::string whole, broken;
        bool valid = true;
        if (b < 0x80) {
            whole = Bytes({b});
        } else if (b < 0xC0 || b >= 0xF0) {
            // 0x80 to 0xBF are continuation bytes and cannot start a character; leads from 0xF0 up
            // would need more than three bytes and are not supported.
            valid = false;
            whole = Bytes({b, 0x80, 0x80});
        } else if (b < 0xE0) {
            whole = Bytes({b, 0x80});
            broken = Bytes({b, 0x41});
        } else {
            // 0x80 and 0xBF are the two ends of the continuation range. In the broken text only
            // the last byte is wrong, so the check has to reach it.
            whole = Bytes({b, 0x80, 0xBF});
            broken = Bytes({b, 0x80, 0x41});
        }
        EXPECT_EQ(valid, util::v4_isutf8(whole.data(), static_cast<long>(whole.size()))) << std::hex << lead;
        // Empty for single-byte characters and for refused leads, which have no broken form to
        // try.
        if (!broken.empty()) {
            EXPECT_FALSE(util::v4_isutf8(broken.data(), static_cast<long>(broken.size()))) << std::hex << lead;
        }
        if (b >= 0xF0) {
            // Tries every cut from the lead byte alone to the full four bytes. Cut characters of
            // the shorter classes pass, so a refusal has to come from the lead and not from the
            // length.
            for (size_t n = 1; n <= 4; ++n) {
                std::string four = Bytes({b, 0x9F, 0x98, 0x80}).substr(0, n);
                EXPECT_FALSE(util::v4_isutf8(four.data(), static_cast<long>(n))) << std::hex << lead << " " << n;
            }
        }
    }
}

TEST(V4Util, GbkAndUtf8Conversions)
{
    const std::string gbk = Bytes({0xD6, 0xD0, 0xCE, 0xC4});  // "中文" in GBK
    EXPECT_EQ("中文", util::v4_strtoutf8(gbk.c_str()));
    EXPECT_EQ("中文", util::v4_gbktoprintstr(gbk.c_str()));
    EXPECT_EQ(gbk, util::v4_utf8tostr("中文"));
    EXPECT_EQ("中文", util::v4_utf8toprintstr("中文"));
    EXPECT_EQ("", util::v4_strtoutf8(nullptr));
    EXPECT_EQ("", util::v4_utf8tostr(nullptr));

    qg_testing::CLogCapture logs;
    // ASCII letters are the same bytes in GBK and UTF-8, so the result can be compared with the
    // input. The text comes back whole, and the error line names its length.
    std::string longText(1025, 'a');
    EXPECT_EQ(longText, util::v4_strtoutf8(longText.c_str()));
    EXPECT_TRUE(logs.Contains("str len is > 511  :1025", V4LOG_ERROR));
    std::string limit(1024, 'b');
    EXPECT_EQ(std::string(1023, 'b'), util::v4_strtoutf8(limit.c_str()));
    // One more than the 511 named in the log line; this direction already reports it at that
    // length.
    std::string over(512, 'c');
    EXPECT_EQ(over, util::v4_utf8tostr(over.c_str()));
    EXPECT_TRUE(logs.Contains("str len is > 511  :512", V4LOG_ERROR));

    // 0xD6 starts a two-byte GBK character whose second byte is missing. The conversion logs the
    // failure but still returns what came before it.
    const std::string broken = Bytes({'o', 'k', 0xD6});  // cut inside a character
    EXPECT_EQ("ok", util::v4_strtoutf8(broken.c_str()));
    EXPECT_TRUE(logs.Contains("str to utf8 failed", V4LOG_ERROR));
}

TEST(V4Util, HexTexts)
{
    EXPECT_EQ("01ab", util::qg_bintohex(Bytes({0x01, 0xAB}).data(), 2));
    // 255 bytes, or 510 digits, is the longest input accepted; one byte more gives an empty text,
    // not a shortened one.
    std::string bytes255(255, '\x5a'), bytes256(256, '\x5a');
    EXPECT_EQ(510u, util::qg_bintohex(bytes255.data(), 255).size());
    EXPECT_EQ("", util::qg_bintohex(bytes256.data(), 256));
    EXPECT_EQ("", util::qg_bintohex(nullptr, 2));
    EXPECT_EQ("", util::qg_bintohex("x", 0));

    char out[8] = {0};
    int outlen = 0;
    EXPECT_EQ(4, qg_bin2hex(reinterpret_cast<const unsigned char*>("\x01\xab"), 2, out, &outlen));
    EXPECT_EQ(4, outlen);
    // Upper-case digits here, while qg_bintohex writes lower case. The length is given explicitly,
    // so the check does not depend on a terminating zero.
    EXPECT_EQ("01AB", std::string(out, 4));
    // '-' is no hex digit, so anything written by the next two calls would show.
    memset(out, '-', sizeof(out));
    EXPECT_EQ(0, qg_bin2hex(reinterpret_cast<const unsigned char*>("x"), 0, out, &outlen));
    // The result is twice the length even when that is negative: -2 gives -4, and the buffer stays
    // as it was.
    EXPECT_EQ(-4, qg_bin2hex(reinterpret_cast<const unsigned char*>("x"), -2, out, &outlen));
    EXPECT_EQ(-4, outlen);
    EXPECT_EQ('-', out[0]) << "nothing written";
}

TEST(V4Util, HexListsToBytes)
{
    struct Case {
        // 1 demands "0x" or "0X" before each byte, 0 takes plain digits; both go to qg_hex2bin2.
        int prefixed;  // -1: qg_hex2bin
        const char* hex;
        // -3 stands for a character that is no hex digit, -2 for a missing prefix. Blanks, commas
        // and dashes only separate, so "--" succeeds with no bytes.
        int result;
        std::string bytes;
    } cases[] = {
        {-1, "01 ab FF", 0, Bytes({0x01, 0xAB, 0xFF})},
        {-1, "12,34", 0, Bytes({0x12, 0x34})},
        {-1, "1g", -3, ""},
        {-1, "", 0, ""},
        {-1, "--", 0, ""},
        {1, "0x01,0x02", 0, Bytes({0x01, 0x02})},
        {1, "0X0a", 0, Bytes({0x0A})},
        {1, "01", -2, ""},
        {1, "ab", -2, ""},
        {1, "0xzz", -3, ""},
        {0, "0a 0b", 0, Bytes({0x0A, 0x0B})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        char out[16] = {0};
        // Preset to a wrong length, so the cases without bytes prove that 0 is really stored.
        size_t outlen = 99;
        size_t len = strlen(c.hex);
        int rc = c.prefixed < 0 ? util::qg_hex2bin(c.hex, len, out, &outlen)
                                : util::qg_hex2bin2(c.prefixed, c.hex, len, out, &outlen);
        EXPECT_EQ(c.result, rc);
        if (rc == 0) {
            EXPECT_EQ(c.bytes, std::string(out, outlen));
        }
    }
    size_t outlen = 0;
    char out[4];
    // Any one null pointer, be it input, buffer or length, gives -1.
    EXPECT_EQ(-1, util::qg_hex2bin(nullptr, 2, out, &outlen));
    EXPECT_EQ(-1, util::qg_hex2bin("01", 2, nullptr, &outlen));
    EXPECT_EQ(-1, util::qg_hex2bin("01", 2, out, nullptr));
}

TEST(V4Util, HexDumpOnStandardOutput)
{
    testing::internal::CaptureStdout();
    // One byte more than a row of 16, to bring out the line break.
    std::string data(17, 'A');
    v4_dumphex("t", reinterpret_cast<const unsigned char*>(data.data()), 17);
    v4_dumphex("e", nullptr, 0);
    std::string printed = testing::internal::GetCapturedStdout();
    // Each byte takes three characters, two digits and a blank, so a full row has 48 and byte 15
    // starts at 45. The 17th byte follows on a line of its own.
    std::string row(16 * 3, ' ');
    for (int i = 0; i < 16; ++i) row.replace(i * 3, 2, "41");
    EXPECT_EQ("[t:17]\n" + row + "\n41 \n[e:0]\n\n", printed);
    v4_buffer_dump("quiet", reinterpret_cast<const unsigned char*>(data.data()), 17);  // emits nothing
}
