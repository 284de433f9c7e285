// Strings and number parsers of the platform layer.
#include "pal/vkr_mem.h"
#include "pal/vkr_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Tests the string helpers and number parsers, mostly through tables of inputs and expected
// results. Captured collects what a call prints; it takes a plain function pointer, so a lambda
// passed to it cannot capture and must share data through static variables. Encode turns ASCII
// text into the byte layouts that the 64-bit and floating-point parsers accept, so one table
// serves for all encodings. Many cases check refusals as well: the return code, and whether the
// output or the source was left alone.
std::string Captured(void (*run)())
{
    testing::internal::CaptureStdout();
    run();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Text in one of the parsers' encodings, returned as raw bytes.
std::string Encode(const std::string& text, int enc)
{
    std::string out;
    for (char c : text) {
        if (enc == VKR_TEXT_BYTE) {
            out += c;
        } else if (enc == VKR_TEXT_UTF16LE) {
            // Little endian puts the character first and the zero byte after it; the branch below
            // does the reverse. This holds for ASCII only, where the upper byte is zero.
            out += c;
            out += '\0';
        } else {
            out += '\0';
            out += c;
        }
    }
    return out;
}

TEST(PalStrings, StrlcpyCopiesBoundedAndAlwaysTerminates)
{
    // The limit includes the terminator, so 4 allows three characters. Even 0 stores a terminator,
    // so the destination needs at least one byte.
    struct Case {
        unsigned max;
        const char* want;
        unsigned count;
    } cases[] = {{0, "", 0}, {1, "", 0}, {2, "a", 1}, {4, "abc", 3}, {10, "abc", 3}};
    for (const Case& c : cases) {
        char dst[16];
        // Filled with 'x' so that a missing terminator would show in the comparison.
        memset(dst, 'x', sizeof(dst));
        EXPECT_EQ(c.count, vkr_strlcpy(dst, "abc", c.max)) << "max " << c.max;
        EXPECT_STREQ(c.want, dst) << "max " << c.max;
    }
    char dst[4] = "zz";
    // A null source copies nothing and leaves the destination as it was.
    EXPECT_EQ(0u, vkr_strlcpy(dst, nullptr, 4));
    EXPECT_STREQ("zz", dst);
    EXPECT_EQ(0u, vkr_strlcpy(nullptr, "abc", 4));
}

TEST(PalStrings, ConcatenationKeepsWithinTheBuffer)
{
    char buf[8] = "ab";
    // Two characters plus five, with the terminator, fill the eight bytes exactly.
    EXPECT_EQ(7u, vkr_strlcat(buf, "cdefg", sizeof(buf)));
    EXPECT_STREQ("abcdefg", buf);
    EXPECT_EQ(9u, vkr_strlcat(buf, "xy", sizeof(buf)));  // no room: returns what it wanted
    EXPECT_STREQ("abcdefg", buf);

    char out[16];
    EXPECT_STREQ("foobar", vkr_strcat(out, "foo", "bar"));
    // The destination may also be the first source, which appends to it.
    EXPECT_STREQ("foobarbaz", vkr_strcat(out, out, "baz"));
    EXPECT_EQ(nullptr, vkr_strcat(nullptr, "a", "b"));
    char small[6];
    // Six bytes hold five characters: all of "abc" and the first two of "defgh".
    EXPECT_STREQ("abcde", vkr_strncat(small, sizeof(small), "abc", "defgh"));
}

TEST(PalStrings, CaseInsensitiveComparisonFoldsOnlyAsciiLetters)
{
    // Results are exactly -1, 0 or 1. The length 3 stops before X and y differ, and the bytes C4
    // and E4 stay distinct although they lie 0x20 apart like an ASCII letter pair.
    struct Case {
        const char* a;
        const char* b;
        unsigned len;
        int want;
    } cases[] = {
        {"Hello", "hELLO", 100, 0}, {"abc", "abd", 100, -1}, {"abd", "ABC", 100, 1},
        {"abcX", "ABCy", 3, 0},     {"ab", "abc", 100, -1},  {"\xC4", "\xE4", 100, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.want, vkr_strnicmp(c.a, c.b, c.len)) << c.a << " / " << c.b;
    }
    EXPECT_EQ(0, vkr_stricmp("MiXeD", "mixed"));
    // A null text sorts before a real one.
    EXPECT_EQ(-1, vkr_stricmp(nullptr, "a"));
    EXPECT_EQ(1, vkr_stricmp("a", nullptr));
}

TEST(PalStrings, InPlaceRewrites)
{
    char up[] = "abc-XYZ-9";
    EXPECT_STREQ("ABC-XYZ-9", vkr_strupper(up));
    EXPECT_STREQ("abc-xyz-9", vkr_strlower(up));
    EXPECT_EQ(nullptr, vkr_strupper(nullptr));

    struct {
        const char* in;
        const char* out;
    } trims[] = {{" \tx y\r\n", "x y"}, {" \t\r\n", ""}, {"", ""}, {"a", "a"}};
    for (auto& t : trims) {
        char buf[32];
        // Trimming works on writable text, so each literal is copied first.
        strcpy(buf, t.in);
        EXPECT_STREQ(t.out, vkr_strtrim(buf));
    }

    char dotted[] = "name.tar.gz";
    // Cuts at the last dot only and returns the part before it; without a dot the result is null.
    EXPECT_STREQ("name.tar", vkr_strdot(dotted));
    char plain[] = "name";
    EXPECT_EQ(nullptr, vkr_strdot(plain));
    EXPECT_STREQ("x", vkr_skipspace(" \t\r\nx"));
}

TEST(PalStrings, ReplaceTranslatesAndSubstitutes)
{
    // The first mode letter chooses the match: t replaces each character found in the token set, s
    // replaces the whole token text. The second letter n returns a new buffer. Matches do not
    // overlap, so "aaaa" with "aa" gives two replacements, and the last row shows the result
    // growing from 3 to 9 characters.
    struct Case {
        const char* mode;
        const char* src;
        const char* tokens;
        const char* word;
        const char* want;
    } cases[] = {
        {"tn", "a,b;c", ",;", "--", "a--b--c"},
        {"tn", "a,b", ",", "", "ab"},
        {"sn", "a.b.c", ".", "::", "a::b::c"},
        {"sn", "aaaa", "aa", "b", "bb"},
        {"sn", "abc", "x", "yyyy", "abc"},
        {"sn", "aaa", "a", "bbb", "bbbbbbbbb"},
    };
    for (const Case& c : cases) {
        std::vector<char> src(c.src, c.src + strlen(c.src) + 1);
        char* out = vkr_strreplace(c.mode, src.data(), c.tokens, c.word);
        ASSERT_NE(nullptr, out) << c.mode << " " << c.src;
        EXPECT_STREQ(c.want, out) << c.mode << " " << c.src;
        // A new buffer belongs to the caller, unlike the r mode below, which returns its own
        // argument.
        vkr_free(out);
    }
    char path[] = "a//b//c";
    EXPECT_EQ(path, vkr_strreplace("sr", path, "//", "/"));
    EXPECT_STREQ("a/b/c", path);
}

TEST(PalStrings, ReplaceRefusesBadModesWithTheErrorLine)
{
    // Static so that the lambda below can use it without capturing.
    static char src[8];
    struct Case {
        const char* mode;
        const char* tokens;
        const char* line;
    } cases[] = {
        {"xr", "/", "ERR: Unknown p_mode \"xr\".\n"},
        {"sq", "/", "ERR: Unknown p_mode \"sq\".\n"},
        {"s", "/", "ERR: Unknown p_mode \"s\".\n"},
        {"srr", "/", "ERR: Unknown p_mode \"srr\".\n"},
        {"sn", "", "ERR: Unknown p_mode \"sn\".\n"},
    };
    for (const Case& c : cases) {
        // Restored for each case, so that a change made by one mode cannot hide in the next.
        strcpy(src, "a/b");
        static const Case* current;
        static char* result;
        current = &c;
        std::string out = Captured([] { result = vkr_strreplace(current->mode, src, current->tokens, "x"); });
        EXPECT_EQ(nullptr, result) << c.mode;
        EXPECT_EQ(c.line, out);
        EXPECT_STREQ("a/b", src) << "a refused mode leaves the text alone";
    }
}

TEST(PalStrings, FindSubitemIgnoresWhiteSpaceRuns)
{
    // A match points just past the separator, white space included: "de f" is found at 6, the
    // blank after the first semicolon. The whole item must match, so "alph" does not find "alpha".
    const char* items = "alpha; de  f ;g;last";
    struct Case {
        const char* item;
        int offset;  // -1: no match
    } cases[] = {
        {"alpha", 0}, {"de f", 6}, {"  de\tf  ", 6}, {"g", 14}, {"last", 16}, {"alph", -1}, {"x", -1}, {"", -1},
    };
    for (const Case& c : cases) {
        const char* hit = vkr_findsubitem(items, c.item);
        if (c.offset < 0) {
            EXPECT_EQ(nullptr, hit) << "'" << c.item << "'";
        } else {
            EXPECT_EQ(items + c.offset, hit) << "'" << c.item << "'";
        }
    }
    EXPECT_EQ(nullptr, vkr_findsubitem("", "a"));
    EXPECT_EQ(nullptr, vkr_findsubitem(nullptr, "a"));
}

TEST(PalNumbers, Atoi32LimitsAndDigitCount)
{
    // Leading zeros do not count towards the digit limit, and text after the number is ignored, so
    // "42abc" gives 42.
    struct Case {
        const char* text;
        int rc;
        int value;
    } cases[] = {
        {"-2147483648", 0, INT32_MIN},   {"2147483647", 0, INT32_MAX}, {"2147483648", -1, 0}, {"-2147483649", -1, 0},
        {"12345678901", -1, 0},          {"+000000000000042", 0, 42},  {"42abc", 0, 42},      {"0", 0, 0},
        {"18446744073709551617", -1, 0},  // 2^64 + 1: would wrap to 1
    };
    for (const Case& c : cases) {
        // A value that no case expects, so a store on refusal would show.
        int value = 7;
        EXPECT_EQ(c.rc, vkr_atoi32(c.text, &value)) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(c.value, value) << c.text;
        } else {
            EXPECT_EQ(7, value) << c.text << ": a refused text stores nothing";
        }
    }
    int v;
    EXPECT_EQ(-1, vkr_atoi32(nullptr, &v));
}

