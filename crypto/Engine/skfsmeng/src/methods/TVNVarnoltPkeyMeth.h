// The SM2 key method: signing and decryption on the device's working
// container, verification and encryption in software, and the national-TLS
// key agreement.
#ifndef QG_SKFSMENG_PKEYMETH_H
#define QG_SKFSMENG_PKEYMETH_H

#include "TVNVarnoltEngine.h"

#include <smalgo.h>

#include <openssl/evp.h>

// The method record for NID_sm2 (made on first use), or null.
EVP_PKEY_METHOD* TvnSm2PkeyMethod(int nid);
// The EC method of keys the engine makes: ECDSA-style calls sign on the device.
const EC_KEY_METHOD* TvnSm2EcKeyMethod();

extern "C" {
QG_EXPORT int TCS_ECDSA_sign(SKFAPI_CTX* capi_ctx, int type, const unsigned char* m, unsigned int m_len,
                             unsigned char* sigret, unsigned int* siglen, EC_KEY* eckey);
QG_EXPORT int TCS_ECDSA_verify(int type, const unsigned char* dgst, int dgst_len, const unsigned char* sigbuf,
                               int sig_len, EC_KEY* eckey);
QG_EXPORT int Ecc256PubkeyEncrypt(EVP_PKEY* pkey, unsigned char* out, size_t* outlen, const unsigned char* in,
                                  size_t inlen);
QG_EXPORT int Ecc256PrikeyDecrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in,
                                  size_t inlen);
QG_EXPORT int ec_key_to_sm13_public_key(EC_KEY* key, SM13_ECC_PUBLIC_KEY* out);
QG_EXPORT int ec_key_to_skf_public_key(EC_KEY* key, ECCPUBLICKEYBLOB* out);
QG_EXPORT int ec_key_to_skf_public_key_ex(BIGNUM* x, BIGNUM* y, ECCPUBLICKEYBLOB* out);
QG_EXPORT int sm3_algrithm_userid(EVP_PKEY* pkey, unsigned char* userid);
}

#endif
