// 10,000 application rules of two gateways (networks from /8 to /32 all
// over the address space, port
// ranges, TCP, UDP and any protocol). Lookups per second of fresh flows
// (never asked before: the index answers) and of repeated flows (the
// cache answers), each against a linear scan of the same rules where the
// first filed rule wins; a verification pass checks every answer of the
// manager against the scan.
#include <ProcessCpu.h>
#include <arpa/inet.h>
#include <stdio.h>

#include <algorithm>
#include <random>
#include <vector>

#include <BenchAuthServer.h>

#include "IAuthServer.h"
#include "PolicyIndex.h"
#include "PolicyManager.h"
#include "SSLPolicy.h"

namespace {

const int kRules = 10000;
const int kFresh = 200000;
const int kScanQueries = 20000;
const int kRepeatedFlows = 1000;
const int kRounds = 5;

using BenchSession = qgbench::StubAuthServer;

struct ScanRule {
    uint32_t net, mask;
    uint16_t lo, hi;
    uint8_t proto;
    IAuthServer* owner;
};

// The scan the manager must agree with: the first filed rule that covers
// the flow.
IAuthServer* Scan(const std::vector<ScanRule>& rules, uint32_t dst, uint16_t port, uint8_t proto)
{
    for (const ScanRule& r : rules) {
        if (((dst ^ r.net) & r.mask) != 0) continue;
        if (r.proto != 255 && r.proto != proto) continue;
        if ((proto == 6 || proto == 17) && (port < r.lo || port > r.hi)) continue;
        return r.owner;
    }
    return nullptr;
}

struct Flow {
    uint32_t dst;
    uint16_t port;
    uint8_t proto;
};

// Lookups per CPU second of this thread since start: time the machine gives
// to other work does not count against either side.
double PerSecond(int n, double start) { return n / (qgbench::ThreadCpuNow() - start); }

}  // namespace

int main()
{
    BenchSession a, b;
    std::mt19937 rng(42);
    std::vector<ScanRule> scan;
    PolicyManager* pm = PolicyManager::Instance();
    // The same rules in an index of their own: its share of a fresh lookup,
    // without the manager's lock and flow cache.
    CPolicyIndex alone;
    // Mostly /16 to /32 networks all over the address space, a few wide ones.
    const int prefixes[] = {8, 16, 16, 20, 24, 24, 24, 24, 28, 32, 32, 32};
    const uint8_t protos[] = {6, 6, 17, 255};
    for (int i = 0; i < kRules; i++) {
        int prefix = prefixes[rng() % 12];
        uint32_t mask = 0xFFFFFFFFu << (32 - prefix);
        uint32_t net = (uint32_t)rng() & mask;
        uint16_t lo = (uint16_t)(rng() % 2 ? 0 : rng() % 60000);
        uint16_t hi = (uint16_t)(lo + rng() % 5000);
        uint8_t proto = protos[rng() % 4];
        IAuthServer* owner = rng() % 2 ? &a : &b;
        ScanRule r{htonl(net), htonl(mask), lo, hi, proto, owner};
        scan.push_back(r);
        auto p = std::make_shared<SSLPolicy>();
        PolicyInfo info;
        snprintf(info.key, sizeof(info.key), "rule%d", i);
        struct in_addr in;
        in.s_addr = r.net;
        snprintf(info.ipv4Addr, sizeof(info.ipv4Addr), "%s", inet_ntoa(in));
        info.dstMask = r.mask;
        info.startPort = lo;
        info.endPort = hi;
        info.proto = proto;
        info.proxyType = APP_PROXY;
        p->setPolicyInfo(info);
        p->SetOwner(owner);
        pm->AddPolicy(p);
        alone.Add(p);
    }
    // Nine flows in ten go into some rule's network, the others anywhere.
    auto flow = [&rng, &protos, &scan] {
        uint32_t dst = (uint32_t)rng();
        if (rng() % 10 != 0) {
            const ScanRule& r = scan[rng() % scan.size()];
            dst = r.net | (htonl((uint32_t)rng()) & ~r.mask);
        }
        return Flow{dst, (uint16_t)(rng() % 65536), protos[rng() % 3]};
    };
    auto ask = [pm](const Flow& f) {
        return pm->GetAppAuthServer(_stAppNetAddr(&f.dst, 4, f.port, f.proto, 1)).get();
    };

    // Verification: every answer as the scan's.
    int wrong = 0;
    for (int i = 0; i < kScanQueries; i++) {
        Flow f = flow();
        if (ask(f) != Scan(scan, f.dst, f.port, f.proto)) wrong++;
    }

    // Rounds of each side in turn, the best of each kept: a shared machine
    // slows some rounds (its other work evicts our caches), never speeds
    // one up.
    double indexFresh = 0, scanRate = 0, aloneRate = 0;
    size_t served = 0, scanned = 0;
    for (int round = 0; round < kRounds; round++) {
        std::vector<Flow> fresh(kFresh);
        for (Flow& f : fresh) f = flow();
        double t0 = qgbench::ThreadCpuNow();
        for (const Flow& f : fresh) served += ask(f) != nullptr;
        indexFresh = std::max(indexFresh, PerSecond(kFresh, t0));
        t0 = qgbench::ThreadCpuNow();
        for (const Flow& f : fresh) {
            const CPolicyIndex::Match* r = alone.Find(reinterpret_cast<const uint8_t*>(&f.dst), false,
                                                     [&f](const CPolicyIndex::Fields& x) {
                                                         if (x.proto != 255 && x.proto != f.proto) return false;
                                                         return x.startPort <= f.port && f.port <= x.endPort;
                                                     });
            served += r != nullptr;
        }
        aloneRate = std::max(aloneRate, PerSecond(kFresh, t0));
        t0 = qgbench::ThreadCpuNow();
        for (int i = 0; i < kScanQueries; i++)
            scanned += Scan(scan, fresh[i].dst, fresh[i].port, fresh[i].proto) != nullptr;
        scanRate = std::max(scanRate, PerSecond(kScanQueries, t0));
    }

    std::vector<Flow> repeated(kRepeatedFlows);
    for (Flow& f : repeated) f = flow();
    for (const Flow& f : repeated) ask(f);
    double t0 = qgbench::ThreadCpuNow();
    for (int round = 0; round < kFresh / kRepeatedFlows; round++) {
        for (const Flow& f : repeated) served += ask(f) != nullptr;
    }
    double indexRepeated = PerSecond(kFresh, t0);

    printf("rules                 %d\n", kRules);
    printf("verification          %d queries, %d answers differ from the scan\n", kScanQueries, wrong);
    printf("fresh flows           %.0f lookups/s (index)  %.0f lookups/s (scan)  ratio %.1f\n", indexFresh, scanRate,
           indexFresh / scanRate);
    printf("fresh, index alone    %.0f lookups/s (index)  %.0f lookups/s (scan)  ratio %.1f\n", aloneRate, scanRate,
           aloneRate / scanRate);
    printf("repeated flows        %.0f lookups/s (cache)  %.0f lookups/s (scan)  ratio %.1f\n", indexRepeated, scanRate,
           indexRepeated / scanRate);
    printf("index memory          %zu bytes\n", pm->IndexBytes());
    printf("flows served          %zu of %d fresh and repeated (scan: %zu of %d)\n", served, (2 * kRounds + 1) * kFresh,
           scanned, kRounds * kScanQueries);
    pm->ClearAllPolicyList();
    return wrong == 0 ? 0 : 1;
}
