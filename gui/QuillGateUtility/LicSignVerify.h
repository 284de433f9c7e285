// Checks the RSA signature (PKCS#1 v1.5 type 1 over the raw 16-byte MD5) that
// downloaded configurations and update packages carry. The programs hold the
// public key only.
#ifndef LICSIGNVERIFY_H
#define LICSIGNVERIFY_H

#include <openssl/evp.h>

// 0 valid, -2 invalid, -1 an argument is null.
int LicCertVerify(const char* digestHex, int digestLen, const char* sigHex, int sigLen);
// Builds the verification key into *key (freed with EVP_PKEY_free), from the
// administrator's setting or else the product's key, and copies its 128-byte
// modulus block into sample; returns 128.
int key9(EVP_PKEY** key, unsigned char* sample);
int ExpandToAscii(const unsigned char* bytes, int count, char* out);
int CompressFromAscii(const char* text, int length, unsigned char* out);

#endif
