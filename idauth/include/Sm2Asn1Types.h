/* SM2 data structures as OpenSSL item templates. Not exported: the SM2
 * SKF engine exports functions of the same names for a four-field enveloped
 * key, and a loaded engine would bind to these instead of its own. */
#ifndef IDAUTH_SM2ASN1TYPES_H
#define IDAUTH_SM2ASN1TYPES_H

#include <openssl/asn1t.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SM2Cipher_VALID_st {
    ASN1_INTEGER* XCoordinate;
    ASN1_INTEGER* YCoordinate;
    ASN1_OCTET_STRING* HASHText;
    ASN1_OCTET_STRING* CipherText;
} SM2Cipher_VALID;

typedef struct AlgorithmIdentifier_VALID_st {
    ASN1_OBJECT* algorithm;
} AlgorithmIdentifier_VALID;

typedef struct SM2EnvelopedKey_VALID_st {
    AlgorithmIdentifier_VALID* AlgorithmIdentifier;
    SM2Cipher_VALID* SM2Cipher;
    ASN1_BIT_STRING* KeyCipher;
} SM2EnvelopedKey_VALID;

DECLARE_ASN1_FUNCTIONS(SM2Cipher_VALID)
DECLARE_ASN1_FUNCTIONS(AlgorithmIdentifier_VALID)
DECLARE_ASN1_FUNCTIONS(SM2EnvelopedKey_VALID)

#ifdef __cplusplus
}
#endif

#endif
