// The built-in default document, written when the file cannot be used.
#include <TvnLog.h>

#include "ConfigFile.h"
#include "ConfigLock.h"

namespace {

// One row of engineList. The pointers refer to string literals, so rows need no ownership or
// cleanup.
struct EngineDefault {
    int agrithType;
    const char* showName;
    const char* file;
    const char* id;
    const char* sym;
    const char* asym;
    const char* digest;
    // Chooses the key order in the printed entry: true puts EngineID before EngineFile, false puts
    // it after. The first row therefore prints EngineFile then EngineID, the second the reverse.
    bool idBeforeFile;
};

// BuildEngineConf names its defaultSelect by the id of the second row, so a changed id must be
// changed there too.
const EngineDefault kEngines[] = {
    {1, "RSA SKF引擎", "librsaskfeng.so", "TvnRsaSKFEngine", "2.16.840.1.101.3.4.1.42", "1.2.840.113549.1.1.1",
     "1.3.14.3.2.26", false},
    {2, "国密SKF引擎", "libskfsmeng.so", "Tvn234SKFEngine", "1.2.156.10197.1.104", "1.2.156.10197.1.501",
     "1.2.156.10197.1.401", true},
};

struct ModuleDefault {
    const char* id;
    const char* product;
    const char* skfLib;
};

// The ids are text, not numbers, because MergeModuleEntries compares ModuleID as a string. Rows
// keep this order in skfModuleList, so the default "3" is the second entry.
const ModuleDefault kModules[] = {
    {"4", "龙脉GM3000", "libskflm.so"},
    {"3", "Orvane K3", "libskf_tvnapp.so"},
    {"6", "海泰HT20103", "libskfht.so"},
};

// The value is passed twice because the library's boolean overload takes two bools, which keeps it
// apart from the numeric overloads.
void AddBool(neb::CJsonObject& obj, const char* key, bool value)
{
    obj.Add(key, value, value);
}

// The key names go into the file exactly as spelled in the table, so respelling one changes the
// file format.
neb::CJsonObject BuildVelMarModule()
{
    neb::CJsonObject module;
    const std::pair<const char*, bool> keys[] = {
        {"enableServiceKeepAlive", false},
        {"ipv6", false},
        {"diableWarnHint", false},
        {"checkKeyEvent", true},
        {"CheckKeyPassword", false},
        {"showSavePwd", true},
        {"showAutoLogin", true},
        {"showIpsecCfg", false},
        {"enableConsoleOutputLog", false},
        {"enableTerminalId", false},
        {"enableTunnelSocketShare", false},
        {"enableTunWriteDirect", true},
        {"enableSM4SoftEncrpty", true},
        {"enableDebugLevel2", false},
        {"enableNODelay", false},
        {"autoDetectSKFMiddleware", true},
        {"enableIpsecServerDetect", false},
    };
    for (const auto& k : keys) AddBool(module, k.first, k.second);
    return module;
}

neb::CJsonObject BuildEngineConf()
{
    neb::CJsonObject engineConf;
    engineConf.Add("defaultSelect", std::string("Tvn234SKFEngine"));
    neb::CJsonObject list;
    neb::CJsonObject entry;
    for (const EngineDefault& e : kEngines) {
        // One object serves all rows; without the clear, a row would still carry the keys of the
        // row before it.
        entry.Clear();
        entry.Add("AgrithType", (int32)e.agrithType);
        entry.Add("EngineShowName", std::string(e.showName));
        if (e.idBeforeFile) entry.Add("EngineID", std::string(e.id));
        entry.Add("EngineFile", std::string(e.file));
        if (!e.idBeforeFile) entry.Add("EngineID", std::string(e.id));
        entry.Add("Symmetry", std::string(e.sym));
        entry.Add("Asymmetry", std::string(e.asym));
        entry.Add("Degest", std::string(e.digest));
        // Adding without a key makes the list a JSON array and appends to it.
        list.Add(entry);
    }
    engineConf.Add("engineList", list);

    neb::CJsonObject modules;
    // Must equal the id of a kModules row. MergeEngineChoice later overwrites it with the module
    // the user picks.
    modules.Add("defaultSelect", std::string("3"));
    neb::CJsonObject moduleList;
    for (const ModuleDefault& m : kModules) {
        entry.Clear();
        entry.Add("ModuleID", std::string(m.id));
        entry.Add("ProductName", std::string(m.product));
        // These four keys start as empty strings. MergeModuleEntries fills them in for the chosen
        // module when an update brings values.
        for (const char* key : {"AppName", "ContainerName", "IssuerName", "DevName"}) entry.Add(key, std::string());
        entry.Add("SkfLib", std::string(m.skfLib));
        entry.Add("CertMode", (int32)0);
        entry.Add("HardAlgFlag", (int32)0);
        moduleList.Add(entry);
    }
    modules.Add("skfModuleList", moduleList);
    engineConf.Add("skfModuleConf", modules);
    return engineConf;
}

}  // namespace

