// SM4 with the key library's padding rules, over libsmalgo's block cipher.
#include <string.h>

#include "TvnAlgo.h"
#include "smalgo.h"

namespace {

int PaddedLength(int len, int pad)
{
    return pad ? len + 16 - len % 16 : len;
}

// Last plaintext block with the count p in its last byte; 1 to 16 only.
bool PaddingCount(const unsigned char* lastBlock, int* p)
{
    *p = lastBlock[15];
    return *p >= 1 && *p <= 16;
}

// Encrypts whole blocks of in, then the tail plus padding.
template <typename Crypt>
int EncryptPadded(const unsigned char* in, int len, unsigned char* out, int pad, Crypt crypt)
{
    int whole = len / 16 * 16;
    if (whole > 0) crypt(in, whole, out);
    if (pad) {
        unsigned char last[16];
        int rest = len - whole;
        if (rest > 0) memcpy(last, in + whole, rest);
        memset(last + rest, 16 - rest, 16 - rest);
        crypt(last, 16, out + whole);
    }
    return 0;
}

}  // namespace

extern "C" {

QG_EXPORT void SMS4KeyExt(const unsigned char key[16], uint32_t rk[32], int decrypt)
{
    SM4_KEY_INIT(key, 16, rk, 32);
    if (decrypt == 1)
        for (int i = 0; i < 16; ++i) {
            uint32_t t = rk[i];
            rk[i] = rk[31 - i];
            rk[31 - i] = t;
        }
}

QG_EXPORT void SMS4Crypt(const unsigned char in[16], unsigned char out[16], const uint32_t rk[32])
{
    SM4_X_ECB_EN_MODE(in, 16, rk, out);
}

QG_EXPORT int SM4Encrypt_ECB(const unsigned char* in, int len, const unsigned char* key, unsigned char* out,
                             int* outLen, int pad)
{
    if (outLen == nullptr || key == nullptr || len < 0 || (len > 0 && in == nullptr)) return -1;
    if (!pad && len % 16 != 0) return -1;
    int total = PaddedLength(len, pad);
    if (out == nullptr) {
        *outLen = total;
        return 0;
    }
    uint32_t rk[32];
    SM4_KEY_INIT(key, 16, rk, 32);
    EncryptPadded(in, len, out, pad,
                  [&](const unsigned char* i, int n, unsigned char* o) { SM4_X_ECB_EN_MODE(i, n, rk, o); });
    memset(rk, 0, sizeof rk);
    *outLen = total;
    return 0;
}

QG_EXPORT int SM4Decrypt_ECB(const unsigned char* in, int len, const unsigned char* key, unsigned char* out,
                             int* outLen, int pad)
{
    if (outLen == nullptr || key == nullptr || len < 0 || len % 16 != 0 || (len > 0 && in == nullptr)) return -1;
    if (out == nullptr) {
        *outLen = len;
        return 0;
    }
    uint32_t rk[32];
    SM4_KEY_INIT(key, 16, rk, 32);
    SM4_X_ECB_DE_MODE(in, len, rk, out);
    memset(rk, 0, sizeof rk);
    int p = 0;
    if (pad && len > 0 && !PaddingCount(out + len - 16, &p)) return -1;
    *outLen = len - p;
    return 0;
}

QG_EXPORT int SM4Encrypt_CBC(const unsigned char* in, int len, unsigned char* iv, const unsigned char* key,
                             unsigned char* out, int* outLen, int pad)
{
    if (outLen == nullptr || key == nullptr || iv == nullptr || len < 0 || (len > 0 && in == nullptr)) return -1;
    if (!pad && len % 16 != 0) return -1;
    int total = PaddedLength(len, pad);
    if (out == nullptr) {
        *outLen = total;
        return 0;
    }
    uint32_t rk[32];
    SM4_KEY_INIT(key, 16, rk, 32);
    EncryptPadded(in, len, out, pad, [&](const unsigned char* i, int n, unsigned char* o) {
        SM4_X_CBC_EN_MODE(i, n, rk, iv, o);
        memcpy(iv, o + n - 16, 16);
    });
    memset(rk, 0, sizeof rk);
    *outLen = total;
    return 0;
}

QG_EXPORT int SM4Decrypt_CBC(const unsigned char* in, int len, unsigned char* iv, const unsigned char* key,
                             unsigned char* out, int* outLen, int pad)
{
    if (outLen == nullptr || key == nullptr || iv == nullptr || len < 0 || len % 16 != 0 ||
        (len > 0 && in == nullptr))
        return -1;
    if (out == nullptr) {
        *outLen = len;
        return 0;
    }
    if (len == 0) {
        *outLen = 0;
        return pad ? -1 : 0;
    }
    unsigned char next[16];
    memcpy(next, in + len - 16, 16);
    uint32_t rk[32];
    SM4_KEY_INIT(key, 16, rk, 32);
    SM4_X_CBC_DE_MODE(in, len, rk, iv, out);
    memset(rk, 0, sizeof rk);
    int p = 0;
    if (pad && !PaddingCount(out + len - 16, &p)) return -1;
    memcpy(iv, next, 16);
    *outLen = len - p;
    return 0;
}

}  // extern "C"
