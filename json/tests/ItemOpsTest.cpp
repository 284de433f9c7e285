// Item operations: lookup by position and name, linking, detaching, deleting,
// replacing, creating, and the allocation hooks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "cJSON.h"

namespace {

// Exercises the item functions mostly by printing a tree compactly and comparing the text, which
// shows order, names and values at once. ExpectLinked adds what printing cannot show, the prev
// links. The fixture gives each of its tests a fresh array and object, while the creation and hook
// tests build their own trees. The hook tests swap global allocation functions and restore them
// before they finish, since later tests, and the plain free in Compact, expect the C library's.
std::string Compact(cJSON* item)
{
    char* text = cJSON_PrintUnformatted(item);
    std::string s = text != nullptr ? text : "<null>";
    free(text);
    return s;
}

// Checks the sibling links both ways.
void ExpectLinked(cJSON* parent)
{
    // Starting from null also requires the first child to have no prev.
    cJSON* prev = nullptr;
    for (cJSON* c = parent->child; c != nullptr; c = c->next) {
        EXPECT_EQ(c->prev, prev);
        prev = c;
    }
}

// The object holds two names that differ only in case, so a test can tell the first match (1) from
// the second (2).
class JsonItems : public ::testing::Test {
protected:
    void SetUp() override { m_array = cJSON_Parse("[10,20,30]"); m_object = cJSON_Parse(R"({"key":1,"Key":2,"b":3})"); }
    void TearDown() override
    {
        // Tests may change the trees but must leave both roots alive, because they are deleted
        // here.
        cJSON_Delete(m_array);
        cJSON_Delete(m_object);
    }
    cJSON* m_array = nullptr;
    cJSON* m_object = nullptr;
};

// The lookup counts down only while the position is above zero, so -1 behaves like 0; 3 is one
// past the last element.
TEST_F(JsonItems, PositionsBelowZeroReachTheFirstChild)
{
    const struct {
        int which;
        int expected;  // -1: none
    } cases[] = {{-1, 10}, {0, 10}, {1, 20}, {2, 30}, {3, -1}, {100, -1}};
    for (const auto& c : cases) {
        cJSON* item = cJSON_GetArrayItem(m_array, c.which);
        if (c.expected < 0) EXPECT_EQ(item, nullptr) << c.which;
        else EXPECT_EQ(item->valueint, uint64(c.expected)) << c.which;
    }
    EXPECT_EQ(cJSON_GetArraySize(m_array), 3);
    EXPECT_EQ(cJSON_GetArraySize(m_object), 3);
}

// A chained lookup whose first step found nothing finds nothing.
TEST_F(JsonItems, LookupsInAMissingContainerFindNothing)
{
    cJSON* missing = cJSON_GetObjectItem(m_object, "absent");
    EXPECT_EQ(cJSON_GetObjectItem(missing, "x"), nullptr);
    EXPECT_EQ(cJSON_GetArrayItem(missing, 0), nullptr);
    EXPECT_EQ(cJSON_GetArraySize(missing), 0);
    // PositionOfName gives -1 for a null object, so the detach returns null; the delete variant
    // passes that null to cJSON_Delete, which does nothing.
    EXPECT_EQ(cJSON_DetachItemFromObject(missing, "x"), nullptr);
    cJSON_DeleteItemFromObject(missing, "x");
    EXPECT_EQ(cJSON_DetachItemFromArray(missing, 0), nullptr);
    cJSON_DeleteItemFromArray(missing, 0);
}

// "KEY" finds 1 rather than 2 because "key" comes first. "ke" and "keys" show that a prefix in
// either direction is no match.
TEST_F(JsonItems, NamesMatchIgnoringAsciiCaseOnly)
{
    const struct {
        const char* name;
        int expected;
    } cases[] = {{"KEY", 1}, {"key", 1}, {"kEy", 1}, {"B", 3}, {"ke", -1}, {"keys", -1}, {"", -1}};
    for (const auto& c : cases) {
        cJSON* item = cJSON_GetObjectItem(m_object, c.name);
        if (c.expected < 0) EXPECT_EQ(item, nullptr) << c.name;
        else EXPECT_EQ(item->valueint, uint64(c.expected)) << c.name;
    }
    // The two letters differ only in their last byte, 0xA9 against 0x89. That gap is 32, the same
    // as between ASCII cases, so folding without a range check could match them.
    cJSON* accents = cJSON_Parse("{\"\xC3\xA9\":1}");
    EXPECT_EQ(cJSON_GetObjectItem(accents, "\xC3\x89"), nullptr);  // bytes above 127 are not folded
    EXPECT_NE(cJSON_GetObjectItem(accents, "\xC3\xA9"), nullptr);
    cJSON_Delete(accents);
}

TEST_F(JsonItems, AddingKeepsExistingNamesFirst)
{
    cJSON_AddItemToObject(m_object, "B", cJSON_CreateString("later"));
    EXPECT_EQ(Compact(m_object), R"({"key":1,"Key":2,"b":3,"B":"later"})");
    // The new "B" sits behind "b", which a lookup still reaches first; the delete below takes that
    // same first match.
    EXPECT_EQ(cJSON_GetObjectItem(m_object, "B")->valueint, 3u);
    cJSON_DeleteItemFromObject(m_object, "b");
    EXPECT_EQ(Compact(m_object), R"({"key":1,"Key":2,"B":"later"})");
    cJSON_AddItemToObject(m_object, "x", nullptr);
    ExpectLinked(m_object);
}

TEST_F(JsonItems, HeadInsertAndAppend)
{
    cJSON_AddItemToArrayHead(m_array, cJSON_CreateInt(5, 1));
    cJSON_AddItemToArray(m_array, cJSON_CreateInt(40, 1));
    cJSON_AddItemToArray(m_array, nullptr);
    EXPECT_EQ(Compact(m_array), "[5,10,20,30,40]");
    ExpectLinked(m_array);
    // An empty array has no first child whose prev needs setting, which is the other path through
    // the head insert.
    cJSON* empty = cJSON_CreateArray();
    cJSON_AddItemToArrayHead(empty, cJSON_CreateNull());
    EXPECT_EQ(Compact(empty), "[null]");
    ExpectLinked(empty);
    cJSON_Delete(empty);
}

TEST_F(JsonItems, DetachAndDeleteByPosition)
{
    // Covers head, middle, tail, a negative position and one past the end; -5 takes the head, as 0
    // does.
    const struct {
        int which;
        const char* rest;
        int detached;
    } cases[] = {{0, "[20,30]", 10}, {1, "[10,30]", 20}, {2, "[10,20]", 30}, {-5, "[20,30]", 10}, {3, "[10,20,30]", -1}};
    for (const auto& c : cases) {
        cJSON* array = cJSON_Parse("[10,20,30]");
        cJSON* item = cJSON_DetachItemFromArray(array, c.which);
        EXPECT_EQ(Compact(array), c.rest) << c.which;
        ExpectLinked(array);
        if (c.detached < 0) {
            EXPECT_EQ(item, nullptr);
        } else {
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->valueint, uint64(c.detached));
            // With links left in place, the cJSON_Delete below would free elements that still
            // belong to array.
            EXPECT_EQ(item->next, nullptr);
            EXPECT_EQ(item->prev, nullptr);
        }
        cJSON_Delete(item);
        // Runs on what is left: position 0 removes 20 from [20,30], while 2 no longer exists in
        // [10,20] and removes nothing.
        cJSON_DeleteItemFromArray(array, c.which);
        cJSON_Delete(array);
    }
}

