// The wrapper's parsing, copying, printing and strict typed reads.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "CJsonObject.hpp"

using neb::CJsonObject;

namespace {

// Which typed reads accept a member, in the order: string, int32, uint32,
// int64, uint64, bool, float, double.
struct Accepts {
    // JSON text of the value; the tests wrap it in an object or an array before parsing.
    const char* literal;
    bool s, i32, u32, i64, u64, b, f, d;
};

// Calls read once for each C type, where the type of the variable passed selects the Get overload.
// Refusals are checked as strictly as successes, and only the result is compared, not the value
// read.
template <typename Reader>
void ExpectAccepts(const Accepts& c, Reader read)
{
    std::string s;
    int32 i32 = 0;
    uint32 u32 = 0;
    int64 i64 = 0;
    uint64 u64 = 0;
    bool b = false;
    float f = 0;
    double d = 0;
    EXPECT_EQ(read(s), c.s) << c.literal << " string";
    EXPECT_EQ(read(i32), c.i32) << c.literal << " int32";
    EXPECT_EQ(read(u32), c.u32) << c.literal << " uint32";
    EXPECT_EQ(read(i64), c.i64) << c.literal << " int64";
    EXPECT_EQ(read(u64), c.u64) << c.literal << " uint64";
    EXPECT_EQ(read(b), c.b) << c.literal << " bool";
    EXPECT_EQ(read(f), c.f) << c.literal << " float";
    EXPECT_EQ(read(d), c.d) << c.literal << " double";
}

// How a number is written decides its kind. "5" is an integer and is refused by float and double,
// while "5.0" and "5e1" are doubles and are refused by the integer reads, although 5e1 is the
// whole number 50. Sign and width do not matter: -5 is accepted even by the unsigned reads. Null,
// arrays and objects are refused by all eight.
const Accepts kAccepts[] = {
    {"5", false, true, true, true, true, false, false, false},
    {"-5", false, true, true, true, true, false, false, false},
    {"5.0", false, false, false, false, false, false, true, true},
    {"5e1", false, false, false, false, false, false, true, true},
    {"\"5\"", true, false, false, false, false, false, false, false},
    {"true", false, false, false, false, false, true, false, false},
    {"false", false, false, false, false, false, true, false, false},
    {"null", false, false, false, false, false, false, false, false},
    {"[5]", false, false, false, false, false, false, false, false},
    {"{}", false, false, false, false, false, false, false, false},
};

TEST(JsonObjectRead, TypesAreStrictByName)
{
    for (const Accepts& c : kAccepts) {
        CJsonObject o(std::string("{\"Member\":") + c.literal + "}");
        ASSERT_FALSE(o.IsEmpty()) << c.literal;
        // The generic lambda keeps each variable's own type, so one call site reaches all eight
        // overloads. The odd spelling checks that names match without case.
        ExpectAccepts(c, [&](auto& v) { return o.Get("mEMBER", v); });
        std::string unused;
        EXPECT_FALSE(o.Get("other", unused));
    }
}

TEST(JsonObjectRead, TypesAreStrictByPosition)
{
    for (const Accepts& c : kAccepts) {
        CJsonObject o(std::string("[") + c.literal + "]");
        ExpectAccepts(c, [&](auto& v) { return o.Get(0, v); });
        // A negative position reads the first element, so it must accept and refuse just what
        // position 0 does.
        ExpectAccepts(c, [&](auto& v) { return o.Get(-3, v); });
        int32 unused = 0;
        EXPECT_FALSE(o.Get(1, unused));
    }
}

// An accepted integer read converts as a C cast does, without a range check, so success does not
// mean that the value fitted.
TEST(JsonObjectRead, ValuesConvertAsStored)
{
    CJsonObject o(R"({"neg":-1,"big":4294967296,"max":18446744073709551615,"d":-2.5,"s":"t","t":true})");
    uint64 u64 = 0;
    int32 i32 = 7;
    int64 i64 = 0;
    uint32 u32 = 0;
    double d = 0;
    float f = 0;
    std::string s;
    bool b = false;
    EXPECT_TRUE(o.Get("neg", u64));
    // -1 wraps around to the largest unsigned 64-bit value.
    EXPECT_EQ(u64, UINT64_MAX);
    EXPECT_TRUE(o.Get("neg", i64));
    EXPECT_EQ(i64, -1);
    EXPECT_TRUE(o.Get("big", i32));
    // 4294967296 is 2 to the power 32, so its low 32 bits are 0. The variable started at 7, which
    // shows that the 0 was really written.
    EXPECT_EQ(i32, 0);
    EXPECT_TRUE(o.Get("max", u32));
    EXPECT_EQ(u32, 4294967295u);
    EXPECT_TRUE(o.Get("d", d));
    EXPECT_EQ(d, -2.5);
    EXPECT_TRUE(o.Get("d", f));
    EXPECT_EQ(f, -2.5f);
    EXPECT_TRUE(o.Get("s", s));
    EXPECT_EQ(s, "t");
    EXPECT_TRUE(o.Get("t", b));
    EXPECT_TRUE(b);
    // A failed read leaves the target alone.
    i32 = 7;
    EXPECT_FALSE(o.Get("s", i32));
    EXPECT_EQ(i32, 7);
}

// Names work only on objects and positions only on arrays, even when a member is called "0". These
// failures are reported by the result alone and leave no error text.
TEST(JsonObjectRead, ReadsOnTheWrongKindOfValueFail)
{
    CJsonObject empty;
    CJsonObject array("[1]");
    CJsonObject object(R"({"0":1})");
    int32 v = 0;
    EXPECT_FALSE(empty.Get("a", v));
    EXPECT_FALSE(empty.Get(0, v));
    EXPECT_FALSE(array.Get("0", v));
    EXPECT_FALSE(object.Get(0, v));
    EXPECT_EQ(empty.GetArraySize(), 0);
    // The count is for arrays, so an object with one member still gives 0.
    EXPECT_EQ(object.GetArraySize(), 0);
    EXPECT_EQ(array.GetArraySize(), 1);
    EXPECT_TRUE(array.IsArray());
    EXPECT_FALSE(object.IsArray());
    EXPECT_TRUE(empty.GetErrMsg().empty());
}

// The call operator gives a value as text, not as JSON: strings come without quotes, and doubles
// take six decimals or, when very small or large, an exponent. Null, arrays, objects and missing
// members all give "", so this form cannot tell them apart.
TEST(JsonObjectRead, ValuesAsText)
{
    CJsonObject o(R"({"s":"text","i":-12,"u":18446744073709551615,"h":0.5,"tiny":1e-7,"huge":2e9,)"
                  R"("t":true,"f":false,"n":null,"a":[1],"o":{}})");
    const struct {
        const char* key;
        const char* text;
    } cases[] = {
        {"s", "text"}, {"i", "-12"}, {"u", "18446744073709551615"}, {"h", "0.500000"},
        {"tiny", "1.000000e-07"}, {"huge", "2.000000e+09"}, {"t", "true"}, {"f", "false"},
        {"n", ""}, {"a", ""}, {"o", ""}, {"missing", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(o(c.key), c.text) << c.key;
    CJsonObject a(R"(["x",7,-0.25])");
    EXPECT_EQ(a(0u), "x");
    EXPECT_EQ(a(1u), "7");
    EXPECT_EQ(a(2u), "-0.250000");
    EXPECT_EQ(a(3u), "");
    EXPECT_EQ(CJsonObject()("k"), "");
}

// The message is a fixed prefix plus the input from where parsing stopped. For {"a":1,"b":x} that
// is the x, giving "x}"; for a string that is never closed it starts at the opening quote. Empty
// or blank input leaves nothing to append.
TEST(JsonObjectRead, ParseErrorsKeepTheRestOfTheInput)
{
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "prase json string error at "},
        {"   ", "prase json string error at "},
        {R"({"a":1,"b":x})", "prase json string error at x}"},
        {"[1,2,]", "prase json string error at ]"},
        {R"({"a":"open)", "prase json string error at \"open"},
    };
    for (const auto& c : cases) {
        // Starts with a member so the checks can show that a failed parse drops the old content
        // and does not keep it.
        CJsonObject o(R"({"before":1})");
        EXPECT_FALSE(o.Parse(c.text)) << c.text;
        EXPECT_TRUE(o.IsEmpty()) << c.text;
        EXPECT_EQ(o.GetErrMsg(), c.message);
        EXPECT_EQ(o.ToString(), "");
    }
    // The constructor's failed parse records the error. It remains after the good parse below, so
    // the text has meaning only once a call has returned false.
    CJsonObject o("[1,");
    EXPECT_TRUE(o.Parse("{}"));
    EXPECT_EQ(o.GetErrMsg(), "prase json string error at ");  // a success does not clear it
}

