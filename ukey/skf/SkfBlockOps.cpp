/*
 * Runs whole blocks through the key with the algorithm and mode taken from the handle's algorithm
 * id. The handle supplies the key, the IV and the transfer settings. When chaining is asked for,
 * CBC and OFB leave the IV ready for the next run, so a long stream can be processed in pieces.
 */
#include "SkfBlockOps.h"

#include <string.h>

#include <vector>

#include "TvnSym.h"

namespace ukey {
namespace skf {

EMode ModeOf(uint32_t algId)
{
    switch (algId) {
    case SGD_SM1_ECB:
    case SGD_SSF33_ECB:
    case SGD_SMS4_ECB: return EMode::Ecb;
    case SGD_SM1_CBC:
    case SGD_SSF33_CBC:
    case SGD_SMS4_CBC: return EMode::Cbc;
    // Any id not listed above also ends up here.
    default: return EMode::Ofb;
    }
}

uint8_t AlgorithmNumber(uint32_t algId)
{
    switch (algId) {
    case SGD_SM1_ECB:
    case SGD_SM1_CBC:
    case SGD_SM1_OFB: return TVN_ALG_SM1;
    case SGD_SSF33_ECB:
    case SGD_SSF33_CBC:
    case SGD_SSF33_OFB: return TVN_ALG_SSF33;
    default: return TVN_ALG_SM4;
    }
}

bool RunBlocks(usb_key_handle* k, skf_handle* h, bool encrypt, const uint8_t* in, int n, uint8_t* out, bool chain)
{
    if (n <= 0 || n % kBlock != 0) return false;
    uint8_t alg = AlgorithmNumber(h->algId);
    int outLen = 0;
    int rc = -1;
    switch (ModeOf(h->algId)) {
    case EMode::Ecb:
        rc = encrypt ? TVN_SymEncrypt_ECB(k, alg, h->longSupport, h->chunk, h->key, in, n, out, &outLen)
                     : TVN_SymDecrypt_ECB(k, alg, h->longSupport, h->chunk, h->key, in, n, out, &outLen);
        break;
    case EMode::Cbc: {
        // Saved before the call because out may overlay in, and CBC decryption chains on the last
        // ciphertext block.
        uint8_t lastIn[kBlock];
        memcpy(lastIn, in + n - kBlock, kBlock);
        rc = encrypt ? TVN_SymEncrypt_CBC(k, alg, h->longSupport, h->chunk, h->key, h->iv, in, n, out, &outLen)
                     : TVN_SymDecrypt_CBC(k, alg, h->longSupport, h->chunk, h->key, h->iv, in, n, out, &outLen);
        if (rc == 0 && chain) memcpy(h->iv, encrypt ? out + n - kBlock : lastIn, kBlock);
        break;
    }
    // CBC over zero blocks encrypts each previous output again, which is exactly the OFB
    // keystream. XOR works both ways, so encrypt makes no difference here.
    case EMode::Ofb: {
        std::vector<uint8_t> zeros(n, 0), stream(n + kBlock);
        rc = TVN_SymEncrypt_CBC(k, alg, h->longSupport, h->chunk, h->key, h->iv, zeros.data(), n, stream.data(),
                                &outLen);
        if (rc != 0) break;
        // The next run continues from the last keystream block, not from the ciphertext.
        if (chain) memcpy(h->iv, stream.data() + n - kBlock, kBlock);
        for (int i = 0; i < n; ++i) out[i] = in[i] ^ stream[i];
        break;
    }
    }
    return rc == 0 && outLen == n;
}

}  // namespace skf
}  // namespace ukey