TEST_F(JsonItems, DetachByNameTakesTheFirstMatch)
{
    cJSON* item = cJSON_DetachItemFromObject(m_object, "KEY");
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->string, "key");
    EXPECT_EQ(Compact(m_object), R"({"Key":2,"b":3})");
    EXPECT_EQ(cJSON_DetachItemFromObject(m_object, "none"), nullptr);
    cJSON_DeleteItemFromObject(m_object, "none");
    EXPECT_EQ(Compact(m_object), R"({"Key":2,"b":3})");
    cJSON_Delete(item);
}

TEST_F(JsonItems, ReplaceByPositionAndName)
{
    // Replacing the head has to move the array's child pointer; replacing the last element has a
    // predecessor to relink but no successor.
    cJSON_ReplaceItemInArray(m_array, 0, cJSON_CreateString("first"));
    cJSON_ReplaceItemInArray(m_array, 2, cJSON_CreateString("last"));
    EXPECT_EQ(Compact(m_array), R"(["first",20,"last"])");
    EXPECT_EQ(m_array->child->valuestring, std::string("first"));
    ExpectLinked(m_array);

    cJSON* unused = cJSON_CreateTrue();
    cJSON_ReplaceItemInArray(m_array, 3, unused);  // not consumed
    EXPECT_EQ(unused->next, nullptr);
    cJSON_Delete(unused);

    // The replacement is named as in the call, so "key" turns into "KEY" in the same place.
    cJSON_ReplaceItemInObject(m_object, "KEY", cJSON_CreateInt(9, 1));
    EXPECT_EQ(Compact(m_object), R"({"KEY":9,"Key":2,"b":3})");
    ExpectLinked(m_object);
    unused = cJSON_CreateTrue();
    cJSON_ReplaceItemInObject(m_object, "none", unused);
    // No match means no renaming, so the item is as it was created.
    EXPECT_EQ(unused->string, nullptr);
    cJSON_Delete(unused);
}

