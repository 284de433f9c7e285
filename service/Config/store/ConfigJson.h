// Helpers over the JSON object wrapper shared by the configuration sources.
#ifndef CONFIG_CONFIGJSON_H
#define CONFIG_CONFIGJSON_H

#include "CJsonObject.hpp"

namespace qgcfg {

// True when the wrapper holds a JSON object.
bool IsObject(const neb::CJsonObject& value);

// A member that is an object, copied out; false when absent or not an object.
bool GetSection(const neb::CJsonObject& doc, const char* key, neb::CJsonObject& section);

// Replaces the first member named key whatever its type (keeping its
// place), or adds it.
template <class T>
void SetMember(neb::CJsonObject& obj, const char* key, const T& value)
{
    if (!obj.Replace(key, value)) obj.Add(key, value);
}

inline void SetBoolMember(neb::CJsonObject& obj, const char* key, bool value)
{
    if (!obj.Replace(key, value, value)) obj.Add(key, value, value);
}

}  // namespace qgcfg

#endif
