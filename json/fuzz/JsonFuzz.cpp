// Parses arbitrary bytes, then checks that printing is stable: the compact and
// formatted texts of a parsed tree parse back to a tree that prints the same,
// and the wrapper reads and copies the same value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CJsonObject.hpp"
#include "cJSON.h"

namespace {

std::string Printed(cJSON* item, bool formatted)
{
    char* text = formatted ? cJSON_Print(item) : cJSON_PrintUnformatted(item);
    if (text == nullptr) abort();
    std::string s(text);
    free(text);
    return s;
}

void CheckReprint(const std::string& text, const std::string& compact)
{
    cJSON* again = cJSON_Parse(text.c_str());
    if (again == nullptr) abort();
    if (Printed(again, false) != compact) abort();
    cJSON_Delete(again);
}

void ExerciseWrapper(const std::string& input, const std::string& compact)
{
    neb::CJsonObject o(input);
    if (o.ToString() != compact) abort();
    neb::CJsonObject copy(o);
    if (!(copy == o)) abort();
    if (o.IsArray()) {
        for (int i = 0; i < o.GetArraySize() && i < 8; ++i) {
            if (o[static_cast<unsigned>(i)].ToString() != o[static_cast<unsigned>(i)].ToString()) abort();
            o.Replace(i, std::string("x"));
        }
        o.Delete(0);
        o.AddAsFirst(1);
    } else {
        o["a"].Add("k", 1);
        o.Update("a", 2.5);
        o.Delete("A");
        o.Add("b", true, true);
    }
    neb::CJsonObject again(o.ToString());
    if (!(again == o)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    cJSON* root = cJSON_Parse(input.c_str());
    if (root == nullptr) return 0;
    std::string compact = Printed(root, false);
    CheckReprint(compact, compact);
    CheckReprint(Printed(root, true), compact);
    cJSON_Delete(root);
    ExerciseWrapper(input, compact);
    return 0;
}
