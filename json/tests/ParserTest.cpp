// Parser: number kinds and limits, strings and escapes, syntax errors and
// their positions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "NestedTree.h"
#include "cJSON.h"

namespace {

// Lets unique_ptr free the whole tree through cJSON_Delete, so an ASSERT that leaves a test early
// does not leak it.
struct TreeDeleter {
    void operator()(cJSON* c) const { cJSON_Delete(c); }
};
using Tree = std::unique_ptr<cJSON, TreeDeleter>;

// A failed parse gives an empty Tree, so tests check success with EXPECT_TRUE or EXPECT_FALSE on
// the result itself.
Tree Parse(const char* text) { return Tree(cJSON_Parse(text)); }
Tree Parse(const std::string& text) { return Parse(text.c_str()); }

// Negative integers are held in two's complement in an unsigned field: -12 is 2^64 - 12, which is
// kMax - 11.
const uint64 kMax = UINT64_MAX;

struct IntCase {
    const char* text;
    uint64 valueint;
    int sign;
};

// A number without a fraction stays an integer when its exponent is zero ("1e0", "12e-0"). One
// leading zero is passed over but a second ends the number, so "012" is 12 while "0012" is 0 with
// "12" left unread, just as "tail" is after 42.
TEST(JsonParser, IntegersKeepAll64BitsAndTheirSign)
{
    const IntCase cases[] = {
        {"12", 12, 1},
        {"-12", kMax - 11, -1},
        {"-0", 0, -1},
        {"0", 0, 1},
        {"1e0", 1, 1},
        {"1E+00", 1, 1},
        {"12e-0", 12, 1},
        {"012", 12, 1},
        {"0012", 0, 1},
        {"18446744073709551615", kMax, 1},
        {"-9223372036854775808", uint64(1) << 63, -1},
        {"9223372036854775807", (uint64(1) << 63) - 1, 1},
        {"  42  tail", 42, 1},
    };
    for (const IntCase& c : cases) {
        Tree t = Parse(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->type, JSON_INT) << c.text;
        EXPECT_EQ(t->valueint, c.valueint) << c.text;
        // The sign is kept apart from the value because the bits alone are ambiguous: 2^63 is
        // -9223372036854775808 with sign -1 and a large positive number with sign 1. It is also
        // the one trace of the minus in "-0".
        EXPECT_EQ(t->sign, c.sign) << c.text;
    }
}

struct DoubleCase {
    const char* text;
    double value;
    // The double squeezed into the unsigned range: the fraction is dropped (2.5E-3 gives 0),
    // negative values give 0 and values too large give kMax.
    uint64 valueint;
    int sign;
};

TEST(JsonParser, NumbersWithFractionOrExponentAreDoubles)
{
    const double inf = HUGE_VAL;
    // An overflowing exponent gives infinity and an underflowing one gives zero; neither is a
    // syntax error. The last rows sit just past the integer limits: 18446744073709551616 is kMax +
    // 1, and -9223372036854775809 rounds to -2^63 as a double, so only the type tells it from the
    // integer -9223372036854775808.
    const DoubleCase cases[] = {
        {"1E2", 100.0, 100, 1},
        {"1.0", 1.0, 1, 1},
        {"1.5e3", 1500.0, 1500, 1},
        {"-2.5", -2.5, 0, -1},
        {"1e400", inf, kMax, 1},
        {"-1e400", -inf, 0, -1},
        {"1e-400", 0.0, 0, 1},
        {"0.1234567", 0.1234567, 0, 1},
        {"1e-7", 1e-7, 0, 1},
        {"2.5E-3", 0.0025, 0, 1},
        {"123456789.123456789", 123456789.123456789, 123456789, 1},
        {"1e99999999999999999999", inf, kMax, 1},
        // Beyond the 64-bit integer range: kept as doubles, never clamped.
        {"18446744073709551616", 18446744073709551616.0, kMax, 1},
        {"99999999999999999999999", 1e23, kMax, 1},
        {"-9223372036854775809", -9223372036854775808.0, 0, -1},
        {"-18446744073709551615", -18446744073709551615.0, 0, -1},
    };
    for (const DoubleCase& c : cases) {
        Tree t = Parse(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->type, JSON_DOUBLE) << c.text;
        // Compared exactly, not within a tolerance: the parser has to reach the same double as the
        // compiler does for the literal.
        EXPECT_EQ(t->valuedouble, c.value) << c.text;
        EXPECT_EQ(t->valueint, c.valueint) << c.text;
        EXPECT_EQ(t->sign, c.sign) << c.text;
    }
}

// Text after the root value is not an error, so "truex" is true and "{} rest" is an empty object.
TEST(JsonParser, LiteralsMatchByPrefix)
{
    const struct {
        const char* text;
        int type;
        uint64 valueint;
    } cases[] = {
        {"true", JSON_TRUE, 1}, {"false", JSON_FALSE, 0}, {"null", JSON_NULL, 0},
        {"truex", JSON_TRUE, 1}, {"nullx", JSON_NULL, 0}, {"{} rest", JSON_OBJECT, 0},
    };
    for (const auto& c : cases) {
        Tree t = Parse(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->type, c.type) << c.text;
        EXPECT_EQ(t->valueint, c.valueint) << c.text;
        // Literals and objects leave the sign at 0, whereas parsed numbers hold 1 or -1.
        EXPECT_EQ(t->sign, 0) << c.text;
    }
}

TEST(JsonParser, StringEscapesDecodeToUtf8)
{
    const struct {
        const char* text;
        const char* value;
    } cases[] = {
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\ud840\udc00")", "\xF0\xA0\x80\x80"},
        {R"("\u20AC")", "\xE2\x82\xAC"},
        {R"("\u0041")", "A"},
        {R"("a\u0000b")", "ab"},
        {R"("a\udc00b")", "ab"},
        {R"("\ud800x")", "x"},
        {R"("\ud800\u0041z")", "z"},
        {R"("\/\q\"\\")", "/q\"\\"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {"\"raw \x01\xC3\xA9\"", "raw \x01\xC3\xA9"},
        {R"("\u12")", "\x12"},
        {R"("\u")", ""},
        {R"("")", ""},
    };
    for (const auto& c : cases) {
        Tree t = Parse(c.text);
        ASSERT_TRUE(t) << c.text;
        ASSERT_EQ(t->type, JSON_STRING) << c.text;
        EXPECT_STREQ(t->valuestring, c.value) << c.text;
    }
}

