// The GM/T 0009 SM2 ciphertext and enveloped-key types, and the enveloped
// encryption key turned into the device's key-pair import blob.
#ifndef QG_SKFSMENG_ENVELOPE_H
#define QG_SKFSMENG_ENVELOPE_H

#include <qg_export.h>
#include <skf/skfapi.h>

#include <openssl/asn1.h>

extern "C" {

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
    ASN1_BIT_STRING* SM2PublicKey;
    ASN1_BIT_STRING* KeyCipher;
} SM2EnvelopedKey_VALID;

QG_EXPORT SM2Cipher_VALID* SM2Cipher_VALID_new(void);
QG_EXPORT void SM2Cipher_VALID_free(SM2Cipher_VALID* a);
QG_EXPORT SM2Cipher_VALID* d2i_SM2Cipher_VALID(SM2Cipher_VALID** a, const unsigned char** in, long len);
QG_EXPORT int i2d_SM2Cipher_VALID(const SM2Cipher_VALID* a, unsigned char** out);
QG_EXPORT AlgorithmIdentifier_VALID* AlgorithmIdentifier_VALID_new(void);
QG_EXPORT void AlgorithmIdentifier_VALID_free(AlgorithmIdentifier_VALID* a);
QG_EXPORT AlgorithmIdentifier_VALID* d2i_AlgorithmIdentifier_VALID(AlgorithmIdentifier_VALID** a,
                                                                   const unsigned char** in, long len);
QG_EXPORT int i2d_AlgorithmIdentifier_VALID(const AlgorithmIdentifier_VALID* a, unsigned char** out);
QG_EXPORT SM2EnvelopedKey_VALID* SM2EnvelopedKey_VALID_new(void);
QG_EXPORT void SM2EnvelopedKey_VALID_free(SM2EnvelopedKey_VALID* a);
QG_EXPORT SM2EnvelopedKey_VALID* d2i_SM2EnvelopedKey_VALID(SM2EnvelopedKey_VALID** a, const unsigned char** in,
                                                           long len);
QG_EXPORT int i2d_SM2EnvelopedKey_VALID(const SM2EnvelopedKey_VALID* a, unsigned char** out);

// 1 filled; -1 bad arguments, -2 not decodable, -3 a field out of its size.
QG_EXPORT int ASN1Key2ECCEnveloped(const unsigned char* pAns1, int inLen, ENVELOPEDKEYBLOB* pECCKeyEnv);
}

// The device blob's room: the header's cipher field is one byte, the
// enveloped key's cipher up to 256.
#define TSE_ENVELOPED_BLOB_ROOM (sizeof(ENVELOPEDKEYBLOB) - 1 + 256)

#endif
