/*
 * Plays the host program for the service library's tests: it lays out a temporary installation,
 * starts the service in it and fills the records the tests pass in. EmbeddedStart does the work
 * once per process, writing the configuration and copying the engine and device library before it
 * calls qg_init, and keeps the result and folders. HostDeviceLibrary and HostServiceLog go through
 * it, so calling either first triggers the start. HostClient merely looks up functions in the
 * shared Library. The record builders hold no state.
 */
#include "ServiceHost.h"

#include <qg_testing/GatewaySim.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include "qg_testing/TestPaths.h"

namespace servicehosttest {

namespace {

// The default configuration's SM2 engine and its selected module's library.
const char* const kEngineFile = "libskfsmeng.so";
// Used as the name of the copied file, as SkfLib in the configuration and in HostDeviceLibrary's
// path; the three must agree.
const char* const kDefaultModuleLib = "libskf_tvnapp.so";

// The engine is looked for in lib/ beside the configuration folder (etc/),
// the module's library in lib/ below the module folder.
std::string EngineDir(const SEmbeddedStart& s) { return s.hostRoot + "/conf/lib/"; }
// moduleDir already ends in "/", hostRoot does not: a root /tmp/qg-host-a1B2c3 gives
// /tmp/qg-host-a1B2c3/app/lib/ here and /tmp/qg-host-a1B2c3/conf/lib/ above.
std::string DeviceDir(const SEmbeddedStart& s) { return s.moduleDir + "lib/"; }

// The device's state lives in its library: the test seeds the copy the
// engine loads (HostDeviceLibrary), never the build's own file.
bool InstallHostDevice(const SEmbeddedStart& s)
{
    const std::string cmd = "mkdir -p " + EngineDir(s) + " " + DeviceDir(s) + " && cp " + QG_SKF_ENGINE_PATH + " " +
                            EngineDir(s) + kEngineFile + " && cp " + QG_SOFTSKF_PATH + " " + DeviceDir(s) +
                            kDefaultModuleLib;
    return system(cmd.c_str()) == 0;
}

// The host's configuration: the SM2 engine on the default module, and one
// gateway that no other place names.
bool WriteHostConfig(const SEmbeddedStart& s)
{
    // Each defaultSelect must repeat the id of an entry in its own list: EngineID, ModuleID or
    // svr_id.
    const std::string text = std::string(R"({"engineConf": {"defaultSelect": "Tvn234SKFEngine",
            "engineList": [{"AgrithType": 2, "EngineShowName": "sm2", "EngineID": "Tvn234SKFEngine",
                "EngineFile": ")") + kEngineFile + R"(", "Symmetry": "1.2.156.10197.1.104",
                "Asymmetry": "1.2.156.10197.1.501", "Degest": "1.2.156.10197.1.401"}],
            "skfModuleConf": {"defaultSelect": "3", "skfModuleList": [{"ModuleID": "3", "ProductName": "K3",
                "AppName": "", "ContainerName": "", "IssuerName": "", "DevName": "",
                "SkfLib": ")" + kDefaultModuleLib + R"(", "CertMode": 0, "HardAlgFlag": 0}]}},
        "svrconf": {"defaultSelect": ")" + kFileGatewayId + R"(", "svrList": [{"svr_id": ")" +
                            kFileGatewayId + R"(", "alias": ")" + kFileGatewayName +
                            R"(", "protocol": "ssl", "addrList": [{"ip": "127.0.0.1", "port": 1}]}]}})";
    const std::string path = s.cfgDir + "qg_config.json";
    // The temporary stream closes at the end of this statement, so the text is written out before
    // chmod and before the service reads it.
    std::ofstream(path) << text;
    return chmod(path.c_str(), 0600) == 0;
}

}  // namespace

// Loaded at the first call and shared from then on. If loading failed, the handle is null and each
// Get returns null.
CServiceLibrary& Library()
{
    static CServiceLibrary lib;
    return lib;
}

SHostClient HostClient()
{
    const CServiceLibrary& lib = Library();
    // The order must follow SHostClient's members. logout, fd and close share the type HandleFn,
    // so the compiler would not notice a swap among them.
    return {lib.Get<LoginFn>("qg_login"),      lib.Get<HandleFn>("qg_logout"),   lib.Get<ConnectFn>("qg_tls_connect"),
            lib.Get<ReadFn>("qg_tls_read"),   lib.Get<WriteFn>("qg_tls_write"), lib.Get<HandleFn>("qg_get_fd"),
            lib.Get<HandleFn>("qg_tls_close")};
}

