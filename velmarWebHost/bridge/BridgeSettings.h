// What the browser bridges let web pages do, from a root-owned setting file:
// the JSON actions a page may have forwarded to the service, the page
// origins the plug-in serves, and how long the host waits for the browser.
#ifndef QG_BRIDGE_SETTINGS_H
#define QG_BRIDGE_SETTINGS_H

#include <set>
#include <string>

#define QG_BRIDGE_SETTINGS_FILE "/opt/velmar/etc/web_bridge.json"

class CBridgeSettings {
public:
    CBridgeSettings();

    // Reads the file; a file that is missing, not a regular root-owned file
    // writable by root alone, too large or not a JSON object leaves the
    // defaults (returns a negative code; 0 when read).
    int Load(const char* path = QG_BRIDGE_SETTINGS_FILE);

    bool IsForwardAllowed(const std::string& action) const;
    bool IsOriginAllowed(const std::string& origin) const;
    int ReadTimeoutMs() const { return m_nReadTimeoutMs; }

    // Checks a request a page wants forwarded as a JSON action: exactly one
    // member named "action" in any letter case (the service looks the name
    // up without regard to case, so a second spelling could smuggle another
    // action past the check), holding a permitted action. 0, or -1 with the
    // refusal text in refusal.
    int CheckForward(const std::string& requestText, std::string& refusal) const;

private:
    std::set<std::string> m_forward;
    std::set<std::string> m_origins;
    int m_nReadTimeoutMs;
};

#endif
