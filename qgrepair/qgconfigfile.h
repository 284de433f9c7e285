// The tool's editor of qg_config.json: one per command, loaded, edited,
// saved. Root's edits run under the advisory lock that the service's own
// save takes, and replace the file atomically with its owner and mode.
#ifndef QGREPAIR_QGCONFIGFILE_H
#define QGREPAIR_QGCONFIGFILE_H

#include <CJsonObject.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

class CConfigFileLock;
struct stat;

// Edit results besides 0.
const int QG_CONF_IO_FAILED = -1;     // read, write or rename failed
const int QG_CONF_LOCK_BUSY = -2;     // the lock did not come in time
const int QG_CONF_UNPARSABLE = -3;    // the file exists but is not JSON
const int QG_CONF_ISOLATED = -4;      // gateway edits refused in isolated mode
const int QG_CONF_NOT_LOADED = -5;    // a save without a successful load
const int QG_CONF_LIST_LOST = -6;     // the reloaded file lost the edited gateway list
const int QG_CONF_NAME_IN_USE = -7;   // a gateway of that id or name exists
const int QG_CONF_CHANGED = -8;       // the file changed under an edit being undone

struct ServerAddr {
    std::string szHost;
    std::string port;
};

struct AuthServerInfo {
    std::string vpn_id;
    std::string vpn_name;
    ServerAddr addr;
    int nProtocol = 0;
};

struct UserCredential {
    int nAuthType = 0;
    std::string szUid;
    std::string szUserName;
    std::string szPassword;
    std::string szPinCode;
    UserCredential() = default;
    UserCredential(const UserCredential&) = delete;
    UserCredential& operator=(const UserCredential&) = delete;
    // The secrets do not outlive the record.
    ~UserCredential();
};

class CConfigFile {
public:
    CConfigFile();
    ~CConfigFile();
    CConfigFile(const CConfigFile&) = delete;
    CConfigFile& operator=(const CConfigFile&) = delete;

    // "<configuration folder>qg_config.json".
    static std::string ConfFilePath();

    // Takes the lock and reads the file; a missing or empty file gives an
    // empty document. 0 or a QG_CONF_ code.
    int LoadJsonConfFile();
    int SaveJsonConfFile();
    // Refuses (QG_CONF_NAME_IN_USE) an id or name that any gateway has as
    // its id or name: the windows list gateways by name.
    int AddServer(AuthServerInfo& server);
    // The "svr_id" of each gateway of the list, in order.
    std::vector<std::string> ServerIds();
    // Each gateway's "svr_id" and "alias", in list order.
    std::vector<std::pair<std::string, std::string>> ServerNames();
    void DelServer(AuthServerInfo& server);
    void UpdateCredential(UserCredential& credential);
    int UpdateAutoRunFlag(bool flag);
    // The file as the last load read it (empty when it did not exist) and
    // as the last save wrote it.
    const std::string& LoadedText() const { return m_loadedText; }
    bool LoadedExisted() const { return m_loadedExisted; }
    const std::string& SavedText() const { return m_savedText; }
    // Puts the original text back when the file is still what an edit
    // wrote (removes it when there was none); QG_CONF_CHANGED otherwise.
    int Restore(const std::string& written, const std::string& original, bool existed);
    // Refreshes "configFileHash" over "svrconf"; loads the file itself.
    int UpdateSvrConfSM3();

    // "configFileHash" of a "svrconf" object: 32 hex characters, or empty
    // when the digest looks failed.
    static std::string SvrConfHash(const neb::CJsonObject& svrconf);

private:
    // Replaces the file; old: the replaced file's mode and owner to keep.
    static int WriteKeepingOwner(const std::string& path, const std::string& text, const struct stat* old);
    void GetServerList(neb::CJsonObject& svrconf, neb::CJsonObject& list);
    void PutServerList(neb::CJsonObject& svrconf, neb::CJsonObject& list);

    neb::CJsonObject qg_conf;
    std::unique_ptr<CConfigFileLock> m_lock;
    bool m_loaded = false;
    std::string m_loadedText;
    bool m_loadedExisted = false;
    std::string m_savedText;
};

#endif
