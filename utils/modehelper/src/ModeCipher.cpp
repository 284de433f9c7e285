// SM3 and SM4 helpers of the work-mode file and the per-file key.
#include "ModeHelper.h"

#include <TvnLog.h>
#include <qg_export.h>
#include <smalgo.h>

#include <cstring>

namespace {

// FileKey copies exactly 8 bytes of the caller's key, so a shorter one is refused before it would
// be read past its end.
const unsigned long kMinKeyLen = 8;

// SM3(A || key[0..8) || B): its first 12 bytes, then B.
int FileKey(const char* a, const char* b, const char* key, unsigned long keyLen, unsigned char out[16])
{
    if (a == nullptr || b == nullptr || key == nullptr || keyLen < kMinKeyLen) return -1;
    unsigned char material[16], digest[32];
    memcpy(material, a, 4);
    memcpy(material + 4, key, 8);
    // 4 + 8 + 4 bytes fill the 16 bytes of material exactly; the order A, key, B is part of the
    // file format.
    memcpy(material + 12, b, 4);
    SM3_HASH(material, (int)sizeof(material), digest);
    memcpy(out, digest, 12);
    // 12 digest bytes and the 4 of B make up the 16 bytes that SM4 needs as a key.
    memcpy(out + 12, b, 4);
    return 0;
}

// Both directions derive the same file key here, so a block can be read back with the A and B it
// was written with.
int ModeData(int encrypt, const char* a, const char* b, const char* key, unsigned long keyLen, const char* in,
             unsigned long len, char* out, unsigned long* outLen)
{
    unsigned char fileKey[16];
    if (FileKey(a, b, key, keyLen, fileKey) != 0) return -1;
    int r = sm4_enc(encrypt, (const char*)fileKey, in, len, out, outLen);
    memset(fileKey, 0, sizeof(fileKey));
    return r;
}

}  // namespace

extern "C" {

QG_EXPORT int sm3_hash(const char* data, int len, char* digest)
{
    SM3_CTX ctx;
    SM3_Init(&ctx);
    SM3_Update(&ctx, (const unsigned char*)data, len);
    SM3_Final(&ctx, (unsigned char*)digest);
    return 0;
}

QG_EXPORT int sm4_enc(int encrypt, const char* key, const char* in, unsigned long len, char* out,
                      unsigned long* outLen)
{
    uint32_t rk[32];
    // SM4_KEY_INIT reports success with 1. On failure out and *outLen stay as they were.
    if (SM4_KEY_INIT((const unsigned char*)key, 16, rk, (int)sizeof(rk)) != 1) {
        TvnWriteLog(V4LOG_ERROR, "sm4 init fail, SM4_KEY_INIT fail!!!");
        return -1;
    }
    // ECB works without an IV or padding, so the output is as long as the input.
    if (encrypt)
        SM4_X_ECB_EN_MODE((const unsigned char*)in, (int)len, rk, (unsigned char*)out);
    else
        SM4_X_ECB_DE_MODE((const unsigned char*)in, (int)len, rk, (unsigned char*)out);
    memset(rk, 0, sizeof(rk));
    if (outLen) *outLen = len;
    return 0;
}

// The two word lengths are ignored: 4 bytes are read from a and from b whatever the caller passes.
QG_EXPORT int enc_mode_data(const char* a, unsigned long, const char* b, unsigned long, const char* key,
                            unsigned long keyLen, const char* in, unsigned long len, char* out, unsigned long* outLen)
{
    return ModeData(1, a, b, key, keyLen, in, len, out, outLen);
}

QG_EXPORT int dec_mode_data(const char* a, unsigned long, const char* b, unsigned long, const char* key,
                            unsigned long keyLen, const char* in, unsigned long len, char* out, unsigned long* outLen)
{
    return ModeData(0, a, b, key, keyLen, in, len, out, outLen);
}

QG_EXPORT FILE* qg_fopen(const char* path, const char* mode) { return fopen(path, mode); }

}
