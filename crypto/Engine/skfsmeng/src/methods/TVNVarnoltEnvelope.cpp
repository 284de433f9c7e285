/*
 * Decodes a DER enveloped SM2 key and lays its parts out as the ENVELOPEDKEYBLOB that a device
 * imports. The ASN.1 templates generate the decoder, ASN1Key2ECCEnveloped runs it, and Fill checks
 * the sizes and copies the fields. The blob's coordinates are 64-byte fields with the 32-byte SM2
 * values in their last half, so copies start at offset 32. The caller owns the blob and must give
 * it TSE_ENVELOPED_BLOB_ROOM bytes.
 */
#include "TVNVarnoltEnvelope.h"

#include "TVNVarnoltKeyConv.h"

#include <TvnLog.h>

#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstring>

extern "C" {

// The template order is the encoding order. No field in these templates is optional, so a
// successful decode leaves each pointer set, and Fill relies on that when it reads them without
// null checks.
ASN1_SEQUENCE(SM2Cipher_VALID) = {
    ASN1_SIMPLE(SM2Cipher_VALID, XCoordinate, ASN1_INTEGER),
    ASN1_SIMPLE(SM2Cipher_VALID, YCoordinate, ASN1_INTEGER),
    ASN1_SIMPLE(SM2Cipher_VALID, HASHText, ASN1_OCTET_STRING),
    ASN1_SIMPLE(SM2Cipher_VALID, CipherText, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(SM2Cipher_VALID)
IMPLEMENT_ASN1_FUNCTIONS(SM2Cipher_VALID)

ASN1_SEQUENCE(AlgorithmIdentifier_VALID) = {
    ASN1_SIMPLE(AlgorithmIdentifier_VALID, algorithm, ASN1_OBJECT),
} ASN1_SEQUENCE_END(AlgorithmIdentifier_VALID)
IMPLEMENT_ASN1_FUNCTIONS(AlgorithmIdentifier_VALID)

ASN1_SEQUENCE(SM2EnvelopedKey_VALID) = {
    ASN1_SIMPLE(SM2EnvelopedKey_VALID, AlgorithmIdentifier, AlgorithmIdentifier_VALID),
    ASN1_SIMPLE(SM2EnvelopedKey_VALID, SM2Cipher, SM2Cipher_VALID),
    ASN1_SIMPLE(SM2EnvelopedKey_VALID, SM2PublicKey, ASN1_BIT_STRING),
    ASN1_SIMPLE(SM2EnvelopedKey_VALID, KeyCipher, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(SM2EnvelopedKey_VALID)
IMPLEMENT_ASN1_FUNCTIONS(SM2EnvelopedKey_VALID)

}  // extern "C"

namespace {

// A coordinate's magnitude, right-aligned into the last 32 bytes of a
// 64-byte field; false when it needs more than 32 bytes.
bool Coordinate(const ASN1_INTEGER* i, BYTE field[64])
{
    // DER drops leading zero bytes from an integer, so a coordinate may arrive shorter than 32
    // bytes. BN_bn2binpad restores them: a 31-byte value lands at field[33], with field[32] zero.
    BIGNUM* bn = i ? ASN1_INTEGER_to_BN(i, nullptr) : nullptr;
    bool ok = bn && !BN_is_negative(bn) && BN_num_bytes(bn) <= 32 && BN_bn2binpad(bn, field + 32, 32) == 32;
    BN_free(bn);
    return ok;
}

// Every field is checked against the room it goes into before any copy.
int Fill(const SM2EnvelopedKey_VALID* env, ENVELOPEDKEYBLOB* blob)
{
    const SM2Cipher_VALID* c = env->SM2Cipher;
    int hashLen = ASN1_STRING_length(c->HASHText);
    int cipherLen = ASN1_STRING_length(c->CipherText);
    int pubLen = ASN1_STRING_length(env->SM2PublicKey);
    int keyLen = ASN1_STRING_length(env->KeyCipher);
    if (hashLen != 32 || cipherLen <= 0 || cipherLen > 256 || pubLen < 1 || pubLen > 65 || keyLen <= 0 ||
        keyLen > 64)
        return -3;
    // OpenSSL's encoder drops a bit string's trailing zero bytes (one point
    // or key cipher in 256): the zeroed fields put them back.
    unsigned char pub[65] = {0};
    // With pubLen 64, for instance, pub[64] stays zero and the point is whole again.
    memcpy(pub, ASN1_STRING_get0_data(env->SM2PublicKey), static_cast<size_t>(pubLen));
    if (pub[0] != 0x04) return -3;
    // The enveloped pair's public key must be an SM2 point.
    EC_KEY* point = NewSm2EcKey(pub + 1, nullptr);
    // The key object serves only as a test that the point lies on the curve, so it is freed at
    // once.
    if (!point) return -3;
    EC_KEY_free(point);
    ECCCIPHERBLOB* cb = &blob->ECCCipherBlob;
    memset(cb->XCoordinate, 0, sizeof(cb->XCoordinate));
    memset(cb->YCoordinate, 0, sizeof(cb->YCoordinate));
    // A refusal here comes after the blob's coordinate fields were cleared, so the blob's contents
    // must not be used unless the result is 1.
    if (!Coordinate(c->XCoordinate, cb->XCoordinate) || !Coordinate(c->YCoordinate, cb->YCoordinate)) return -3;
    blob->Version = 1;
    blob->ulSymmAlgID = SGD_SMS4_ECB;
    blob->ulBits = 256;
    memcpy(cb->HASH, ASN1_STRING_get0_data(c->HASHText), 32);
    // Cipher is declared as one byte and the data runs on behind it, up to the 256 bytes allowed
    // above. A buffer of only sizeof(ENVELOPEDKEYBLOB) would be overrun.
    memcpy(cb->Cipher, ASN1_STRING_get0_data(c->CipherText), static_cast<size_t>(cipherLen));
    cb->CipherLen = static_cast<ULONG>(cipherLen);
    memset(&blob->PubKey, 0, sizeof(blob->PubKey));
    blob->PubKey.BitLen = 256;
    memcpy(blob->PubKey.XCoordinate + 32, pub + 1, 32);
    memcpy(blob->PubKey.YCoordinate + 32, pub + 33, 32);
    const unsigned char* key = ASN1_STRING_get0_data(env->KeyCipher);
    memset(blob->cbEncryptedPriKey, 0, sizeof(blob->cbEncryptedPriKey));
    if (keyLen > 32) {
        TvnWriteLog(V4LOG_INFO, "key cipherlen bigger than 32");
        memcpy(blob->cbEncryptedPriKey + 32, key + (keyLen - 32), 32);
    } else {
        // A key cipher of 31 bytes fills offsets 32 to 62, and the zeroed byte 63 stands in for
        // the dropped trailing zero.
        memcpy(blob->cbEncryptedPriKey + 32, key, static_cast<size_t>(keyLen));
    }
    return 1;
}

}  // namespace

int ASN1Key2ECCEnveloped(const unsigned char* pAns1, int inLen, ENVELOPEDKEYBLOB* pECCKeyEnv)
{
    if (inLen < 1 || !pAns1 || !pECCKeyEnv) {
        TvnWriteLog(V4LOG_ERROR, "ASN1Key2ECCEnveloped invalid para");
        return -1;
    }
    // The decoder advances the pointer it is given, so it works on a copy.
    const unsigned char* p = pAns1;
    SM2EnvelopedKey_VALID* env = d2i_SM2EnvelopedKey_VALID(nullptr, &p, inLen);
    if (!env) {
        TvnWriteLog(V4LOG_ERROR, "ASN1Key2ECCEnveloped ASN1_d2i_bio failed");
        return -2;
    }
    int rc = Fill(env, pECCKeyEnv);
    if (rc != 1) TvnWriteLog(V4LOG_ERROR, "ASN1Key2ECCEnveloped field out of range");
    SM2EnvelopedKey_VALID_free(env);
    return rc;
}
