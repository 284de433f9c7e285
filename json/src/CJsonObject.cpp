// The wrapper's life cycle, parsing, printing and its cached child views.
#include "CJsonObject.hpp"

#include <cstdlib>
#include <vector>

namespace {

const char kParseError[] = "prase json string error at ";

inline unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Positions 0 and below (and values that read as negative) reach the first element.
inline unsigned int NormalPosition(unsigned int uiWhich)
{
    return static_cast<int>(uiWhich) <= 0 ? 0 : uiWhich;
}

}  // namespace

namespace neb {

// Names end at their first NUL byte, as member lookups read them.
bool CJsonKeyLess::operator()(const std::string& a, const std::string& b) const
{
    for (const char *pa = a.c_str(), *pb = b.c_str();; ++pa, ++pb) {
        unsigned char ca = Fold(static_cast<unsigned char>(*pa));
        unsigned char cb = Fold(static_cast<unsigned char>(*pb));
        if (ca != cb) return ca < cb;
        if (ca == 0) return false;
    }
}

CJsonObject::CJsonObject() : m_pJsonData(nullptr), m_pExternJsonDataRef(nullptr) {}

CJsonObject::CJsonObject(const std::string& strJson) : CJsonObject() { Parse(strJson); }

CJsonObject::CJsonObject(const CJsonObject* pJsonObject) : CJsonObject()
{
    if (pJsonObject != nullptr) Parse(pJsonObject->ToString());
}

CJsonObject::CJsonObject(const CJsonObject& oJsonObject) : CJsonObject() { Parse(oJsonObject.ToString()); }

CJsonObject::CJsonObject(cJSON* pJsonData) : m_pJsonData(nullptr), m_pExternJsonDataRef(pJsonData) {}

CJsonObject::~CJsonObject() { Clear(); }

CJsonObject& CJsonObject::operator=(const CJsonObject& oJsonObject)
{
    std::string strJson = oJsonObject.ToString();  // before Clear: self-assignment keeps the value
    Parse(strJson);
    return *this;
}

bool CJsonObject::operator==(const CJsonObject& oJsonObject) const
{
    return ToString() == oJsonObject.ToString();
}

bool CJsonObject::Parse(const std::string& strJson)
{
    Clear();
    m_pJsonData = ParseText(strJson, m_strErrMsg);
    return m_pJsonData != nullptr;
}

cJSON* CJsonObject::ParseText(const std::string& strJson, std::string& strErrMsg)
{
    cJSON* pItem = cJSON_Parse(strJson.c_str());
    if (pItem == nullptr) {
        const char* pAt = cJSON_GetErrorPtr();
        strErrMsg = kParseError;
        if (pAt != nullptr) strErrMsg += pAt;
    }
    return pItem;
}

// Iterative: views of views are collected and deleted one by one, each
// emptied first, so a chain of views of any depth cannot exhaust the stack.
void CJsonObject::Clear()
{
    m_pExternJsonDataRef = nullptr;
    cJSON_Delete(m_pJsonData);
    m_pJsonData = nullptr;
    std::vector<CJsonObject*> views;
    TakeViews(views);
    while (!views.empty()) {
        CJsonObject* view = views.back();
        views.pop_back();
        view->TakeViews(views);
        delete view;
    }
}

void CJsonObject::TakeViews(std::vector<CJsonObject*>& views)
{
    for (auto& entry : m_mapJsonArrayRef) {
        if (entry.second != nullptr) views.push_back(entry.second);
    }
    m_mapJsonArrayRef.clear();
    for (auto& entry : m_mapJsonObjectRef) {
        if (entry.second != nullptr) views.push_back(entry.second);
    }
    m_mapJsonObjectRef.clear();
}

bool CJsonObject::IsEmpty() const { return Value() == nullptr; }

bool CJsonObject::IsArray() const
{
    cJSON* pValue = Value();
    return pValue != nullptr && pValue->type == JSON_ARRAY;
}

int CJsonObject::GetArraySize()
{
    return IsArray() ? cJSON_GetArraySize(Value()) : 0;
}

const std::string& CJsonObject::GetErrMsg() const { return m_strErrMsg; }

std::string CJsonObject::PrintText(cJSON* pItem, bool bFormatted)
{
    if (pItem == nullptr) return std::string();
    char* pText = bFormatted ? cJSON_Print(pItem) : cJSON_PrintUnformatted(pItem);
    if (pText == nullptr) return std::string();
    std::string strText(pText);
    free(pText);
    return strText;
}

std::string CJsonObject::ToString() const { return PrintText(Value(), false); }

std::string CJsonObject::ToFormattedString() const { return PrintText(Value(), true); }

cJSON* CJsonObject::Value() const { return m_pJsonData != nullptr ? m_pJsonData : m_pExternJsonDataRef; }

cJSON* CJsonObject::MemberOf(const std::string& strKey) const
{
    cJSON* pValue = Value();
    if (pValue == nullptr || pValue->type != JSON_OBJECT) return nullptr;
    return cJSON_GetObjectItem(pValue, strKey.c_str());
}

cJSON* CJsonObject::ElementAt(int iWhich) const
{
    cJSON* pValue = Value();
    if (pValue == nullptr || pValue->type != JSON_ARRAY) return nullptr;
    return cJSON_GetArrayItem(pValue, iWhich);
}

// A cached child stands for the item found now, or for nothing when nothing is
// found (it may then hold a value of its own); any other child is rebound.
CJsonObject& CJsonObject::CachedView(CJsonObject*& pChild, cJSON* pFound)
{
    if (pChild == nullptr) {
        pChild = pFound != nullptr ? new CJsonObject(pFound) : new CJsonObject();
    } else if (pFound != nullptr ? (pChild->m_pJsonData != nullptr || pChild->m_pExternJsonDataRef != pFound)
                                 : pChild->m_pExternJsonDataRef != nullptr) {
        pChild->Clear();
        pChild->m_pExternJsonDataRef = pFound;
    }
    return *pChild;
}

CJsonObject& CJsonObject::operator[](const std::string& strKey)
{
    return CachedView(m_mapJsonObjectRef[strKey], MemberOf(strKey));
}

CJsonObject& CJsonObject::operator[](unsigned int uiWhich)
{
    return CachedView(m_mapJsonArrayRef[NormalPosition(uiWhich)], ElementAt(static_cast<int>(uiWhich)));
}

// Called before the item a view stands for is released or moves: the view
// becomes empty and is bound again on its next lookup.
void CJsonObject::ForgetMemberView(const std::string& strKey)
{
    auto it = m_mapJsonObjectRef.find(strKey);
    if (it != m_mapJsonObjectRef.end()) it->second->Clear();
}

// The view at position iWhich (0 and below meaning the first), and with
// bFollowing those of every later position.
void CJsonObject::ForgetElementViews(int iWhich, bool bFollowing)
{
    unsigned int uiFrom = NormalPosition(static_cast<unsigned int>(iWhich));
    for (auto it = m_mapJsonArrayRef.lower_bound(uiFrom); it != m_mapJsonArrayRef.end(); ++it) {
        if (it->first != uiFrom && !bFollowing) break;
        it->second->Clear();
    }
}

}  // namespace neb
