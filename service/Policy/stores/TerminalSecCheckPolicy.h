// What each gateway requires of the terminal's security environment (a
// JSON document): parsed into lists, one set per gateway, with the hash of
// the gateway's last accepted document.
#ifndef POLICY_TERMINALSECCHECKPOLICY_H
#define POLICY_TERMINALSECCHECKPOLICY_H

#include <list>
#include <map>
#include <mutex>
#include <string>

class IAuthServer;

struct RegeditKeyValueNode {
    std::string strKey, strType, strValue;
};
struct TermianlOSNode {
    std::string strOSName, strOSMajor, strOSMinor;
    std::list<std::string> lstOsPatch;
};
struct AntivirusNode {
    std::string strName, strLastUpdate;
};
struct TermianlRegeditNode {
    std::string strPath;
    std::list<RegeditKeyValueNode> lstValue;
};
struct FileNode {
    std::string strPath, strChecksun;
};
struct TERMINAL_NAMELISTS {
    std::list<std::string> lstWhitelist, lstBlacklist;
};
typedef TERMINAL_NAMELISTS TERMINAL_PROCESSESINFO;
typedef TERMINAL_NAMELISTS TERMINAL_SERVICESINFO;
struct TermianlSecCheckInfo {
    std::list<TermianlOSNode> lstOSInfo;
    std::list<AntivirusNode> lstAntivirusInfo;
    std::list<TermianlRegeditNode> lstRegeditInfo;
    std::list<FileNode> lstFileInfo;
    TERMINAL_PROCESSESINFO stProcessesInfo;
    TERMINAL_SERVICESINFO stServicesInfo;
};
typedef TermianlSecCheckInfo TERMINAL_SECCHECKINFO;

class CTerminalSecCheckPolicy {
public:
    static CTerminalSecCheckPolicy* Instance();

    // The gateway's hash text; false when it has none (or no session).
    bool GetHash(IAuthServer* server, std::string* out);
    void SetHash(IAuthServer* server, const char* hash, bool save);
    // Replaces the gateway's lists with the document's: 0, or -104 for no
    // document.
    int Update(IAuthServer* server, const char* json, int len, bool save);
    // Whether the gateway's lists were taken in by this process.
    bool HoldsInfo(IAuthServer* server);
    // A copy of the gateway's lists (empty when it sent none).
    TERMINAL_SECCHECKINFO GetInfo(IAuthServer* server);

private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_pTerminalSecCheckHashMap;
    std::map<std::string, TERMINAL_SECCHECKINFO> m_stTerminaSecCheckInfo;  // by gateway id
};

#endif
