// Fixtures of the IPSec session and IKE driver tests: a scripted IKE library
// in place of the real one, the key's certificates, IPSec settings, IPSec
// gateways and a recording login command.
#ifndef IPSECMODULE_TESTS_IPSECTESTRIG_H
#define IPSECMODULE_TESTS_IPSECTESTRIG_H

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "IPSecAuthServer.h"
#include "IkeModuleCalls.h"

namespace ipsectest {

// Answers the driver's module calls and records them; restores the real
// library when it goes. One at a time.
class ScriptedIke {
public:
    ScriptedIke();
    ~ScriptedIke();

    std::vector<std::string> Calls();  // "init", "start <name>", "stop <name>", "parse", "final", ...
    int Count(const std::string& call);

    int initResult = 0;
    int startResult = 0;
    int natSocket = -1;
    int verifyFlag = -1;
    std::map<std::string, int> tunnelStatus;
    // Runs inside a start, before it answers (a notice the library sends at once).
    std::function<void(const std::string&)> onStart;

    void Record(const std::string& call);

private:
    std::mutex m_lock;
    std::vector<std::string> m_calls;
    IkeModuleApi m_saved;
    IkeCertReader m_savedCerts;
};

// The settings of a run: installation folders, certificate paths and the
// IPSec section (mode configuration or manual with remote networks).
void UseModeConf();
void UseManualConf(const std::vector<std::string>& remoteNets);

// Real SM2 certificates and keys (a root, signing and encryption pairs)
// for the library, served as the key's certificates; false when they
// could not be made.
bool UseRealCertificates();

// An IPSec gateway of the client service and its session.
IPSecAuthServer* AddIPSecGateway(const std::string& id, const std::vector<std::string>& addrs);

// Reads a whole file; empty when it cannot be read.
std::string ReadWhole(const std::string& path);
// The golden file of that name in the tests' folder.
std::string Golden(const std::string& name);

}  // namespace ipsectest

#endif
