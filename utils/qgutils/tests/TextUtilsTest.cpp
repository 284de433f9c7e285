/*
 * Checks the text, dump, error-text and memory helpers on small inputs, comparing the results with
 * literals or with what the C library and the system report. Logging is observed through a
 * CLogCapture that is created before the call. Where the extent of a write matters, the buffer is
 * filled with 'z' first, so a missing zero byte or a write past the end shows. Strings and blocks
 * that the helpers allocate go back through TU_FreeMem.
 */
#include <TextUtils.h>
#include <qg_testing/LogCapture.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Copies the result so that the allocated string can be freed here, and turns a null result into
// "<null>" so that the table can compare it like text.
std::string Replace(const char* src, const char* pattern, const char* rep)
{
    char* out = TU_ReplaceStr(src, pattern, rep);
    if (out == nullptr) return "<null>";
    std::string s = out;
    TU_FreeMem(out);
    return s;
}

TEST(TuReplaceStr, ReplacesLeftToRightWithoutOverlap)
{
    // The scan goes on behind each match: "aaa" with "aa" gives "b" and then the left-over "a".
    // Inserted text isn't searched again, or "-" to "--" would never end. A null or empty pattern,
    // or a null replacement, leaves the text as it is.
    const struct { const char* src; const char* pattern; const char* rep; const char* expected; } cases[] = {
        {"a-b-c", "-", "--", "a--b--c"},
        {"a-b-c", nullptr, "--", "a-b-c"},
        {"a-b-c", "-", nullptr, "a-b-c"},
        {"a-b-c", "", "x", "a-b-c"},
        {"aaaa", "aa", "b", "bb"},
        {"aaa", "aa", "b", "ba"},
        {"abc", "abc", "", ""},
        {"xyz", "q", "r", "xyz"},
        {"", "a", "b", ""},
        {"%s%d", "%", "%%", "%%s%%d"},
        {nullptr, "a", "b", "<null>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Replace(c.src, c.pattern, c.rep), c.expected)
            << (c.src ? c.src : "null") << " / " << (c.pattern ? c.pattern : "null");
    }
}

TEST(Dumps, HexAndDecimalLinesOf16)
{
    std::string bytes;
    // The values wrap after 16 bytes: F0 to FF, then 00 to 11 hex. The first row thus has only
    // bytes with the top bit set, which would print as FFFFFFF0 and the like if their sign were
    // extended.
    for (int i = 0; i < 34; ++i) bytes.push_back(static_cast<char>(0xF0 + i));
    std::string hexLine, decLine;
    for (int i = 0; i < 16; ++i) {
        char cell[8];
        snprintf(cell, sizeof(cell), "%02X ", static_cast<unsigned char>(bytes[i]));
        hexLine += cell;
        snprintf(cell, sizeof(cell), "%03d ", static_cast<unsigned char>(bytes[i]));
        decLine += cell;
    }
    // A record per row of 16 bytes.
    const struct { int mode; int n; std::vector<std::string> expected; } cases[] = {
        {0, 2, {"F0 F1 "}},
        {1, 2, {"240 241 "}},
        {0, 16, {hexLine}},
        {1, 16, {decLine}},
        {0, 32 + 2, {hexLine, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ", "10 11 "}},
        {0, 18, {hexLine, "00 01 "}},
        {1, 18, {decLine, "000 001 "}},
    };
    for (const auto& c : cases) {
        qg_testing::CLogCapture log;
        DataDump(bytes.data(), c.n, c.mode);
        std::vector<std::string> got;
        for (const auto& line : log.Lines()) {
            EXPECT_EQ(line.first, V4LOG_INFO);
            got.push_back(line.second);
        }
        EXPECT_EQ(got, c.expected) << c.mode << "/" << c.n;
    }
    qg_testing::CLogCapture log;
    HexDump(bytes.data(), 2);
    EXPECT_TRUE(log.Contains("F0 F1 ", V4LOG_INFO));
    log.Clear();
    // Mode 2, a null pointer and a zero length each log nothing.
    DataDump(bytes.data(), 4, 2);
    DataDump(nullptr, 4, 0);
    DataDump(bytes.data(), 0, 0);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(TuLogSysError, LogsAndFillsTheBuffer)
{
    const std::string sys = strerror(ENOENT);
    const std::string full = "open /x failed 系统错误号:2 , 错误:" + sys;
    // A buffer of size bytes gets at most size - 2 characters: size 10 keeps the 8 of "open /x ",
    // and sizes 2 and 1 keep none. The log line isn't cut along with it, as the case of size 2
    // shows.
    const struct { int log; unsigned size; bool logged; std::string inBuf; } cases[] = {
        {1, 0, true, ""},
        {1, 512, true, full},
        {0, 512, false, full},
        {0, 10, false, full.substr(0, 8)},
        {1, 2, true, ""},
        {0, 1, false, ""},
    };
    for (const auto& c : cases) {
        qg_testing::CLogCapture log;
        char buf[600];
        memset(buf, 'z', sizeof(buf));
        TU_LogSysError(c.log, c.size ? buf : nullptr, c.size, ENOENT, "open %s failed", "/x");
        EXPECT_EQ(log.Contains(full, V4LOG_INFO), c.logged) << c.log << "/" << c.size;
        if (c.size != 0) {
            EXPECT_EQ(std::string(buf), c.inBuf) << c.log << "/" << c.size;
            for (size_t i = c.inBuf.size() + 1; i < c.size; ++i) ASSERT_EQ(buf[i], '\0') << "cleared first";
            EXPECT_EQ(buf[c.size], 'z') << "nothing written past size";
        }
    }
}

TEST(TuLogSysError, MessageIsCutBeforeTheErrorText)
{
    // Without logging, the buffer's size bounds the message itself.
    char buf[16];
    // 16 bytes leave room for 14 characters, so the 100 'm' use them up and none of the error text
    // follows.
    TU_LogSysError(0, buf, sizeof(buf), 1, "%s", std::string(100, 'm').c_str());
    EXPECT_EQ(std::string(buf), std::string(14, 'm'));
}

TEST(TextHelpers, ErrorTextCaseChangesAndTime)
{
    char* text = TU_GetErrStr(EACCES);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, strerror(EACCES));
    TU_FreeMem(text);

    // The last row holds a two-byte UTF-8 letter and the ASCII neighbours of A-Z and a-z, which
    // both functions must leave alone.
    const struct { const char* in; const char* lower; const char* upper; } cases[] = {
        {"MiXeD 09-z", "mixed 09-z", "MIXED 09-Z"},
        {"", "", ""},
        {"\xC3\x84@[`{", "\xC3\x84@[`{", "\xC3\x84@[`{"},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(StrLower(&s[0]), static_cast<long>(s.size()));
        EXPECT_EQ(s, c.lower);
        EXPECT_EQ(StrUper(&s[0]), static_cast<long>(s.size()));
        EXPECT_EQ(s, c.upper);
    }
    EXPECT_EQ(StrLower(nullptr), 0);

    long before = static_cast<long>(time(nullptr));
    long now = SetTime(12345);
    EXPECT_GE(now, before);
    EXPECT_LE(now, static_cast<long>(time(nullptr)));

    void* p = TU_Calloc(4, 8);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(static_cast<char*>(p)[i], 0);
    TU_FreeMem(p);
    p = TU_Malloc(16);
    EXPECT_NE(p, nullptr);
    TU_FreeMem(p);
}

TEST(TuGetSelfProcessFileName, CommandNameAsPsShowsIt)
{
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    ASSERT_FALSE(name.empty());

    char dst[64];
    memset(dst, 'z', sizeof(dst));
    EXPECT_EQ(TU_GetSelfProcessFileName(dst, 63), static_cast<int>(name.size()));
    EXPECT_EQ(std::string(dst), name);

    memset(dst, 'z', sizeof(dst));
    // The zero byte comes on top of the size passed: with 4, dst[0] to dst[3] hold the name,
    // dst[4] the zero, and dst[5] is untouched. A buffer thus needs one byte more than that size.
    EXPECT_EQ(TU_GetSelfProcessFileName(dst, 4), 4);
    EXPECT_EQ(std::string(dst), name.substr(0, 4));
    EXPECT_EQ(dst[5], 'z');
    EXPECT_EQ(TU_GetSelfProcessFileName(nullptr, 4), 0);
}

}  // namespace
