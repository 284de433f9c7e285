/*
 * Starts from built-in permissions and widens them from a JSON file. The constructor fills the
 * action set; Load has ReadRootOwned vet and read the file, then lets ReadList add to both sets
 * and takes the timeout. CheckForward parses a request on its own and asks IsForwardAllowed about
 * the action it names. Load returns its error codes before touching a member, so the object is
 * usable whether or not it succeeded.
 */
#include "BridgeSettings.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CJsonObject.hpp"
#include "cJSON.h"

namespace {

const size_t kMaxSettingsBytes = 64 * 1024;
const int kDefaultReadTimeoutMs = 10000;
const int kMaxReadTimeoutMs = 60000;
const int kMaxListEntries = 256;

// The page-facing actions of the service that only read the logged-in
// user's data; everything else (logins, restarts, configuration, key
// management) stays with the desktop program.
const char* const kDefaultForward[] = {"UIGetUserInfo", "UIGetCertInfo",   "UIGetUserCert",
                                       "UIGetSignAndToken", "testAction", "GetGateWayAddrList"};

// The checks run on the open descriptor, not on the path, so the file that was checked is the file
// that gets read. O_NOFOLLOW makes open fail when the last part of the path is a symbolic link.
bool ReadRootOwned(const char* path, std::string& text) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
              (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && static_cast<size_t>(st.st_size) <= kMaxSettingsBytes;
    if (ok) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        // One read may deliver less than asked. If the file ends early or a read fails, text is
        // trimmed to the bytes that came and the parser judges them.
        while (got < text.size()) {
            ssize_t n = read(fd, &text[got], text.size() - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        text.resize(got);
    }
    close(fd);
    return ok;
}

// Adds to the set and removes nothing, so the default actions stay permitted whatever the file
// lists. Array positions from 256 on are ignored.
void ReadList(neb::CJsonObject& root, const char* key, std::set<std::string>& into) {
    neb::CJsonObject list;
    if (!root.Get(key, list) || !list.IsArray()) {
        return;
    }
    int n = list.GetArraySize();
    for (int i = 0; i < n && i < kMaxListEntries; ++i) {
        std::string value;
        if (list.Get(i, value) && !value.empty()) {
            into.insert(value);
        }
    }
}

}  // namespace

CBridgeSettings::CBridgeSettings() : m_nReadTimeoutMs(kDefaultReadTimeoutMs) {
    for (const char* action : kDefaultForward) {
        m_forward.insert(action);
    }
}

int CBridgeSettings::Load(const char* path) {
    std::string text;
    if (path == nullptr || !ReadRootOwned(path, text)) {
        return -1;
    }
    neb::CJsonObject root;
    if (!root.Parse(text) || root.IsArray()) {
        return -2;
    }
    ReadList(root, "ForwardActions", m_forward);
    ReadList(root, "AllowedOrigins", m_origins);
    int timeoutMs = 0;
    if (root.Get("ReadTimeoutMs", timeoutMs) && timeoutMs > 0) {
        // 90000 becomes 60000 and 2500 stays 2500; zero or a negative number keeps the default of
        // 10000.
        m_nReadTimeoutMs = timeoutMs < kMaxReadTimeoutMs ? timeoutMs : kMaxReadTimeoutMs;
    }
    return 0;
}

bool CBridgeSettings::IsForwardAllowed(const std::string& action) const {
    return m_forward.count(action) != 0;
}

bool CBridgeSettings::IsOriginAllowed(const std::string& origin) const {
    // No origins are built in, so each one is refused until Load has read a list.
    return !origin.empty() && m_origins.count(origin) != 0;
}

int CBridgeSettings::CheckForward(const std::string& requestText, std::string& refusal) const {
    cJSON* root = cJSON_Parse(requestText.c_str());
    if (root == nullptr || (root->type & 0xff) != JSON_OBJECT) {
        cJSON_Delete(root);
        refusal = "request is not a JSON object";
        return -1;
    }
    int count = 0;
    std::string action;
    // Walks the members one by one because a lookup by name would hide a duplicate:
    // {"action":"A","Action":"B"} gives count 2 and is refused. A non-text action is counted but
    // leaves the string empty, which is refused as well.
    for (cJSON* item = root->child; item != nullptr; item = item->next) {
        if (item->string != nullptr && strcasecmp(item->string, "action") == 0) {
            ++count;
            if ((item->type & 0xff) == JSON_STRING && item->valuestring != nullptr) {
                action = item->valuestring;
            }
        }
    }
    cJSON_Delete(root);
    if (count != 1 || action.empty()) {
        refusal = "request must name one action";
        return -1;
    }
    if (!IsForwardAllowed(action)) {
        refusal = "action " + action + " is not permitted for web pages";
        return -1;
    }
    return 0;
}
