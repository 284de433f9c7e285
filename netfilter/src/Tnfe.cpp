// The filter calls: every export but TNFE_PermitDNS runs under the
// library's mutex, which guards the state below.
#include "TnfeApi.h"

#include "CommandRunner.h"
#include "NetCapRuleMgr.h"
#include "TnfeRuleArgs.h"
#include "TnfeSystemInfo.h"

#include <TvnLog.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

pthread_mutex_t gs_stTNFELock = PTHREAD_MUTEX_INITIALIZER;

namespace {

using tnfe::CArgv;

// Holds the mutex for the enclosing scope, so each early return unlocks it. The mutex is not
// recursive: a function that holds a guard must not call an export that takes one, or the thread
// would wait for itself.
class CTnfeGuard {
public:
    CTnfeGuard() { pthread_mutex_lock(&gs_stTNFELock); }
    ~CTnfeGuard() { pthread_mutex_unlock(&gs_stTNFELock); }
    CTnfeGuard(const CTnfeGuard&) = delete;
    CTnfeGuard& operator=(const CTnfeGuard&) = delete;
};

enum class ERuleKind { kPermit, kRedirect };

struct CListedRule {
    TNFE_NETRULE rule;
    ERuleKind kind;
};

struct CDevState {
    std::string name;
    int state;
};

// Set once TNFE_Init has found both programs and cleared by TNFE_Finish, which leaves the two
// paths below as they are.
bool gs_iTNFEInitFlag = false;
// After a failed TNFE_Init one path may be set while the other is still empty, so code that runs
// without the init check must test for empty.
std::string gs_pcActivePath;
std::string gs_pcActive6Path;
// A record enters only after its iptables command succeeded. The kind is kept with it, so that a
// cleanup can take back permits or redirects alone.
std::list<CListedRule> gs_rules;  // newest first
// Entries are never removed: ClearStates resets state to 0 and MarkCut sets it to 1 again.
std::vector<CDevState> gs_devs;

const char* kDisableTag = "TNFE_DisableNetWork";

int Run(const CArgv& argv) { return tnfe::RunLogged("TNFE:", argv); }

const std::string& ProgramFor(const TNFE_NETRULE& rule)
{
    return rule.ipVersion == 6 ? gs_pcActive6Path : gs_pcActivePath;
}

// Two records are the same rule only when all their bytes agree, including those after the NUL of
// a text. A caller must therefore fill the record for a deletion exactly as for the insertion,
// best by zeroing it first. The kind is not compared.
std::list<CListedRule>::iterator FindListed(const TNFE_NETRULE& rule)
{
    return std::find_if(gs_rules.begin(), gs_rules.end(),
                        [&](const CListedRule& l) { return memcmp(&l.rule, &rule, sizeof(rule)) == 0; });
}

// The TCP and the UDP permit; a failed UDP insertion takes the TCP one back,
// so nothing of a failed add stays in the chain.
int ApplyPermit(const TNFE_NETRULE& rule, const char* op)
{
    int rc = Run(tnfe::FilterRuleArgv(rule, ProgramFor(rule), op, "tcp"));
    // When the TCP command fails, UDP has not been touched yet and there is nothing to take back.
    if (rc != 0) return rc;
    rc = Run(tnfe::FilterRuleArgv(rule, ProgramFor(rule), op, "udp"));
    if (rc != 0 && strcmp(op, "-I") == 0) Run(tnfe::FilterRuleArgv(rule, ProgramFor(rule), "-D", "tcp"));
    return rc;
}

// The target port is not part of the record; the rule manager is asked for it on each call.
int ApplyRedirect(const TNFE_NETRULE& rule, const char* op)
{
    return Run(tnfe::RedirectRuleArgv(rule, ProgramFor(rule), op, CNetCapRuleMgr::Instance()->ForwardPort()));
}

int ApplyKind(ERuleKind kind, const TNFE_NETRULE& rule, const char* op)
{
    return kind == ERuleKind::kPermit ? ApplyPermit(rule, op) : ApplyRedirect(rule, op);
}

// The record is checked before the lock because that reads only the caller's memory. The list is
// searched before the command runs, since iptables -I would insert an equal rule a second time.
// The lookup ignores the kind, so a record listed as a permit is refused as a redirect too.
int AddRule(TNFE_NETRULE* rule, ERuleKind kind)
{
    if (!tnfe::CheckRecord(rule)) return TNFE_ERR_BAD_RULE;
    CTnfeGuard g;
    if (!gs_iTNFEInitFlag) return TNFE_ERR_NOT_INIT;
    if (FindListed(*rule) != gs_rules.end()) return TNFE_ERR_RULE_LISTED;
    int rc = ApplyKind(kind, *rule, "-I");
    if (rc == 0) gs_rules.push_front({*rule, kind});
    return rc;
}

// The length is passed explicitly, so NUL bytes inside the record do not end the key. Equal keys
// mean the same as a match in FindListed.
std::string RuleKey(const TNFE_NETRULE& rule)
{
    return std::string(reinterpret_cast<const char*>(&rule), sizeof(rule));
}

// The restore text inserting the TCP and UDP permits of rules.
std::string RestoreText(const std::vector<const TNFE_NETRULE*>& rules, const std::string& program)
{
    // The text must open with the table name and end with COMMIT, as iptables-restore applies the
    // lines only when it reaches COMMIT.
    std::string text = "*filter\n";
    for (const TNFE_NETRULE* rule : rules) {
        for (const char* proto : {"tcp", "udp"}) {
            CArgv argv = tnfe::FilterRuleArgv(*rule, program, "-I", proto);
            // Without "program -t filter -w": the table is the section's.
            argv.erase(argv.begin(), argv.begin() + 4);
            // The words left start at the operation. A record holding nothing but destination port
            // 443 leaves, for TCP: -I OUTPUT -p tcp -m multiport --dports 443 -j ACCEPT.
            text += tnfe::JoinArgv(argv) + "\n";
        }
    }
    return text + "COMMIT\n";
}

// Many permits at once: a start with many gateways ran two iptables
// processes for each, every one of them reading and writing the whole
// table, so the start grew with the square of the gateways.
int AddPermitBatch(const std::vector<const TNFE_NETRULE*>& rules, const std::string& program)
{
    if (rules.empty()) return 0;
    // For /sbin/iptables this runs /sbin/iptables-restore. Without --noflush it would first empty
    // the table, other programs' rules included. The table is committed as a whole, so after a
    // failure none of these permits is in the chain and the loop below can start from the first.
    int rc = tnfe::RunLoggedWithInput("TNFE:", {program + "-restore", "--noflush", "-w"}, RestoreText(rules, program));
    if (rc == 0) {
        for (const TNFE_NETRULE* rule : rules) gs_rules.push_front({*rule, ERuleKind::kPermit});
        return 0;
    }
    TvnWriteLog(V4LOG_ERROR, "TNFE: %d permits in one run failed, added one at a time", (int)rules.size());
    rc = 0;
    // One permit that iptables refuses must not cost the others theirs: those that succeed are
    // listed, and the result is TNFE_ERR_LIST if at least one failed.
    for (const TNFE_NETRULE* rule : rules) {
        if (ApplyPermit(*rule, "-I") == 0) {
            gs_rules.push_front({*rule, ERuleKind::kPermit});
        } else {
            rc = TNFE_ERR_LIST;
        }
    }
    return rc;
}

int AddRuleList(TNFE_NETRULE* rules, int count, ERuleKind kind)
{
    CTnfeGuard g;
    // Tested before the count, so even an empty list gives TNFE_ERR_NOT_INIT before TNFE_Init,
    // whereas TNFE_AddNetRuleBatch returns 0 for it.
    if (!gs_iTNFEInitFlag) return TNFE_ERR_NOT_INIT;
    if (count < 1) return 0;
    if (!rules) return TNFE_ERR_BAD_RULE;
    for (int i = 0; i < count; ++i) {
        if (!tnfe::CheckRecord(&rules[i]) || ApplyKind(kind, rules[i], "-I") != 0) return TNFE_ERR_LIST;
    }
    return 0;
}

int DelRule(TNFE_NETRULE* rule, ERuleKind kind)
{
    if (!rule) return TNFE_ERR_BAD_RULE;
    CTnfeGuard g;
    if (!gs_iTNFEInitFlag) return TNFE_ERR_NOT_INIT;
    auto it = FindListed(*rule);
    // The code that AddRule uses for "already listed" means "not listed" here. Only a listed
    // record gets as far as running a deletion.
    if (it == gs_rules.end()) return TNFE_ERR_RULE_LISTED;
    int rc = ApplyKind(kind, *rule, "-D");
    // The iterator is still valid: the lock is held and ApplyKind does not touch the list.
    if (rc == 0) gs_rules.erase(it);
    return rc;
}

// Flushes the filter OUTPUT chain of both programs (those chosen so far).
int FlushOutput()
{
    int rc = 0;
    // A failure of the first program does not stop the second; -1 tells that at least one flush
    // failed.
    for (const std::string* program : {&gs_pcActivePath, &gs_pcActive6Path}) {
        if (!program->empty() && Run({*program, "-t", "filter", "-w", "-F", "OUTPUT"}) != 0) rc = -1;
    }
    return rc;
}

void ClearStates()
{
    for (CDevState& d : gs_devs) d.state = 0;
}

// Reuses the entry of a known name, so a name has one entry however often the network is cut.
int MarkCut(const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        auto it = std::find_if(gs_devs.begin(), gs_devs.end(), [&](const CDevState& d) { return d.name == name; });
        if (it == gs_devs.end()) {
            gs_devs.push_back({name, 1});
        } else {
            it->state = 1;
        }
    }
    return 0;
}

