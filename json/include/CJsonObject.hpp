// The JSON object wrapper: one JSON value, owned or viewed inside another
// wrapper's tree, read by name or position with strict types, edited in
// place, printed compact or formatted.
#ifndef QG_CJSONOBJECT_HPP
#define QG_CJSONOBJECT_HPP

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cJSON.h"

namespace neb {

// Orders member names as lookups match them: ignoring ASCII case, up to the
// first NUL byte.
struct CJsonKeyLess {
    // Names that differ only in case, such as "Name" and "NAME", compare equal both ways, so the
    // view map keeps one entry for both, just as both reach the same member.
    bool operator()(const std::string& a, const std::string& b) const;
};

// The value is either owned through m_pJsonData or borrowed through m_pExternJsonDataRef. Wrappers
// returned by operator[] are cached in the two maps and belong to this wrapper: Clear, Parse,
// assignment and destruction delete them, so a reference taken earlier must not be used after
// those calls. Since operator[] may fill the maps, even a lookup through it changes the wrapper.
class CJsonObject {
public:
    CJsonObject();
    CJsonObject(const std::string& strJson);
    CJsonObject(const CJsonObject* pJsonObject);
    CJsonObject(const CJsonObject& oJsonObject);
    virtual ~CJsonObject();

    // Assigning to a view gives it a tree of its own and leaves the parent's tree as it was; the
    // parent's next lookup that finds the item binds the view back to it. To change the item
    // itself, call Replace or Update on the parent.
    CJsonObject& operator=(const CJsonObject& oJsonObject);
    // Compares the compact texts, so member order counts: {"a":1,"b":2} differs from
    // {"b":2,"a":1}.
    bool operator==(const CJsonObject& oJsonObject) const;

    // The old value is dropped before the new text is read, so a failed parse leaves the wrapper
    // empty.
    bool Parse(const std::string& strJson);
    void Clear();
    // True only when there is no value at all; a wrapper holding {} or [] is not empty.
    bool IsEmpty() const;
    bool IsArray() const;
    std::string ToString() const;
    std::string ToFormattedString() const;
    // Success does not reset the text, so read it only after a call that failed. Some failures set
    // none, such as a typed Get, or a Replace whose member is missing.
    const std::string& GetErrMsg() const;

    // Object members.
    bool AddEmptySubObject(const std::string& strKey);
    bool AddEmptySubArray(const std::string& strKey);
    // A missing name yields an empty wrapper and adds nothing to this tree. A value put into that
    // wrapper stays its own and is dropped by the first lookup that finds the name here.
    CJsonObject& operator[](const std::string& strKey);
    std::string operator()(const std::string& strKey) const;

    bool Get(const std::string& strKey, CJsonObject& oJsonObject) const;
    // When a typed Get returns false, the output argument keeps its earlier value, so a default
    // can be set beforehand.
    bool Get(const std::string& strKey, std::string& strValue) const;
    bool Get(const std::string& strKey, int32& iValue) const;
    bool Get(const std::string& strKey, uint32& uiValue) const;
    bool Get(const std::string& strKey, int64& llValue) const;
    bool Get(const std::string& strKey, uint64& ullValue) const;
    bool Get(const std::string& strKey, bool& bValue) const;
    bool Get(const std::string& strKey, float& fValue) const;
    bool Get(const std::string& strKey, double& dValue) const;

    bool Add(const std::string& strKey, const CJsonObject& oJsonObject);
    bool Add(const std::string& strKey, const std::string& strValue);
    bool Add(const std::string& strKey, int32 iValue);
    bool Add(const std::string& strKey, uint32 uiValue);
    bool Add(const std::string& strKey, int64 llValue);
    bool Add(const std::string& strKey, uint64 ullValue);
    // The last argument is ignored and only tells the overloads apart. Without it, Add(strKey,
    // true) promotes the bool to int and stores the integer 1.
    bool Add(const std::string& strKey, bool bValue, bool bValueAgain);
    bool Add(const std::string& strKey, float fValue);
    bool Add(const std::string& strKey, double dValue);

    // True means that this wrapper holds an object, not that a member of that name was there to
    // remove.
    bool Delete(const std::string& strKey);

    bool Replace(const std::string& strKey, const CJsonObject& oJsonObject);
    bool Replace(const std::string& strKey, const std::string& strValue);
    bool Replace(const std::string& strKey, int32 iValue);
    bool Replace(const std::string& strKey, uint32 uiValue);
    bool Replace(const std::string& strKey, int64 llValue);
    bool Replace(const std::string& strKey, uint64 ullValue);
    bool Replace(const std::string& strKey, bool bValue, bool bValueAgain);
    bool Replace(const std::string& strKey, float fValue);
    bool Replace(const std::string& strKey, double dValue);

