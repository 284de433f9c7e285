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

// A view of a member or element that exists must print as the copy that Get
// makes of it (for an absent one the view may hold a value of its own).
template <typename Key>
void CheckView(neb::CJsonObject& o, Key key)
{
    neb::CJsonObject copy;
    bool found = o.Get(key, copy);
    neb::CJsonObject& view = o[key];
    if (found && (view.IsEmpty() || copy.ToString() != view.ToString())) abort();
}

void ExerciseWrapper(const std::string& input, const std::string& compact, const cJSON* root)
{
    neb::CJsonObject o(input);
    if (o.ToString() != compact) abort();
    neb::CJsonObject copy(o);
    if (!(copy == o)) abort();
    if (o.IsArray()) {
        int n = o.GetArraySize();
        for (int i = 0; i < n && i < 8; ++i) CheckView(o, static_cast<unsigned>(i));
        o.Replace(1, std::string("x"));
        CheckView(o, 1u);
        o.Delete(0);
        CheckView(o, 0u);
        o.AddAsFirst(1);
        CheckView(o, 0u);
        CheckView(o, 1u);
    } else {
        int i = 0;
        for (const cJSON* c = root->child; c != nullptr && i < 8; c = c->next, ++i) {
            if (c->string != nullptr) CheckView(o, std::string(c->string));
        }
        const std::string first = root->child != nullptr && root->child->string != nullptr ? root->child->string : "a";
        o[first].Add("k", 1);
        o.Update(first, 2.5);
        CheckView(o, first);
        o.Delete(first);
        CheckView(o, first);
        o.Add("b", true, true);
    }
    neb::CJsonObject again(o.ToString());
    if (!o.IsEmpty() && !(again == o)) abort();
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
    ExerciseWrapper(input, compact, root);
    cJSON_Delete(root);
    return 0;
}