// Runs the commands in order; the first failure ends the run.
bool RunAll(const std::vector<CArgv>& commands)
{
    for (const CArgv& c : commands) {
        if (Run(c) != 0) {
            TvnWriteLog(V4LOG_ERROR, "ERROR [%s] Disable NetWrok Failed : %s", kDisableTag, tnfe::JoinArgv(c).c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

// Calling it again after success does nothing. After a failure a further call searches for both
// programs again, and a path found earlier is overwritten only by a new find. Both are required,
// because IPv6 records and the IPv6 half of TNFE_DisableNetWork run ip6tables.
int TNFE_Init(void)
{
    CTnfeGuard g;
    if (gs_iTNFEInitFlag) return 0;
    std::string ipt = tnfe::FindProgram({"/sbin/iptables", "/bin/iptables", "/usr/sbin/iptables"}, "iptables");
    if (!ipt.empty()) gs_pcActivePath = ipt;
    std::string ip6t = tnfe::FindProgram({"/sbin/ip6tables", "/bin/ip6tables", "/usr/bin/ip6tables"}, "ip6tables");
    if (!ip6t.empty()) gs_pcActive6Path = ip6t;
    if (gs_pcActivePath.empty() || gs_pcActive6Path.empty()) return -1;
    gs_iTNFEInitFlag = true;
    return 0;
}

int TNFE_AddNetRule(TNFE_NETRULE* rule) { return AddRule(rule, ERuleKind::kPermit); }
int TNFE_AddNetRuleList(TNFE_NETRULE* rules, int count) { return AddRuleList(rules, count, ERuleKind::kPermit); }
int TNFE_DelNetRule(TNFE_NETRULE* rule) { return DelRule(rule, ERuleKind::kPermit); }

// Bad records are skipped, not fatal, and duplicates are passed over without an error, unlike in
// TNFE_AddNetRule. Of five records with one malformed and two equal, three go to iptables, and the
// result is TNFE_ERR_BAD_RULE even if all three succeed. A bad record's code takes precedence over
// a failed insertion's.
int TNFE_AddNetRuleBatch(TNFE_NETRULE* rules, int count)
{
    if (count < 1) return 0;
    if (!rules) return TNFE_ERR_BAD_RULE;
    CTnfeGuard g;
    if (!gs_iTNFEInitFlag) return TNFE_ERR_NOT_INIT;
    std::unordered_set<std::string> listed;
    for (const CListedRule& l : gs_rules) listed.insert(RuleKey(l.rule));
    // Index 0 takes IPv4 and index 1 IPv6, since each version needs its own program and restore
    // run. The pointers refer to the caller's array and are used only during this call.
    std::vector<const TNFE_NETRULE*> fresh[2];
    int rc = 0;
    for (int i = 0; i < count; ++i) {
        if (!tnfe::CheckRecord(&rules[i])) {
            rc = TNFE_ERR_BAD_RULE;
            continue;
        }
        // The insertion yields false both for a rule listed before the call and for a repeat
        // within the array, so one set covers both cases.
        if (listed.insert(RuleKey(rules[i])).second) fresh[rules[i].ipVersion == 6 ? 1 : 0].push_back(&rules[i]);
    }
    for (int v = 0; v < 2; ++v) {
        int added = AddPermitBatch(fresh[v], v == 1 ? gs_pcActive6Path : gs_pcActivePath);
        if (added != 0 && rc == 0) rc = added;
    }
    return rc;
}
int TNFE_AddRedirectRule(TNFE_NETRULE* rule) { return AddRule(rule, ERuleKind::kRedirect); }
int TNFE_AddRedirectRuleList(TNFE_NETRULE* rules, int count) { return AddRuleList(rules, count, ERuleKind::kRedirect); }
int TNFE_DelRedirectRule(TNFE_NETRULE* rule) { return DelRule(rule, ERuleKind::kRedirect); }

// Takes back our own permits one by one: the other rules of the filter
// OUTPUT chain, and the capture hook in nat OUTPUT, stay.
int TNFE_CleanNetRule(void)
{
    CTnfeGuard g;
    if (!gs_iTNFEInitFlag) return TNFE_ERR_NOT_INIT;
    int rc = 0;
    for (auto it = gs_rules.begin(); it != gs_rules.end();) {
        if (it->kind != ERuleKind::kPermit) {
            ++it;
        } else if (ApplyPermit(it->rule, "-D") == 0) {
            // erase returns the next element, so only the other two branches advance the iterator
            // themselves. An entry whose deletion failed stays listed and the loop goes on with
            // the rest.
            it = gs_rules.erase(it);
        } else {
            TvnWriteLog(V4LOG_ERROR, "ERROR [%d] Clean Net Rule failed : ", TNFE_ERR_FLUSH);
            rc = TNFE_ERR_FLUSH;
            ++it;
        }
    }
    return rc;
}

int TNFE_CleanRedirectRule(void)
{
    CTnfeGuard g;
    if (!gs_iTNFEInitFlag) return TNFE_ERR_NOT_INIT;
    if (Run({gs_pcActivePath, "-t", "nat", "-w", "-F", NetCapRuleChain}) != 0) {
        TvnWriteLog(V4LOG_ERROR, "ERROR [%d] Clean Net Rule failed : ", TNFE_ERR_FLUSH);
        return TNFE_ERR_FLUSH;
    }
    // Reached only after a successful flush; when the flush fails, the redirects stay listed.
    gs_rules.remove_if([](const CListedRule& l) { return l.kind == ERuleKind::kRedirect; });
    return 0;
}

// Every physical interface is cut on each call, whatever an earlier call
// marked, so a repeated cut never leaves the network open. The flush takes
// every permit away, so the list forgets them too and they can be added
// again.
int TNFE_DisableNetWork(void)
{
    CTnfeGuard g;
    std::vector<std::string> names = tnfe::PhysicalInterfaces();
    if (!gs_iTNFEInitFlag) return TNFE_ERR_NOT_INIT;
    // Resetting first leaves an interface that has since disappeared at 0, while MarkCut sets
    // those cut now.
    ClearStates();
    gs_rules.remove_if([](const CListedRule& l) { return l.kind == ERuleKind::kPermit; });
    const std::string& ipt = gs_pcActivePath;
    const std::string& ip6t = gs_pcActive6Path;
    // Order matters, as iptables takes the first match and -A appends: flush, then the accepts for
    // DHCP requests (UDP port 67) and loopback, then the DROP. With two interfaces this makes 1 +
    // 2 * 3 = 7 commands; with none, only the flush runs.
    std::vector<CArgv> cut = {{ipt, "-t", "filter", "-w", "-F", "OUTPUT"}};
    for (const std::string& name : names) {
        cut.push_back({ipt, "-t", "filter", "-w", "-A", "OUTPUT", "-p", "udp", "--dport", "67", "-j", "ACCEPT"});
        cut.push_back({ipt, "-t", "filter", "-w", "-A", "OUTPUT", "-d", "127.0.0.1", "-j", "ACCEPT"});
        cut.push_back({ipt, "-t", "filter", "-w", "-A", "OUTPUT", "-o", name, "-j", "DROP"});
    }
    if (!RunAll(cut)) return TNFE_ERR_DISABLE;
    std::vector<CArgv> cut6 = {{ip6t, "-t", "filter", "-w", "-F", "OUTPUT"}};
    for (const std::string& name : names) {
        cut6.push_back({ip6t, "-t", "filter", "-w", "-A", "OUTPUT", "-d", "::1/128", "-j", "ACCEPT"});
        cut6.push_back({ip6t, "-t", "filter", "-w", "-A", "OUTPUT", "-o", name, "-j", "DROP"});
    }
    RunAll(cut6);
    return MarkCut(names);
}

// Needs no init check: FlushOutput skips a program whose path is empty, so a call before TNFE_Init
// runs no command and returns 0.
int TNFE_EnableNetWork(void)
{
    CTnfeGuard g;
    int rc = FlushOutput();
    ClearStates();
    gs_rules.clear();
    return rc == 0 ? 0 : TNFE_ERR_FLUSH;
}

int TNFE_Finish(void)
{
    CTnfeGuard g;
    int rc = FlushOutput();
    ClearStates();
    gs_rules.clear();
    // Cleared even when a flush failed. The paths remain, so TNFE_EnableNetWork can still flush
    // afterwards.
    gs_iTNFEInitFlag = false;
    return rc == 0 ? 0 : TNFE_ERR_FLUSH;
}

// Takes no guard of its own, because TNFE_AddNetRule locks the mutex for each server.
int TNFE_PermitDNS(void)
{
    std::ifstream in("/etc/resolv.conf");
    // If the file cannot be opened, the text is empty and no server is permitted.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& server : tnfe::NameServers(text)) {
        int version = tnfe::IpVersionOf(server);
        TNFE_NETRULE rule;
        // Zeroing gives each text its ending NUL and makes records for the same server equal byte
        // for byte, so a second call finds them listed.
        memset(&rule, 0, sizeof(rule));
        if (version == 0 || server.size() >= sizeof(rule.szDestIp)) {
            TvnWriteLog(V4LOG_ERROR, "Ip invalid : [%s]", server.c_str());
            break;
        }
        memcpy(rule.szDestIp, server.c_str(), server.size());
        // Both forms of a single-host mask are set, so the record serves either version:
        // AddressArg reads the mask text for IPv4 and the prefix length 128 for IPv6.
        strcpy(rule.szDestMask, "255.255.255.255");
        rule.nDestMaskLen = 128;
        rule.nSrcMaskLen = 128;
        rule.ipVersion = static_cast<uint8_t>(version);
        rule.nDestStartPort = 53;
        rule.nDestEndPort = 53;
        rule.ucCtlType = 1;
        TvnWriteLog(V4LOG_INFO, "TFNE Add DNS Server %s", server.c_str());
        int rc = TNFE_AddNetRule(&rule);
        if (rc == 0) {
            TvnWriteLog(V4LOG_DEBUG, "TNFE Add DNS Server : %s success!", server.c_str());
        } else {
            TvnWriteLog(V4LOG_ERROR, "TNFE Add DNS Server : [%s] failed! error:%d", server.c_str(), rc);
        }
    }
    return 1;
}

int TNFE_CreatRuleChain(void)
{
    // The filter mutex is held while the rule manager works, which keeps the chain setup apart
    // from the guarded filter calls. TNFE_Init is not required.
    CTnfeGuard g;
    return CNetCapRuleMgr::Instance()->InitIptBaseRule();
}
