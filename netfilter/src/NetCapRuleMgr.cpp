/*
 * Keeps a nat chain that redirects chosen outgoing TCP connections to a local port, and rebuilds
 * it from the rule file on request. StartCap lays an empty chain with its OUTPUT hook and starts
 * the thread, whose loop in Svc calls RunPass for the requests gathered so far. Work on the chain
 * is serialized by m_cmdLock, the request flags by the lock in CRebuildSync, and the proxy fields
 * by m_fieldLock. StopCap removes the chain but leaves the loop waiting, so a later StartCap
 * reuses it.
 */
#include "NetCapRuleMgr.h"

#include "AddressCheck.h"
#include "CommandRunner.h"
#include "RuleFileLine.h"

#include <TvnLog.h>

#include <condition_variable>
#include <fstream>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

const char* NetCapRuleChain = "AuthGatewayNetCapRule";

namespace {

using tnfe::CArgv;
using tnfe::RunCommand;
using tnfe::RunLogged;

// The rebuild thread's wake-up. A request made while a pass runs is kept
// in pending, so it is served by one more pass instead of being lost.
// Never destroyed: the rebuild thread still waits on it at process exit.
struct CRebuildSync {
    // Guards the flags below; both condition variables are used with it.
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    // Set to 1 by the caller that enters the rebuild loop, and not reset, since that loop has no
    // exit.
    int busy = 0;
    // Set by StartCap; without it Svc refuses to become the loop.
    bool started = false;
    bool pending = false;
    // True while RunPass works without the lock. pending is already false by then, so WaitRebuilt
    // has to test both.
    bool passRunning = false;
};

CRebuildSync& Sync()
{
    static CRebuildSync* sync = new CRebuildSync();
    return *sync;
}

// A chain hooked many times by crashed runs is unhooked this many times.
const int kMaxStaleHooks = 64;

std::string ChooseFolder()
{
    for (const char* folder : {"/sbin", "/bin", "/usr/sbin"}) {
        // The first executable match wins. With no match the fallback folder is used all the same,
        // and the commands then fail to start.
        std::string path = std::string(folder) + "/iptables";
        if (access(path.c_str(), X_OK) == 0) return folder;
    }
    return "/usr/sbin";
}

}  // namespace

CNetCapRuleMgr::CNetCapRuleMgr() : m_cmdFolder(ChooseFolder()) {}

CNetCapRuleMgr* CNetCapRuleMgr::Instance()
{
    // Deliberately not destroyed, as the rebuild thread may still use the object while the process
    // exits.
    static CNetCapRuleMgr* self = new CNetCapRuleMgr();
    return self;
}

const char* CNetCapRuleMgr::RuleFilePath() { return "/opt/velmar/etc/socks.cfg"; }

std::string CNetCapRuleMgr::IptablesPath() const { return m_cmdFolder + "/iptables"; }

int CNetCapRuleMgr::StartCap(int port)
{
    {
        std::lock_guard<std::mutex> g(m_cmdLock);
        // Leftovers of an earlier run go first, so capture starts from an empty chain.
        CleanIptRule();
        InitIptBaseRule();
    }
    // A port out of range leaves the previous one in place: 70000 is ignored, 10800 is stored.
    if (port >= 1 && port <= 65535) m_forwardPort = static_cast<unsigned short>(port);
    CRebuildSync& s = Sync();
    bool running;
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.started = true;
        // Set before the thread exists, so a WaitRebuilt right after StartCap blocks until the
        // first pass is done.
        s.pending = true;
        running = s.busy > 0;
        if (running) s.wake.notify_all();
    }
    if (!running && Start() != 0) {
        TvnWriteLog(V4LOG_ERROR, "NetCapRule: rebuild thread not started.");
        std::lock_guard<std::mutex> g(s.lock);
        // No thread will serve the request, so it is withdrawn; otherwise WaitRebuilt would wait
        // for ever.
        s.pending = false;
        s.idle.notify_all();
    }
    return 0;
}

int CNetCapRuleMgr::StopCap()
{
    std::lock_guard<std::mutex> g(m_cmdLock);
    return CleanIptRule();
}

