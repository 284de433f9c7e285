/*
 * Swaps the IKE library's function table for fakes that answer from fields the test sets, and
 * prepares the settings, certificates and gateways a driver test needs. The fakes are plain
 * functions without a context argument, so they reach the current ScriptedIke through s_ike. Its
 * constructor installs them and its destructor puts the saved table and certificate reader back.
 */
#include "IPSecTestRig.h"

#include <CJsonObject.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "AuthTestKit.h"
#include "BaseConfigStorage.h"
#include "IpsecConfigStorage.h"
#include "qg_testing/TestPaths.h"

namespace ipsectest {

namespace {

// Not owned. The fakes use it unchecked, so no driver thread may still be inside one when the
// ScriptedIke is destroyed.
ScriptedIke* s_ike = nullptr;

std::string Text(const char* s) { return s ? s : ""; }

int FakeInit(char*, dynamic_kernel_callback_t*)
{
    s_ike->Record("init");
    return s_ike->initResult;
}
int FakeFinal()
{
    s_ike->Record("final");
    return 0;
}
int FakeStart(char* name)
{
    s_ike->Record("start " + Text(name));
    // Record has released its lock by now, so the hook may itself use Calls or Count, and it
    // already sees this start.
    if (s_ike->onStart) s_ike->onStart(Text(name));
    return s_ike->startResult;
}
int FakeStop(char* name)
{
    s_ike->Record("stop " + Text(name));
    return 0;
}
int FakeStatus(char* name)
{
    // Status queries leave no record, and a name missing from tunnelStatus answers 0.
    auto it = s_ike->tunnelStatus.find(Text(name));
    return it != s_ike->tunnelStatus.end() ? it->second : 0;
}
int FakeDebug(int, int level, char* file)
{
    s_ike->Record("debug " + std::to_string(level) + " " + Text(file));
    return 0;
}
int FakeEngine(void*, ike_module_load_key, ike_module_load_key, void* arg)
{
    s_ike->Record("engine " + Text(static_cast<char*>(arg)));
    return 0;
}
int FakeLog(ike_module_log_callback)
{
    s_ike->Record("log");
    return 0;
}
int FakeNat() { return s_ike->natSocket; }
void FakeVerify(int flag) { s_ike->verifyFlag = flag; }
int FakeDetect(const char*, const char* remote, int port)
{
    s_ike->Record("detect " + Text(remote) + " " + std::to_string(port));
    return -1;
}
int FakeParse()
{
    s_ike->Record("parse");
    return 0;
}

int FakeCert(int type, char* buf, int* len)
{
    std::string cert = type == 0 ? "ENC-CERT" : "SIGN-CERT";
    // No terminator is copied; the length alone marks the end, 8 for ENC-CERT and 9 for SIGN-CERT.
    memcpy(buf, cert.data(), cert.size());
    *len = (int)cert.size();
    return 0;
}

void Folders()
{
    // Each mkdir makes one level, so /opt/velmar must exist beforehand; a folder already there is
    // fine because the result is ignored.
    mkdir("/opt/velmar/etc", 0755);
    mkdir("/opt/velmar/data", 0755);
    _st_CertInfo* c = CBaseConfigStorage::Instance()->GetGeneralCertInfo();
    snprintf(c->szRootCertPath, sizeof(c->szRootCertPath), "/opt/velmar/etc/root.cer");
    snprintf(c->szEncCertPath, sizeof(c->szEncCertPath), "/opt/velmar/etc/enc.cer");
    snprintf(c->szEncPriKeyPath, sizeof(c->szEncPriKeyPath), "/opt/velmar/etc/enc.key");
    snprintf(c->szSignCertPath, sizeof(c->szSignCertPath), "/opt/velmar/etc/sign.cer");
    snprintf(c->szSignPrikeyPath, sizeof(c->szSignPrikeyPath), "/opt/velmar/etc/sign.key");
}

void Settings(const std::string& json)
{
    Folders();
    neb::CJsonObject section(json);
    // A failed ASSERT returns from this function only, so the calling test is marked failed but
    // runs on.
    ASSERT_EQ(0, CIpsecConfigStorage::Instance()->UpdateDataJson(section, true));
}

}  // namespace

ScriptedIke::ScriptedIke() : m_saved(IkeModule()), m_savedCerts(IkeCertSource())
{
    s_ike = this;
    // Entries match IkeModuleApi by position, so a change to its member order must be mirrored
    // here.
    IkeModule() = IkeModuleApi{FakeInit,  FakeFinal, FakeStart, FakeStop, FakeStatus, FakeDebug,
                               FakeEngine, FakeLog,  FakeNat,   FakeVerify, FakeDetect, FakeParse};
    IkeCertSource() = FakeCert;
}

ScriptedIke::~ScriptedIke()
{
    IkeModule() = m_saved;
    IkeCertSource() = m_savedCerts;
    s_ike = nullptr;
}

void ScriptedIke::Record(const std::string& call)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back(call);
}

