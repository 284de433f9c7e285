/*
 * Checks the Base64 functions against fixed texts, random input and tight buffers. Encode and
 * Decode wrap calls that must succeed: they supply the buffer, check the result code and the
 * reported length, and return strings that are easy to compare. The limit tests call the functions
 * directly, because they need failing arguments and known filler bytes behind the stated buffer
 * size.
 */
#include <Base64.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string Encode(const std::string& in)
{
    std::vector<char> out(Base64EncodeBufferSize(static_cast<int>(in.size())));
    int n = -1;
    EXPECT_EQ(EncodeBase64(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()), &n), 1);
    // The reported length leaves out the closing zero byte.
    EXPECT_EQ(n, static_cast<int>(strlen(out.data())));
    return std::string(out.data(), n > 0 ? n : 0);
}

std::string Decode(const std::string& text)
{
    // The filler is not zero, so the check for a zero byte after the data passes only if the
    // decoder wrote one. The extra element gives that byte room.
    std::vector<char> out(text.size() + 1, '\x7f');
    int n = -1;
    EXPECT_EQ(DecodeBase64(text.data(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()), &n), 1);
    // n keeps its -1 when the call reported no length; out[n] would then lie before the buffer.
    if (n < 0) return "<none>";
    EXPECT_EQ(out[n], '\0') << "zero byte after the decoded bytes";
    return std::string(out.data(), n);
}