TEST(JsonObjectRead, CopiesAreSeparateTreesThatKeepNumberKinds)
{
    CJsonObject source(R"({"d":3.0,"neg":-0.0,"i":3,"big":18446744073709551615,"s":"x"})");
    // Three ways to copy: from a reference, from a pointer, and by parsing the printed text.
    const CJsonObject copies[] = {CJsonObject(source), CJsonObject(&source), CJsonObject(source.ToString())};
    for (const CJsonObject& copy : copies) {
        double d = 0;
        int32 i = 0;
        EXPECT_TRUE(copy.Get("d", d));
        EXPECT_EQ(d, 3.0);
        EXPECT_FALSE(copy.Get("d", i));
        EXPECT_TRUE(copy.Get("neg", d));
        // -0.0 compares equal to 0.0, so only the sign bit shows that the minus survived.
        EXPECT_TRUE(std::signbit(d));
        EXPECT_TRUE(copy.Get("i", i));
        EXPECT_TRUE(copy == source);
    }
    CJsonObject assigned;
    assigned = source;
    // Changes the copy to prove that the two trees share no items; source must still hold "x".
    assigned.Replace("s", std::string("changed"));
    EXPECT_EQ(source("s"), "x");
    EXPECT_FALSE(assigned == source);
    // Self-assignment must not release the tree before copying from it.
    assigned = assigned;
    EXPECT_EQ(assigned("s"), "changed");
}