TEST(PalNumbers, Atoi64InEachEncoding)
{
    // Stricter than the 32-bit parser: anything after the digits, even a blank, is refused.
    // Leading white space is still skipped.
    struct Case {
        std::string text;
        int rc;
        long long value;
    } cases[] = {
        {" \t-123", 0, -123},
        {"+9223372036854775807", 0, INT64_MAX},
        {"1234567890123456789", 0, 1234567890123456789LL},
        {"12345678901234567890", -1, 0},  // twenty digits
        {"12a", -1, 0},
        {"12 ", -1, 0},
        {"", -1, 0},
        {"-", -1, 0},
    };
    // Relies on the encoding constants being consecutive.
    for (int enc = VKR_TEXT_BYTE; enc <= VKR_TEXT_UTF16BE; ++enc) {
        for (const Case& c : cases) {
            std::string raw = Encode(c.text, enc);
            long long value = 0;
            vkr_i64_t out = 0;
            // The length is in bytes, not characters: "12a" has 3 in the byte encoding and 6 in
            // the UTF-16 ones.
            int rc = vkr_atoi64(raw.data(), &out, (int)raw.size(), enc);
            value = out;
            EXPECT_EQ(c.rc, rc) << "'" << c.text << "' enc " << enc;
            if (c.rc == 0) {
                EXPECT_EQ(c.value, value) << "'" << c.text << "' enc " << enc;
            }
        }
    }
    vkr_i64_t out;
    // Only the given length counts: the digits after it are not read.
    EXPECT_EQ(0, vkr_atoi64("1234", &out, 2, VKR_TEXT_BYTE));
    EXPECT_EQ(12, out);
    EXPECT_EQ(-1, vkr_atoi64("1", &out, 1, 4));
    EXPECT_EQ(-1, vkr_atoi64("1", &out, -1, VKR_TEXT_BYTE));
    EXPECT_EQ(-1, vkr_atoi64(nullptr, &out, 1, VKR_TEXT_BYTE));
}

