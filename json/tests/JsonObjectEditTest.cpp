// The wrapper's editing families: values stored per C type, containers made
// on demand, error texts, and Update replacing whatever type it finds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "CJsonObject.hpp"
#include "cJSON.h"

using neb::CJsonObject;

namespace {

using Edit = std::function<bool(CJsonObject&)>;

// One value of each C type, with how it prints.
struct Stored {
    // Printed with a failed check to tell which row it came from.
    const char* name;
    Edit byName;     // stores under "k"
    Edit appended;   // appends to an array
    Edit asFirst;    // inserts at position 0
    Edit replaceAt;  // replaces position 0
    // Expected text of the value. Null marks the bool row, whose functions do not all store the
    // same value, so the test fills in the text for each column.
    const char* text;
};

// Each row calls the overload for one C type, and the explicit int32, uint32, int64 and uint64
// conversions choose it. 18446744073709551615 is too large for a double to hold exactly, so it
// prints correctly only if kept as an integer. The double 2.0 must print as "2.0", since "2" would
// read back as an integer.
const Stored kStored[] = {
    {"string", [](CJsonObject& o) { return o.Add("k", std::string("v")); },
     [](CJsonObject& o) { return o.Add(std::string("v")); }, [](CJsonObject& o) { return o.AddAsFirst(std::string("v")); },
     [](CJsonObject& o) { return o.Replace(0, std::string("v")); }, "\"v\""},
    {"int32 -5", [](CJsonObject& o) { return o.Add("k", int32(-5)); }, [](CJsonObject& o) { return o.Add(int32(-5)); },
     [](CJsonObject& o) { return o.AddAsFirst(int32(-5)); }, [](CJsonObject& o) { return o.Replace(0, int32(-5)); }, "-5"},
    {"int32 5", [](CJsonObject& o) { return o.Add("k", int32(5)); }, [](CJsonObject& o) { return o.Add(int32(5)); },
     [](CJsonObject& o) { return o.AddAsFirst(int32(5)); }, [](CJsonObject& o) { return o.Replace(0, int32(5)); }, "5"},
    {"uint32 max", [](CJsonObject& o) { return o.Add("k", uint32(4294967295u)); },
     [](CJsonObject& o) { return o.Add(uint32(4294967295u)); }, [](CJsonObject& o) { return o.AddAsFirst(uint32(4294967295u)); },
     [](CJsonObject& o) { return o.Replace(0, uint32(4294967295u)); }, "4294967295"},
    {"int64 -1", [](CJsonObject& o) { return o.Add("k", int64(-1)); }, [](CJsonObject& o) { return o.Add(int64(-1)); },
     [](CJsonObject& o) { return o.AddAsFirst(int64(-1)); }, [](CJsonObject& o) { return o.Replace(0, int64(-1)); }, "-1"},
    {"uint64 max", [](CJsonObject& o) { return o.Add("k", uint64(UINT64_MAX)); },
     [](CJsonObject& o) { return o.Add(uint64(UINT64_MAX)); }, [](CJsonObject& o) { return o.AddAsFirst(uint64(UINT64_MAX)); },
     [](CJsonObject& o) { return o.Replace(0, uint64(UINT64_MAX)); }, "18446744073709551615"},
    {"bool", [](CJsonObject& o) { return o.Add("k", true, true); }, [](CJsonObject& o) { return o.Add(0, true); },
     [](CJsonObject& o) { return o.AddAsFirst(0, false); }, [](CJsonObject& o) { return o.Replace(0, true, true); }, nullptr},
    {"float", [](CJsonObject& o) { return o.Add("k", 0.25f); }, [](CJsonObject& o) { return o.Add(0.25f); },
     [](CJsonObject& o) { return o.AddAsFirst(0.25f); }, [](CJsonObject& o) { return o.Replace(0, 0.25f); }, "0.25"},
    {"double 2.0", [](CJsonObject& o) { return o.Add("k", 2.0); }, [](CJsonObject& o) { return o.Add(2.0); },
     [](CJsonObject& o) { return o.AddAsFirst(2.0); }, [](CJsonObject& o) { return o.Replace(0, 2.0); }, "2.0"},
    {"object", [](CJsonObject& o) { return o.Add("k", CJsonObject(R"({"x":[1]})")); },
     [](CJsonObject& o) { return o.Add(CJsonObject(R"({"x":[1]})")); },
     [](CJsonObject& o) { return o.AddAsFirst(CJsonObject(R"({"x":[1]})")); },
     [](CJsonObject& o) { return o.Replace(0, CJsonObject(R"({"x":[1]})")); }, R"({"x":[1]})"},
};

// Runs the four ways of storing on each row. The first two start from an empty wrapper, which
// becomes an object when a name is given and an array when a value is appended. The other two
// start from arrays with a second element, so a value put at the wrong position shows in the text.
TEST(JsonObjectEdit, EveryValueTypeStoresAndPrints)
{
    for (const Stored& c : kStored) {
        std::string text = c.text != nullptr ? c.text : "true";
        CJsonObject byName;
        EXPECT_TRUE(c.byName(byName)) << c.name;
        EXPECT_EQ(byName.ToString(), "{\"k\":" + text + "}") << c.name;

        CJsonObject array;
        EXPECT_TRUE(c.appended(array)) << c.name;
        EXPECT_EQ(array.ToString(), "[" + text + "]") << c.name;

        // The bool row inserts false here and true in the other three columns.
        std::string first = c.text != nullptr ? c.text : "false";
        CJsonObject head("[0]");
        EXPECT_TRUE(c.asFirst(head)) << c.name;
        EXPECT_EQ(head.ToString(), "[" + first + ",0]") << c.name;

        // The old element is a string, so in all rows but the string one the replacement also
        // changes the element's type.
        CJsonObject replaced(R"(["old",1])");
        EXPECT_TRUE(c.replaceAt(replaced)) << c.name;
        EXPECT_EQ(replaced.ToString(), "[" + text + ",1]") << c.name;
    }
}

// Stores value under a name and as a first element, checks the text, and reads
// it back from a separate parse of that text into the same C type.
template <typename T>
void ExpectRoundTrip(T value, const std::string& text)
{
    CJsonObject object;
    // A failed ASSERT leaves this helper only, so the caller's loop still goes on to the next
    // value.
    ASSERT_TRUE(object.Add("k", value)) << text;
    EXPECT_EQ(object.ToString(), "{\"k\":" + text + "}");
    CJsonObject array;
    ASSERT_TRUE(array.AddAsFirst(value)) << text;
    EXPECT_EQ(array.ToString(), "[" + text + "]");
    // Starts from 1, which is none of the values passed in, so a read that reports success without
    // writing is caught.
    T byName = T(1), byPosition = T(1);
    // The value was stored as "k" and is read as "K", so this also relies on lookup ignoring case.
    EXPECT_TRUE(CJsonObject(object.ToString()).Get("K", byName)) << text;
    EXPECT_EQ(byName, value) << text;
    EXPECT_TRUE(CJsonObject(array.ToString()).Get(0, byPosition)) << text;
    EXPECT_EQ(byPosition, value) << text;
}

// Checks the ends of each integer range, where a detour through a narrower type, the wrong
// signedness or a double would change the digits.
TEST(JsonObjectEdit, IntegerLimitsSurviveTheirText)
{
    const std::pair<int32, const char*> i32[] = {{INT32_MIN, "-2147483648"}, {INT32_MAX, "2147483647"}, {0, "0"}};
    // 0x80000000 is one more than INT32_MAX and would print as negative if it were handled as a
    // signed 32-bit number.
    const std::pair<uint32, const char*> u32[] = {{UINT32_MAX, "4294967295"}, {0x80000000u, "2147483648"}};
    // -4294967296 is minus 2 to the power 32; its low 32 bits are zero, so cutting it to 32 bits
    // anywhere would give 0.
    const std::pair<int64, const char*> i64[] = {
        {INT64_MIN, "-9223372036854775808"}, {INT64_MAX, "9223372036854775807"}, {-4294967296LL, "-4294967296"}};
    // 1 << 63 is one more than INT64_MAX, the first value that needs the unsigned 64-bit form.
    // 4294967296 again has zero in its low 32 bits.
    const std::pair<uint64, const char*> u64[] = {
        {UINT64_MAX, "18446744073709551615"}, {uint64(1) << 63, "9223372036854775808"}, {4294967296ULL, "4294967296"}};
    for (const auto& c : i32) ExpectRoundTrip(c.first, c.second);
    for (const auto& c : u32) ExpectRoundTrip(c.first, c.second);
    for (const auto& c : i64) ExpectRoundTrip(c.first, c.second);
    for (const auto& c : u64) ExpectRoundTrip(c.first, c.second);
}

// Whether a number is a double is part of the stored item, not worked out from its value. A copy
// that lost this would print 2.0 as "2" and let the int32 read succeed.
TEST(JsonObjectEdit, DoublesStayDoublesAfterACopy)
{
    CJsonObject o;
    o.Add("two", 2.0);
    o.Add("f", 3.0f);
    CJsonObject copy(o);
    double d = 0;
    int32 i = 0;
    EXPECT_TRUE(copy.Get("two", d));
    EXPECT_EQ(d, 2.0);
    EXPECT_FALSE(copy.Get("two", i));
    EXPECT_TRUE(copy.Get("f", d));
    EXPECT_EQ(copy.ToString(), R"({"two":2.0,"f":3.0})");
}

// Pins result, error text and remaining document for each edit. Replace and Delete differ when
// nothing matches: Replace returns false, while Delete returns true, and neither sets an error
// text. A negative position acts on the first element, so Replace(-1, 9) turns [1,2,3] into
// [9,2,3].
TEST(JsonObjectEdit, ErrorTexts)
{
    const struct {
        const char* name;
        const char* start;  // null: empty wrapper
        Edit edit;
        // True does not prove that something changed: Delete(7) on three elements returns true and
        // leaves them as they were.
        bool result;
        // Compared in full, so the spelling must match the wrapper's text letter for letter. An
        // empty string means that no error was recorded, even where the result is false.
        const char* error;
        // Document after the edit. Order of steps shows here: appending an empty wrapper to
        // nothing fails but leaves "[]", because the array is made before the value is copied.
        // Likewise, Update on an array with an empty wrapper reports the wrong container, since
        // that check comes before the copy.
        const char* after;
    } cases[] = {
        {"Replace on empty", nullptr, [](CJsonObject& o) { return o.Replace("k", 1); }, false, "json data is null!", ""},
        {"Replace at on empty", nullptr, [](CJsonObject& o) { return o.Replace(0, 1); }, false, "json data is null!", ""},
        {"Delete on empty", nullptr, [](CJsonObject& o) { return o.Delete("k"); }, false, "json data is null!", ""},
        {"Delete at on empty", nullptr, [](CJsonObject& o) { return o.Delete(0); }, false, "json data is null!", ""},
        {"Add by name on array", "[1]", [](CJsonObject& o) { return o.Add("k", 1); }, false,
         "not a json object! json array?", "[1]"},
        {"Sub-object on array", "[1]", [](CJsonObject& o) { return o.AddEmptySubObject("k"); }, false,
         "not a json object! json array?", "[1]"},
        {"Append on object", "{}", [](CJsonObject& o) { return o.Add(1); }, false, "not a json array! json object?", "{}"},
        {"Insert on string", "\"s\"", [](CJsonObject& o) { return o.AddAsFirst(1); }, false,
         "not a json array! json object?", "\"s\""},
        {"Add an empty wrapper", "{}", [](CJsonObject& o) { return o.Add("k", CJsonObject()); }, false,
         "prase json string error at ", "{}"},
        {"Add an empty wrapper to nothing", nullptr, [](CJsonObject& o) { return o.Add(CJsonObject()); }, false,
         "prase json string error at ", "[]"},
        {"Wrong container before bad copy", "[1]", [](CJsonObject& o) { return o.Update("k", CJsonObject()); },
         false, "not a json object! json array?", "[1]"},
        {"Replace missing member", R"({"a":1})", [](CJsonObject& o) { return o.Replace("b", 2); }, false, "",
         R"({"a":1})"},
        {"Replace past the end", "[1,2,3]", [](CJsonObject& o) { return o.Replace(5, 9); }, false, "", "[1,2,3]"},
        {"Replace at -1", "[1,2,3]", [](CJsonObject& o) { return o.Replace(-1, 9); }, true, "", "[9,2,3]"},
        {"Delete past the end", "[1,2,3]", [](CJsonObject& o) { return o.Delete(7); }, true, "", "[1,2,3]"},
        {"Delete at -1", "[1,2,3]", [](CJsonObject& o) { return o.Delete(-1); }, true, "", "[2,3]"},
        {"Delete missing member", R"({"a":1})", [](CJsonObject& o) { return o.Delete("b"); }, true, "", R"({"a":1})"},
        {"Sub-object on empty", nullptr, [](CJsonObject& o) { return o.AddEmptySubObject("k"); }, true, "",
         R"({"k":{}})"},
        {"Sub-array on empty", nullptr, [](CJsonObject& o) { return o.AddEmptySubArray("k"); }, true, "", R"({"k":[]})"},
        {"Update on empty", nullptr, [](CJsonObject& o) { return o.Update("k", 2); }, true, "", R"({"k":2})"},
        {"Insert on empty", nullptr, [](CJsonObject& o) { return o.AddAsFirst(std::string("x")); }, true, "",
         R"(["x"])"},
        {"Update on array", "[1]", [](CJsonObject& o) { return o.Update("k", 2); }, false,
         "not a json object! json array?", "[1]"},
        {"Replace by name on string", "\"s\"", [](CJsonObject& o) { return o.Replace("k", 2); }, false,
         "not a json object! json array?", "\"s\""},
        {"Delete by name on array", "[1]", [](CJsonObject& o) { return o.Delete("k"); }, false,
         "not a json object! json array?", "[1]"},
        {"Sub-array on number", "5", [](CJsonObject& o) { return o.AddEmptySubArray("k"); }, false,
         "not a json object! json array?", "5"},
        {"Replace at on object", R"({"a":1})", [](CJsonObject& o) { return o.Replace(0, 2); }, false,
         "not a json array! json object?", R"({"a":1})"},
        {"Delete at on object", R"({"a":1})", [](CJsonObject& o) { return o.Delete(0); }, false,
         "not a json array! json object?", R"({"a":1})"},
        {"Copy appended to object", R"({"a":1})", [](CJsonObject& o) { return o.Add(CJsonObject("[2]")); }, false,
         "not a json array! json object?", R"({"a":1})"},
    };
    for (const auto& c : cases) {
        CJsonObject o;
        // An empty start is not passed to Parse, because a failed parse would record an error text
        // of its own and spoil the comparison.
        if (c.start != nullptr) {
            ASSERT_TRUE(o.Parse(c.start));
        }
        // The edit runs in its own statement first, as the next two checks read the state it
        // leaves behind.
        EXPECT_EQ(c.edit(o), c.result) << c.name;
        EXPECT_EQ(o.GetErrMsg(), c.error) << c.name;
        EXPECT_EQ(o.ToString(), c.after) << c.name;
    }
}

// Allocations that may still succeed. At zero LimitedMalloc returns null, so the test must set
// this before it installs the hook.
int g_editAllocationsLeft = 0;
// Stands in for malloc inside cJSON. The blocks come from the real malloc, so plain free can
// release them even after the hooks are reset.
void* LimitedMalloc(size_t n)
{
    if (g_editAllocationsLeft <= 0) return nullptr;
    --g_editAllocationsLeft;
    return malloc(n);
}

// Allocation failures inside an edit: the result says whether a member of that
// name is there afterwards, and the error text is the one for that step.
TEST(JsonObjectEdit, AllocationFailuresReportTheirStep)
{
    const struct {
        const char* name;
        const char* start;  // null: empty wrapper
        // Counts the allocations inside the edit that succeed before the next one fails. With 0
        // the item itself cannot be made; with 1 the item exists but the copy of its name fails.
        // Add("n", 5) then leaves {"k":1,"":5}: the value is linked in and prints with an empty
        // name.
        int allowed;
        Edit edit;
        // Empty when the item or its name fails; a container that cannot be made has a text of its
        // own.
        const char* error;
        // A false result can still go with a changed document. Update("K", 5) on {"k":"s"} has
        // already swapped the value when the name copy fails, so {"":5} remains.
        const char* after;
    } cases[] = {
        {"no item", R"({"k":1})", 0, [](CJsonObject& o) { return o.Add("n", 5); }, "", R"({"k":1})"},
        {"no name for the added item", R"({"k":1})", 1, [](CJsonObject& o) { return o.Add("n", 5); }, "",
         R"({"k":1,"":5})"},
        {"no name for the replacing item", R"({"k":1,"b":2})", 1, [](CJsonObject& o) { return o.Replace("k", 5); },
         "", R"({"":5,"b":2})"},
        {"no name when updating", R"({"k":"s"})", 1, [](CJsonObject& o) { return o.Update("K", 5); }, "",
         R"({"":5})"},
        {"no container", nullptr, 0, [](CJsonObject& o) { return o.Add("n", 5); }, "json data is null!", ""},
        {"no sub-object", R"({})", 0, [](CJsonObject& o) { return o.AddEmptySubObject("n"); },
         "create sub empty object error!", "{}"},
        {"no sub-array", R"({})", 0, [](CJsonObject& o) { return o.AddEmptySubArray("n"); },
         "create sub empty array error!", "{}"},
    };
    // The null second field leaves cJSON with the standard free, which suits blocks made by
    // LimitedMalloc.
    cJSON_Hooks hooks = {LimitedMalloc, nullptr};
    for (const auto& c : cases) {
        CJsonObject o;
        if (c.start != nullptr) {
            ASSERT_TRUE(o.Parse(c.start));
        }
        // Set after Parse, which allocates too and would use up the allowance before the edit
        // starts.
        g_editAllocationsLeft = c.allowed;
        cJSON_InitHooks(&hooks);
        bool result = c.edit(o);
        // The default allocator must be back before the checks, because ToString allocates and
        // would fail under the used-up limit. The hooks are global to cJSON, so leaving them in
        // place would also break later cases and tests.
        cJSON_InitHooks(nullptr);
        EXPECT_FALSE(result) << c.name;
        EXPECT_EQ(o.GetErrMsg(), c.error) << c.name;
        EXPECT_EQ(o.ToString(), c.after) << c.name;
    }
}

// Add does not look for an existing member, so "n" and "N" are both kept in order. Get and Delete
// take the first match without regard to case: the read gives 1, and the deletion leaves "N"
// behind.
TEST(JsonObjectEdit, DuplicateNamesFromAdd)
{
    CJsonObject o;
    EXPECT_TRUE(o.Add("n", 1));
    EXPECT_TRUE(o.Add("N", 2));
    EXPECT_EQ(o.ToString(), R"({"n":1,"N":2})");
    int32 v = 0;
    EXPECT_TRUE(o.Get("n", v));
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(o.Delete("n"));
    EXPECT_EQ(o.ToString(), R"({"N":2})");
}

// The member is found without regard to case but takes the spelling passed in, and it keeps its
// place before "b".
TEST(JsonObjectEdit, ReplaceNamesTheMemberAsPassed)
{
    CJsonObject o(R"({"Name":1,"b":2})");
    EXPECT_TRUE(o.Replace("NAME", std::string("x")));
    EXPECT_EQ(o.ToString(), R"({"NAME":"x","b":2})");
}

// Update replaces a match where it stands, whatever its type, so "k" stays ahead of "z". Without a
// match it adds the member at the end, as "y" shows.
TEST(JsonObjectEdit, UpdateReplacesAMemberOfAnyType)
{
    const struct {
        const char* name;
        Edit update;
        const char* after;
    } cases[] = {
        {"int over string", [](CJsonObject& o) { return o.Update("k", 2); }, R"({"k":2,"z":0})"},
        {"string over string", [](CJsonObject& o) { return o.Update("K", std::string("new")); }, R"({"K":"new","z":0})"},
        {"double over string", [](CJsonObject& o) { return o.Update("k", 1.5); }, R"({"k":1.5,"z":0})"},
        {"bool over string", [](CJsonObject& o) { return o.Update("k", false, false); }, R"({"k":false,"z":0})"},
        {"uint64 over string", [](CJsonObject& o) { return o.Update("k", uint64(7)); }, R"({"k":7,"z":0})"},
        {"object over string", [](CJsonObject& o) { return o.Update("k", CJsonObject("[1]")); }, R"({"k":[1],"z":0})"},
        {"new member", [](CJsonObject& o) { return o.Update("y", int64(-3)); }, R"({"k":"old","z":0,"y":-3})"},
    };
    for (const auto& c : cases) {
        CJsonObject o(R"({"k":"old","z":0})");
        EXPECT_TRUE(c.update(o)) << c.name;
        EXPECT_EQ(o.ToString(), c.after) << c.name;
    }
    // The text alone does not show the stored kind, so the new value is also read back through a
    // strict int32 read.
    CJsonObject o(R"({"k":"old"})");
    o.Update("k", 2);
    int32 v = 0;
    EXPECT_TRUE(o.Get("k", v));
    EXPECT_EQ(v, 2);
}

// Target and source are the same wrapper, so the value must be copied before it is linked in;
// linking the tree itself would make it contain itself. The inner object has no "self" member,
// which shows that the copy was taken first.
TEST(JsonObjectEdit, CopyingAWrapperIntoItself)
{
    CJsonObject o(R"({"a":1})");
    EXPECT_TRUE(o.Add("self", o));
    EXPECT_EQ(o.ToString(), R"({"a":1,"self":{"a":1}})");
    CJsonObject a("[1]");
    // The same for an array: [1] is copied and put ahead of its own element, giving [[1],1].
    EXPECT_TRUE(a.AddAsFirst(a));
    EXPECT_EQ(a.ToString(), "[[1],1]");
}

}  // namespace
