/*
 * Converts RSA keys between the interface's blobs and the key layer's records. Numbers sit at the
 * end of a blob field but at the start of a record field, so each conversion shifts them by the
 * unused length, while the 4-byte public exponent is copied as it is. Reading a blob takes the
 * size from its BitLen; writing one takes it from the caller.
 */
#include "SkfBlobs.h"

#include <string.h>

namespace ukey {
namespace skf {

namespace {

// Bytes of a full-size number (256 for 2048 bits, else 128) and of a CRT value.
int Full(uint32_t bits)
{
    return bits == 2048 ? 256 : 128;
}

// Takes the last n bytes of the field: 128 bytes from a 256-byte field start at offset 128. n must
// not exceed fieldLen.
void In(unsigned char* dst, const BYTE* field, int fieldLen, int n)
{
    memcpy(dst, field + fieldLen - n, n);
}

void Out(BYTE* field, int fieldLen, const unsigned char* src, int n)
{
    // Clears the whole field first, so the bytes in front of a short number are zero and not
    // leftovers.
    memset(field, 0, fieldLen);
    memcpy(field + fieldLen - n, src, n);
}

}  // namespace

void RsaPubFromBlob(const RSAPUBLICKEYBLOB* blob, CSP_RSA_PUBLIC_KEY* key)
{
    memset(key, 0, sizeof *key);
    // A BitLen other than 2048 is stored as 1024, so the record's bits always agree with the 128
    // or 256 bytes copied.
    key->bits = blob->BitLen == 2048 ? 2048 : 1024;
    In(key->modulus, blob->Modulus, sizeof blob->Modulus, Full(key->bits));
    memcpy(key->publicExponent, blob->PublicExponent, 4);
}

// The size comes from bits, not from key->bits, so the caller must pass the length the record
// really has.
void RsaPubToBlob(const CSP_RSA_PUBLIC_KEY* key, uint32_t bits, RSAPUBLICKEYBLOB* blob)
{
    blob->AlgID = SGD_RSA;
    blob->BitLen = bits;
    Out(blob->Modulus, sizeof blob->Modulus, key->modulus, Full(bits));
    memcpy(blob->PublicExponent, key->publicExponent, 4);
}

void RsaPriFromBlob(const RSAPRIVATEKEYBLOB* blob, CSP_RSA_PRIVATE_KEY* key)
{
    memset(key, 0, sizeof *key);
    key->bits = blob->BitLen == 2048 ? 2048 : 1024;
    int full = Full(key->bits);
    // Primes, CRT exponents and the coefficient are half the modulus: 64 bytes for 1024 bits, 128
    // for 2048.
    int half = full / 2;
    In(key->modulus, blob->Modulus, sizeof blob->Modulus, full);
    memcpy(key->publicExponent, blob->PublicExponent, 4);
    In(key->privateExponent, blob->PrivateExponent, sizeof blob->PrivateExponent, full);
    In(key->prime1, blob->Prime1, sizeof blob->Prime1, half);
    In(key->prime2, blob->Prime2, sizeof blob->Prime2, half);
    In(key->prime1Exponent, blob->Prime1Exponent, sizeof blob->Prime1Exponent, half);
    In(key->prime2Exponent, blob->Prime2Exponent, sizeof blob->Prime2Exponent, half);
    In(key->coefficient, blob->Coefficient, sizeof blob->Coefficient, half);
}

void RsaPriToBlob(const CSP_RSA_PRIVATE_KEY* key, uint32_t bits, RSAPRIVATEKEYBLOB* blob)
{
    int full = Full(bits);
    int half = full / 2;
    blob->AlgID = SGD_RSA;
    blob->BitLen = bits;
    Out(blob->Modulus, sizeof blob->Modulus, key->modulus, full);
    memcpy(blob->PublicExponent, key->publicExponent, 4);
    Out(blob->PrivateExponent, sizeof blob->PrivateExponent, key->privateExponent, full);
    Out(blob->Prime1, sizeof blob->Prime1, key->prime1, half);
    Out(blob->Prime2, sizeof blob->Prime2, key->prime2, half);
    Out(blob->Prime1Exponent, sizeof blob->Prime1Exponent, key->prime1Exponent, half);
    Out(blob->Prime2Exponent, sizeof blob->Prime2Exponent, key->prime2Exponent, half);
    Out(blob->Coefficient, sizeof blob->Coefficient, key->coefficient, half);
}

}  // namespace skf
}  // namespace ukey
