/*
 * Holds the general client settings: start options, ports, certificate paths, the default virtual
 * interface and feature switches. LoadBaseConfig fills them from the JSON document through the
 * section loaders, and getters on other threads read them under one mutex. Loaders and setters
 * take that mutex again while a caller already holds it, so it has to be re-entrant. Work that
 * leaves this storage during a load, such as the autorun script and the client service's hooks, is
 * put off until the lock is released.
 */
#include "BaseConfigStorage.h"

#include <TvnLog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CJsonObject.hpp"
#include "ConfigFile.h"
#include "ConfigHooks.h"
#include "ConfigLock.h"
#include "ConfigText.h"
#include "Execve.h"

namespace {

const char* kAutoRunScript = "/opt/velmar/bin/autorun.sh";
typedef CScopedLock<CMyMutex> Guard;

const char* BoolText(bool on)
{
    return on ? "true" : "false";
}

// Goes through a local variable, so a key that is missing or cannot be read as a bool leaves the
// field as it was.
void ReadBool(neb::CJsonObject& section, const char* key, bool& field)
{
    bool value;
    if (section.Get(key, value)) field = value;
}

// A port outside 1-65535 is refused: the old value stays.
void ReadPort(neb::CJsonObject& section, const char* key, int32_t& field)
{
    int32_t value;
    if (!section.Get(key, value)) return;
    // Both ends are included: 1 and 65535 are stored, while 0 and 65536 are logged and dropped.
    if (value >= 1 && value <= 65535) {
        field = value;
    } else {
        TvnWriteLog(V4LOG_ERROR, "CBaseConfigStorage commport %s %d is not a port (1-65535), keeping %d", key, value,
                    field);
    }
}

void ReadText(neb::CJsonObject& section, const char* key, std::string& field)
{
    std::string value;
    if (section.Get(key, value)) field = value;
}

// A section that is an object, or an empty wrapper.
neb::CJsonObject Section(neb::CJsonObject& doc, const char* key)
{
    // An array or a missing key becomes an empty object, so the callers can read keys from the
    // result without a test: each Get just fails and the old settings stay.
    neb::CJsonObject section;
    if (!doc.Get(key, section) || section.IsArray()) section.Clear();
    return section;
}

}  // namespace

CBaseConfigStorage* CBaseConfigStorage::Instance()
{
    static CMyMutex createLock;
    static CBaseConfigStorage* self = nullptr;
    Guard g(createLock);
    // The pointer is tested under its own lock on each call, so two first callers cannot create
    // two objects, and a failed allocation is tried again on the next call.
    if (self == nullptr) self = new (std::nothrow) CBaseConfigStorage();
    return self;
}

_st_BaseInfo CBaseConfigStorage::BaseInfoCopy()
{
    // The return value is copied before the guard is destroyed, so the caller gets a record that
    // no update has half written.
    Guard g(m_mutex);
    return m_stGeneral.stBaseInfo;
}

_st_PCsetInfo CBaseConfigStorage::PCInfoCopy()
{
    Guard g(m_mutex);
    return m_stGeneral.stPCsetInfo;
}

_st_CertInfo CBaseConfigStorage::CertInfoCopy()
{
    Guard g(m_mutex);
    return m_stGeneral.stCertInfo;
}

void CBaseConfigStorage::setGeneralInfoUpdateFlag(bool on)
{
    Guard g(m_mutex);
    m_stGeneral.isUpdate = on;
}

// Each use defines one bool getter that evaluates expr under the lock. The macro is undefined
// after the list so that the name does not leak into later code.
#define QG_LOCKED_GETTER(name, expr) \
    bool CBaseConfigStorage::name()  \
    {                                \
        Guard g(m_mutex);            \
        return expr;                 \
    }
