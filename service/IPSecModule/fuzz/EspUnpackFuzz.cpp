// Opens whatever a peer might send as ESP-in-UDP. The first input byte
// steers the harness: bit 0 replaces the packet's last 12 bytes with a
// valid HMAC-SM3 ICV, so that the checks behind the ICV (replay window,
// decryption, padding) are reached too. Every answer must be a refusal or
// an inner packet that fits in what was received.
#include "IkeMgr.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const uint32_t kFuzzSpi = 0x01020304;
const unsigned char kFuzzEncKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const unsigned char kFuzzIntKey[32] = {7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                       13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};
const size_t kIcv = 12;

IkeMgr* FuzzDriver()
{
    static IkeMgr* mgr = [] {
        auto* m = new IkeMgr();
        auto sa = std::make_shared<EQG_SA>();
        sa->spi = kFuzzSpi;
        sa->direction = IKE_DIRECTION_IN;
        sa->enc_alg = 127;
        sa->int_alg = 20;
        memcpy(sa->p_enc_key, kFuzzEncKey, sizeof(kFuzzEncKey));
        sa->enc_key_len = sizeof(kFuzzEncKey);
        memcpy(sa->p_int_key, kFuzzIntKey, sizeof(kFuzzIntKey));
        sa->int_key_len = sizeof(kFuzzIntKey);
        strcpy(sa->src, "10.255.0.1");
        // No session has this gateway: the SA is kept without owner.
        m->AddSa(sa);
        return m;
    }();
    return mgr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    std::vector<unsigned char> packet(data + 1, data + size);
    if ((data[0] & 1) != 0 && packet.size() >= kIcv) {
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned macLen = 0;
        HMAC(EVP_sm3(), kFuzzIntKey, sizeof(kFuzzIntKey), packet.data(), packet.size() - kIcv, mac, &macLen);
        memcpy(packet.data() + packet.size() - kIcv, mac, kIcv);
    }
    std::vector<unsigned char> out(packet.size() + 1);
    int outLen = static_cast<int>(out.size());
    int ret = FuzzDriver()->UnpackEsp(packet.data(), static_cast<int>(packet.size()), out.data(), outLen);
    if (ret == 0 && (outLen < 0 || static_cast<size_t>(outLen) + 24 + kIcv + 2 > packet.size())) abort();
    return 0;
}
