// Editing: add, insert, replace, update and delete members and elements,
// keeping the cached child views in step with the items they stand for.
#include "CJsonObject.hpp"

namespace {

const char kNoData[] = "json data is null!";
const char kNotObject[] = "not a json object! json array?";
const char kNotArray[] = "not a json array! json object?";

// Signed C types are stored with sign -1, unsigned ones with sign 1.
cJSON* Make(const std::string& v) { return cJSON_CreateString(v.c_str()); }
// The value is widened with its sign: -5 becomes 0xFFFFFFFFFFFFFFFB. With sign -1 it prints as -5
// again, and a read as int32 takes the low 32 bits, 0xFFFFFFFB, which is also -5.
cJSON* Make(int32 v) { return cJSON_CreateInt(static_cast<uint64>(static_cast<int64>(v)), -1); }
cJSON* Make(uint32 v) { return cJSON_CreateInt(v, 1); }
cJSON* Make(int64 v) { return cJSON_CreateInt(static_cast<uint64>(v), -1); }
// Sign 1 keeps the upper half of the range positive: 18446744073709551615 prints as such, where
// sign -1 would print it as -1.
cJSON* Make(uint64 v) { return cJSON_CreateInt(v, 1); }
// A string literal passed to Make would land here, because pointer to bool is preferred over a
// conversion to std::string; the callers below pass typed parameters, so each reaches its own
// overload.
cJSON* Make(bool v) { return cJSON_CreateBool(v); }
// Widening to double is exact, so a float read back as float is unchanged, although 0.1f is held
// as about 0.10000000149.
cJSON* Make(float v) { return cJSON_CreateDouble(v, -1); }
cJSON* Make(double v) { return cJSON_CreateDouble(v, -1); }

}  // namespace