QG_LOCKED_GETTER(IsDisableWarnHint, m_stGeneral.stPCsetInfo.bDisableWarnHint)
QG_LOCKED_GETTER(IsShowMainPage, m_stGeneral.stBaseInfo.nIsOpenMainPage)
QG_LOCKED_GETTER(IsIPv6On, m_stGeneral.stBaseInfo.nIPv6on)
QG_LOCKED_GETTER(IsEnableConsoleOutputLog, m_stGeneral.stBaseInfo.nConsoleOutputLog)
QG_LOCKED_GETTER(IsClearSpiRule, m_stGeneral.stPCsetInfo.bIsClearSpiRule)
QG_LOCKED_GETTER(IsOpenDebugLog, m_stGeneral.stBaseInfo.nIsOpenDebugLog)
QG_LOCKED_GETTER(IsEnableDebugLevel2, m_stGeneral.stPCsetInfo.bEnableDebugLevel2)
QG_LOCKED_GETTER(IsEnableNODelay, m_stGeneral.stPCsetInfo.bEnableNODelay)
QG_LOCKED_GETTER(IsEnableSM4SoftEncrpty, m_stGeneral.stPCsetInfo.bEnableSM4SoftEncrpty)
QG_LOCKED_GETTER(IsTunWriteDirect, m_stGeneral.stPCsetInfo.bTunWriteDirect)
#undef QG_LOCKED_GETTER

std::string CBaseConfigStorage::GetUpgradeUrl()
{
    Guard g(m_mutex);
    return m_stGeneral.stBaseInfo.szUpdateURL;
}

void CBaseConfigStorage::SetUpgradeUrl(const char* url)
{
    if (url == nullptr) return;
    Guard g(m_mutex);
    qgcfg::CopyField(m_stGeneral.stBaseInfo.szUpdateURL, url);
}

// Unlike ReadPort, this accepts 0. A refused port leaves the stored one unchanged.
int CBaseConfigStorage::SetDownLoadPort(int port)
{
    if (port < 0 || port > 65535) {
        TvnWriteLog(V4LOG_ERROR, "CBaseConfigStorage::SetDownLoadPort invalid port =%d", port);
        return -1;
    }
    Guard g(m_mutex);
    m_stGeneral.stBaseInfo.nDownLoadPort = port;
    return 0;
}

int CBaseConfigStorage::GetDownLoadPort()
{
    Guard g(m_mutex);
    return m_stGeneral.stBaseInfo.nDownLoadPort;
}

// An address without a scheme is treated as http. The first colon ends the scheme, and a second
// one, if present, starts the port: "host:8090/up" gains the http scheme, the text after the
// second colon is "8090/up", and the cut at the slash leaves 8090. Without a port the scheme
// decides, 80 or 443. An empty address gives 0, which AppGetUpgradeServerPort replaces.
uint16_t CBaseConfigStorage::GetUpgradeServerPort()
{
    std::string url = GetUpgradeUrl();
    if (url.empty()) return 0;
    std::string port = "80";
    if (url.compare(0, 4, "http") != 0) url = "http://" + url;
    if (url.compare(0, 5, "https") == 0) port = "443";
    std::string rest = url.substr(url.find(':') + 1);
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        rest = rest.substr(colon + 1);
        port = rest.substr(0, rest.find('/'));
    }
    return (uint16_t)strtoul(port.c_str(), nullptr, 10);
}

void CBaseConfigStorage::SetDebugLevel2Flag(bool on)
{
    Guard g(m_mutex);
    m_stGeneral.stPCsetInfo.bEnableDebugLevel2 = on;
}

// Returns true only when the value really changed. With save off, the flag changes but the
// configuration file is not told and nothing is logged. The flag is a reference to a stored field,
// so it is compared and set under the lock. logFormat needs exactly one %s, for "true" or "false".
bool CBaseConfigStorage::ChangeFlag(bool& flag, bool value, bool save, const char* logFormat)
{
    {
        Guard g(m_mutex);
        if (flag == value) return false;
        flag = value;
    }
    if (save) {
        CConfigFile* conf = CConfigFile::Instance();
        if (conf != nullptr) {
            conf->ConfHasUpdated();
            conf->SetNeedNotifyUI();
        }
        TvnWriteLog(V4LOG_INFO, logFormat, BoolText(value));
    }
    return true;
}