TEST(JsonCreate, ScalarItems)
{
    // A double's valueint is truncated and clamped: -2.7 gives 0, 2.7 gives 2 and 1e30 gives
    // UINT64_MAX. Not-a-number keeps the double type and only prints as null.
    const struct {
        cJSON* item;
        int type;
        uint64 valueint;
        int sign;
        const char* text;
    } cases[] = {
        {cJSON_CreateNull(), JSON_NULL, 0, 0, "null"},
        {cJSON_CreateTrue(), JSON_TRUE, 0, 0, "true"},
        {cJSON_CreateFalse(), JSON_FALSE, 0, 0, "false"},
        {cJSON_CreateBool(7), JSON_TRUE, 0, 0, "true"},
        {cJSON_CreateBool(0), JSON_FALSE, 0, 0, "false"},
        {cJSON_CreateDouble(-2.7, -1), JSON_DOUBLE, 0, -1, "-2.7"},
        {cJSON_CreateDouble(2.7, 1), JSON_DOUBLE, 2, 1, "2.7"},
        {cJSON_CreateDouble(1e30, 1), JSON_DOUBLE, UINT64_MAX, 1, "1e+30"},
        {cJSON_CreateDouble(std::nan(""), 1), JSON_DOUBLE, 0, 1, "null"},
        {cJSON_CreateInt(uint64(-3), -1), JSON_INT, uint64(-3), -1, "-3"},
        {cJSON_CreateString("s"), JSON_STRING, 0, 0, "\"s\""},
        {cJSON_CreateArray(), JSON_ARRAY, 0, 0, "[]"},
        {cJSON_CreateObject(), JSON_OBJECT, 0, 0, "{}"},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.item, nullptr);
        EXPECT_EQ(c.item->type, c.type) << c.text;
        EXPECT_EQ(c.item->valueint, c.valueint) << c.text;
        EXPECT_EQ(c.item->sign, c.sign) << c.text;
        EXPECT_EQ(Compact(c.item), c.text);
        cJSON_Delete(c.item);
    }
}

TEST(JsonCreate, ArrayBuilders)
{
    // With sign 1 the -2 reads as 2^32-2 = 4294967294. Counts of 0 and -4 never enter the building
    // loop and give an empty array.
    int ints[] = {1, -2, 3};
    float floats[] = {0.5f, -1.25f};
    double doubles[] = {0.1, 2.0};
    const char* strings[] = {"a", "b\"c"};
    const struct {
        cJSON* array;
        const char* text;
    } cases[] = {
        {cJSON_CreateIntArray(ints, -1, 3), "[1,-2,3]"},
        {cJSON_CreateIntArray(ints, 1, 3), "[1,4294967294,3]"},
        {cJSON_CreateIntArray(ints, -1, 0), "[]"},
        {cJSON_CreateFloatArray(floats, 2), "[0.5,-1.25]"},
        {cJSON_CreateDoubleArray(doubles, 2), "[0.1,2.0]"},
        {cJSON_CreateStringArray(strings, 2), R"(["a","b\"c"])"},
        {cJSON_CreateStringArray(strings, -4), "[]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Compact(c.array), c.text);
        ExpectLinked(c.array);
        cJSON_Delete(c.array);
    }
}

