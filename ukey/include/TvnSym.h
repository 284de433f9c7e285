/* Symmetric ciphers and SM3 hashing on the key, with the chunking of long
 * data by the key's buffer size. Algorithm byte: 0 SSF33, 1 SM1, 2 SM4
 * (SM4 ECB and CBC run on the host). All return 0 or -1. */
#ifndef TVN_SYM_H
#define TVN_SYM_H

#include <stdint.h>

#include "TvnUsb.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TVN_ALG_SSF33 0
#define TVN_ALG_SM1 1
#define TVN_ALG_SM4 2

/* Neither a key length nor a padding mode is passed, unlike in TVN_SymEncrypt. SM4 has a 128-bit
   key, so for it key must point to 16 bytes. */
QG_EXPORT int TVN_SymEncrypt_ECB(usb_key_handle* h, uint8_t alg, int longFlag, int chunk, const unsigned char* key,
                                 const unsigned char* in, int len, unsigned char* out, int* outLen);
QG_EXPORT int TVN_SymDecrypt_ECB(usb_key_handle* h, uint8_t alg, int longFlag, int chunk, const unsigned char* key,
                                 const unsigned char* in, int len, unsigned char* out, int* outLen);
/* iv is const, so the chaining value does not come back. To continue a CBC message in another
   call, pass the last ciphertext block of this one as the next iv. */
QG_EXPORT int TVN_SymEncrypt_CBC(usb_key_handle* h, uint8_t alg, int longFlag, int chunk, const unsigned char* key,
                                 const unsigned char* iv, const unsigned char* in, int len, unsigned char* out,
                                 int* outLen);
/* When decrypting, the next iv is the last block of in, not of out, so keep it before that buffer
   is reused. */
QG_EXPORT int TVN_SymDecrypt_CBC(usb_key_handle* h, uint8_t alg, int longFlag, int chunk, const unsigned char* key,
                                 const unsigned char* iv, const unsigned char* in, int len, unsigned char* out,
                                 int* outLen);
/* One entry covers both directions, because OFB XORs the data with a key stream that depends only
   on key and iv. */
QG_EXPORT int TVN_SymOpetion_OFB(usb_key_handle* h, uint8_t alg, int longFlag, int chunk, const unsigned char* key,
                                 const unsigned char* iv, const unsigned char* in, int len, unsigned char* out,
                                 int* outLen);

/* algId: the GM/T 0006 identifier; iv is updated in place. */
QG_EXPORT int TVN_SymEncrypt(usb_key_handle* h, uint32_t algId, int longFlag, int deviceOfb, int chunk, int padding,
                             const unsigned char* key, int keyLen, unsigned char* iv, int ivLen,
                             const unsigned char* in, int len, unsigned char* out, int* outLen);
/* iv is writable here as well, so a caller that encrypts and then decrypts with one iv buffer must
   restore the starting value in between. */
QG_EXPORT int TVN_SymDecrypt(usb_key_handle* h, uint32_t algId, int longFlag, int deviceOfb, int chunk, int padding,
                             const unsigned char* key, int keyLen, unsigned char* iv, int ivLen,
                             const unsigned char* in, int len, unsigned char* out, int* outLen);

/* An SM3 digest is 32 bytes long, so digest needs at least that room. */
QG_EXPORT int TVN_HardSM3(usb_key_handle* h, int longFlag, int chunk, int identityFlag, const unsigned char* data,
                          int len, unsigned char* digest, int* outLen);
QG_EXPORT int TVN_HardSM3_LongInitial(usb_key_handle* h, const unsigned char* id, int idLen,
                                      const unsigned char* pub, int pubLen);
QG_EXPORT int TVN_HardSM3_LongUpdate(usb_key_handle* h, int chunk, const unsigned char* data, int len);
QG_EXPORT int TVN_HardSM3_LongFinial(usb_key_handle* h, unsigned char* digest, int* outLen);
/* pub comes before id here, while TVN_HardSM3_LongInitial takes id before pub. Both pairs have the
   same types, so the compiler accepts swapped arguments silently. */
QG_EXPORT int TVN_HardSM3_ShortInitial(usb_key_handle* h, const unsigned char* pub, int pubLen,
                                       const unsigned char* id, int idLen);
QG_EXPORT int TVN_HardSM3_ShortUpdate(usb_key_handle* h, int started, int identityFlag, const unsigned char* data,
                                      int len);
/* Takes a data argument of its own, which TVN_HardSM3_LongFinial does not. */
QG_EXPORT int TVN_HardSM3_ShortFinial(usb_key_handle* h, int single, int identityFlag, const unsigned char* data,
                                      int len, unsigned char* digest, int* outLen);

#ifdef __cplusplus
}
#endif

#endif
