// Child views: they edit the parent's tree in place, and a cached view always
// stands for the item its name or position finds now (run under ASan, a stale
// view would read released items).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "CJsonObject.hpp"

using neb::CJsonObject;

namespace {

// Indexing hands back a view, not a copy, so what Add puts in through o["sub"] or o["list"] shows
// up when the parent prints. The element view o["list"][0u] counts as non-empty although it stands
// for the plain number 1.
TEST(JsonObjectViews, EditsThroughAViewChangeTheParent)
{
    CJsonObject o(R"({"sub":{"a":1},"list":[1,2]})");
    EXPECT_TRUE(o["sub"].Add("k", std::string("v")));
    EXPECT_TRUE(o["list"].Add(3));
    EXPECT_TRUE(o["list"][0u].IsEmpty() == false);
    EXPECT_EQ(o.ToString(), R"({"sub":{"a":1,"k":"v"},"list":[1,2,3]})");
    EXPECT_EQ(o["sub"]("k"), "v");
}

// A lookup that finds nothing returns a kept empty wrapper: asking for "none" again gives the same
// address, and the "k" added to it is still there. That wrapper is not linked into the tree, so
// the parent goes on printing {"a":1}.
TEST(JsonObjectViews, AbsentMembersGiveAnEmptyDetachedWrapper)
{
    CJsonObject o(R"({"a":1})");
    CJsonObject& absent = o["none"];
    EXPECT_TRUE(absent.IsEmpty());
    EXPECT_EQ(&o["none"], &absent);
    absent.Add("k", 1);
    EXPECT_EQ(o.ToString(), R"({"a":1})");
    EXPECT_EQ(o["none"].ToString(), R"({"k":1})");
    // Asking an array for a name, or an object for a position, ends like a missing member: an
    // empty wrapper comes back.
    EXPECT_TRUE(CJsonObject("[1]")["x"].IsEmpty());
    EXPECT_TRUE(CJsonObject(R"({"a":1})")[0u].IsEmpty());
}

// Member lookup ignores case, so "key" and "KEY" find the same item and must reach one cached
// view. With a view for each spelling, an edit that dropped one could leave the other pointing at
// a released item.
TEST(JsonObjectViews, NamesThatDifferInCaseShareOneView)
{
    CJsonObject o(R"({"key":{"n":1}})");
    CJsonObject& lower = o["key"];
    CJsonObject& upper = o["KEY"];
    EXPECT_EQ(&lower, &upper);
    EXPECT_EQ(upper.ToString(), R"({"n":1})");
}

TEST(JsonObjectViews, PositionsThatReachTheFirstElementShareOneView)
{
    CJsonObject o(R"([{"n":1},{"n":2}])");
    // As a 32-bit signed int, 0x80000000u is negative, and a negative position reaches the first
    // element. The cache therefore has to treat it as position 0.
    EXPECT_EQ(&o[0u], &o[0x80000000u]);
    EXPECT_EQ(o[0x80000000u]("n"), "1");
    EXPECT_EQ(o[1u]("n"), "2");
}

// Each case takes views, edits the parent, then reads every view again.
struct CacheCase {
    const char* name;
    const char* start;
    // Fills the cache before the edit. The returned views are dropped on purpose, since looking
    // them up is what matters here, and the nested lookups cache views below views.
    std::function<void(CJsonObject&)> takeViews;
    // Returns the wrapper's own result, which the test requires to be true.
    std::function<bool(CJsonObject&)> edit;
    // Looks everything up again from the parent instead of using references kept from takeViews.
    std::function<std::string(CJsonObject&)> readBack;
    const char* expected;
};

// Joins the text of each named member, with ";" after each one. An empty wrapper prints as
// nothing, so a member that is gone still leaves its ";" and can be told from one that was not
// asked for.
std::string Texts(CJsonObject& o, std::initializer_list<const char*> keys)
{
    std::string s;
    for (const char* k : keys) s += o[k].ToString() + ";";
    return s;
}

// Same by position. After [[0],[1],[2]] loses position 1, reading 0, 1 and 2 gives "[0];[2];;",
// where the last ";" stands for the position now past the end.
std::string Texts(CJsonObject& o, std::initializer_list<unsigned> positions)
{
    std::string s;
    for (unsigned p : positions) s += o[p].ToString() + ";";
    return s;
}

// Starting members are mostly containers with a view taken inside them, so a stale cache would
// touch released memory. Names match without case and the first match wins: with "d" and "D" both
// present, Delete("D") removes the first, and o["d"] must then find {"v":2}. The "late" rows and
// the lookup past the end cover the opposite risk, an empty view remembered from before the item
// existed.
const CacheCase kCases[] = {
    {"replace by name drops the view", R"({"k":{"x":{"deep":1}}})",
     [](CJsonObject& o) { o["k"]["x"]["deep"]; },
     [](CJsonObject& o) { return o.Replace("k", 5); },
     [](CJsonObject& o) { return Texts(o, {"k"}); }, "5;"},
    {"replace under another case", R"({"Key":{"a":1}})",
     [](CJsonObject& o) { o["Key"]["a"]; },
     [](CJsonObject& o) { return o.Replace("KEY", std::string("s")); },
     [](CJsonObject& o) { return Texts(o, {"key", "Key"}); }, "\"s\";\"s\";"},
    {"update of a viewed member", R"({"k":[1,2]})",
     [](CJsonObject& o) { o["k"][1u]; },
     [](CJsonObject& o) { return o.Update("K", CJsonObject(R"({"z":0})")); },
     [](CJsonObject& o) { return Texts(o, {"k"}) + o["k"]("z"); }, R"({"z":0};0)"},
    {"delete reveals the next duplicate", R"({"d":{"v":1},"D":{"v":2}})",
     [](CJsonObject& o) { o["d"]["v"]; },
     [](CJsonObject& o) { return o.Delete("D"); },
     [](CJsonObject& o) { return Texts(o, {"d"}); }, R"({"v":2};)"},
    {"delete the last of a name", R"({"d":[1]})",
     [](CJsonObject& o) { o["d"][0u]; },
     [](CJsonObject& o) { return o.Delete("d"); },
     [](CJsonObject& o) { return Texts(o, {"d"}); }, ";"},
    {"scalar add after an absent lookup", R"({})",
     [](CJsonObject& o) { o["late"]; },
     [](CJsonObject& o) { return o.Add("late", 7); },
     [](CJsonObject& o) { return Texts(o, {"late"}); }, "7;"},
    {"sub-object after an absent lookup", R"({})",
     [](CJsonObject& o) { o["late"]; },
     [](CJsonObject& o) { return o.AddEmptySubObject("late") && o["late"].Add("x", 1); },
     [](CJsonObject& o) { return o.ToString(); }, R"({"late":{"x":1}})"},
    {"insert as first shifts every position", R"([{"a":0},{"a":1}])",
     [](CJsonObject& o) { o[0u]["a"]; o[1u]["a"]; o[2u]; },
     [](CJsonObject& o) { return o.AddAsFirst(std::string("new")); },
     [](CJsonObject& o) { return Texts(o, {0u, 1u, 2u}); }, R"("new";{"a":0};{"a":1};)"},
    {"replace at -1 drops the first view", R"([[1],[2]])",
     [](CJsonObject& o) { o[0u][0u]; },
     [](CJsonObject& o) { return o.Replace(-1, 9); },
     [](CJsonObject& o) { return Texts(o, {0u, 1u}); }, "9;[2];"},
    {"delete shifts later positions", R"([[0],[1],[2]])",
     [](CJsonObject& o) { o[0u][0u]; o[1u][0u]; o[2u][0u]; },
     [](CJsonObject& o) { return o.Delete(1); },
     [](CJsonObject& o) { return Texts(o, {0u, 1u, 2u}); }, "[0];[2];;"},
    {"append after a lookup past the end", R"([1])",
     [](CJsonObject& o) { o[1u]; },
     [](CJsonObject& o) { return o.Add(CJsonObject(R"({"n":2})")); },
     [](CJsonObject& o) { return Texts(o, {1u}); }, R"({"n":2};)"},
    {"a view that parsed its own text", R"({"k":{"a":1}})",
     [](CJsonObject& o) { o["k"].Parse("[5]"); },
     [](CJsonObject& o) { return o.Replace("k", 3); },
     [](CJsonObject& o) { return Texts(o, {"k"}); }, "3;"},
};

TEST(JsonObjectViews, CachedViewsFollowEveryEdit)
{
    for (const CacheCase& c : kCases) {
        CJsonObject o(c.start);
        // Views have to be taken before the edit; with an empty cache the read back would pass
        // without testing anything.
        c.takeViews(o);
        EXPECT_TRUE(c.edit(o)) << c.name;
        EXPECT_EQ(c.readBack(o), c.expected) << c.name;
    }
}

// The wrapper behind a held reference outlives the member it stood for. Replace empties it instead
// of leaving it on the released item, and a fresh lookup is needed to reach the new member.
TEST(JsonObjectViews, AHeldViewStaysUsableAfterItsMemberIsReplaced)
{
    CJsonObject o(R"({"k":{"a":1}})");
    CJsonObject& view = o["k"];
    ASSERT_TRUE(o.Replace("k", CJsonObject(R"({"b":2})")));
    EXPECT_TRUE(view.IsEmpty());  // no longer stands for the released member
    CJsonObject& again = o["k"];
    EXPECT_EQ(again.ToString(), R"({"b":2})");
    // The renewed view is attached to the tree again, so this edit shows in the parent's text.
    EXPECT_TRUE(again.Add("c", 3));
    EXPECT_EQ(o.ToString(), R"({"k":{"b":2,"c":3}})");
}

// Lookups read a name up to its first NUL byte, so the cache must too: two
// keys that find the same member share one view, and removing the member
// through either key empties it.
TEST(JsonObjectViews, KeysWithANulByteShareTheViewOfTheNameBeforeIt)
{
    CJsonObject o(R"({"k":{"a":1},"z":[1]})");
    CJsonObject& view = o["k"];
    // The length is passed because the literal holds a NUL: "k", the NUL and "tail" make 1 + 1 + 4
    // = 6 bytes. Without it the string would end at "k" and the test would compare a key with
    // itself.
    CJsonObject& withNul = o[std::string("k\0tail", 6)];
    EXPECT_EQ(&view, &withNul);
    ASSERT_TRUE(o.Delete("k"));
    EXPECT_TRUE(withNul.IsEmpty());
    EXPECT_EQ(o.ToString(), R"({"z":[1]})");
}

// Clear and Parse act on the view alone and cut it loose from its member, which stays in the
// parent. The next o["k"] must find that member again instead of handing back the cleared view.
TEST(JsonObjectViews, ParseAndClearOnAViewLeaveTheParentAlone)
{
    CJsonObject o(R"({"k":{"a":1},"l":[1]})");
    o["k"].Clear();
    o["l"].Parse("{}");
    EXPECT_EQ(o.ToString(), R"({"k":{"a":1},"l":[1]})");
    EXPECT_EQ(o["k"].ToString(), R"({"a":1})");
}

TEST(JsonObjectViews, ReparsingTheParentReleasesItsViews)
{
    CJsonObject o(R"({"k":{"a":1}})");
    o["k"]["a"];
    ASSERT_TRUE(o.Parse(R"({"k":[2]})"));
    EXPECT_EQ(o["k"].ToString(), "[2]");
    // Assignment is the second way to swap the whole tree. The lookup just above cached a view of
    // [2], so that view has to go as well.
    o = CJsonObject(R"({"k":"s"})");
    EXPECT_EQ(o["k"].ToString(), "\"s\"");
}

}  // namespace
