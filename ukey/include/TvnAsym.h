/* SM2 and RSA key operations on the key. RSA numbers are big-endian here;
 * a 1024-bit number fills the first 128 bytes of its 256-byte field. All
 * return 0 or -1. Role (type): 1 signature pair, 0 exchange pair. */
#ifndef TVN_ASYM_H
#define TVN_ASYM_H

#include <stdint.h>

#include "TvnUsb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The fields add up to 4 + 256 + 256 = 516 bytes with no gaps, and the size is the same for both
   key lengths. */
typedef struct CSP_RSA_PUBLIC_KEY {
    /* Tells how much of the fixed fields is in use, so it must be set along with the numbers. */
    uint32_t bits;
    unsigned char modulus[256];
    unsigned char publicExponent[256];
} CSP_RSA_PUBLIC_KEY;

/* Holds a private key with its two primes and the values for the Chinese remainder method. The
   struct takes 4 + 3 * 256 + 5 * 128 = 1412 bytes, and its first three fields match the public
   struct. */
typedef struct CSP_RSA_PRIVATE_KEY {
    uint32_t bits;
    unsigned char modulus[256];
    unsigned char publicExponent[256];
    unsigned char privateExponent[256];
    /* This and the four fields after it are half as wide as the modulus, since each prime of a
       2048-bit key has 1024 bits. */
    unsigned char prime1[128];
    unsigned char prime2[128];
    unsigned char prime1Exponent[128];
    unsigned char prime2Exponent[128];
    unsigned char coefficient[128];
} CSP_RSA_PRIVATE_KEY;

/* Takes the key length in bits, while the export call below takes a size code; the two are both
   int, so the compiler will not catch a mix-up. */
QG_EXPORT int TVN_GenerateRsaKey(usb_key_handle* h, int bits, int type, CSP_RSA_PUBLIC_KEY* pub);
QG_EXPORT int TVN_ExportPubRsaKey(usb_key_handle* h, int sizeCode, int type, CSP_RSA_PUBLIC_KEY* pub);
/* The struct is passed by value, so the call works on a second copy of the private key. Wiping the
   caller's own copy stays with the caller. */
QG_EXPORT int TVN_ImportRsaKey(usb_key_handle* h, CSP_RSA_PRIVATE_KEY key);
/* type selects the pair to decrypt with, by the role numbers given at the top. */
QG_EXPORT int TVN_PrivateRsaDecrypt(usb_key_handle* h, int type, const unsigned char* cipher, int len,
                                    unsigned char* out, int* outLen);
/* Has no role argument, unlike the decrypt call above. */
QG_EXPORT int TVN_PrivateRsaSign(usb_key_handle* h, int sizeCode, const unsigned char* data, int len,
                                 unsigned char* sig, int* sigLen);
/* The private key is returned in host memory, so the caller should wipe the struct after use. */
QG_EXPORT int TVN_GenerateTempRSA(usb_key_handle* h, int bits, CSP_RSA_PRIVATE_KEY* key);
/* There is no output argument for the verdict: 0 or -1 is all the caller gets, so a bad signature
   and a failed exchange cannot be told apart. */
QG_EXPORT int TVN_TempPublicRsaVerify(usb_key_handle* h, CSP_RSA_PUBLIC_KEY pub, const unsigned char* data, int len,
                                      const unsigned char* sig, int sigLen);
/* The public key comes from the caller by value, so no role is needed to choose a pair. */
QG_EXPORT int TVN_TempPublicRsaEncrypt(usb_key_handle* h, CSP_RSA_PUBLIC_KEY pub, const unsigned char* data, int len,
                                       unsigned char* cipher, int* cipherLen);
/* Counterpart of TVN_TempPublicRsaEncrypt; it needs the full private struct, passed by value like
   in the import. */
QG_EXPORT int TVN_TempPrivateRsaDecrypt(usb_key_handle* h, CSP_RSA_PRIVATE_KEY key, const unsigned char* cipher,
                                        int len, unsigned char* out, int* outLen);

/* Only the public half has an output argument; the private half is not handed to the caller. */
QG_EXPORT int TVN_GenerateEccKey(usb_key_handle* h, int type, unsigned char* pub, int* pubLen);
QG_EXPORT int TVN_ExportPubEccKey(usb_key_handle* h, int type, unsigned char* pub, int* pubLen);
/* Takes both halves of the pair, each with its own length, and has no role argument. */
QG_EXPORT int TVN_ImportEccKey(usb_key_handle* h, const unsigned char* pub, int pubLen, const unsigned char* pri,
                               int priLen);
QG_EXPORT int TVN_PrivateEccDecrypt(usb_key_handle* h, int type, const unsigned char* cipher, int len,
                                    unsigned char* out, int* outLen);
/* Returns both halves, so the private one lies in the caller's buffer and should be wiped there
   after use. */
QG_EXPORT int TVN_GenerateTempEccKey(usb_key_handle* h, unsigned char* pub, int* pubLen, unsigned char* pri,
                                     int* priLen);
QG_EXPORT int TVN_ImportTempPubEccKey(usb_key_handle* h, int type, const unsigned char* pub, int len);
/* Takes a digest and not the message, so hashing comes first. As with RSA, the verdict is only 0
   or -1. */
QG_EXPORT int TVN_TempPublicEccVerify(usb_key_handle* h, const unsigned char* pub, int pubLen,
                                      const unsigned char* digest, int digestLen, const unsigned char* sig,
                                      int sigLen);
/* The ciphertext is longer than the data, by 96 bytes for plain SM2, so cipher needs more room
   than len. */
QG_EXPORT int TVN_TempPublicEccEncrypt(usb_key_handle* h, const unsigned char* pub, int pubLen,
                                       const unsigned char* data, int len, unsigned char* cipher, int* cipherLen);
QG_EXPORT int TVN_TempPrivateEccDecrypt(usb_key_handle* h, const unsigned char* pri, int priLen,
                                        const unsigned char* cipher, int len, unsigned char* out, int* outLen);
/* The digest must be computed beforehand, in the same way as for TVN_TempPublicEccVerify, or the
   signature will not verify. */
QG_EXPORT int TVN_TempPrivateEccSign(usb_key_handle* h, const unsigned char* pri, int priLen,
                                     const unsigned char* digest, int digestLen, unsigned char* sig, int* sigLen);
/* Only the two ids and the result carry lengths. The temporary keys and peerPub are bare pointers,
   so the caller must supply them at full size. The caller's own long-term key is not among the
   arguments. */
QG_EXPORT int TVN_GenerateAgreeKey(usb_key_handle* h, int unused, const unsigned char* ownId, int ownIdLen,
                                   const unsigned char* ownTempPub, const unsigned char* ownTempPri,
                                   const unsigned char* peerId, int peerIdLen, const unsigned char* peerPub,
                                   const unsigned char* peerTempPub, unsigned char* key, int* keyLen);
/* Has exactly the same parameter list as TVN_GenerateAgreeKey, so calling the wrong one of the two
   compiles without a warning. */
QG_EXPORT int TVN_GenerateAgreeKey_Ex(usb_key_handle* h, int unused, const unsigned char* ownId, int ownIdLen,
                                      const unsigned char* ownTempPub, const unsigned char* ownTempPri,
                                      const unsigned char* peerId, int peerIdLen, const unsigned char* peerPub,
                                      const unsigned char* peerTempPub, unsigned char* key, int* keyLen);

#ifdef __cplusplus
}
#endif

#endif