TEST(Base64Encode, StandardVectorsEndWithCrLf)
{
    // RFC 4648 section 10, plus the line-end rule.
    const struct { std::string in; std::string text; } cases[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
        {"a", "YQ=="},     {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& c : cases) {
        // The line end is expected even for empty input, which encodes to CR LF alone.
        EXPECT_EQ(Encode(c.in), c.text + "\r\n") << c.in;
        EXPECT_EQ(Decode(c.text + "\r\n"), c.in) << c.text;
    }
}

TEST(Base64Encode, LinesOf76AndAnEmptyLineAfterAWholeLine)
{
    const std::string line(57, 'x');
    const std::string text = Encode(line);
    // 57 bytes make 57 / 3 * 4 = 76 characters, exactly one full line. CR LF ends that line and a
    // second CR LF ends the empty one after it: 76 + 2 + 2 = 80.
    ASSERT_EQ(text.size(), 80u);
    EXPECT_EQ(text.substr(76), "\r\n\r\n");
    EXPECT_EQ(text.find('\r'), 76u);

    // A fixed seed gives the same bytes in each run, so a failing length can be repeated.
    std::mt19937 rng(7);
    for (int len = 0; len <= 400; ++len) {
        std::string in(len, '\0');
        for (auto& ch : in) ch = static_cast<char>(rng());
        const std::string enc = Encode(in);
        ASSERT_GE(enc.size(), 2u);
        ASSERT_EQ(enc.substr(enc.size() - 2), "\r\n") << len;
        // Every line but the last holds exactly 76 characters.
        size_t start = 0;
        std::string joined;
        while (start < enc.size()) {
            size_t end = enc.find("\r\n", start);
            ASSERT_NE(end, std::string::npos);
            // Text follows this line end, so the line is not the last and has to be full; the last
            // one may be shorter or empty.
            if (end + 2 < enc.size()) {
                EXPECT_EQ(end - start, 76u) << len;
            }
            joined += enc.substr(start, end - start);
            start = end + 2;
        }
        // Each started group of three bytes gives four characters: 58 bytes make 20 groups and 80
        // characters, line ends not counted.
        EXPECT_EQ(joined.size(), 4u * ((len + 2) / 3)) << len;
        // One more than the text, because the buffer also has to take the zero byte.
        EXPECT_LE(static_cast<int>(enc.size()) + 1, Base64EncodeBufferSize(len)) << len;
        EXPECT_EQ(Decode(enc), in) << len;
    }
}

TEST(Base64Decode, DropsStraysAndStopsAtThePaddedGroup)
{
    const struct { std::string text; std::string bytes; } cases[] = {
        {"YWJj\r\n", "abc"},
        {"YQ==YWJj", "a"},
        {"Zm8=YWJj", "fo"},
        {"", ""},
        {"\r\n", ""},
        {" Y W\tJ j-_\n", "abc"},
        {"YWJjZA", "abcd"},    // unpadded tail
        {"YWJjZm8", "abcfo"},  // unpadded tail
        {"YWJjZ", "abc"},      // a lone character carries no byte
    };
    // In an unpadded tail two characters hold 12 bits, enough for one byte, and three hold 18,
    // enough for two. A single one has 6 bits and is dropped.
    for (const auto& c : cases) EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
}

TEST(Base64Limits, OutputSizeIsHonoured)
{
    const std::string in = "hello world";  // 16 characters and CR LF
    const int need = 16 + 2 + 1;
    // Sizes 16 to 20 around the needed 19: the text alone, text with part of the line end, text
    // with no room for the zero byte, the exact fit and one spare.
    for (int size = need - 3; size <= need + 1; ++size) {
        std::vector<char> out(need + 8, '#');
        int n = -1;
        int rc = EncodeBase64(in.data(), static_cast<int>(in.size()), out.data(), size, &n);
        if (size >= need) {
            EXPECT_EQ(rc, 1) << size;
            EXPECT_EQ(n, need - 1);
        } else {
            EXPECT_EQ(rc, 0) << size;
        }
        // Whether the call succeeds or not, nothing at or past the stated size may change.
        for (size_t i = static_cast<size_t>(size); i < out.size(); ++i) ASSERT_EQ(out[i], '#') << size;
    }

    const std::string text = "aGVsbG8gd29ybGQ=\r\n";  // 11 bytes
    // 11 bytes and the zero byte need 12, so 10 and 11 must fail while 12 and 13 succeed.
    for (int size = 10; size <= 13; ++size) {
        std::vector<char> out(20, '#');
        int n = -1;
        int rc = DecodeBase64(text.data(), static_cast<int>(text.size()), out.data(), size, &n);
        EXPECT_EQ(rc, size >= 12 ? 1 : 0) << size;
        for (size_t i = static_cast<size_t>(size); i < out.size(); ++i) ASSERT_EQ(out[i], '#') << size;
        if (rc == 1) {
            EXPECT_EQ(std::string(out.data(), n), "hello world");
        }
    }
}

TEST(Base64Limits, BadArgumentsAreRefused)
{
    char out[16];
    int n = 0;
    // One argument is bad in each call and the others are valid, so a failure points at the check
    // that is lacking.
    EXPECT_EQ(EncodeBase64(nullptr, 3, out, sizeof(out), &n), 0);
    EXPECT_EQ(EncodeBase64("abc", -1, out, sizeof(out), &n), 0);
    EXPECT_EQ(EncodeBase64("abc", 3, nullptr, sizeof(out), &n), 0);
    EXPECT_EQ(EncodeBase64("abc", 3, out, sizeof(out), nullptr), 0);
    EXPECT_EQ(DecodeBase64(nullptr, 4, out, sizeof(out), &n), 0);
    EXPECT_EQ(DecodeBase64("YWJj", -1, out, sizeof(out), &n), 0);
    EXPECT_EQ(DecodeBase64("YWJj", 4, nullptr, sizeof(out), &n), 0);
    EXPECT_EQ(DecodeBase64("YWJj", 4, out, sizeof(out), nullptr), 0);
}

TEST(Base64Sizes, DecodeSizeIsThreeQuarters)
{
    const struct { int n; int size; } cases[] = {{0, 0}, {4, 3}, {6, 4}, {8, 6}, {78, 58}, {1000001, 750000}};
    // Three quarters, rounded down: 78 * 3 / 4 = 58.5 gives 58, and 1000001 gives 750000.
    for (const auto& c : cases) EXPECT_EQ(Base64DecodeBufferSize(c.n), c.size) << c.n;
    // The decoder's zero byte fits only when padding or line breaks made room.
    EXPECT_LT(Base64DecodeBufferSize(4), 3 + 1);
    EXPECT_GE(Base64DecodeBufferSize(6), 3 + 1);
}

TEST(Base64Alphabet, TableCharPosAndMembers)
{
    ASSERT_EQ(strlen(g_aBase64Tab), 64u);
    for (int i = 0; i < 64; ++i) {
        // CharPos takes a non-const pointer, hence the cast; the table is only searched.
        EXPECT_EQ(CharPos(const_cast<char*>(g_aBase64Tab), g_aBase64Tab[i]), i);
        EXPECT_TRUE(chkBase64Char(g_aBase64Tab[i]));
    }
    const struct { char c; bool member; } cases[] = {
        {'=', true}, {'\0', true}, {'-', false}, {'_', false}, {'\r', false}, {' ', false}, {'.', false},
    };
    // The padding sign and the zero byte count as members, while the '-' and '_' of the URL
    // alphabet do not.
    for (const auto& c : cases) EXPECT_EQ(chkBase64Char(c.c), c.member) << static_cast<int>(c.c);
    char s[] = "abcabc";
    // The first match counts: 'c' stands at 2 and at 5.
    EXPECT_EQ(CharPos(s, 'c'), 2);
    EXPECT_EQ(CharPos(s, 'z'), -1);
}

}  // namespace