// Copying an empty wrapper leaves the parse error text in the copy, whereas a null pointer gives
// an empty wrapper without one.
TEST(JsonObjectRead, CopyingAnEmptyWrapperGivesAnEmptyWrapper)
{
    CJsonObject empty;
    CJsonObject copy(empty);
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_EQ(copy.GetErrMsg(), "prase json string error at ");
    EXPECT_TRUE(copy == empty);
    CJsonObject fromNull(static_cast<const CJsonObject*>(nullptr));
    EXPECT_TRUE(fromNull.IsEmpty());
    EXPECT_TRUE(fromNull.GetErrMsg().empty());
}

// Equality follows the printed form, so spacing in the input does not count but member order does.
// Two empty wrappers both print "" and are equal.
TEST(JsonObjectRead, EqualityComparesPrintedTexts)
{
    EXPECT_TRUE(CJsonObject(R"({"a":1, "b":2})") == CJsonObject(R"({"a":1,"b":2})"));
    EXPECT_FALSE(CJsonObject(R"({"a":1,"b":2})") == CJsonObject(R"({"b":2,"a":1})"));
    EXPECT_TRUE(CJsonObject() == CJsonObject());
}

// Unlike operator[], Get into a wrapper fills it with a copy, so later edits to sub do not reach
// the parent.
TEST(JsonObjectRead, GetOfAWrapperCopiesTheMember)
{
    CJsonObject o(R"({"sub":{"k":[1,2]},"n":5})");
    CJsonObject sub;
    ASSERT_TRUE(o.Get("SUB", sub));
    EXPECT_EQ(sub.ToString(), R"({"k":[1,2]})");
    sub.Add("more", 1);
    EXPECT_EQ(o.ToString(), R"({"sub":{"k":[1,2]},"n":5})");
    // Holds content beforehand to show both outcomes: a successful Get replaces it, even with a
    // bare number, and a failed one leaves it as it was.
    CJsonObject n(R"({"keep":1})");
    EXPECT_TRUE(o.Get("n", n));
    EXPECT_EQ(n.ToString(), "5");
    EXPECT_FALSE(o.Get("absent", n));
    EXPECT_EQ(n.ToString(), "5");
    CJsonObject element;
    // The array is a temporary that is gone after this statement, so element can be read below
    // only because it owns its copy.
    ASSERT_TRUE(CJsonObject(R"([{"a":1}])").Get(0, element));
    EXPECT_EQ(element.ToString(), R"({"a":1})");
}

// Members go on lines of their own with a tab per level and a tab after the colon, while arrays
// stay on one line. An empty object still puts its closing brace on a new line.
TEST(JsonObjectRead, FormattedText)
{
    CJsonObject o(R"({"a":1,"b":[1,2],"c":{}})");
    EXPECT_EQ(o.ToFormattedString(), "{\n\t\"a\":\t1,\n\t\"b\":\t[1, 2],\n\t\"c\":\t{\n\t}\n}");
    EXPECT_EQ(CJsonObject().ToFormattedString(), "");
}

}  // namespace

// Each element in turn as a view into the array: what it reads and what an
// edit through it leaves in the array.
TEST(JsonObjectRead, EachElementInTurn)
{
    struct Case {
        const char* doc;
        std::vector<std::string> seen;
    };
    // Scalars and nulls inside the array are visited too. An object or a bare number is not
    // treated as a list, so the callback does not run.
    const Case cases[] = {
        {R"([{"a":1},"b",2,[3],null])", {R"({"a":1})", R"("b")", "2", "[3]", "null"}},
        {"[]", {}},
        {R"({"a":1,"b":2})", {}},
        {"7", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        CJsonObject doc(c.doc);
        std::vector<std::string> seen;
        // Keeps the text and not the reference, since the element is used only during its own
        // call.
        doc.ForEachElement([&](CJsonObject& element) { seen.push_back(element.ToString()); });
        EXPECT_EQ(c.seen, seen);
    }
    CJsonObject empty;
    int calls = 0;
    empty.ForEachElement([&](CJsonObject&) { ++calls; });
    EXPECT_EQ(0, calls);

    CJsonObject list(R"([{"id":"a"},{"id":"b"}])");
    // Reads and edits through the same view: "id" gives "a", and "a!" is stored beside it in the
    // array's own element. Adding a member during the visit must not disturb the step to the next
    // element.
    list.ForEachElement([](CJsonObject& element) {
        std::string id;
        element.Get("id", id);
        element.Add("seen", id + "!");
    });
    EXPECT_EQ(R"([{"id":"a","seen":"a!"},{"id":"b","seen":"b!"}])", list.ToString());
}