TEST(JsonCreate, ReferencesLeaveOwnershipWithTheItem)
{
    cJSON* owner = cJSON_Parse(R"({"v":"text","c":[1]})");
    cJSON* holder = cJSON_CreateArray();
    cJSON_AddItemReferenceToArray(holder, owner);
    cJSON* ref = holder->child;
    EXPECT_EQ(ref->type, JSON_OBJECT | JSON_IS_REFERENCE);
    // The same pointer, not a copy: the reference shares the owner's children.
    EXPECT_EQ(ref->child, owner->child);
    EXPECT_EQ(ref->string, nullptr);
    // Frees the reference alone. Had it followed the shared child, printing owner below would read
    // freed memory.
    cJSON_DeleteItemFromArray(holder, 0);
    EXPECT_EQ(Compact(owner), R"({"v":"text","c":[1]})");
    // Like the other linking operations, a null item adds nothing.
    cJSON_AddItemReferenceToArray(holder, nullptr);
    cJSON_AddItemReferenceToObject(holder, "n", nullptr);
    EXPECT_EQ(Compact(holder), "[]");
    cJSON_Delete(holder);
    cJSON_Delete(owner);
}

int g_allocations = 0;
void* CountingMalloc(size_t n)
{
    ++g_allocations;
    return malloc(n);
}

TEST(JsonHooks, AllocationsGoThroughTheHooksUntilRestored)
{
    // The null free_fn selects the C library's free, which suits memory that CountingMalloc takes
    // from malloc. One custom hook is enough to turn off the printer's realloc path.
    cJSON_Hooks hooks = {CountingMalloc, nullptr};
    cJSON_InitHooks(&hooks);
    g_allocations = 0;
    cJSON* t = cJSON_Parse(R"({"a":"b"})");
    char* text = cJSON_Print(t);
    int used = g_allocations;
    free(text);
    cJSON_Delete(t);
    cJSON_InitHooks(nullptr);
    EXPECT_GE(used, 4);  // root, member, name, value, printed text
    // With the hooks restored, a whole parse must leave the counter untouched.
    g_allocations = 0;
    cJSON_Delete(cJSON_Parse("[1]"));
    EXPECT_EQ(g_allocations, 0);
}

int g_allowed = 0;
void* FailingMalloc(size_t n)
{
    if (g_allowed <= 0) return nullptr;
    --g_allowed;
    return malloc(n);
}

// Every allocation in turn fails: the parse or print then fails as a whole,
// releases what it made (ASan reports leaks) and leaves no position behind.
TEST(JsonHooks, AllocationFailuresFailCleanly)
{
    const char* text = R"({"name":"v\u00e9","list":[1,2.5,{"deep":[true,null]}],"n":-3})";
    cJSON_Hooks hooks = {FailingMalloc, nullptr};
    bool parsed = false;
    // Each round lets one more allocation succeed, so each of the 15 this text needs is once the
    // first to fail, and with 15 allowed the parse succeeds. The bound of 100 only ends the loop
    // should that never happen.
    for (int allowed = 0; !parsed && allowed < 100; ++allowed) {
        cJSON_InitHooks(&hooks);
        g_allowed = allowed;
        cJSON* t = cJSON_Parse(text);
        // Restored at once, so that the checks, Compact and the deletes run without the limit.
        cJSON_InitHooks(nullptr);
        if (t == nullptr) {
            EXPECT_EQ(cJSON_GetErrorPtr(), nullptr) << allowed;
            continue;
        }
        parsed = true;
        std::string expected = Compact(t);
        // The formatted text fits the first 256-byte block, so printing fails with 0 allocations
        // allowed and succeeds with 1.
        for (int printAllowed = 0;; ++printAllowed) {
            cJSON_InitHooks(&hooks);
            g_allowed = printAllowed;
            char* out = cJSON_Print(t);
            cJSON_InitHooks(nullptr);
            if (out != nullptr) {
                cJSON* back = cJSON_Parse(out);
                EXPECT_EQ(Compact(back), expected);
                cJSON_Delete(back);
                free(out);
                break;
            }
        }
        cJSON_Delete(t);
    }
    EXPECT_TRUE(parsed);
}

}  // namespace
