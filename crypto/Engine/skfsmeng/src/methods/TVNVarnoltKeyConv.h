// SM2 keys between OpenSSL objects and the raw forms of the device and the
// SM algorithm library: 32-byte big-endian numbers, 64-byte X || Y points.
#ifndef QG_SKFSMENG_KEYCONV_H
#define QG_SKFSMENG_KEYCONV_H

#include <qg_export.h>
#include <skf/skfapi.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <string>

extern "C" {
// 1 written (right-aligned, zero-padded); 0 when too wide or zero.
QG_EXPORT int ref_bn2bin(const BIGNUM* from, unsigned char* to, int max);
QG_EXPORT BIGNUM* ref_bin2bn(const unsigned char* from, BIGNUM* to, int max);
// X || Y onto the SM2 curve into the existing *to; the point must lie on it.
QG_EXPORT int PubKey_ref2eay(const unsigned char* from, int fromlen, EVP_PKEY** to);
QG_EXPORT int SKFPubKey_eay2ref(EVP_PKEY* from, unsigned char* to, int* tolen);
QG_EXPORT int DGST_PKey_eay2ref(EVP_PKEY* from, unsigned char* to, int* tolen);
QG_EXPORT int PriKey_ref2eay(const unsigned char* from, int fromlen, EVP_PKEY** to);
QG_EXPORT int PriKey_eay2ref(EVP_PKEY* from, unsigned char* to, int* tolen);
// The software key file: 32-byte private key then the 64-byte public key.
QG_EXPORT int ReadPubKey(unsigned char* pubKey, int bforced);
QG_EXPORT int ReadPriKey(unsigned char* priKey, int bforced);
QG_EXPORT int SyncKeyToMemory();
QG_EXPORT int WriteKeyPair(const unsigned char* priKey, const unsigned char* pubKey);
}

// The key file's place: absolute, under the installation root.
std::string TseKeyFilePath();

// The SM2 point of an EC key as X || Y (64 bytes); false for other curves.
bool EcKeyPoint(const EC_KEY* key, unsigned char xy[64]);
// A new SM2 EC_KEY with public point X || Y (checked on the curve); when e
// is given the key carries the engine's EC method.
EC_KEY* NewSm2EcKey(const unsigned char xy[64], ENGINE* e);
// An EVP_PKEY of an SM2 public point that stays on the engine's path.
EVP_PKEY* NewEngineSm2Key(const unsigned char xy[64], ENGINE* e);
// X || Y of a GM/T 0016 public-key blob (right-aligned coordinates).
void SkfBlobToXY(const ECCPUBLICKEYBLOB* blob, unsigned char xy[64]);
void XYToSkfBlob(const unsigned char xy[64], ECCPUBLICKEYBLOB* blob);

#endif