// Replaces the document in memory only; the caller holds m_ConfLock and saves. The sections
// Upgrade, VelMarModule, localproxy and engineConf have to be here, since UpdateConfigFile merges
// into a section only when the stored document already has it. No svrconf and no configFileHash
// are written, so a default file starts without gateways and without a digest.
void CConfigFile::BuildDefaultDocument()
{
    qg_conf.Clear();
    AddBool(qg_conf, "AutoRun", true);
    AddBool(qg_conf, "OpenMainPage", false);
    AddBool(qg_conf, "OpenPanel", true);
    AddBool(qg_conf, "OpenDebugLog", false);

    neb::CJsonObject upgrade;
    AddBool(upgrade, "CheckNewVersion", true);
    upgrade.Add("UpgradeAddr", std::string());
    AddBool(upgrade, "RandomWait", false);
    upgrade.Add("WaitTime", (int32)30);
    qg_conf.Update("Upgrade", upgrade);

    qg_conf.Update("VelMarModule", BuildVelMarModule());
    qg_conf.AddEmptySubObject("paltform");

    neb::CJsonObject comm;
    comm.Add("notify_port", (int32)10315);
    comm.Add("svr_port", (int32)10318);
    qg_conf.Update("commport", comm);

    neb::CJsonObject proxy;
    AddBool(proxy, "httpproxy", false);
    proxy.Add("httpproxy_port", (int32)18080);
    AddBool(proxy, "socksproxy", false);
    proxy.Add("socksproxy_port", (int32)11080);
    AddBool(proxy, "nfeproxy", true);
    proxy.Add("nfeproxy_port", (int32)10800);
    AddBool(proxy, "netcap", false);
    proxy.Add("netcap_port", (int32)10800);
    qg_conf.Update("localproxy", proxy);

    qg_conf.Update("engineConf", BuildEngineConf());
}

// Building and saving happen under one hold of the lock, so no other thread sees or saves a
// half-built document. SaveJsonConfFile takes the same lock again, which works because it is
// recursive.
int CConfigFile::InitDefaultConfigFile()
{
    CScopedLock<CMyMutex> g(m_ConfLock);
    BuildDefaultDocument();
    SaveJsonConfFile();
    return 0;
}

// Reads the defaults back through the normal load, so the settings objects receive them the same
// way as from any other file. The result is that of the load. The lock is not held across it,
// because the load calls the settings objects.
int CConfigFile::RestoreDefaultJsonConfFile()
{
    TvnWriteLog(V4LOG_INFO, "CConfigFile::RestoreDefaultJsonConfFile restore default config");
    InitDefaultConfigFile();
    int ret = LoadJsonConfFile();
    if (ret != 0) TvnWriteLog(V4LOG_ERROR, "CConfigFile::RestoreDefaultJsonConfFile failed");
    return ret;
}
