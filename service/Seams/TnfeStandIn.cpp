// No capture or filter rules exist without the network filter library: the
// calls keep the redirection port and the permitted-rule list, and log what
// the library would do.
#include "tnfe.h"

#include <TvnLog.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

const int kDefaultCapturePort = 10800;
const int kNotInitialised = -196607;
const int kRuleExists = -196602;
const int kBadRule = -196606;
// Atomic because the port is read and written without the filter lock.
std::atomic<int> g_port{kDefaultCapturePort};

struct FilterState {
    std::mutex lock;
    bool ready = false;
    std::vector<TNFE_NETRULE> rules;
    std::vector<std::string> calls;
};

// The state is created on first use and never deleted, so it stays usable while other static
// objects are destroyed at exit.
FilterState& Filter()
{
    static FilterState* state = new FilterState();
    return *state;
}

// Both ports must be zero or both nonzero: 0-0 and 80-90 pass, 0-90 does not.
bool PortsValid(uint16_t a, uint16_t b) { return (a == 0) == (b == 0); }

}  // namespace

int NC_NatInit(int port)
{
    TvnWriteLog(V4LOG_INFO, "INFO:Linux Start Netcap.");
    if (port == 0) port = kDefaultCapturePort;
    // A port out of range, such as 70000, leaves the earlier port in place, and the call still
    // returns 0.
    if (port >= 1 && port <= 65535) g_port = port;
    return 0;
}

int NC_NatClean()
{
    TvnWriteLog(V4LOG_INFO, "INFO:Linux Clean Netcap.");
    return 0;
}

int NC_NatUpdatePolicy() { return 0; }

int NC_NatPort() { return g_port; }

int TNFE_Init()
{
    FilterState& f = Filter();
    std::lock_guard<std::mutex> g(f.lock);
    f.calls.push_back("Init");
    f.ready = true;
    return 0;
}

int TNFE_Finish()
{
    FilterState& f = Filter();
    std::lock_guard<std::mutex> g(f.lock);
    f.calls.push_back("Finish");
    f.rules.clear();
    f.ready = false;
    return 0;
}

int TNFE_AddNetRule(TNFE_NETRULE* rule)
{
    FilterState& f = Filter();
    std::lock_guard<std::mutex> g(f.lock);
    if (rule == nullptr) return kBadRule;
    // Recorded before the checks, so the call list also shows rejected rules; only a null rule
    // goes unrecorded.
    f.calls.push_back(std::string("AddNetRule ") + rule->szDestIp + " " + rule->szDestMask + " " +
                      std::to_string(rule->nDestStartPort) + "-" + std::to_string(rule->nDestEndPort) + " v" +
                      std::to_string(rule->ipVersion));
    if (rule->ipVersion != 4 && rule->ipVersion != 6) return kBadRule;
    if (!PortsValid(rule->nSourceStartPort, rule->nSourceEndPort) || !PortsValid(rule->nDestStartPort, rule->nDestEndPort)) {
        return kBadRule;
    }
    // Checked after the rule itself, so a bad rule is reported as bad even before TNFE_Init.
    if (!f.ready) return kNotInitialised;
    for (const TNFE_NETRULE& r : f.rules) {
        // The comparison is bytewise and includes padding and unused array space, so callers
        // should zero a rule before filling it for duplicates to be recognised.
        if (memcmp(&r, rule, sizeof(r)) == 0) return kRuleExists;
    }
    f.rules.push_back(*rule);
    return 0;
}

int TNFE_DisableNetWork()
{
    FilterState& f = Filter();
    std::lock_guard<std::mutex> g(f.lock);
    f.calls.push_back("DisableNetWork");
    return f.ready ? 0 : kNotInitialised;
}

int TNFE_EnableNetWork()
{
    FilterState& f = Filter();
    std::lock_guard<std::mutex> g(f.lock);
    f.calls.push_back("EnableNetWork");
    // Only the rules go; the ready flag stays, so rules can be added again without another
    // TNFE_Init, whereas TNFE_Finish requires one.
    f.rules.clear();
    return 0;
}

int TNFE_PermitDNS()
{
    FilterState& f = Filter();
    std::lock_guard<std::mutex> g(f.lock);
    f.calls.push_back("PermitDNS");
    return 0;
}

std::vector<std::string> TnfeStandInCalls()
{
    FilterState& f = Filter();
    std::lock_guard<std::mutex> g(f.lock);
    // The copy is made before the guard releases the lock.
    return f.calls;
}

void TnfeStandInReset()
{
    FilterState& f = Filter();
    std::lock_guard<std::mutex> g(f.lock);
    f.calls.clear();
    f.rules.clear();
    f.ready = false;
}