// Serves as both thread body and request call. The first caller after StartCap takes over the loop
// and does not return; while the loop exists, other callers just set pending, wake it and get 0.
int CNetCapRuleMgr::Svc()
{
    CRebuildSync& s = Sync();
    std::unique_lock<std::mutex> l(s.lock);
    if (s.busy > 0) {
        s.pending = true;
        s.wake.notify_all();
        return 0;
    }
    if (!s.started) {
        TvnWriteLog(V4LOG_WARN, "NetCapRule: capture not started, no rebuild.");
        return 0;
    }
    s.busy = 1;
    for (;;) {
        // Cleared under the lock before the pass, so a request arriving during the pass sets it
        // again and the wait below returns at once. Several such requests merge into one further
        // pass.
        s.pending = false;
        s.passRunning = true;
        // Released for the pass because iptables may take seconds, and requesters need this lock.
        l.unlock();
        RunPass();
        l.lock();
        s.passRunning = false;
        s.idle.notify_all();
        s.wake.wait(l, [&s] { return s.pending; });
    }
}

void CNetCapRuleMgr::WaitRebuilt()
{
    CRebuildSync& s = Sync();
    std::unique_lock<std::mutex> l(s.lock);
    s.idle.wait(l, [&s] { return !s.pending && !s.passRunning; });
}

void CNetCapRuleMgr::RunPass()
{
    std::lock_guard<std::mutex> g(m_cmdLock);
    if (CheckIptBaseRule() != 0) {
        TvnWriteLog(V4LOG_INFO, "Rebuild AuthNetCap Base Rule.");
        CleanIptRule();
        InitIptBaseRule();
    }
    CheckDefaultGw();
    m_rules.clear();
    // The file is read before the chain is flushed, which keeps the time without rules short. If
    // it cannot be opened, m_rules stays empty and the chain ends up empty, so nothing is
    // redirected.
    RefreshConf();
    CleanNatRules();
    for (const CNetRuleConf& rule : m_rules) SetNetCapRule(rule, 1);
}

int CNetCapRuleMgr::RefreshConf()
{
    std::ifstream in(RuleFilePath());
    if (!in) {
        TvnWriteLog(V4LOG_ERROR, "ERR: open config(%s) fault.", RuleFilePath());
        return -1;
    }
    std::string line;
    while (std::getline(in, line)) {
        CNetRuleConf rule;
        tnfe::ELineResult result = tnfe::ParseRuleLine(line, &rule);
        // The proxy is taken even from a line that yields no rule; with several such lines the
        // last one wins.
        if (!rule.proxyHost.empty()) {
            std::lock_guard<std::mutex> g(m_fieldLock);
            m_socksHost = rule.proxyHost;
            m_socksPort = rule.proxyPort;
        }
        if (result == tnfe::ELineResult::kRule) {
            m_rules.push_back(rule);
        } else if (result == tnfe::ELineResult::kIpv6) {
            TvnWriteLog(V4LOG_WARN, "NetCapRule: IPv6 rule %s/%s not captured.", rule.address.c_str(),
                        rule.mask.c_str());
        } else if (result == tnfe::ELineResult::kInvalid) {
            TvnWriteLog(V4LOG_ERROR, "NetCapRule: malformed rule line skipped.");
        }
    }
    return -1;
}

int CNetCapRuleMgr::SetNetCapRule(const CNetRuleConf& rule, int add)
{
    if (!tnfe::IsIpv4Text(rule.address) || !tnfe::IsIpv4Mask(rule.mask)) return -1;
    std::string ports = std::to_string(rule.firstPort);
    // Ports 80 to 80 give "80", while 8000 to 8080 give the range "8000:8080".
    if (rule.firstPort != rule.lastPort) ports += ":" + std::to_string(rule.lastPort);
    // "-w" waits for the table lock instead of failing when another iptables holds it. "-A" keeps
    // the order of the file, and the first matching rule decides.
    CArgv argv = {IptablesPath(), "-t", "nat", "-w", add == 1 ? "-A" : "-D", NetCapRuleChain,
                  "-p", "tcp", "-d", rule.address + "/" + rule.mask, "--dport", ports,
                  "-j", "DNAT", "--to-destination", "127.0.0.1:" + std::to_string(m_forwardPort.load())};
    return RunLogged("NetCapRule:", argv) == tnfe::kRunDone ? 0 : -1;
}

int CNetCapRuleMgr::CleanNatRules()
{
    return RunLogged("CleanNatRules:", {IptablesPath(), "-t", "nat", "-w", "-F", NetCapRuleChain}) == 0 ? 0 : -1;
}

