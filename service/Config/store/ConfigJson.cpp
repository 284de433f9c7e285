/*
 * Recognises a JSON object by the opening brace of its text, and fetches members of that kind.
 */
#include "ConfigJson.h"

namespace qgcfg {

bool IsObject(const neb::CJsonObject& value)
{
    return !value.IsEmpty() && !value.IsArray() && value.ToString().compare(0, 1, "{") == 0;
}

bool GetSection(const neb::CJsonObject& doc, const char* key, neb::CJsonObject& section)
{
    return doc.Get(key, section) && IsObject(section);
}

}  // namespace qgcfg
