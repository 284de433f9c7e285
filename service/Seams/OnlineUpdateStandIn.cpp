/*
 * Keeps one process-wide record of update addresses behind a mutex. Update overwrites fields from
 * a policy element's children, and GetOnlineUpdate hands out a copy, so readers hold no pointer
 * into the shared record.
 */
#include "OnlineUpdate.h"

#include <cstring>

COnlineUpdate* COnlineUpdate::Instance()
{
    static COnlineUpdate self;
    return &self;
}

int COnlineUpdate::Update(xmlNodePtr node)
{
    std::lock_guard<std::mutex> g(m_mutex);
    for (xmlNodePtr n = node != nullptr ? node->children : nullptr; n != nullptr; n = n->next) {
        char* field = nullptr;
        if (xmlStrcmp(n->name, BAD_CAST "AndroidUpdateURL") == 0) field = m_OnlineUpdate.szAndroidUpdateURL;
        if (xmlStrcmp(n->name, BAD_CAST "WindowsUpdateURL") == 0) field = m_OnlineUpdate.szWindowsUpdateURL;
        if (field == nullptr) continue;
        xmlChar* text = xmlNodeGetContent(n);
        // Zeroing first guarantees a terminator after the 511-byte strncpy. Both fields are 512
        // bytes, so one sizeof serves either.
        memset(field, 0, sizeof(m_OnlineUpdate.szAndroidUpdateURL));
        if (text != nullptr) strncpy(field, reinterpret_cast<char*>(text), sizeof(m_OnlineUpdate.szAndroidUpdateURL) - 1);
        xmlFree(text);
    }
    return 0;
}

int COnlineUpdate::GetOnlineUpdate(OnlineUpdate* out)
{
    if (out == nullptr) return -1;
    std::lock_guard<std::mutex> g(m_mutex);
    *out = m_OnlineUpdate;
    return 0;
}
