/* Host-side algorithms of the key library: MD5, SHA-1, DES with triple DES
 * and the DES MAC, and SM4 with padding and chaining. SM3 is libsmalgo's. */
#ifndef TVN_ALGO_H
#define TVN_ALGO_H

#include <stdint.h>

#include "qg_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One-shot MD5 (private to the library). */
void MDString(const unsigned char* in, int len, unsigned char digest[16]);

typedef struct SHA1Context {
    uint32_t Intermediate_Hash[5];
    uint32_t Length_Low;
    uint32_t Length_High;
    int16_t Message_Block_Index;
    uint8_t Message_Block[64];
    int32_t Computed;
    int32_t Corrupted;
} SHA1Context;

QG_EXPORT int SHA1Reset(SHA1Context* ctx);
QG_EXPORT int SHA1Input(SHA1Context* ctx, const uint8_t* bytes, unsigned length);
QG_EXPORT int SHA1Result(SHA1Context* ctx, uint8_t digest[20]);

/* One DES block under an 8-byte key. */
QG_EXPORT void KVDR_IFD_Des(const unsigned char* in, unsigned char* out, const unsigned char* key);
QG_EXPORT void KVDR_IFD_DeDes(const unsigned char* in, unsigned char* out, const unsigned char* key);
/* ECB over whole 8-byte blocks; key length 8, 16 or 24. 0 or -1. */
QG_EXPORT int DesOpt(const unsigned char* in, int len, unsigned char* out, const unsigned char* key, int keyLen);
QG_EXPORT int DeDesOpt(const unsigned char* in, int len, unsigned char* out, const unsigned char* key, int keyLen);
/* DES MAC: the first 8 input bytes are the initial value; 4 MAC bytes. */
QG_EXPORT int MacOpt(const unsigned char* in, int len, unsigned char mac[8], const unsigned char* key, int keyLen);
QG_EXPORT void reverse(unsigned char* bytes, int count);

QG_EXPORT void SMS4KeyExt(const unsigned char key[16], uint32_t rk[32], int decrypt);
QG_EXPORT void SMS4Crypt(const unsigned char in[16], unsigned char out[16], const uint32_t rk[32]);
QG_EXPORT int SM4Encrypt_ECB(const unsigned char* in, int len, const unsigned char* key, unsigned char* out,
                             int* outLen, int pad);
QG_EXPORT int SM4Decrypt_ECB(const unsigned char* in, int len, const unsigned char* key, unsigned char* out,
                             int* outLen, int pad);
QG_EXPORT int SM4Encrypt_CBC(const unsigned char* in, int len, unsigned char* iv, const unsigned char* key,
                             unsigned char* out, int* outLen, int pad);
QG_EXPORT int SM4Decrypt_CBC(const unsigned char* in, int len, unsigned char* iv, const unsigned char* key,
                             unsigned char* out, int* outLen, int pad);

#ifdef __cplusplus
}
#endif

#endif