void CBaseConfigStorage::UpdConfForShowSavePwdButton(bool value, bool save)
{
    ChangeFlag(m_stGeneral.stPCsetInfo.bShowSavePwdButton, value, save, "UpdConfForShowSavePwdButton update to %s");
}

void CBaseConfigStorage::UpdConfForShowAutoLoginButton(bool value, bool save)
{
    ChangeFlag(m_stGeneral.stPCsetInfo.bShowAutoLoginButton, value, save, "bShowAutoLoginButton update to %s");
}

void CBaseConfigStorage::UpdConfForShowKeyAuthTab(bool value, bool save)
{
    _st_PCsetInfo& pc = m_stGeneral.stPCsetInfo;
    Guard g(m_mutex);
    // Returns before the default type is touched, so hiding a tab that is already hidden does not
    // reset a type chosen since. The guard above makes the type and the flag change as one step
    // for other threads.
    if (pc.bShowKeyAuthTab == value) return;
    if (!value) pc.nDefaultAuthType = 2;
    ChangeFlag(pc.bShowKeyAuthTab, value, save, "UpdConfForShowKeyAuthTab update to %s");
}

void CBaseConfigStorage::UpdConfForShowPwdAuthTab(bool value, bool save)
{
    _st_PCsetInfo& pc = m_stGeneral.stPCsetInfo;
    Guard g(m_mutex);
    if (pc.bShowPwdAuthTab == value) return;
    // Hiding this tab sets type 1, where hiding the key tab sets 2; showing either leaves the type
    // alone. If both are hidden in turn, the later call decides.
    if (!value) pc.nDefaultAuthType = 1;
    ChangeFlag(pc.bShowPwdAuthTab, value, save, "UpdConfForShowPwdAuthTab update to %s");
}

int CBaseConfigStorage::SetAutoRun(bool on)
{
    // Serves only the log lines. The script itself gets its path and the argument from argv, which
    // must end with a null pointer.
    char cmd[256];
    snprintf(cmd, sizeof(cmd), "%s %s", kAutoRunScript, on ? "1" : "0");
    TvnWriteLog(V4LOG_INFO, "SetAutoRun sh cmd %s", cmd);
    char arg[2] = {on ? '1' : '0', '\0'};
    char* const argv[] = {const_cast<char*>(kAutoRunScript), arg, nullptr};
    int status = v4_execve(kAutoRunScript, argv, nullptr);
    if (status == 0) return 0;
    TvnWriteLog(V4LOG_ERROR, "system call %s failed!", cmd);
    if (status == kExecveTimedOut)
        TvnWriteLog(V4LOG_ERROR, "%s did not end within %d s, killed", kAutoRunScript, kExecveDeadlineMs / 1000);
    return -1;
}

