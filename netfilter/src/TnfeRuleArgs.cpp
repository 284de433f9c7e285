/*
 * Turns one rule record into the words of an iptables command, with no shell text in between.
 * CheckRecord comes first: the builders take the record as valid and report no errors. They put
 * program, table, operation and chain in front, add the matches for the address and port fields
 * that are set, and end with the target. An empty address or a port of 0 means no restriction, so
 * its match is left out. Nothing is run or stored here.
 */
#include "TnfeRuleArgs.h"

#include "AddressCheck.h"
#include "NetCapRuleMgr.h"

namespace tnfe {

namespace {

// Both ends are 0 or neither is: 0-0 and 80-80 pass, 0-80 fails. AppendMatch relies on this when
// it tests only the first port.
bool RangeOk(uint16_t first, uint16_t last) { return (first == 0) == (last == 0); }

// With an empty address the mask and prefix are not looked at, since no match is built from them.
// IPv6 ignores the mask text, and IPv4 ignores the prefix length.
bool AddressOk(const std::string& ip, const std::string& mask, uint8_t prefix, int version)
{
    if (ip.empty()) return true;
    if (version == 6) return IsIpv6Text(ip) && prefix <= 128;
    return IsIpv4Text(ip) && (mask.empty() || IsIpv4Mask(mask));
}

// IPv6 takes the prefix length, IPv4 the mask text when there is one.
std::string AddressArg(const std::string& ip, const std::string& mask, uint8_t prefix, int version)
{
    if (version == 6) return ip + "/" + std::to_string(prefix);
    return mask.empty() ? ip : ip + "/" + mask;
}

// Equal ends give a single port: 80 and 80 become "80", while 8000 and 8100 become "8000:8100".
std::string RangeArg(uint16_t first, uint16_t last)
{
    std::string text = std::to_string(first);
    if (first != last) text += ":" + std::to_string(last);
    return text;
}

// The match pieces shared by both rule kinds.
void AppendMatch(const TNFE_NETRULE& rule, CArgv* argv)
{
    // The results of FieldText can be ignored: the add calls run CheckRecord before they build a
    // command, and DelRule goes on only with a record equal to a listed one, which passed the
    // check when it was added.
    std::string dest, destMask, source, sourceMask;
    FieldText(rule.szDestIp, sizeof(rule.szDestIp), &dest);
    FieldText(rule.szDestMask, sizeof(rule.szDestMask), &destMask);
    FieldText(rule.szSourceIp, sizeof(rule.szSourceIp), &source);
    FieldText(rule.szSourceMask, sizeof(rule.szSourceMask), &sourceMask);
    if (!dest.empty()) {
        argv->push_back("-d");
        argv->push_back(AddressArg(dest, destMask, rule.nDestMaskLen, rule.ipVersion));
    }
    if (!source.empty()) {
        argv->push_back("-s");
        argv->push_back(AddressArg(source, sourceMask, rule.nSrcMaskLen, rule.ipVersion));
    }
    // One multiport match per direction: a single one refuses both.
    if (rule.nDestStartPort != 0) {
        argv->insert(argv->end(), {"-m", "multiport", "--dports", RangeArg(rule.nDestStartPort, rule.nDestEndPort)});
    }
    if (rule.nSourceStartPort != 0) {
        argv->insert(argv->end(),
                     {"-m", "multiport", "--sports", RangeArg(rule.nSourceStartPort, rule.nSourceEndPort)});
    }
}

}  // namespace

bool CheckRecord(const TNFE_NETRULE* rule)
{
    if (!rule || (rule->ipVersion != 4 && rule->ipVersion != 6)) return false;
    if (!RangeOk(rule->nDestStartPort, rule->nDestEndPort) || !RangeOk(rule->nSourceStartPort, rule->nSourceEndPort)) {
        return false;
    }
    // The owner text is tested only for its end; it appears in none of the commands built here.
    std::string owner, dest, destMask, source, sourceMask;
    if (!FieldText(rule->szOwnerID, sizeof(rule->szOwnerID), &owner) ||
        !FieldText(rule->szDestIp, sizeof(rule->szDestIp), &dest) ||
        !FieldText(rule->szDestMask, sizeof(rule->szDestMask), &destMask) ||
        !FieldText(rule->szSourceIp, sizeof(rule->szSourceIp), &source) ||
        !FieldText(rule->szSourceMask, sizeof(rule->szSourceMask), &sourceMask)) {
        return false;
    }
    return AddressOk(dest, destMask, rule->nDestMaskLen, rule->ipVersion) &&
           AddressOk(source, sourceMask, rule->nSrcMaskLen, rule->ipVersion);
}

CArgv FilterRuleArgv(const TNFE_NETRULE& rule, const std::string& program, const char* op, const char* proto)
{
    // RestoreText cuts off exactly the first four words, so the operation must stay the fifth. -w
    // makes iptables wait for the table lock instead of failing while another process holds it.
    CArgv argv = {program, "-t", "filter", "-w", op, "OUTPUT", "-p", proto};
    AppendMatch(rule, &argv);
    argv.insert(argv.end(), {"-j", "ACCEPT"});
    return argv;
}

CArgv FilterInputRuleArgv(const TNFE_NETRULE& rule, const std::string& program, const char* op)
{
    std::string dest, destMask, source, sourceMask;
    FieldText(rule.szDestIp, sizeof(rule.szDestIp), &dest);
    FieldText(rule.szDestMask, sizeof(rule.szDestMask), &destMask);
    FieldText(rule.szSourceIp, sizeof(rule.szSourceIp), &source);
    FieldText(rule.szSourceMask, sizeof(rule.szSourceMask), &sourceMask);
    CArgv argv = {program, "-t", "filter", "-w", op, "OUTPUT", "-p", "tcp"};
    if (!dest.empty()) argv.insert(argv.end(), {"-s", destMask.empty() ? dest : dest + "/" + destMask});
    if (!source.empty()) argv.insert(argv.end(), {"-d", sourceMask.empty() ? source : source + "/" + sourceMask});
    if (rule.nDestStartPort != 0) argv.insert(argv.end(), {"--sport", RangeArg(rule.nDestStartPort, rule.nDestEndPort)});
    if (rule.nSourceStartPort != 0) {
        argv.insert(argv.end(), {"--dport", RangeArg(rule.nSourceStartPort, rule.nSourceEndPort)});
    }
    argv.insert(argv.end(), {"-j", "ACCEPT"});
    return argv;
}

CArgv RedirectRuleArgv(const TNFE_NETRULE& rule, const std::string& program, const char* op, unsigned short port)
{
    // The TCP match is needed as well as wanted: iptables accepts a port in a DNAT target only for
    // a protocol that has ports.
    CArgv argv = {program, "-t", "nat", "-w", op, NetCapRuleChain, "-p", "tcp"};
    AppendMatch(rule, &argv);
    // The brackets separate the colons of the IPv6 address from the one before the port, as in
    // "[::1]:12345".
    std::string target = rule.ipVersion == 6 ? "[::1]:" : "127.0.0.1:";
    argv.insert(argv.end(), {"-j", "DNAT", "--to-destination", target + std::to_string(port)});
    return argv;
}

}  // namespace tnfe
