/*
 * Stores the status line parts and fields that CEasyLibcurl parses while a response arrives, and
 * hands them out as C strings.
 */
#include "EasyLibcurlResHeader.h"

CHttpResponseHeader::CHttpResponseHeader(CEasyLibcurl* owner) : m_owner(owner) {}

void CHttpResponseHeader::AddHeader(std::string& name, std::string& value)
{
    m_fields.emplace(name, value);  // a field already stored keeps its first value
}

// Names are compared with exact case, and null means the field is absent. The returned pointer
// refers to the stored value, so it must not outlive this object.
const char* CHttpResponseHeader::GetHeader(const char* name) const
{
    if (name == nullptr) {
        return nullptr;
    }
    auto it = m_fields.find(name);
    return it == m_fields.end() ? nullptr : it->second.c_str();
}

int CHttpResponseHeader::SetVersion(const char* text)
{
    // Assigning a null pointer to std::string is undefined, so null is refused and the old text
    // stays.
    if (text == nullptr) {
        return -1;
    }
    m_version = text;
    return 0;
}

int CHttpResponseHeader::SetStatusCode(const char* text)
{
    if (text == nullptr) {
        return -1;
    }
    m_statusCode = text;
    return 0;
}

int CHttpResponseHeader::SetReason(const char* text)
{
    if (text == nullptr) {
        return -1;
    }
    m_reason = text;
    return 0;
}

int CHttpResponseHeader::GetHeaderData(char* buffer, int size)
{
    (void)buffer;
    (void)size;
    return 0;
}