int CBaseConfigStorage::LoadBaseConfig(neb::CJsonObject& doc, bool update)
{
    bool autoRun;
    // Read into a local before the lock, because the value is needed again after the lock is
    // released, when the script runs.
    bool hasAutoRun = doc.Get("AutoRun", autoRun);
    neb::CJsonObject module = Section(doc, "VelMarModule");
    {
        Guard g(m_mutex);
        _st_BaseInfo& base = m_stGeneral.stBaseInfo;
        if (hasAutoRun) {
            base.nIsAutoRun = autoRun;
            TvnWriteLog(V4LOG_INFO, "CBaseConfigStorage SetAutoRun isAutoRun %s", BoolText(autoRun));
        }
        ReadBool(doc, "OpenMainPage", base.nIsOpenMainPage);
        ReadBool(doc, "OpenPanel", base.nIsOpenPanel);
        // Get writes straight into the setting, and the log level follows at once. Without the key
        // both stay as they are.
        if (doc.Get("OpenDebugLog", base.nIsOpenDebugLog)) {
            V4LOG_SetLogLevel(base.nIsOpenDebugLog ? V4LOG_DEBUG : V4LOG_INFO);
        }
        std::string url;
        if (Section(doc, "Upgrade").Get("UpgradeAddr", url)) qgcfg::CopyField(base.szUpdateURL, url);
        neb::CJsonObject vnic = Section(doc, "defaultVNIC");
        if (!vnic.IsEmpty()) UpdateDefaultVnic(vnic, update);
        neb::CJsonObject cert = Section(doc, "Cert");
        // Called even when the Cert section is missing, unlike the interface section above:
        // LoadCertConf then fills in the default file names.
        LoadCertConf(cert, update);
        neb::CJsonObject comm = Section(doc, "commport");
        ReadPort(comm, "notify_port", base.nUIStateSvcPort);
        ReadPort(comm, "svr_port", base.nUIMgrPort);
        LoadPlatform(doc);
        LoadVelMarModule(module);
    }
    // The script and the client service's switches run without the lock:
    // readers on other threads must not wait for them.
    if (hasAutoRun) SetAutoRun(autoRun);
    // The keys say "disable" and the hooks "enable", so the value is turned round: true calls the
    // hook with false. Without the key the hook is not called.
    bool off;
    if (module.Get("disableEventLoop", off) && ConfigHooks().setEnableEventLoop) ConfigHooks().setEnableEventLoop(!off);
    if (module.Get("disableUINotify", off) && ConfigHooks().setEnableUINotify) ConfigHooks().setEnableUINotify(!off);
    return 0;
}

void CBaseConfigStorage::LoadPlatform(neb::CJsonObject& doc)
{
    neb::CJsonObject present;
    // Presence is tested apart, since Section gives the same empty result for a missing key and an
    // empty one. The second spelling is read only when the first is absent.
    neb::CJsonObject section = Section(doc, doc.Get("platform", present) ? "platform" : "paltform");
    QG_Platform& p = m_stGeneral.stBaseInfo.mPlatform;
    ReadText(section, "arch", p.strArch);
    ReadText(section, "os", p.strOSName);
    ReadText(section, "os_version", p.strOSVersion);
}

// Runs under the lock of LoadBaseConfig and takes none itself. The keys must match the
// configuration text letter for letter, diableWarnHint included; a key that is not found keeps its
// current value.
void CBaseConfigStorage::LoadVelMarModule(neb::CJsonObject& module)
{
    _st_BaseInfo& base = m_stGeneral.stBaseInfo;
    _st_PCsetInfo& pc = m_stGeneral.stPCsetInfo;
    ReadBool(module, "enableServiceKeepAlive", pc.bServicekeepalive);
    ReadBool(module, "ipv6", base.nIPv6on);
    ReadBool(module, "diableWarnHint", pc.bDisableWarnHint);
    ReadBool(module, "checkKeyEvent", base.nCheckKeyEvent);
    ReadBool(module, "CheckKeyPassword", pc.bCheckKeyPwd);
    ReadBool(module, "showSavePwd", pc.bShowSavePwdButton);
    ReadBool(module, "showAutoLogin", pc.bShowAutoLoginButton);
    ReadBool(module, "showIpsecCfg", pc.bShowIpsecConf);
    ReadBool(module, "autoDetectSKFMiddleware", base.bAutoDetectSKFMiddleware);
    ReadBool(module, "enableConsoleOutputLog", base.nConsoleOutputLog);
    ReadBool(module, "enableTerminalId", pc.bEnableTerminalId);
    ReadBool(module, "enableTunnelSocketShare", pc.bTunnelSocketShare);
    ReadBool(module, "enableTunWriteDirect", pc.bTunWriteDirect);
    ReadBool(module, "enableSM4SoftEncrpty", pc.bEnableSM4SoftEncrpty);
    ReadBool(module, "enableDebugLevel2", pc.bEnableDebugLevel2);
    ReadBool(module, "enableNODelay", pc.bEnableNODelay);
    ReadBool(module, "enableIpsecServerDetect", pc.bEnableServerDetect);
}

