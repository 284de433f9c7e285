/* SM2 data structures exported as OpenSSL item templates. */
#ifndef IDAUTH_SM2ASN1TYPES_H
#define IDAUTH_SM2ASN1TYPES_H

#include <qg_export.h>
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

#define QG_DECLARE_EXPORTED_ASN1(type)                              \
    QG_EXPORT DECLARE_ASN1_ITEM(type)                               \
    QG_EXPORT type* type##_new(void);                               \
    QG_EXPORT void type##_free(type* a);                            \
    QG_EXPORT type* d2i_##type(type** a, const unsigned char** in, long len); \
    QG_EXPORT int i2d_##type(const type* a, unsigned char** out);

QG_DECLARE_EXPORTED_ASN1(SM2Cipher_VALID)
QG_DECLARE_EXPORTED_ASN1(AlgorithmIdentifier_VALID)
QG_DECLARE_EXPORTED_ASN1(SM2EnvelopedKey_VALID)

#ifdef __cplusplus
}
#endif

#endif