std::vector<std::string> ScriptedIke::Calls()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls;
}

int ScriptedIke::Count(const std::string& call)
{
    // Compares whole entries on a copy taken under the lock: "start" does not count "start gw1".
    std::vector<std::string> calls = Calls();
    return (int)std::count(calls.begin(), calls.end(), call);
}

namespace {

const char kRealCertDir[] = "/opt/velmar/etc/ikecerts";

int RealCert(int type, char* buf, int* len)
{
    std::string pem = ReadWhole(std::string(kRealCertDir) + (type == 0 ? "/enc.pem" : "/sign.pem"));
    // On entry *len is the buffer's capacity, on success the size written. A missing, empty or
    // oversized file gives -1 and leaves both outputs untouched.
    if (pem.empty() || (int)pem.size() > *len) return -1;
    memcpy(buf, pem.data(), pem.size());
    *len = (int)pem.size();
    return 0;
}

}  // namespace

bool UseRealCertificates()
{
    Folders();
    mkdir(kRealCertDir, 0755);
    std::string cmd = std::string("sh ") + QG_IKE_CERT_SCRIPT + " " + kRealCertDir + " > /dev/null 2>&1";
    if (system(cmd.c_str()) != 0) return false;
    // Overrides three of the paths Folders has just set. UseModeConf and UseManualConf run Folders
    // again, so call them before this function, not after.
    _st_CertInfo* c = CBaseConfigStorage::Instance()->GetGeneralCertInfo();
    snprintf(c->szRootCertPath, sizeof(c->szRootCertPath), "%s/root.pem", kRealCertDir);
    snprintf(c->szEncPriKeyPath, sizeof(c->szEncPriKeyPath), "%s/enc.key", kRealCertDir);
    snprintf(c->szSignPrikeyPath, sizeof(c->szSignPrikeyPath), "%s/sign.key", kRealCertDir);
    // A ScriptedIke built later would replace this reader with FakeCert, so create it first.
    IkeCertSource() = RealCert;
    return true;
}

void UseModeConf() { Settings(R"({"modeConf": true, "ikeEncAlg": "sm4"})"); }

void UseManualConf(const std::vector<std::string>& remoteNets)
{
    std::string list;
    for (const std::string& n : remoteNets) list += (list.empty() ? "\"" : ",\"") + n + "\"";
    Settings(R"({"modeConf": false, "ikeEncAlg": "sm4", "ManualConf": {"Vnic": {"virtualIp": "10.8.0.5",
        "mask": "255.255.255.0", "dns": "10.8.0.53"}, "remote-net-list": [)" + list + "]}}");
}

IPSecAuthServer* AddIPSecGateway(const std::string& id, const std::vector<std::string>& addrs)
{
    authtest::AddGateway(id, SVC_IPSEC, addrs);
    return dynamic_cast<IPSecAuthServer*>(CAuthClientService::Instance()->GetAuthServerByID(id));
}

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A missing golden file reads as an empty string, just like an empty one.
std::string Golden(const std::string& name) { return ReadWhole(std::string(QG_IPSEC_GOLDEN_DIR) + "/" + name); }

}  // namespace ipsectest
