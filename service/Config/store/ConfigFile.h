// Owner of the main configuration document qg_config.json: load, defaults,
// update from the desktop program, merge and save, the gateway-list digest,
// the saved login credential, the section writers and the policy hash list.
// Every operation holds m_ConfLock (recursive) while it touches the document
// or the digest; the settings objects and the neighbours' hooks are called
// without it.
#ifndef CONFIG_CONFIGFILE_H
#define CONFIG_CONFIGFILE_H

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "CJsonObject.hpp"
#include "qg_lock.h"
#include "UserCredential.h"
#include "VnicInfo.h"

class IAuthServer;

class CConfigFile {
public:
    static CConfigFile* Instance();

    // Main file (load, apply, merge, save).
    int LoadJsonConfFile();
    // 0; -1 when the text is no JSON; kNotSaved when the file could not
    // take the change, which is then nowhere applied.
    int UpdateConfig(const char* text, int len, bool save);
    // Merges and saves; on failure the document is as it was: 0 or -1.
    int UpdateConfigFile(const neb::CJsonObject& update);
    static constexpr int kNotSaved = -2;
    // 0, or -1 when the file could not be written (the old file stays).
    int SaveJsonConfFile();
    int SaveConfigFileInfo();
    std::string GetConfFileContent();
    // Adds "configSetAside": {"path", "reason"} to a reply when a file that
    // could not be used was kept aside since the start.
    // False when there is none.
    bool AddSetAsideNotice(neb::CJsonObject& reply);
    std::string ConfFilePath() const;

    // Defaults.
    int InitDefaultConfigFile();
    int RestoreDefaultJsonConfFile();

    // Gateway-list digest.
    bool CheckSvrConfSM3(const neb::CJsonObject& svrconf);
    void UpdateSvrConfSM3(const neb::CJsonObject& svrconf);
    void InitSvrConfSM3();
    std::string ConfFileHash();

    // Saved login credential.
    int LoadAutoLoginUserCred(const neb::CJsonObject& section);
    UserCredentialPTR GetAutoLoginUserCred();

    // Section writers.
    void SaveCurVnicConf(const VirtualNetInterfaceCardInfo* vnic);
    int ReadCurVnicConf(VirtualNetInterfaceCardInfo* vnic);
    void SaveCurSkfSelect(const std::string& moduleId);
    void SaveCurUpgradeConf();
    void SaveVelMarModuleConf();

    // Policy hash list (policyhash.xml).
    int SaveHashXml(IAuthServer* server);
    int LoadHashXml();

    // Flags.
    bool IsConfUpdated() const { return bConfHasUpdated; }
    void ConfHasUpdated() { bConfHasUpdated = true; }
    bool IsNeedNotifyUI() const { return m_bNeedNotifyUI; }
    void SetNeedNotifyUI() { m_bNeedNotifyUI = true; }
    void ResetNotifyUIflag() { m_bNeedNotifyUI = false; }
    bool IsNeedRestart() const { return m_isNeedRestart; }
    void SetRestartFlag() { m_isNeedRestart = true; }
    bool GetEngineConfigUpdate() const { return m_isEngineConfigUpdate; }
    void ResetEngineConfigUpdate() { m_isEngineConfigUpdate = false; }

private:
    CConfigFile();
    int ReadConfFile(std::string& text);
    // Removes a PIN an older version left in the userCredential section
    // and saves the file.
    void DropPinFromDocument();
    void KeepUnusableFile(const std::string& path, const char* why);
    // The records of the list; the gateways whose sessions are to be made.
    void ApplyGatewayList(neb::CJsonObject& svrconf, bool save, int editorType, std::vector<std::string>& sessions);
    void MergeEngineChoice(const neb::CJsonObject& update);
    void MergeModuleEntries(neb::CJsonObject& storedModules, const neb::CJsonObject& updateModules,
                            const std::string& moduleId);
    void BuildDefaultDocument();
    static bool SvrConfDigest(const neb::CJsonObject* svrconf, std::string& digest);

    neb::CJsonObject qg_conf;
    CMyMutex m_ConfLock;
    std::atomic<bool> bConfHasUpdated{false};
    std::atomic<bool> m_bNeedNotifyUI{false};
    std::atomic<bool> m_isNeedRestart{false};
    UserCredentialPTR m_pAutoLoginUserCred;
    std::string m_strConfFileHash;
    // The last file kept aside (its new name, or its name when the move
    // failed) and why.
    std::string m_setAsidePath;
    std::string m_setAsideReason;
    std::atomic<bool> m_isEngineConfigUpdate{false};

    // The policy hash list: its own lock (it touches nothing of the
    // document) and the last net-info hash of every gateway seen.
    CMyMutex m_HashLock;
    std::map<std::string, std::string> m_netInfoHashes;
};

#endif