TEST(PalNumbers, AtofDigitsFractionExponent)
{
    // 1 means the whole text was a number. 0 means it was not, but the value read so far is
    // stored, so "1.5x" gives 1.5. Bad arguments give -1.
    struct Case {
        std::string text;
        int rc;
        double value;
    } cases[] = {
        {"3.25", 1, 3.25},
        {"  -2.5e2 ", 1, -250.0},
        {"1E-3", 1, 0.001},
        {"1e+22", 1, 1e22},
        {"7e30", 1, 7e30},
        {"12345678901234", 1, 12345678901234.0},
        {"0.000123", 1, 0.000123},
        {"1e", 0, 1.0},
        {"1.5x", 0, 1.5},
        {".", 0, 0.0},
        {"", 0, 0.0},
    };
    for (int enc = VKR_TEXT_BYTE; enc <= VKR_TEXT_UTF16BE; ++enc) {
        for (const Case& c : cases) {
            std::string raw = Encode(c.text, enc);
            double value = -99;
            EXPECT_EQ(c.rc, vkr_atof(raw.data(), &value, (int)raw.size(), enc)) << "'" << c.text << "' enc " << enc;
            // The tolerance is relative, so it becomes zero for an expected 0.0, which must match
            // exactly.
            EXPECT_NEAR(c.value, value, std::fabs(c.value) * 1e-7) << "'" << c.text << "' enc " << enc;
        }
    }
    double value = 1;
    EXPECT_EQ(1, vkr_atof("-0", &value, 2, VKR_TEXT_BYTE));
    // Negative zero equals 0.0, so only the sign bit can tell them apart.
    EXPECT_TRUE(value == 0.0 && std::signbit(value)) << "negative zero keeps its sign";
    EXPECT_EQ(-1, vkr_atof("1", &value, 1, 0));
    EXPECT_EQ(-1, vkr_atof("1", &value, -2, VKR_TEXT_BYTE));
    EXPECT_EQ(-1, vkr_atof("1", nullptr, 1, VKR_TEXT_BYTE));
}

