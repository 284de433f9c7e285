// The ASN.1 method of the engines' SM2 keys: public points as 0x04 || X ||
// Y (a 64-byte key without the format byte is read too), PKCS#8 bodies
// written as the bare 32-byte private number, EC curve parameters
// otherwise. A named curve stays the curve it names.
#ifndef QG_ENGINE_COMMON_SM2ASN1METHOD_H
#define QG_ENGINE_COMMON_SM2ASN1METHOD_H

#include <openssl/engine.h>
#include <openssl/x509.h>

// Which PKCS#8 bodies the private-key decoder reads: the bare number only,
// or OpenSSL's SEC1 ECPrivateKey as well.
enum class Sm2PrivateForm { Bare, BareOrSec1 };

// A new method record for NID_sm2 (the caller, or OpenSSL, frees it).
EVP_PKEY_ASN1_METHOD* NewSm2Asn1Method(Sm2PrivateForm form);

// The method's slots.
int eckey_pub_decode(EVP_PKEY* pkey, const X509_PUBKEY* pubkey);
int eckey_pub_encode(X509_PUBKEY* pk, const EVP_PKEY* pkey);
int eckey_pub_cmp(const EVP_PKEY* a, const EVP_PKEY* b);
int eckey_priv_decode(EVP_PKEY* pkey, const PKCS8_PRIV_KEY_INFO* p8);
int eckey_priv_decode_sec1(EVP_PKEY* pkey, const PKCS8_PRIV_KEY_INFO* p8);
int eckey_priv_encode(PKCS8_PRIV_KEY_INFO* p8, const EVP_PKEY* pkey);
int ec_cmp_parameters(const EVP_PKEY* a, const EVP_PKEY* b);
int ec_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from);
int ec_missing_parameters(const EVP_PKEY* pkey);
int ec_pkey_ctrl(EVP_PKEY* pkey, int op, long arg1, void* arg2);

#endif
