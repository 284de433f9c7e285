#include "RecordLimit.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "OurClient.h"
#include "Sm4Gcm.h"
#include "TlcpCrypto.h"

namespace tlcpbench {

namespace {

const size_t kBlock = 16, kMac = 32, kHeader = 13;

/* CPU seconds per call of step, over at least a fifth of a CPU second. */
template <class Step>
double SecondsPerCall(Step step) {
    long calls = 0;
    double start = CpuSeconds(), spent = 0;
    while (spent < 0.2) {
        for (int i = 0; i < 64; ++i)
            step();
        calls += 64;
        spent = CpuSeconds() - start;
    }
    return spent / double(calls);
}

/* One record sealed and one opened with SM4-CBC and HMAC-SM3 as the layer
   does: sealing MACs and encrypts in one pass; opening decrypts, then MACs. */
double CbcSeconds(size_t size) {
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint32_t rk[32];
    SM4_KEY_INIT(key, 16, rk, 32);
    qgtls::CHmacSm3 mac;
    mac.Init(key, sizeof(key));
    const size_t body = (size + kMac) / kBlock * kBlock + kBlock;
    std::vector<uint8_t> data(body, 0x5a), sealed(body), opened(body);
    uint8_t header[kHeader] = {}, iv[kBlock] = {}, tag[kMac];
    const uint8_t* parts[] = {header, data.data()};
    const size_t lengths[] = {kHeader, size};
    return SecondsPerCall([&] {
        mac.SealSm4Cbc(rk, iv, header, kHeader, data.data(), size, sealed.data());
        SM4_X_CBC_DE_MODE(sealed.data(), int(body), rk, iv, opened.data());
        mac.Compute(parts, lengths, 2, tag);
    });
}

double GcmSeconds(size_t size) {
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    qgtls::CSm4Gcm gcm;
    gcm.SetKey(key);
    std::vector<uint8_t> data(size, 0x5a), sealed(size), opened(size);
    uint8_t nonce[12] = {}, aad[kHeader] = {}, tag[16];
    return SecondsPerCall([&] {
        gcm.Seal(nonce, aad, kHeader, data.data(), size, sealed.data(), tag);
        gcm.Open(nonce, aad, kHeader, sealed.data(), size, tag, opened.data());
    });
}

} // namespace

double RecordCipherLimit(bool gcm, size_t size) {
    double seconds = gcm ? GcmSeconds(size) : CbcSeconds(size);
    return double(2 * size) / seconds / (1024.0 * 1024.0);
}

} // namespace tlcpbench