TEST(PalNumbers, MacAndDottedQuad)
{
    // Each byte takes one or two hex digits, with or without separators. Missing bytes become zero
    // and digits after the sixth byte are ignored.
    struct Mac {
        const char* text;
        unsigned char want[6];
    } macs[] = {
        {"00:1A:2b:3C:4d:5E", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"1:2:3", {0x01, 0x02, 0x03, 0, 0, 0}},
        {"001122334455667788", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"a-bc-d", {0x0A, 0xBC, 0x0D, 0, 0, 0}},
    };
    for (const Mac& m : macs) {
        unsigned char out[6];
        // Filled with 0xEE to prove that the zeros of a short address are written by the parser.
        memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(0, vkr_atomac(m.text, out));
        EXPECT_EQ(0, memcmp(m.want, out, 6)) << m.text;
    }
    unsigned char out[6];
    EXPECT_EQ(-1, vkr_atomac(nullptr, out));

    struct Ip {
        const char* text;
        unsigned value;
    } ips[] = {
        {"10.0.0.1", 0x0A000001u}, {"255.255.255.255", 0xFFFFFFFFu}, {"10.0.1", 0}, {"10.0.0.256", 0},
        {"1.2.3.4.5", 0},          {"1.2.3.x", 0},                   {"1..2.3", 0}, {" 1.2.3.4", 0},
    };
    for (const Ip& ip : ips) {
        EXPECT_EQ(ip.value, vkr_atoip(ip.text)) << ip.text;
    }
}

TEST(PalNumbers, DecimalTextAndBcd)
{
    char buf[16];
    // Written as a subtraction because 2147483648 does not fit an int, so the plain literal would
    // have a wider type.
    vkr_i32toa(-2147483647 - 1, buf);
    EXPECT_STREQ("-2147483648", buf);
    vkr_u32toa(4294967295u, buf);
    EXPECT_STREQ("4294967295", buf);

    // Two digits go into each byte, high half first. An odd last digit gets F in the low half, 5
    // becoming 0x5F, and the first non-digit ends the input, so "12a3" gives one byte.
    struct Case {
        const char* digits;
        std::vector<unsigned char> bcd;
    } cases[] = {{"12345", {0x12, 0x34, 0x5F}}, {"1234", {0x12, 0x34}}, {"12a3", {0x12}}, {"", {}}};
    for (const Case& c : cases) {
        unsigned char out[8] = {0};
        int n = vkr_str2bcd(c.digits, out);
        ASSERT_EQ((int)c.bcd.size(), n) << c.digits;
        EXPECT_TRUE(std::equal(c.bcd.begin(), c.bcd.end(), out)) << c.digits;
    }
    const unsigned char bcd[2] = {0x12, 0x34};
    char text[4] = "xyz";
    EXPECT_EQ(0, vkr_bcd2str(bcd, sizeof(bcd), text));
    EXPECT_STREQ("", text);
}

}  // namespace