namespace neb {

// Returns the container to edit, still owned by the tree, or null with the reason in m_strErrMsg.
// With bCreate an empty wrapper first becomes {} or []; a value of another type is reported and
// never converted.
cJSON* CJsonObject::TakeContainer(int iType, bool bCreate)
{
    cJSON* pValue = Value();
    if (pValue == nullptr) {
        if (bCreate) pValue = iType == JSON_OBJECT ? cJSON_CreateObject() : cJSON_CreateArray();
        if (pValue == nullptr) {
            m_strErrMsg = kNoData;
            return nullptr;
        }
        // Both pointers are null here, so the wrapper becomes the owner of the new container. This
        // holds too for a view of a missing member: its container is not linked into the parent's
        // tree.
        m_pJsonData = pValue;
        return pValue;
    }
    if (pValue->type != iType) {
        m_strErrMsg = iType == JSON_OBJECT ? kNotObject : kNotArray;
        return nullptr;
    }
    return pValue;
}

// A deep copy of the source's value, or null with the parse error text.
cJSON* CJsonObject::CopyOf(const CJsonObject& oJsonObject)
{
    // Going through text gives a tree that shares no memory with the source. It is finished before
    // anything is linked, so a wrapper can be added to itself: {"a":1} added to itself as "b"
    // gives {"a":1,"b":{"a":1}}.
    return ParseText(oJsonObject.ToString(), m_strErrMsg);
}

// Each editing helper takes the container first, then the item made by the
// caller (null when it could not be made), and releases an item it does not link.
bool CJsonObject::AddMember(const std::string& strKey, cJSON* pItem)
{
    // The container is created before pItem is checked, so a failed add can leave a formerly empty
    // wrapper holding {}.
    cJSON* pObject = TakeContainer(JSON_OBJECT, true);
    if (pObject == nullptr || pItem == nullptr) {
        cJSON_Delete(pItem);
        return false;
    }
    // From here the tree owns pItem. No view has to be forgotten: existing items stay where they
    // are, and a view made while the name was missing is rebound by its next lookup, because
    // CachedView then finds an item.
    cJSON_AddItemToObject(pObject, strKey.c_str(), pItem);
    return MemberOf(strKey) != nullptr;
}

// Works only on a member that exists. A missing name returns false without touching m_strErrMsg,
// and an empty wrapper stays empty because bCreate is false.
bool CJsonObject::ReplaceMember(const std::string& strKey, cJSON* pItem)
{
    cJSON* pObject = TakeContainer(JSON_OBJECT, false);
    // The replace call below returns nothing, so the member is looked up first; this settles
    // whether pItem will be linked or has to be released here.
    if (pObject == nullptr || pItem == nullptr || MemberOf(strKey) == nullptr) {
        cJSON_Delete(pItem);
        return false;
    }
    // Must come before the replacement, which releases the old item: the view, and the views
    // cached below it, hold plain pointers into that item.
    ForgetMemberView(strKey);
    cJSON_ReplaceItemInObject(pObject, strKey.c_str(), pItem);
    return MemberOf(strKey) != nullptr;  // the new item may have been left without its name
}

// A member of that name is replaced whatever its type: adding a second one
// would leave the new value unread behind the first.
bool CJsonObject::UpdateMember(const std::string& strKey, cJSON* pItem)
{
    // Ownership of pItem passes to whichever helper is called. An empty wrapper or an array has no
    // member to find, so both go to AddMember, which creates the object or reports the wrong type.
    if (MemberOf(strKey) != nullptr) return ReplaceMember(strKey, pItem);
    return AddMember(strKey, pItem);
}

bool CJsonObject::AddElement(cJSON* pItem, bool bAsFirst)
{
    cJSON* pArray = TakeContainer(JSON_ARRAY, true);
    if (pArray == nullptr || pItem == nullptr) {
        cJSON_Delete(pItem);
        return false;
    }
    if (bAsFirst) {
        // Insertion at the head moves each element up by one, so what was at 0 is now at 1. The
        // views are keyed by position, hence all of them are emptied, starting from 0.
        ForgetElementViews(0, true);
        cJSON_AddItemToArrayHead(pArray, pItem);
    } else {
        // Appending changes no existing position, so cached views stay bound.
        cJSON_AddItemToArray(pArray, pItem);
    }
    return true;
}

bool CJsonObject::ReplaceElement(int iWhich, cJSON* pItem)
{
    cJSON* pArray = TakeContainer(JSON_ARRAY, false);
    // A position past the end, such as 3 in an array of three, finds no element; pItem is then
    // released and false returned without a new error text.
    if (pArray == nullptr || pItem == nullptr || ElementAt(iWhich) == nullptr) {
        cJSON_Delete(pItem);
        return false;
    }
    // Only this view is emptied, since later elements keep their positions. It has to happen while
    // the old element still exists.
    ForgetElementViews(iWhich, false);
    cJSON_ReplaceItemInArray(pArray, iWhich, pItem);
    return true;
}

// The source is copied only once the container is known to be right, so that
// a wrong container reports that error rather than the copy's.
cJSON* CJsonObject::CopyFor(int iType, bool bCreate, const CJsonObject& oJsonObject)
{
    // Null stands for either failure, and m_strErrMsg tells which one. The helper that gets the
    // copy calls TakeContainer again, which then simply finds the container checked or created
    // here.
    return TakeContainer(iType, bCreate) != nullptr ? CopyOf(oJsonObject) : nullptr;
}

bool CJsonObject::AddEmptySubObject(const std::string& strKey)
{
    // Checked before the item is created, so on an array the type error is reported and there is
    // nothing to release.
    if (TakeContainer(JSON_OBJECT, true) == nullptr) return false;
    cJSON* pItem = cJSON_CreateObject();
    if (pItem == nullptr) {
        m_strErrMsg = "create sub empty object error!";
        return false;
    }
    // AddMember takes over pItem and releases it if it cannot be linked.
    return AddMember(strKey, pItem);
}

bool CJsonObject::AddEmptySubArray(const std::string& strKey)
{
    if (TakeContainer(JSON_OBJECT, true) == nullptr) return false;
    cJSON* pItem = cJSON_CreateArray();
    if (pItem == nullptr) {
        m_strErrMsg = "create sub empty array error!";
        return false;
    }
    return AddMember(strKey, pItem);
}

bool CJsonObject::Delete(const std::string& strKey)
{
    cJSON* pObject = TakeContainer(JSON_OBJECT, false);
    if (pObject == nullptr) return false;
    // If the view kept its pointer, a later item allocated at the same address would pass
    // CachedView's pointer comparison, and nested views of the deleted item would stay in use.
    ForgetMemberView(strKey);
    cJSON_DeleteItemFromObject(pObject, strKey.c_str());
    return true;
}

bool CJsonObject::Delete(int iWhich)
{
    cJSON* pArray = TakeContainer(JSON_ARRAY, false);
    if (pArray == nullptr) return false;
    // Later elements move down: deleting 1 from [a,b,c] puts c at 1, so the views at 1 and 2 are
    // emptied while the one at 0 stays bound.
    ForgetElementViews(iWhich, true);
    cJSON_DeleteItemFromArray(pArray, iWhich);
    return true;
}

bool CJsonObject::Add(const std::string& strKey, const CJsonObject& oJsonObject)
{
    // A null item means CopyFor has already set the error text, so AddMember is skipped.
    cJSON* pItem = CopyFor(JSON_OBJECT, true, oJsonObject);
    return pItem != nullptr && AddMember(strKey, pItem);
}
// Make runs before AddMember is entered, so the item exists even when this wrapper is an array;
// AddMember then releases it. The text is stored up to its first NUL byte.
bool CJsonObject::Add(const std::string& strKey, const std::string& strValue) { return AddMember(strKey, Make(strValue)); }
bool CJsonObject::Add(const std::string& strKey, int32 iValue) { return AddMember(strKey, Make(iValue)); }
bool CJsonObject::Add(const std::string& strKey, uint32 uiValue) { return AddMember(strKey, Make(uiValue)); }
bool CJsonObject::Add(const std::string& strKey, int64 llValue) { return AddMember(strKey, Make(llValue)); }
bool CJsonObject::Add(const std::string& strKey, uint64 ullValue) { return AddMember(strKey, Make(ullValue)); }
bool CJsonObject::Add(const std::string& strKey, bool bValue, bool) { return AddMember(strKey, Make(bValue)); }
bool CJsonObject::Add(const std::string& strKey, float fValue) { return AddMember(strKey, Make(fValue)); }
bool CJsonObject::Add(const std::string& strKey, double dValue) { return AddMember(strKey, Make(dValue)); }

bool CJsonObject::Replace(const std::string& strKey, const CJsonObject& oJsonObject)
{
    // With bCreate false, an empty wrapper reports missing data instead of turning into an object
    // that has nothing to replace.
    cJSON* pItem = CopyFor(JSON_OBJECT, false, oJsonObject);
    return pItem != nullptr && ReplaceMember(strKey, pItem);
}
bool CJsonObject::Replace(const std::string& strKey, const std::string& strValue) { return ReplaceMember(strKey, Make(strValue)); }
bool CJsonObject::Replace(const std::string& strKey, int32 iValue) { return ReplaceMember(strKey, Make(iValue)); }
bool CJsonObject::Replace(const std::string& strKey, uint32 uiValue) { return ReplaceMember(strKey, Make(uiValue)); }
bool CJsonObject::Replace(const std::string& strKey, int64 llValue) { return ReplaceMember(strKey, Make(llValue)); }
bool CJsonObject::Replace(const std::string& strKey, uint64 ullValue) { return ReplaceMember(strKey, Make(ullValue)); }
bool CJsonObject::Replace(const std::string& strKey, bool bValue, bool) { return ReplaceMember(strKey, Make(bValue)); }
bool CJsonObject::Replace(const std::string& strKey, float fValue) { return ReplaceMember(strKey, Make(fValue)); }
bool CJsonObject::Replace(const std::string& strKey, double dValue) { return ReplaceMember(strKey, Make(dValue)); }

bool CJsonObject::Update(const std::string& strKey, const CJsonObject& oJsonObject)
{
    // Unlike Replace, this creates the object on an empty wrapper, because a missing member will
    // be added.
    cJSON* pItem = CopyFor(JSON_OBJECT, true, oJsonObject);
    return pItem != nullptr && UpdateMember(strKey, pItem);
}
bool CJsonObject::Update(const std::string& strKey, const std::string& strValue) { return UpdateMember(strKey, Make(strValue)); }
bool CJsonObject::Update(const std::string& strKey, int32 iValue) { return UpdateMember(strKey, Make(iValue)); }
bool CJsonObject::Update(const std::string& strKey, uint32 uiValue) { return UpdateMember(strKey, Make(uiValue)); }
bool CJsonObject::Update(const std::string& strKey, int64 llValue) { return UpdateMember(strKey, Make(llValue)); }
bool CJsonObject::Update(const std::string& strKey, uint64 ullValue) { return UpdateMember(strKey, Make(ullValue)); }
bool CJsonObject::Update(const std::string& strKey, bool bValue, bool) { return UpdateMember(strKey, Make(bValue)); }
bool CJsonObject::Update(const std::string& strKey, float fValue) { return UpdateMember(strKey, Make(fValue)); }
bool CJsonObject::Update(const std::string& strKey, double dValue) { return UpdateMember(strKey, Make(dValue)); }

bool CJsonObject::Add(const CJsonObject& oJsonObject)
{
    cJSON* pItem = CopyFor(JSON_ARRAY, true, oJsonObject);
    return pItem != nullptr && AddElement(pItem, false);
}
bool CJsonObject::Add(const std::string& strValue) { return AddElement(Make(strValue), false); }
bool CJsonObject::Add(int32 iValue) { return AddElement(Make(iValue), false); }
bool CJsonObject::Add(uint32 uiValue) { return AddElement(Make(uiValue), false); }
bool CJsonObject::Add(int64 llValue) { return AddElement(Make(llValue), false); }
bool CJsonObject::Add(uint64 ullValue) { return AddElement(Make(ullValue), false); }
// The int is ignored and is no position: the value goes to the end. A plain Add(true) selects the
// int32 overload and stores 1.
bool CJsonObject::Add(int, bool bValue) { return AddElement(Make(bValue), false); }
bool CJsonObject::Add(float fValue) { return AddElement(Make(fValue), false); }
bool CJsonObject::Add(double dValue) { return AddElement(Make(dValue), false); }

bool CJsonObject::AddAsFirst(const CJsonObject& oJsonObject)
{
    cJSON* pItem = CopyFor(JSON_ARRAY, true, oJsonObject);
    return pItem != nullptr && AddElement(pItem, true);
}
// Repeated calls reverse their order: adding 1, 2 and 3 this way to an empty wrapper gives
// [3,2,1].
bool CJsonObject::AddAsFirst(const std::string& strValue) { return AddElement(Make(strValue), true); }
bool CJsonObject::AddAsFirst(int32 iValue) { return AddElement(Make(iValue), true); }
bool CJsonObject::AddAsFirst(uint32 uiValue) { return AddElement(Make(uiValue), true); }
bool CJsonObject::AddAsFirst(int64 llValue) { return AddElement(Make(llValue), true); }
bool CJsonObject::AddAsFirst(uint64 ullValue) { return AddElement(Make(ullValue), true); }
bool CJsonObject::AddAsFirst(int, bool bValue) { return AddElement(Make(bValue), true); }
bool CJsonObject::AddAsFirst(float fValue) { return AddElement(Make(fValue), true); }
bool CJsonObject::AddAsFirst(double dValue) { return AddElement(Make(dValue), true); }

bool CJsonObject::Replace(int iWhich, const CJsonObject& oJsonObject)
{
    cJSON* pItem = CopyFor(JSON_ARRAY, false, oJsonObject);
    return pItem != nullptr && ReplaceElement(iWhich, pItem);
}
bool CJsonObject::Replace(int iWhich, const std::string& strValue) { return ReplaceElement(iWhich, Make(strValue)); }
bool CJsonObject::Replace(int iWhich, int32 iValue) { return ReplaceElement(iWhich, Make(iValue)); }
bool CJsonObject::Replace(int iWhich, uint32 uiValue) { return ReplaceElement(iWhich, Make(uiValue)); }
bool CJsonObject::Replace(int iWhich, int64 llValue) { return ReplaceElement(iWhich, Make(llValue)); }
bool CJsonObject::Replace(int iWhich, uint64 ullValue) { return ReplaceElement(iWhich, Make(ullValue)); }
// The unnamed bool is ignored; iWhich, unlike the int of Add and AddAsFirst, is a real position.
bool CJsonObject::Replace(int iWhich, bool bValue, bool) { return ReplaceElement(iWhich, Make(bValue)); }
bool CJsonObject::Replace(int iWhich, float fValue) { return ReplaceElement(iWhich, Make(fValue)); }
bool CJsonObject::Replace(int iWhich, double dValue) { return ReplaceElement(iWhich, Make(dValue)); }

}  // namespace neb