    // Replaces the member when it exists (whatever its type), else adds it.
    bool Update(const std::string& strKey, const CJsonObject& oJsonObject);
    bool Update(const std::string& strKey, const std::string& strValue);
    bool Update(const std::string& strKey, int32 iValue);
    bool Update(const std::string& strKey, uint32 uiValue);
    bool Update(const std::string& strKey, int64 llValue);
    bool Update(const std::string& strKey, uint64 ullValue);
    bool Update(const std::string& strKey, bool bValue, bool bValueAgain);
    bool Update(const std::string& strKey, float fValue);
    bool Update(const std::string& strKey, double dValue);

    // Array elements.
    int GetArraySize();
    // Calls visit with a view of each element in turn, from the first: one
    // pass, where reading element i by position walks i elements. Edits
    // through a view change the element; visit adds or removes no element.
    void ForEachElement(const std::function<void(CJsonObject&)>& visit);
    CJsonObject& operator[](unsigned int uiWhich);
    std::string operator()(unsigned int uiWhich) const;

    bool Get(int iWhich, CJsonObject& oJsonObject) const;
    bool Get(int iWhich, std::string& strValue) const;
    bool Get(int iWhich, int32& iValue) const;
    bool Get(int iWhich, uint32& uiValue) const;
    bool Get(int iWhich, int64& llValue) const;
    bool Get(int iWhich, uint64& ullValue) const;
    bool Get(int iWhich, bool& bValue) const;
    bool Get(int iWhich, float& fValue) const;
    bool Get(int iWhich, double& dValue) const;

    bool Add(const CJsonObject& oJsonObject);
    bool Add(const std::string& strValue);
    bool Add(int32 iValue);
    bool Add(uint32 uiValue);
    bool Add(int64 llValue);
    bool Add(uint64 ullValue);
    bool Add(int iAnywhere, bool bValue);
    bool Add(float fValue);
    bool Add(double dValue);

    bool AddAsFirst(const CJsonObject& oJsonObject);
    bool AddAsFirst(const std::string& strValue);
    bool AddAsFirst(int32 iValue);
    bool AddAsFirst(uint32 uiValue);
    bool AddAsFirst(int64 llValue);
    bool AddAsFirst(uint64 ullValue);
    bool AddAsFirst(int iAnywhere, bool bValue);
    bool AddAsFirst(float fValue);
    bool AddAsFirst(double dValue);

    bool Delete(int iWhich);

    bool Replace(int iWhich, const CJsonObject& oJsonObject);
    bool Replace(int iWhich, const std::string& strValue);
    bool Replace(int iWhich, int32 iValue);
    bool Replace(int iWhich, uint32 uiValue);
    bool Replace(int iWhich, int64 llValue);
    bool Replace(int iWhich, uint64 ullValue);
    bool Replace(int iWhich, bool bValue, bool bValueAgain);
    bool Replace(int iWhich, float fValue);
    bool Replace(int iWhich, double dValue);

private:
    explicit CJsonObject(cJSON* pJsonData);

    static cJSON* ParseText(const std::string& strJson, std::string& strErrMsg);
    static std::string PrintText(cJSON* pItem, bool bFormatted);
    static bool CopyInto(cJSON* pItem, CJsonObject& oJsonObject);
    cJSON* Value() const;
    cJSON* MemberOf(const std::string& strKey) const;
    cJSON* ElementAt(int iWhich) const;
    CJsonObject& CachedView(CJsonObject*& pChild, cJSON* pFound);
    // Both Forget methods empty the cached wrappers but keep them allocated, so a reference held
    // by a caller turns empty instead of dangling.
    void ForgetMemberView(const std::string& strKey);
    void ForgetElementViews(int iWhich, bool bFollowing);
    // Moves the cached child views into views, leaving none here.
    void TakeViews(std::vector<CJsonObject*>& views);
    cJSON* TakeContainer(int iType, bool bCreate);
    cJSON* CopyOf(const CJsonObject& oJsonObject);
    cJSON* CopyFor(int iType, bool bCreate, const CJsonObject& oJsonObject);
    bool AddMember(const std::string& strKey, cJSON* pItem);
    bool ReplaceMember(const std::string& strKey, cJSON* pItem);
    bool UpdateMember(const std::string& strKey, cJSON* pItem);
    bool AddElement(cJSON* pItem, bool bAsFirst);
    bool ReplaceElement(int iWhich, cJSON* pItem);

    // At most one of these two pointers is set: the first is released by Clear, the second belongs
    // to another wrapper's tree and is only let go.
    cJSON* m_pJsonData;
    cJSON* m_pExternJsonDataRef;
    std::string m_strErrMsg;
    std::map<unsigned int, CJsonObject*> m_mapJsonArrayRef;
    std::map<std::string, CJsonObject*, CJsonKeyLess> m_mapJsonObjectRef;
};

}  // namespace neb

#endif