// Members form a linked list in text order. A repeated name adds another node instead of replacing
// the first, and "a" and "A" are different names.
TEST(JsonParser, ContainersKeepOrderAndDuplicateNames)
{
    Tree t = Parse(R"( { "a" : 1 , "A" : [ true , "x" , { } ] , "a" : null } )");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->type, JSON_OBJECT);
    cJSON* a = t->child;
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->string, "a");
    // The list is not circular: the first node has no prev and the last has no next.
    EXPECT_EQ(a->prev, nullptr);
    cJSON* A = a->next;
    EXPECT_STREQ(A->string, "A");
    EXPECT_EQ(A->prev, a);
    EXPECT_EQ(A->type, JSON_ARRAY);
    EXPECT_EQ(cJSON_GetArraySize(A), 3);
    EXPECT_EQ(A->child->next->next->type, JSON_OBJECT);
    EXPECT_EQ(A->child->next->next->child, nullptr);
    EXPECT_EQ(A->next->type, JSON_NULL);
    EXPECT_EQ(A->next->next, nullptr);
}

struct ErrorCase {
    const char* text;
    // A value that cannot be read is reported at its first character, so an unclosed string points
    // to its opening quote. A wrong or missing separator is reported at the character found
    // instead, after any spaces: in "[1 2]" that is the 2, at offset 3. Text that ends too early
    // points to its terminating zero.
    int offset;  // where the error position points
};

TEST(JsonParser, SyntaxErrorsPointWhereReadingStopped)
{
    const ErrorCase cases[] = {
        {"", 0},
        {"   ", 3},
        {"nul", 0},
        {".5", 0},
        {"+1", 0},
        // Not numbers: no digit, or an exponent without digits.
        {"-", 0},
        {"-e5", 0},
        {"-.5", 0},
        {"1e", 0},
        {"1.5e", 0},
        {"2E+", 0},
        {"[1e]", 1},
        {R"({"a":-})", 5},
        {"[1,]", 3},
        {"[1.]", 2},
        {"[1 2]", 3},
        {R"({"a":1,})", 7},
        {R"({a:1})", 1},
        {R"({"a" 1})", 5},
        {R"({"a":1 "b":2})", 7},
        {R"(["x", "unclosed)", 6},
        {R"("unclosed)", 0},
        {R"("ends in backslash\)", 0},
        {"[", 1},
        {"{", 1},
    };
    for (const ErrorCase& c : cases) {
        EXPECT_FALSE(Parse(c.text)) << c.text;
        // Compares addresses, not characters: the error position points into the caller's own
        // text, so it is of use only while that text lives.
        EXPECT_EQ(cJSON_GetErrorPtr(), c.text + c.offset) << c.text;
    }
}

TEST(JsonParser, NullTextFailsWithoutPosition)
{
    EXPECT_EQ(cJSON_Parse(nullptr), nullptr);
    EXPECT_EQ(cJSON_GetErrorPtr(), nullptr);
}

TEST(JsonParser, DeepNestingFailsInsteadOfExhaustingTheStack)
{
    std::string shallow = std::string(200, '[') + std::string(200, ']');
    EXPECT_TRUE(Parse(shallow));
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(Parse(deep));
    std::string deepObjects;
    // The objects are left open because only the nesting matters here: the parser has to return a
    // failure rather than run out of stack.
    for (int i = 0; i < 100000; ++i) deepObjects += "{\"a\":";
    EXPECT_FALSE(Parse(deepObjects));
}

// Whatever the printer writes reads back: a tree nested beyond the parser's
// limit is not printed either.
TEST(JsonParser, PrintingAndParsingAgreeOnTheNestingLimit)
{
    // 512 is the deepest tree accepted; 511 and 513 stand on either side of that edge, and 5000 is
    // far beyond it.
    for (int levels : {511, 512, 513, 5000}) {
        cJSON* root = NestedContainers(levels);
        for (bool formatted : {false, true}) {
            char* text = formatted ? cJSON_Print(root) : cJSON_PrintUnformatted(root);
            Tree back = text != nullptr ? Parse(text) : nullptr;
            EXPECT_EQ(text != nullptr, levels <= 512) << levels;
            // With 513 levels both sides are null, which counts as agreement; a text that was
            // printed but refused by the parser would fail here.
            EXPECT_EQ(text != nullptr, back != nullptr) << levels;
            free(text);
        }
        cJSON_Delete(root);
    }
}

TEST(JsonParser, ErrorPositionBelongsToTheThreadThatFailed)
{
    const char* bad = "[1,]";
    ASSERT_FALSE(Parse(bad));
    const char* other = nullptr;
    // The thread is joined before other is read. It starts with no error position of its own and
    // its parse succeeds, so it must see null, while the position left by this thread's failure
    // stays in place.
    std::thread([&] {
        Tree ok = Parse("[1]");
        other = cJSON_GetErrorPtr();
    }).join();
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(cJSON_GetErrorPtr(), bad + 3);
}

}  // namespace
