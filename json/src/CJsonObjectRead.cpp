// Typed reads by name and position, and values as text. Reads are strict by
// item type: integers never read as doubles, doubles never as integers.
#include <cmath>
#include <cstdio>

#include "CJsonObject.hpp"

namespace {

bool Read(const cJSON* p, std::string& v)
{
    if (p == nullptr || p->type != JSON_STRING) return false;
    // Assigning a null char pointer to std::string is undefined, so an item without text reads as
    // an empty string and still counts as success.
    v = p->valuestring != nullptr ? p->valuestring : "";
    return true;
}

// The sign flag is not consulted and no range is checked: 4294967297 read as int32 gives 1, and a
// stored -1 read as uint64 gives 18446744073709551615.
template <typename T>
bool ReadInt(const cJSON* p, T& v)
{
    if (p == nullptr || p->type != JSON_INT) return false;
    v = static_cast<T>(p->valueint);  // integers narrower than 64 bits take the low bits
    return true;
}

bool Read(const cJSON* p, int32& v) { return ReadInt(p, v); }
bool Read(const cJSON* p, uint32& v) { return ReadInt(p, v); }
bool Read(const cJSON* p, int64& v) { return ReadInt(p, v); }
bool Read(const cJSON* p, uint64& v) { return ReadInt(p, v); }

bool Read(const cJSON* p, bool& v)
{
    if (p == nullptr || (p->type != JSON_TRUE && p->type != JSON_FALSE)) return false;
    v = p->type == JSON_TRUE;
    return true;
}

bool Read(const cJSON* p, double& v)
{
    if (p == nullptr || p->type != JSON_DOUBLE) return false;
    v = p->valuedouble;
    return true;
}

bool Read(const cJSON* p, float& v)
{
    double d;
    // Reading into a local double keeps v untouched when the item is not a double.
    if (!Read(p, d)) return false;
    v = static_cast<float>(d);
    return true;
}

// Strings come back raw, without quotes or escapes. A missing item, a null, an array and an object
// all give an empty text, so the result cannot tell them apart; the typed Get overloads can.
std::string ValueText(const cJSON* p)
{
    if (p == nullptr) return std::string();
    // Large enough for each format below: "%f" is used only up to 1.0e9, at most 18 characters
    // with a sign, and a 64-bit integer takes at most 20.
    char text[128];
    switch (p->type) {
    case JSON_STRING: return p->valuestring != nullptr ? p->valuestring : "";
    case JSON_INT:
        // The same bits read differently by sign: 0xFFFFFFFFFFFFFFFB prints as -5 with sign -1,
        // otherwise as 18446744073709551611.
        if (p->sign == -1) snprintf(text, sizeof(text), "%lld", static_cast<long long>(p->valueint));
        else snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(p->valueint));
        return text;
    case JSON_DOUBLE: {
        double a = std::fabs(p->valuedouble);
        // Zero falls below the lower bound and prints as 0.000000e+00; 2.5 prints as 2.500000 and
        // 2.5e9 as 2.500000e+09. Six decimals can drop digits, so read the double itself when
        // precision matters.
        snprintf(text, sizeof(text), (a < 1.0e-6 || a > 1.0e9) ? "%e" : "%f", p->valuedouble);
        return text;
    }
    case JSON_FALSE: return "false";
    case JSON_TRUE: return "true";
    default: return std::string();
    }
}

}  // namespace

namespace neb {

bool CJsonObject::Get(const std::string& strKey, CJsonObject& oJsonObject) const
{
    return CopyInto(MemberOf(strKey), oJsonObject);
}

bool CJsonObject::Get(int iWhich, CJsonObject& oJsonObject) const
{
    return CopyInto(ElementAt(iWhich), oJsonObject);
}

// A missing item leaves the target as it was. Once an item is found, the target is replaced, and a
// parse error is recorded in the target, not in the wrapper being read.
bool CJsonObject::CopyInto(cJSON* pItem, CJsonObject& oJsonObject)
{
    if (pItem == nullptr) return false;
    std::string strJson = PrintText(pItem, true);  // before Clear: the target may hold the source
    return oJsonObject.Parse(strJson);
}

bool CJsonObject::Get(const std::string& strKey, std::string& strValue) const { return Read(MemberOf(strKey), strValue); }
bool CJsonObject::Get(const std::string& strKey, int32& iValue) const { return Read(MemberOf(strKey), iValue); }
bool CJsonObject::Get(const std::string& strKey, uint32& uiValue) const { return Read(MemberOf(strKey), uiValue); }
bool CJsonObject::Get(const std::string& strKey, int64& llValue) const { return Read(MemberOf(strKey), llValue); }
bool CJsonObject::Get(const std::string& strKey, uint64& ullValue) const { return Read(MemberOf(strKey), ullValue); }
bool CJsonObject::Get(const std::string& strKey, bool& bValue) const { return Read(MemberOf(strKey), bValue); }
bool CJsonObject::Get(const std::string& strKey, float& fValue) const { return Read(MemberOf(strKey), fValue); }
bool CJsonObject::Get(const std::string& strKey, double& dValue) const { return Read(MemberOf(strKey), dValue); }

bool CJsonObject::Get(int iWhich, std::string& strValue) const { return Read(ElementAt(iWhich), strValue); }
bool CJsonObject::Get(int iWhich, int32& iValue) const { return Read(ElementAt(iWhich), iValue); }
bool CJsonObject::Get(int iWhich, uint32& uiValue) const { return Read(ElementAt(iWhich), uiValue); }
bool CJsonObject::Get(int iWhich, int64& llValue) const { return Read(ElementAt(iWhich), llValue); }
bool CJsonObject::Get(int iWhich, uint64& ullValue) const { return Read(ElementAt(iWhich), ullValue); }
bool CJsonObject::Get(int iWhich, bool& bValue) const { return Read(ElementAt(iWhich), bValue); }
bool CJsonObject::Get(int iWhich, float& fValue) const { return Read(ElementAt(iWhich), fValue); }
bool CJsonObject::Get(int iWhich, double& dValue) const { return Read(ElementAt(iWhich), dValue); }

void CJsonObject::ForEachElement(const std::function<void(CJsonObject&)>& visit)
{
    cJSON* pValue = Value();
    if (pValue == nullptr || pValue->type != JSON_ARRAY) return;
    for (cJSON* pItem = pValue->child; pItem != nullptr; pItem = pItem->next) {
        // The view lives on the stack for one call and is not cached, so visit must not keep a
        // reference to it or to anything reached through its operator[].
        CJsonObject view(pItem);
        // The loop reads pItem->next after this call, so the element must still exist and be
        // linked when visit returns.
        visit(view);
    }
}

std::string CJsonObject::operator()(const std::string& strKey) const { return ValueText(MemberOf(strKey)); }

std::string CJsonObject::operator()(unsigned int uiWhich) const
{
    // Values above 2147483647 turn negative in the cast and are looked up as such.
    return ValueText(ElementAt(static_cast<int>(uiWhich)));
}

}  // namespace neb
