// Printer: integer signs, doubles that read back unchanged, string escapes and
// the compact and formatted layouts.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "cJSON.h"

namespace {

// Copies the printed text and frees the buffer, which the caller of the print functions owns. A
// failed print becomes "<null>", which cannot be mistaken for the JSON text "null".
std::string Print(cJSON* item, bool formatted)
{
    char* text = formatted ? cJSON_Print(item) : cJSON_PrintUnformatted(item);
    if (text == nullptr) return "<null>";
    std::string s(text);
    free(text);
    return s;
}

// Takes ownership of item, so a case can create, print and release it in one expression.
std::string PrintAndDelete(cJSON* item)
{
    std::string s = Print(item, false);
    cJSON_Delete(item);
    return s;
}

// The sign chooses how the 64 bits are read; it is not a prefix. With -1 they are read as a signed
// number, so UINT64_MAX - 11 prints as -12 but 2^63 - 1 stays positive and 0 gets no minus. With 0
// or 1 they are read as unsigned.
TEST(JsonPrinter, IntegersPrintBySign)
{
    const struct {
        uint64 value;
        int sign;
        const char* text;
    } cases[] = {
        {UINT64_MAX - 11, -1, "-12"},
        {UINT64_MAX - 11, 1, "18446744073709551604"},
        {UINT64_MAX, 1, "18446744073709551615"},
        {UINT64_MAX, 0, "18446744073709551615"},
        {uint64(1) << 63, -1, "-9223372036854775808"},
        {(uint64(1) << 63) - 1, -1, "9223372036854775807"},
        {4294967295u, 1, "4294967295"},
        {0, -1, "0"},
        {7, 1, "7"},
    };
    for (const auto& c : cases) EXPECT_EQ(PrintAndDelete(cJSON_CreateInt(c.value, c.sign)), c.text);
}

TEST(JsonPrinter, DoublesReadBackAsTheSameDouble)
{
    const double values[] = {
        1e-7, 0.1234567, 0.1, 0.5, -2.5, 3.0, -0.0, 0.0, 1e20, 1e-300, 123456789.0, 2000000000.25,
        DBL_MAX, -DBL_MAX, DBL_MIN, std::numeric_limits<double>::denorm_min(), 1.0 / 3.0, 9007199254740993.0,
        18446744073709551616.0, 1e62, 1e308,
    };
    for (double v : values) {
        // The sign argument is -1 even for positive values: the text has to follow the sign of the
        // double itself.
        std::string text = PrintAndDelete(cJSON_CreateDouble(v, -1));
        cJSON* back = cJSON_Parse(text.c_str());
        ASSERT_NE(back, nullptr) << text;
        // Whole values need a mark of their kind, as in "3.0": a bare "3" would read back as an
        // integer.
        EXPECT_EQ(back->type, JSON_DOUBLE) << text;
        EXPECT_EQ(back->valuedouble, v) << text;
        // Needed for the zeros, since -0.0 == 0.0 holds and the comparison above would miss a lost
        // minus.
        EXPECT_EQ(std::signbit(back->valuedouble), std::signbit(v)) << text;
        cJSON_Delete(back);
    }
}

// Uses the fewest digits that still read back as the same double: 0.1, not 0.10000000000000001.
// ".0" is added only where the text would otherwise look like an integer, so 1e+20 goes without
// it.
TEST(JsonPrinter, DoublesUseTheShortestText)
{
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.1, "0.1"}, {3.0, "3.0"}, {-0.0, "-0.0"}, {1e-7, "1e-07"}, {0.1234567, "0.1234567"},
        {1e20, "1e+20"}, {2000000000.25, "2000000000.25"},
    };
    for (const auto& c : cases) EXPECT_EQ(PrintAndDelete(cJSON_CreateDouble(c.value, 1)), c.text);
}

// JSON has no notation for infinity or NaN, so null takes their place and the rest of the document
// stays valid.
TEST(JsonPrinter, NonFiniteDoublesPrintAsNull)
{
    const double values[] = {HUGE_VAL, -HUGE_VAL, std::nan("")};
    for (double v : values) {
        cJSON* array = cJSON_CreateArray();
        cJSON_AddItemToArray(array, cJSON_CreateDouble(v, -1));
        std::string text = PrintAndDelete(array);
        EXPECT_EQ(text, "[null]");
    }
    // The same happens to a parsed number: 1e999 overflows to infinity, so printing it does not
    // give the original text back.
    cJSON* parsed = cJSON_Parse("[1e999]");
    EXPECT_EQ(PrintAndDelete(parsed), "[null]");
}