int CNetCapRuleMgr::InitIptBaseRule()
{
    const std::string ipt = IptablesPath();
    const char* prefix = "InitIptBaseRule:";
    // The chain may be there already; the flush below tells whether it is.
    if (RunCommand({ipt, "-t", "nat", "-w", "-S", NetCapRuleChain}) != 0) {
        RunLogged(prefix, {ipt, "-t", "nat", "-w", "-N", NetCapRuleChain});
    }
    int rc = RunLogged(prefix, {ipt, "-t", "nat", "-w", "-F", NetCapRuleChain});
    // Each "-D" removes one copy of the hook, and the first failure normally means none is left.
    // The insert below then leaves a single hook at the head of OUTPUT.
    for (int i = 0; i < kMaxStaleHooks; ++i) {
        if (RunCommand({ipt, "-t", "nat", "-w", "-D", "OUTPUT", "-j", NetCapRuleChain}) != 0) break;
    }
    if (RunLogged(prefix, {ipt, "-t", "nat", "-w", "-I", "OUTPUT", "-j", NetCapRuleChain}) != 0) rc = -1;
    return rc == 0 ? 0 : -1;
}

int CNetCapRuleMgr::CleanIptRule()
{
    const std::string ipt = IptablesPath();
    const char* prefix = "CleanIptRule:";
    for (int i = 0; i < kMaxStaleHooks; ++i) {
        // "-C" probes without logging, so a missing hook, the normal end of the loop, is not
        // reported as an error.
        if (RunCommand({ipt, "-t", "nat", "-w", "-C", "OUTPUT", "-j", NetCapRuleChain}) != 0) break;
        RunLogged(prefix, {ipt, "-t", "nat", "-w", "-D", "OUTPUT", "-j", NetCapRuleChain});
    }
    if (RunCommand({ipt, "-t", "nat", "-w", "-S", NetCapRuleChain}) != 0) return 0;
    // The order matters: iptables deletes a chain only when it is empty and no rule jumps to it,
    // so unhooking comes first, then the flush, then "-X".
    RunLogged(prefix, {ipt, "-t", "nat", "-w", "-F", NetCapRuleChain});
    RunLogged(prefix, {ipt, "-t", "nat", "-w", "-X", NetCapRuleChain});
    return RunCommand({ipt, "-t", "nat", "-w", "-S", NetCapRuleChain}) != 0 ? 0 : -1;
}

// A result of -1, for a missing chain or a missing hook, makes RunPass lay both again.
int CNetCapRuleMgr::CheckIptBaseRule()
{
    const std::string ipt = IptablesPath();
    if (RunCommand({ipt, "-t", "nat", "-w", "-S", NetCapRuleChain}) != 0) return -1;
    if (RunCommand({ipt, "-t", "nat", "-w", "-C", "OUTPUT", "-j", NetCapRuleChain}) != 0) return -1;
    return 0;
}

int CNetCapRuleMgr::CheckDefaultGw()
{
    std::ifstream in("/proc/net/route");
    if (!in) return SetDefaultGw();
    std::string iface, dest;
    std::string rest;
    std::getline(in, rest);  // header
    while (in >> iface >> dest) {
        std::getline(in, rest);
        // The kernel prints the destination in hexadecimal; all zeros is the default route.
        if (dest == "00000000") {
            TvnWriteLog(V4LOG_DEBUG, "CheckDefaultGw: default route on %s", iface.c_str());
            return 0;
        }
    }
    TvnWriteLog(V4LOG_DEBUG, "CheckDefaultGw: no default route");
    return 0;
}

int CNetCapRuleMgr::SetDefaultGw()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        TvnWriteLog(V4LOG_INFO, "ERR: getifaddrs fault.");
        return 0;
    }
    std::string address;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, which must be tested before the
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || std::string(i->ifa_name).compare(0, 2, "lo") == 0) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof(text));
        address = text;
        break;
    }
    freeifaddrs(list);
    if (!address.empty()) RunLogged("SetDefaultGw:", {"route", "add", "default", "gw", address});
    return 0;
}

int CNetCapRuleMgr::SetFowardAddr(std::string address, short port)
{
    std::lock_guard<std::mutex> g(m_fieldLock);
    m_forwardAddr = address;
    // The port arrives signed: 40000 comes in as -25536, and the cast restores it.
    m_forwardPort = static_cast<unsigned short>(port);
    return 0;
}

std::string CNetCapRuleMgr::GetSocksProxyHost()
{
    std::lock_guard<std::mutex> g(m_fieldLock);
    return m_socksHost;
}

unsigned short CNetCapRuleMgr::GetSocksPoxyPort()
{
    std::lock_guard<std::mutex> g(m_fieldLock);
    return m_socksPort;
}