const SEmbeddedStart& EmbeddedStart()
{
    // Each early return leaves result at -1, as does a library without qg_init. The static keeps
    // that outcome, so a failed start is not tried again.
    static SEmbeddedStart started = [] {
        SEmbeddedStart out;
        // A writable array, because mkdtemp replaces the X characters in place.
        char base[] = "/tmp/qg-host-XXXXXX";
        if (mkdtemp(base) == nullptr) return out;
        const std::string root = base;
        out.hostRoot = root;
        out.moduleDir = root + "/app/";
        out.cfgDir = root + "/conf/etc/";
        out.logDir = root + "/log/";
        SHostInitConf conf;
        memset(&conf, 0, sizeof(conf));
        snprintf(conf.szModuleDir, sizeof(conf.szModuleDir), "%s/app", root.c_str());
        snprintf(conf.szConfFileDir, sizeof(conf.szConfFileDir), "%s/conf/etc", root.c_str());
        snprintf(conf.szLogDir, sizeof(conf.szLogDir), "%s", out.logDir.c_str());
        if (system(("mkdir -p " + out.moduleDir + " " + out.cfgDir + " " + out.logDir).c_str()) != 0) return out;
        // In place before the start, which reads the configuration and the
        // engine settings.
        if (!WriteHostConfig(out) || !InstallHostDevice(out)) return out;
        auto init = Library().Get<InitFn>("qg_init");
        if (init != nullptr) out.result = init(&conf);
        return out;
    }();
    return started;
}

void* HostDeviceLibrary()
{
    if (EmbeddedStart().result != 0) return nullptr;
    // The same path as the engine's: one device in the process.
    return dlopen((DeviceDir(EmbeddedStart()) + kDefaultModuleLib).c_str(), RTLD_NOW);
}

std::string HostServiceLog()
{
    // Read afresh at each call, so later calls see later lines; a log that cannot be opened gives
    // an empty string.
    std::ifstream f(EmbeddedStart().logDir + "VelMarServiceRunLog.txt", std::ios::binary);
    std::ostringstream text;
    text << f.rdbuf();
    return text.str();
}

std::vector<std::string> HostGatewayArgs()
{
    std::vector<std::string> args = qg_testing::CGatewaySim::TlcpArgs();
    // Returned without the folder option, since callers take an empty list as the sign to skip.
    if (args.empty()) return args;
    // The process id keeps test programs running side by side in separate folders, while every
    // call in one process gets the same one.
    static const std::string dir = "/tmp/qg-host-sm2-" + std::to_string(getpid());
    args.insert(args.end(), {"--sm2-dir", dir});
    return args;
}

SHostGateway HostGateway(const char* id, const std::string& host, int port)
{
    SHostGateway gw;
    // Clears ipVersion and resv too, which are not set below. Longer texts are cut to fit: vpn_id
    // keeps 47 characters, but vpn_name only 42 of the id after "host ".
    memset(&gw, 0, sizeof(gw));
    snprintf(gw.vpn_id, sizeof(gw.vpn_id), "%s", id);
    snprintf(gw.vpn_name, sizeof(gw.vpn_name), "host %s", id);
    gw.nPortocol = 1;  // SSL gateway
    snprintf(gw.szHost, sizeof(gw.szHost), "%s", host.c_str());
    gw.nPort = static_cast<uint16_t>(port);
    return gw;
}

SHostCredential HostPassword(const char* password)
{
    SHostCredential cred;
    memset(&cred, 0, sizeof(cred));
    // 2 selects the password login. For a certificate login the device test changes this to 1 and
    // puts the PIN in szUserName.
    cred.nAuthType = 2;
    snprintf(cred.szUserName, sizeof(cred.szUserName), "alice");
    snprintf(cred.szPassword, sizeof(cred.szPassword), "%s", password);
    return cred;
}

SHostDestination HostDestination(const char* addr, int port)
{
    SHostDestination d;
    memset(&d, 0, sizeof(d));
    snprintf(d.strServiceAddr, sizeof(d.strServiceAddr), "%s", addr);
    // The port must lie within 0 to 65535, as the cast would wrap 65536 to 0. Both protocol fields
    // stay zero.
    d.nServicePort = static_cast<uint16_t>(port);
    return d;
}

}  // namespace servicehosttest
