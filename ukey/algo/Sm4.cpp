// SM4 with the key library's padding rules, over libsmalgo's block cipher.
#include <string.h>

#include "TvnAlgo.h"
#include "smalgo.h"

namespace {

// Padding adds 1 to 16 bytes, so a message that already fills its blocks gains a whole one: length
// 20 gives 20 + 16 - 4 = 32, and length 32 gives 48.
int PaddedLength(int len, int pad)
{
    return pad ? len + 16 - len % 16 : len;
}

// Last plaintext block with the count p in its last byte; 1 to 16 only.
bool PaddingCount(const unsigned char* lastBlock, int* p)
{
    *p = lastBlock[15];
    // The upper limit keeps len - p from going below zero in Decrypt, where len is at least 16 by
    // the time this runs.
    return *p >= 1 && *p <= 16;
}

// Encrypts whole blocks, then the tail plus padding; crypt(in, n, out, rk)
// runs the mode over whole blocks.
template <typename Crypt>
int Encrypt(const unsigned char* in, int len, const unsigned char* key, unsigned char* out, int* outLen, int pad,
            Crypt crypt)
{
    if (outLen == nullptr || key == nullptr || len < 0 || (len > 0 && in == nullptr)) return -1;
    // Without padding there is nothing to fill a partial block with, so the length must be a
    // multiple of 16.
    if (!pad && len % 16 != 0) return -1;
    int total = PaddedLength(len, pad);
    // The query returns before crypt has run, so a CBC caller can ask for the size and then
    // encrypt with the same IV.
    if (out == nullptr) {  // length query
        *outLen = total;
        return 0;
    }
    uint32_t rk[32];
    SM4_KEY_INIT(key, 16, rk, 32);
    // For length 37 this gives 32, which leaves a rest of 5 bytes for the padded block.
    int whole = len / 16 * 16;
    if (whole > 0) crypt(in, whole, out, rk);
    if (pad) {
        unsigned char last[16];
        int rest = len - whole;
        if (rest > 0) memcpy(last, in + whole, rest);
        // Each filler byte holds the number of filler bytes. A rest of 5 gives eleven bytes of
        // value 11, and a rest of 0 gives sixteen bytes of value 16.
        memset(last + rest, 16 - rest, 16 - rest);
        // This second run continues the chain in CBC mode, because the callback stored the last
        // cipher block of the first run in the IV.
        crypt(last, 16, out + whole, rk);
        explicit_bzero(last, sizeof last);
    }
    explicit_bzero(rk, sizeof rk);
    *outLen = total;
    return 0;
}

// Decrypts whole blocks and strips the padding; a chaining IV (or null)
// takes the last cipher block only when the call succeeds.
template <typename Crypt>
int Decrypt(const unsigned char* in, int len, const unsigned char* key, unsigned char* out, int* outLen, int pad,
            unsigned char* iv, Crypt crypt)
{
    if (outLen == nullptr || key == nullptr || len < 0 || len % 16 != 0 || (len > 0 && in == nullptr)) return -1;
    // The query reports the full input length as an upper bound, since the padding count is only
    // known after decryption.
    if (out == nullptr) {  // length query
        *outLen = len;
        return 0;
    }
    if (len == 0) {
        *outLen = 0;
        return pad ? -1 : 0;  // no block to hold the padding
    }
    unsigned char next[16];
    // The last cipher block is saved first because decrypting in place would overwrite it, and the
    // next call needs it as IV.
    memcpy(next, in + len - 16, 16);
    uint32_t rk[32];
    SM4_KEY_INIT(key, 16, rk, 32);
    crypt(in, len, out, rk);
    explicit_bzero(rk, sizeof rk);
    int p = 0;
    // A bad count returns before outLen is set and before the saved block goes to iv, but out
    // already holds the decrypted blocks.
    if (pad && !PaddingCount(out + len - 16, &p)) return -1;
    if (iv != nullptr) memcpy(iv, next, 16);
    *outLen = len - p;
    return 0;
}

}  // namespace

extern "C" {

QG_EXPORT void SMS4KeyExt(const unsigned char key[16], uint32_t rk[32], int decrypt)
{
    SM4_KEY_INIT(key, 16, rk, 32);
    // SM4 decryption is encryption with the round keys in reverse order, so swapping rk[0] with
    // rk[31] up to rk[15] with rk[16] is enough. Values other than 1 leave the encryption order.
    if (decrypt == 1)
        for (int i = 0; i < 16; ++i) {
            uint32_t t = rk[i];
            rk[i] = rk[31 - i];
            rk[31 - i] = t;
        }
}

QG_EXPORT void SMS4Crypt(const unsigned char in[16], unsigned char out[16], const uint32_t rk[32])
{
    // One block through the encrypting mode serves both directions; the order that SMS4KeyExt gave
    // the round keys decides which.
    SM4_X_ECB_EN_MODE(in, 16, rk, out);
}

QG_EXPORT int SM4Encrypt_ECB(const unsigned char* in, int len, const unsigned char* key, unsigned char* out,
                             int* outLen, int pad)
{
    return Encrypt(in, len, key, out, outLen, pad, [](const unsigned char* i, int n, unsigned char* o, uint32_t* rk) {
        SM4_X_ECB_EN_MODE(i, n, rk, o);
    });
}

QG_EXPORT int SM4Decrypt_ECB(const unsigned char* in, int len, const unsigned char* key, unsigned char* out,
                             int* outLen, int pad)
{
    // ECB has no chaining value, so the null IV makes Decrypt skip the final copy.
    return Decrypt(in, len, key, out, outLen, pad, nullptr,
                   [](const unsigned char* i, int n, unsigned char* o, uint32_t* rk) { SM4_X_ECB_DE_MODE(i, n, rk, o); });
}

QG_EXPORT int SM4Encrypt_CBC(const unsigned char* in, int len, unsigned char* iv, const unsigned char* key,
                             unsigned char* out, int* outLen, int pad)
{
    if (iv == nullptr) return -1;
    return Encrypt(in, len, key, out, outLen, pad, [iv](const unsigned char* i, int n, unsigned char* o, uint32_t* rk) {
        SM4_X_CBC_EN_MODE(i, n, rk, iv, o);
        // The last cipher block becomes the next IV. Encrypt relies on this between the whole
        // blocks and the padded one, and a caller can rely on it between calls.
        memcpy(iv, o + n - 16, 16);
    });
}

QG_EXPORT int SM4Decrypt_CBC(const unsigned char* in, int len, unsigned char* iv, const unsigned char* key,
                             unsigned char* out, int* outLen, int pad)
{
    // Checked here because Decrypt takes a null IV to mean a mode without chaining.
    if (iv == nullptr) return -1;
    return Decrypt(in, len, key, out, outLen, pad, iv,
                   [iv](const unsigned char* i, int n, unsigned char* o, uint32_t* rk) { SM4_X_CBC_DE_MODE(i, n, rk, iv, o); });
}

}  // extern "C"