int CBaseConfigStorage::LoadCertConf(neb::CJsonObject& cert, bool)
{
    // Ties a JSON key to its default file name and, by a pointer to member, to the path field it
    // fills, so one loop serves all the paths.
    struct Entry {
        const char* key;
        const char* fallback;
        char (_st_CertInfo::*field)[260];
    };
    static const Entry entries[] = {
        {"encCertPath", "certenc.cer", &_st_CertInfo::szEncCertPath},
        {"rootCertPath", "certroot.cer", &_st_CertInfo::szRootCertPath},
        {"encPriKeyPath", "keyenc.key", &_st_CertInfo::szEncPriKeyPath},
        {"sigCertPath", "certsig.cer", &_st_CertInfo::szSignCertPath},
        {"sigPriKeyPath", "keysig.key", &_st_CertInfo::szSignPrikeyPath},
    };
    // Starts from a fresh record, so a missing key gives the default name and not the path of an
    // earlier load. Without sigCertPath, for instance, the path is made from certsig.cer. The
    // finished record is stored in one assignment, so readers never see old and new paths mixed.
    _st_CertInfo rebuilt;
    for (const Entry& e : entries) {
        std::string name;
        if (!cert.Get(e.key, name)) name = e.fallback;
        char cut[260];
        qgcfg::CopyField(cut, name);
        qgcfg::CopyField(rebuilt.*e.field, qgcfg::CfgPath(cut));
    }
    Guard g(m_mutex);
    m_stGeneral.stCertInfo = rebuilt;
    return 0;
}

// Replaces only the fields whose keys are present; a section with just vnic_dns leaves the
// address, mask and gateway alone.
int CBaseConfigStorage::UpdateDefaultVnic(neb::CJsonObject& section, bool)
{
    Guard g(m_mutex);
    VirtualNetInterfaceCardInfo& v = m_stGeneral.m_DefaultVNIC;
    std::string text;
    if (section.Get("vnic_vip", text)) qgcfg::CopyField(v.Ip, text);
    if (section.Get("vnic_mask", text)) qgcfg::CopyField(v.Mask, text);
    if (section.Get("vnic_gw", text)) qgcfg::CopyField(v.Gateway, text);
    if (section.Get("vnic_dns", text)) qgcfg::CopyField(v.DNS, text);
    return 0;
}

int CBaseConfigStorage::ReadCurVnicConf(VirtualNetInterfaceCardInfo* out)
{
    // A null pointer also returns 0, so the result does not tell whether anything was copied.
    if (out == nullptr) return 0;
    Guard g(m_mutex);
    *out = m_stGeneral.m_DefaultVNIC;
    return 0;
}

int CBaseConfigStorage::ResetDefaultVnicConf(VirtualNetInterfaceCardInfo* in)
{
    if (in == nullptr) return 0;
    Guard g(m_mutex);
    m_stGeneral.m_DefaultVNIC = *in;
    return 0;
}

int CBaseConfigStorage::UpdateEngineInfo(neb::CJsonObject& engineConf, bool update)
{
    // The engine section is not kept here: it goes to the hook, whose result is passed on. With no
    // hook set the result is 0 and the section stays unread.
    if (ConfigHooks().parseEngineConf) return ConfigHooks().parseEngineConf(engineConf, update);
    return 0;
}

bool IsDebugLevel()
{
    return CBaseConfigStorage::Instance()->IsOpenDebugLog();
}

bool IsEnableDebugLevel2()
{
    return CBaseConfigStorage::Instance()->IsEnableDebugLevel2();
}

bool IsEnableNODelay()
{
    return CBaseConfigStorage::Instance()->IsEnableNODelay();
}

uint16_t AppGetUpgradeServerPort()
{
    uint16_t port = CBaseConfigStorage::Instance()->GetUpgradeServerPort();
    // A port of 0, as for an empty upgrade address, is replaced by 8090, so callers do not get 0.
    return port != 0 ? port : 8090;
}
