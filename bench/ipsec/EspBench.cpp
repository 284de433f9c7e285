// PackEsp and UnpackEsp on 1400-byte packets (SM4-CBC, HMAC-SM3, the
// engine over the software device) against OpenSSL's EVP sealing and
// opening the same packets with the same cipher and MAC, in the same run.
// A malloc hook counts the heap allocations each side makes per packet.
#include "BaseConfigStorage.h"
#include "EngineManagement.h"
#include "IkeMgr.h"
#include "Runtime/SmCryptoProvider.h"
#include "SoftSkfDevice.h"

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

const int kPacket = 1400;
const int kPackets = 20000;
const int kHeader = 24, kIcv = 12;
const unsigned char kEncKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kIntKey[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                                   7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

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

// The reference: one cipher context and one MAC context made once and
// reset per packet, the way a careful EVP user seals ESP.
class EvpEsp {
public:
    EvpEsp() : m_cipher(EVP_CIPHER_CTX_new()), m_mac(HMAC_CTX_new()) {}
    ~EvpEsp()
    {
        EVP_CIPHER_CTX_free(m_cipher);
        HMAC_CTX_free(m_mac);
    }
    int Seal(unsigned char* in, int len, unsigned char* out, uint32_t seq)
    {
        int pad = (16 - (len + 2) % 16) % 16;
        for (int i = 0; i < pad; ++i) in[len + i] = static_cast<unsigned char>(i + 1);
        in[len + pad] = static_cast<unsigned char>(pad);
        in[len + pad + 1] = 4;
        int plain = len + pad + 2, n = 0;
        uint32_t spi = htonl(0x55), s = htonl(seq);
        memcpy(out, &spi, 4);
        memcpy(out + 4, &s, 4);
        if (RAND_bytes(out + 8, 16) != 1 || EVP_EncryptInit_ex(m_cipher, EVP_sm4_cbc(), nullptr, kEncKey, out + 8) != 1)
            return -1;
        EVP_CIPHER_CTX_set_padding(m_cipher, 0);
        if (EVP_EncryptUpdate(m_cipher, out + kHeader, &n, in, plain) != 1 || n != plain) return -1;
        unsigned char mac[32];
        return Mac(out, kHeader + plain, mac) && (memcpy(out + kHeader + plain, mac, kIcv), true)
                   ? kHeader + plain + kIcv
                   : -1;
    }
    int Open(const unsigned char* in, int len, unsigned char* out)
    {
        unsigned char mac[32];
        int data = len - kIcv, n = 0;
        if (!Mac(in, data, mac) || CRYPTO_memcmp(mac, in + data, kIcv) != 0) return -1;
        if (EVP_DecryptInit_ex(m_cipher, EVP_sm4_cbc(), nullptr, kEncKey, in + 8) != 1) return -1;
        EVP_CIPHER_CTX_set_padding(m_cipher, 0);
        if (EVP_DecryptUpdate(m_cipher, out, &n, in + kHeader, data - kHeader) != 1) return -1;
        return n - out[n - 2] - 2;
    }

private:
    bool Mac(const unsigned char* data, int len, unsigned char* mac)
    {
        unsigned macLen = 0;
        return HMAC_Init_ex(m_mac, kIntKey, sizeof(kIntKey), EVP_sm3(), nullptr) == 1 &&
               HMAC_Update(m_mac, data, len) == 1 && HMAC_Final(m_mac, mac, &macLen) == 1;
    }
    EVP_CIPHER_CTX* m_cipher;
    HMAC_CTX* m_mac;
};

bool InstallDeviceAndEngine()
{
    void* dev = qgbench::InstallSoftSkfDevice();
    auto addDevice = dev ? reinterpret_cast<int (*)(const char*)>(dlsym(dev, "SoftSkf_AddDevice")) : nullptr;
    if (addDevice == nullptr) return false;
    addDevice("BENCH");
    auto info = std::make_shared<_st_qg_engne_info>();
    memset(info.get(), 0, sizeof(*info));
    snprintf(info->szEngineShowName, sizeof(info->szEngineShowName), "SM2");
    snprintf(info->szEngineID, sizeof(info->szEngineID), "Tvn234SKFEngine");
    snprintf(info->szEngineFile, sizeof(info->szEngineFile), "%s", QG_SKF_ENGINE_PATH);
    snprintf(info->szAsym, sizeof(info->szAsym), "1.2.156.10197.1.301");
    snprintf(info->szDegest, sizeof(info->szDegest), "SM3");
    CEngineManagement::Instance()->SetEngineInfo(info);
    CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bEnableSM4SoftEncrpty = true;
    return SmCryptoProvider::inst()->LoadEngine() == 0;
}

IPSecEspSaPtr BenchSa(int direction)
{
    auto sa = std::make_shared<EQG_SA>();
    sa->spi = 0x55;
    sa->direction = static_cast<uint8_t>(direction);
    sa->enc_alg = 127;
    sa->int_alg = 20;
    memcpy(sa->p_enc_key, kEncKey, sizeof(kEncKey));
    sa->enc_key_len = sizeof(kEncKey);
    memcpy(sa->p_int_key, kIntKey, sizeof(kIntKey));
    sa->int_key_len = sizeof(kIntKey);
    return sa;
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
        evp.Seal(inner.data(), kPacket, out.data(), 1) < 0) {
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
            int n = evp.Seal(inner.data(), kPacket, out.data(), static_cast<uint32_t>(i + 1));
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
