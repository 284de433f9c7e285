// PackEsp and UnpackEsp on 1400-byte packets (SM4-CBC, HMAC-SM3, the
// engine over the software device) against OpenSSL's EVP sealing and
// opening the same packets with the same cipher and MAC, in the same run.
// A malloc hook counts the heap allocations each side makes per packet.
#include "IPSecBenchKit.h"

#include <QGConfig.h>
#include <SoftSkfControl.h>
#include <skf/skfapi.h>

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
std::atomic<long> g_allocs{0};
}

// Every allocation of the process is counted, then served by the C library.
extern "C" void* malloc(size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

namespace {

using espbench::BenchSa;
using espbench::EvpEsp;
using espbench::InstallDeviceAndEngine;
using espbench::kSpi;

const int kPacket = 1400;
const int kPackets = 20000;

const int kRounds = 5;
const int kPerRound = kPackets / kRounds;

struct Measure {
    double seconds = 1e30;  // the fastest round
    long allocs = 0;
};

// One round of onePacket over packets [first, first + kPerRound).
void Round(Measure& m, int first, const std::function<bool(int)>& onePacket)
{
    long before = g_allocs.load();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = first; i < first + kPerRound; ++i) {
        if (!onePacket(i)) {
            fprintf(stderr, "packet %d failed\n", i);
            exit(1);
        }
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.seconds = std::min(m.seconds, s);
    m.allocs += g_allocs.load() - before;
}

// The two sides take turns round by round, so that a busy machine slows
// both alike; the fastest round of each counts.
void Compare(Measure& ours, Measure& ref, const std::function<bool(int)>& oursPacket,
             const std::function<bool(int)>& refPacket)
{
    for (int r = 0; r < kRounds; ++r) {
        Round(ours, r * kPerRound, oursPacket);
        Round(ref, r * kPerRound, refPacket);
    }
}

void Row(const char* what, const Measure& ours, const Measure& ref)
{
    double mbOurs = kPerRound * double(kPacket) / ours.seconds / 1e6;
    double mbRef = kPerRound * double(kPacket) / ref.seconds / 1e6;
    printf("%-24s ours %7.1f MB/s  EVP %7.1f MB/s  ratio %.2f  allocations/packet ours %.2f EVP %.2f\n", what,
           mbOurs, mbRef, mbOurs / mbRef, double(ours.allocs) / kPackets, double(ref.allocs) / kPackets);
}

int Run()
{
    if (!InstallDeviceAndEngine()) {
        fprintf(stderr, "cannot load the engine\n");
        return 1;
    }
    IkeMgr mgr;
    auto sp = std::make_shared<EQG_SP>();
    sp->policy = IKE_POLICY_PROTECT;
    sp->sa[0] = BenchSa(IKE_DIRECTION_OUT);
    sp->sp_state = 0;
    IPSecEspSaPtr inbound = BenchSa(IKE_DIRECTION_IN);
    mgr.AddSa(inbound);
    EvpEsp evp;

    std::vector<unsigned char> inner(kPacket + 64, 0x45), out(65536);
    std::vector<std::vector<unsigned char>> ours(kPackets), theirs(kPackets);
    // Room for every packet kept, so that keeping them allocates nothing.
    for (auto* kept : {&ours, &theirs})
        for (auto& p : *kept) p.reserve(kPacket + 128);
    // One packet each first: the random generator's and the contexts'
    // one-time set-up is no cost of a packet.
    int warmLen = static_cast<int>(out.size());
    if (mgr.PackEsp(inner.data(), kPacket, out.data(), warmLen, sp) != 0 ||
        evp.Seal(inner.data(), kPacket, out.data(), kSpi, 1) < 0) {
        fprintf(stderr, "warm-up packet failed\n");
        return 1;
    }
    Measure packOurs, packEvp, openOurs, openEvp;
    Compare(
        packOurs, packEvp,
        [&](int i) {
            int outLen = static_cast<int>(out.size());
            if (mgr.PackEsp(inner.data(), kPacket, out.data(), outLen, sp) != 0) return false;
            ours[i].assign(out.begin(), out.begin() + outLen);
            return true;
        },
        [&](int i) {
            int n = evp.Seal(inner.data(), kPacket, out.data(), kSpi, static_cast<uint32_t>(i + 1));
            if (n < 0) return false;
            theirs[i].assign(out.begin(), out.begin() + n);
            return true;
        });
    // Each side opens what the other sealed: the same packets both ways.
    Compare(
        openOurs, openEvp,
        [&](int i) {
            int outLen = static_cast<int>(out.size());
            return mgr.UnpackEsp(theirs[i].data(), static_cast<int>(theirs[i].size()), out.data(), outLen) == 0 &&
                   outLen == kPacket;
        },
        [&](int i) { return evp.Open(ours[i].data(), static_cast<int>(ours[i].size()), out.data()) == kPacket; });
    printf("ratio: our throughput over EVP's (above 1.00: faster than EVP)\n");
    Row("PackEsp, 1400 bytes", packOurs, packEvp);
    Row("UnpackEsp, 1400 bytes", openOurs, openEvp);
    return 0;
}

}  // namespace

int main(int, char** argv)
{
    return qgbench::RunWithPrivateInstallRoot(argv[0], Run);
}