TEST(JsonPrinter, StringsEscapeQuotesBackslashesAndControlBytes)
{
    const struct {
        const char* value;
        const char* text;
    } cases[] = {
        {"\t\n\x01\xC3", "\"\\t\\n\\u0001\xC3\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"\b\f\r\x1f\x7f", "\"\\b\\f\\r\\u001f\x7f\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(PrintAndDelete(cJSON_CreateString(c.value)), c.text);
}

// The formatted layout puts each object member on its own line, with a tab per level and a tab
// after the colon, while arrays stay on one line. An array still counts as a level: members of an
// object inside a top-level array are indented by two tabs. An empty object keeps its line break,
// an empty array does not.
TEST(JsonPrinter, LayoutsOfObjectsAndArrays)
{
    const struct {
        const char* json;
        const char* compact;
        const char* formatted;
    } cases[] = {
        {R"({"a":1,"b":[1,2],"c":{}})", R"({"a":1,"b":[1,2],"c":{}})",
         "{\n\t\"a\":\t1,\n\t\"b\":\t[1, 2],\n\t\"c\":\t{\n\t}\n}"},
        {"[]", "[]", "[]"},
        {"{}", "{}", "{\n}"},
        {R"([{"k":[true,false,null]},"s"])", R"([{"k":[true,false,null]},"s"])",
         "[{\n\t\t\"k\":\t[true, false, null]\n\t}, \"s\"]"},
        {R"({"o":{"p":{"q":-1.5}}})", R"({"o":{"p":{"q":-1.5}}})",
         "{\n\t\"o\":\t{\n\t\t\"p\":\t{\n\t\t\t\"q\":\t-1.5\n\t\t}\n\t}\n}"},
    };
    for (const auto& c : cases) {
        cJSON* t = cJSON_Parse(c.json);
        ASSERT_NE(t, nullptr) << c.json;
        EXPECT_EQ(Print(t, false), c.compact);
        EXPECT_EQ(Print(t, true), c.formatted);
        cJSON_Delete(t);
    }
}

TEST(JsonPrinter, UnknownTypesFailTheWholePrint)
{
    cJSON* bad = cJSON_CreateNull();
    // 8 stands for a type the printer does not know. It must fail at the root and also two levels
    // down, where the valid member "ok" printed before it must not come back as partial text.
    bad->type = 8;
    EXPECT_EQ(cJSON_Print(bad), nullptr);
    cJSON* object = cJSON_CreateObject();
    cJSON_AddItemToObject(object, "ok", cJSON_CreateTrue());
    cJSON* array = cJSON_CreateArray();
    cJSON_AddItemToArray(array, bad);
    cJSON_AddItemToObject(object, "bad", array);
    EXPECT_EQ(cJSON_Print(object), nullptr);
    EXPECT_EQ(cJSON_PrintUnformatted(object), nullptr);
    EXPECT_EQ(cJSON_Print(nullptr), nullptr);
    // Frees bad and array too, since adding an item hands it over to its container.
    cJSON_Delete(object);
}

TEST(JsonPrinter, MissingTextsPrintAsEmptyStrings)
{
    cJSON* object = cJSON_CreateObject();
    cJSON_AddItemToArray(object, cJSON_CreateInt(1, 1));  // a member without a name
    cJSON_AddItemToObject(object, nullptr, cJSON_CreateNull());
    cJSON_AddItemToObject(object, "s", cJSON_CreateString(nullptr));
    EXPECT_EQ(Print(object, false), R"({"":1,"":null,"s":""})");
    // Both unnamed members share the name "", and the parser keeps duplicates, so all three come
    // back.
    cJSON* back = cJSON_Parse(Print(object, true).c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(back), 3);
    cJSON_Delete(back);
    cJSON_Delete(object);
}

// One tree can appear under several names without being copied. The references use its children,
// so shared has to outlive holder.
TEST(JsonPrinter, ReferencesPrintLikeTheirItems)
{
    cJSON* shared = cJSON_Parse(R"({"x":[1,2]})");
    cJSON* holder = cJSON_CreateObject();
    cJSON_AddItemReferenceToObject(holder, "r", shared);
    cJSON_AddItemReferenceToObject(holder, "s", shared);
    EXPECT_EQ(Print(holder, false), R"({"r":{"x":[1,2]},"s":{"x":[1,2]}})");
    cJSON_Delete(holder);  // releases only the references
    // Printing shared after holder is gone shows that its children were not freed along with the
    // references.
    EXPECT_EQ(PrintAndDelete(shared), R"({"x":[1,2]})");
}

}  // namespace
