// Writers of single sections: values the running service learned itself.
#include <TvnLog.h>
#include <strings.h>

#include <cstring>

#include "BaseConfigStorage.h"
#include "ConfigFile.h"
#include "ConfigJson.h"
#include "ConfigLock.h"

namespace {

typedef CScopedLock<CMyMutex> Guard;

// Ignores case, so an IPv6 address written "FE80::1" equals "fe80::1" and does not cause a save.
bool SameText(const char* a, const char* b)
{
    return strcasecmp(a, b) == 0;
}

}  // namespace

using qgcfg::SetBoolMember;
using qgcfg::SetMember;

// Compares the new card settings with those held by the storage object. A difference goes to
// qg_conf, to the storage object and to the file, in that order and under one lock.
void CConfigFile::SaveCurVnicConf(const VirtualNetInterfaceCardInfo* vnic)
{
    Guard g(m_ConfLock);
    VirtualNetInterfaceCardInfo saved;
    CBaseConfigStorage::Instance()->ReadCurVnicConf(&saved);
    if (vnic == nullptr) return;
    // Nothing new: every saved field equals the new one.
    if (SameText(saved.Ip, vnic->Ip) && SameText(saved.DNS, vnic->DNS) && SameText(saved.Mask, vnic->Mask) &&
        SameText(saved.Gateway, vnic->Gateway)) {
        return;
    }
    neb::CJsonObject section;
    // strnlen bounds the read to the array, so a field filled to its last byte with no terminating
    // zero still gives a proper string.
    section.Add("vnic_vip", std::string(vnic->Ip, strnlen(vnic->Ip, sizeof(vnic->Ip))));
    section.Add("vnic_mask", std::string(vnic->Mask, strnlen(vnic->Mask, sizeof(vnic->Mask))));
    section.Add("vnic_gw", std::string(vnic->Gateway, strnlen(vnic->Gateway, sizeof(vnic->Gateway))));
    section.Add("vnic_dns", std::string(vnic->DNS, strnlen(vnic->DNS, sizeof(vnic->DNS))));
    // Deleting first lets the one Add serve both a present and an absent section.
    qg_conf.Delete("defaultVNIC");
    qg_conf.Add("defaultVNIC", section);
    // ResetDefaultVnicConf takes a pointer to non-const, so it is given a copy of the caller's
    // const struct.
    VirtualNetInterfaceCardInfo copy = *vnic;
    CBaseConfigStorage::Instance()->ResetDefaultVnicConf(&copy);
    SaveJsonConfFile();
}

int CConfigFile::ReadCurVnicConf(VirtualNetInterfaceCardInfo* vnic)
{
    return CBaseConfigStorage::Instance()->ReadCurVnicConf(vnic);
}

void CConfigFile::SaveCurSkfSelect(const std::string& moduleId)
{
    if (moduleId.empty()) return;
    Guard g(m_ConfLock);
    neb::CJsonObject engine;
    neb::CJsonObject modules;
    if (qgcfg::GetSection(qg_conf, "engineConf", engine) && qgcfg::GetSection(engine, "skfModuleConf", modules)) {
        // modules and engine are copies made by GetSection. The change reaches qg_conf by putting
        // each level back into its parent, innermost first; without both Replace calls it would be
        // lost.
        modules.Update("defaultSelect", moduleId);
        engine.Replace("skfModuleConf", modules);
        qg_conf.Replace("engineConf", engine);
    }
    SaveJsonConfFile();
}

void CConfigFile::SaveCurUpgradeConf()
{
    Guard g(m_ConfLock);
    std::string url = CBaseConfigStorage::Instance()->GetUpgradeUrl();
    TvnWriteLog(V4LOG_INFO, "CConfigFile::SaveCurUpgradeConf update url=%s", url.c_str());
    neb::CJsonObject upgrade;
    // Clear drops whatever the failed call left behind, so an Upgrade member of another type gives
    // way to a fresh object. In an existing object the other keys survive.
    if (!qgcfg::GetSection(qg_conf, "Upgrade", upgrade)) upgrade.Clear();
    SetMember(upgrade, "UpgradeAddr", url);
    SetMember(qg_conf, "Upgrade", upgrade);
    SaveJsonConfFile();
}

void CConfigFile::SaveVelMarModuleConf()
{
    Guard g(m_ConfLock);
    TvnWriteLog(V4LOG_INFO, "CConfigFile::SaveVelMarModuleConf");
    CBaseConfigStorage* base = CBaseConfigStorage::Instance();
    if (base == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "SaveVelMarModuleConf pstPcInfo or pstBaseInfo is null");
        return;
    }
    _st_PCsetInfo pc = base->PCInfoCopy();
    _st_BaseInfo bi = base->BaseInfoCopy();
    // The names are the keys as they stand in the file, odd spellings included. Changing one here
    // would add a new member beside the old one.
    const std::pair<const char*, bool> keys[] = {
        {"enableServiceKeepAlive", pc.bServicekeepalive},
        {"diableWarnHint", pc.bDisableWarnHint},
        {"CheckKeyPassword", pc.bCheckKeyPwd},
        {"showSavePwd", pc.bShowSavePwdButton},
        {"showAutoLogin", pc.bShowAutoLoginButton},
        {"showIpsecCfg", pc.bShowIpsecConf},
        {"enableTerminalId", pc.bEnableTerminalId},
        {"enableTunnelSocketShare", pc.bTunnelSocketShare},
        {"enableTunWriteDirect", pc.bTunWriteDirect},
        {"enableSM4SoftEncrpty", pc.bEnableSM4SoftEncrpty},
        {"enableDebugLevel2", pc.bEnableDebugLevel2},
        {"enableNODelay", pc.bEnableNODelay},
        {"enableIpsecServerDetect", pc.bEnableServerDetect},
        {"ipv6", bi.nIPv6on},
        {"checkKeyEvent", bi.nCheckKeyEvent},
        {"enableConsoleOutputLog", bi.nConsoleOutputLog},
        {"autoDetectSKFMiddleware", bi.bAutoDetectSKFMiddleware},
    };
    neb::CJsonObject module;
    if (qgcfg::GetSection(qg_conf, "VelMarModule", module)) {
        // Works on the existing section, so members not in the table are kept.
        for (const auto& k : keys) SetBoolMember(module, k.first, k.second);
    } else {
        module.Clear();
        for (const auto& k : keys) {
            // A section built from nothing leaves CheckKeyPassword out and gets 16 of the 17 keys;
            // the branch above writes all 17.
            if (strcmp(k.first, "CheckKeyPassword") != 0) module.Add(k.first, k.second, k.second);
        }
    }
    SetMember(qg_conf, "VelMarModule", module);
    SaveJsonConfFile();
}
