// Records the service hands the filter calls: which are refused, and the
// argument vectors of the accepted ones.
#include "TnfeRuleArgs.h"

#include "NetCapRuleMgr.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Builds a record with only the destination, mask and version given. The zero fill matters: ports
// of 0 and an empty source mean "not set" to the vectors below. The copies are unbounded, so the
// texts must fit the record's arrays.
TNFE_NETRULE Record(const char* dest, const char* mask, int version)
{
    TNFE_NETRULE r;
    memset(&r, 0, sizeof(r));
    strcpy(r.szDestIp, dest);
    strcpy(r.szDestMask, mask);
    r.ipVersion = static_cast<uint8_t>(version);
    r.ucCtlType = 1;
    return r;
}

TEST(TnfeRuleArgs, RefusesBadRecords)
{
    EXPECT_FALSE(tnfe::CheckRecord(nullptr));
    // Each entry spoils one aspect of a good record. The lambdas capture nothing, which lets them
    // convert to plain function pointers. A range needs both ends: start 80 with the end left at 0
    // is refused, and so is a source end without a start. The last entry fills the whole array,
    // leaving no terminator.
    struct Case {
        const char* what;
        void (*change)(TNFE_NETRULE*);
    } cases[] = {
        {"version 5", [](TNFE_NETRULE* r) { r->ipVersion = 5; }},
        {"dest end 0", [](TNFE_NETRULE* r) { r->nDestStartPort = 80; }},
        {"source start 0", [](TNFE_NETRULE* r) { r->nSourceEndPort = 80; }},
        {"option in address", [](TNFE_NETRULE* r) { strcpy(r->szDestIp, "10.9.0.2 -j DROP"); }},
        {"option as address", [](TNFE_NETRULE* r) { strcpy(r->szDestIp, "-F"); }},
        {"bad mask", [](TNFE_NETRULE* r) { strcpy(r->szDestMask, "255.255.255.0;x"); }},
        {"bad source", [](TNFE_NETRULE* r) { strcpy(r->szSourceIp, "host name"); }},
        {"IPv6 address on IPv4", [](TNFE_NETRULE* r) { strcpy(r->szDestIp, "fd00::1"); }},
        {"IPv4 address on IPv6", [](TNFE_NETRULE* r) { r->ipVersion = 6; }},
        {"prefix above 128", [](TNFE_NETRULE* r) { r->ipVersion = 6; strcpy(r->szDestIp, "fd00::1"); r->nDestMaskLen = 129; }},
        {"unended text", [](TNFE_NETRULE* r) { memset(r->szSourceIp, '1', sizeof(r->szSourceIp)); }},
    };
    for (const Case& c : cases) {
        TNFE_NETRULE r = Record("10.9.0.2", "255.255.255.255", 4);
        // Proves the unchanged record is accepted; otherwise the refusal below could come from the
        // base record and not from the change.
        ASSERT_TRUE(tnfe::CheckRecord(&r));
        c.change(&r);
        EXPECT_FALSE(tnfe::CheckRecord(&r)) << c.what;
    }
}

TEST(TnfeRuleArgs, PermitVectors)
{
    using tnfe::CArgv;
    TNFE_NETRULE gateway = Record("10.9.0.2", "255.255.255.255", 4);
    // Unset ports and an empty source add no words at all. "-w" makes iptables wait for its lock
    // instead of failing when another process holds it.
    EXPECT_EQ((CArgv{"ipt", "-t", "filter", "-w", "-I", "OUTPUT", "-p", "tcp", "-d", "10.9.0.2/255.255.255.255", "-j",
                     "ACCEPT"}),
              tnfe::FilterRuleArgv(gateway, "ipt", "-I", "tcp"));

    TNFE_NETRULE ports = Record("10.9.0.2", "", 4);
    // Equal ends shrink to the single port "443", while different ends give "1000:2000". The empty
    // mask leaves the address without a slash.
    ports.nDestStartPort = ports.nDestEndPort = 443;
    strcpy(ports.szSourceIp, "10.9.0.1");
    ports.nSourceStartPort = 1000;
    ports.nSourceEndPort = 2000;
    EXPECT_EQ((CArgv{"ipt", "-t", "filter", "-w", "-D", "OUTPUT", "-p", "udp", "-d", "10.9.0.2", "-s", "10.9.0.1", "-m",
                     "multiport", "--dports", "443", "-m", "multiport", "--sports", "1000:2000", "-j", "ACCEPT"}),
              tnfe::FilterRuleArgv(ports, "ipt", "-D", "udp"));

    TNFE_NETRULE v6 = Record("fd00::53", "255.255.255.255", 6);
    // An IPv6 record takes its prefix from this number and ignores the mask text: 0 gives "/0"
    // although szDestMask holds 255.255.255.255.
    v6.nDestMaskLen = 0;
    v6.nDestStartPort = 90;
    v6.nDestEndPort = 80;  // passed on; iptables judges the range
    EXPECT_EQ((CArgv{"ip6t", "-t", "filter", "-w", "-I", "OUTPUT", "-p", "tcp", "-d", "fd00::53/0", "-m", "multiport",
                     "--dports", "90:80", "-j", "ACCEPT"}),
              tnfe::FilterRuleArgv(v6, "ip6t", "-I", "tcp"));
}

// A reply travels the other way, so the record's destination becomes "-s" and its source "-d". The
// ports move with their addresses: destination 443 to 444 turns into "--sport 443:444", source
// 5000 into "--dport 5000".
TEST(TnfeRuleArgs, ReplyDirectionSwapsEnds)
{
    TNFE_NETRULE r = Record("10.9.0.2", "255.255.255.255", 4);
    strcpy(r.szSourceIp, "10.9.0.1");
    r.nDestStartPort = 443;
    r.nDestEndPort = 444;
    r.nSourceStartPort = r.nSourceEndPort = 5000;
    EXPECT_EQ((tnfe::CArgv{"ipt", "-t", "filter", "-w", "-I", "OUTPUT", "-p", "tcp", "-s", "10.9.0.2/255.255.255.255",
                           "-d", "10.9.0.1", "--sport", "443:444", "--dport", "5000", "-j", "ACCEPT"}),
              tnfe::FilterInputRuleArgv(r, "ipt", "-I"));
}

// The capture port is the caller's last argument, 10800 here, and ends up behind the loopback
// address; the record's own port 80 only selects which traffic is redirected.
TEST(TnfeRuleArgs, RedirectVectorTargetsCapturePort)
{
    TNFE_NETRULE r = Record("10.9.0.0", "255.255.255.0", 4);
    r.nDestStartPort = r.nDestEndPort = 80;
    EXPECT_EQ((tnfe::CArgv{"ipt", "-t", "nat", "-w", "-I", NetCapRuleChain, "-p", "tcp", "-d",
                           "10.9.0.0/255.255.255.0", "-m", "multiport", "--dports", "80", "-j", "DNAT",
                           "--to-destination", "127.0.0.1:10800"}),
              tnfe::RedirectRuleArgv(r, "ipt", "-I", 10800));
}

}  // namespace
