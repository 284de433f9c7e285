// General settings of the service: top-level switches and ports, the
// VelMarModule feature flags, platform, certificate paths and the default
// virtual-interface addresses.
#ifndef CONFIG_BASECONFIGSTORAGE_H
#define CONFIG_BASECONFIGSTORAGE_H

#include <stdint.h>

#include <string>

#include "BaseConfigTypes.h"
#include "qg_lock.h"

namespace neb {
class CJsonObject;
}
struct _xmlNode;

class CBaseConfigStorage {
public:
    static CBaseConfigStorage* Instance();

    // Pointers into the record; callers on other threads read them unlocked.
    _st_GeneralInfo* GetGeneralInfo() { return &m_stGeneral; }
    _st_BaseInfo* GetGeneralBaseInfo() { return &m_stGeneral.stBaseInfo; }
    _st_PCsetInfo* GetGeneralPCInfo() { return &m_stGeneral.stPCsetInfo; }
    _st_CertInfo* GetGeneralCertInfo() { return &m_stGeneral.stCertInfo; }
    _st_AndroidsetInfo* GetGeneralAndroidInfo() { return &m_stGeneral.stAndroidsetInfo; }
    _st_EngineInfo* GetGeneralEngineInfo() { return &m_stGeneral.stEngineInfo; }

    // Locked copies, for threads that run beside a configuration load.
    _st_BaseInfo BaseInfoCopy();
    _st_PCsetInfo PCInfoCopy();
    _st_CertInfo CertInfoCopy();

    void setGeneralInfoUpdateFlag(bool on);
    bool IsDisableWarnHint();
    bool IsShowMainPage();
    bool IsIPv6On();
    bool IsIPv6Off() { return !IsIPv6On(); }
    bool IsEnableConsoleOutputLog();
    bool IsClearSpiRule();
    bool IsOpenDebugLog();
    bool IsEnableDebugLevel2();
    bool IsEnableNODelay();
    bool IsEnableSM4SoftEncrpty();
    bool IsTunWriteDirect();

    const char* UpgradeUrl() { return m_stGeneral.stBaseInfo.szUpdateURL; }
    std::string GetUpgradeUrl();
    void SetUpgradeUrl(const char* url);
    int SetDownLoadPort(int port);
    int GetDownLoadPort();
    uint16_t GetUpgradeServerPort();
    void SetDebugLevel2Flag(bool on);

    void UpdConfForShowSavePwdButton(bool value, bool save);
    void UpdConfForShowAutoLoginButton(bool value, bool save);
    void UpdConfForShowKeyAuthTab(bool value, bool save);
    void UpdConfForShowPwdAuthTab(bool value, bool save);
    void UpdConfForEnableIPV6(bool, bool) {}

    int LoadBaseConfig(neb::CJsonObject& doc, bool update);
    int LoadCertConf(neb::CJsonObject& cert, bool update);
    int UpdateDefaultVnic(neb::CJsonObject& section, bool update);
    int ReadCurVnicConf(VirtualNetInterfaceCardInfo* out);
    int ResetDefaultVnicConf(VirtualNetInterfaceCardInfo* in);
    int UpdateEngineInfo(neb::CJsonObject& engineConf, bool update);
    // Runs the start-at-boot script: 0, or -1 when it failed, could not be
    // run or did not end in time (killed).
    int SetAutoRun(bool on);
    int UpdateData(_xmlNode*) { return 0; }

private:
    CBaseConfigStorage() = default;
    void LoadVelMarModule(neb::CJsonObject& module);
    void LoadPlatform(neb::CJsonObject& doc);
    bool ChangeFlag(bool& flag, bool value, bool save, const char* logFormat);

    _st_GeneralInfo m_stGeneral;
    CMyMutex m_mutex;
    // Kept for the record layout; no built-in value and no reader.
    char m_szPassword[201] = {0};
};

bool IsDebugLevel();
bool IsEnableDebugLevel2();
bool IsEnableNODelay();
uint16_t AppGetUpgradeServerPort();

#endif
