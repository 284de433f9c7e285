// The ASN.1 method of the engine's SM2 keys: public points as 0x04 || X ||
// Y (a 64-byte key without the format byte is read too), PKCS#8 bodies as
// the bare 32-byte private number, EC curve parameters otherwise.
#ifndef QG_P11SMENG_ASN1METH_H
#define QG_P11SMENG_ASN1METH_H

#include <openssl/engine.h>
#include <openssl/x509.h>

// A new method record (the caller frees it).
EVP_PKEY_ASN1_METHOD* P11NewAsn1Method();
// The engine's record, freed by OpenSSL with the engine, is forgotten.
void P11ForgetAsn1Method(ENGINE* e);
int engine_asn1_meths(ENGINE* e, EVP_PKEY_ASN1_METHOD** meth, const int** nids, int nid);

// The method's slots.
int eckey_pub_decode(EVP_PKEY* pkey, const X509_PUBKEY* pubkey);
int eckey_pub_encode(X509_PUBKEY* pk, const EVP_PKEY* pkey);
int eckey_pub_cmp(const EVP_PKEY* a, const EVP_PKEY* b);
int eckey_priv_decode(EVP_PKEY* pkey, const PKCS8_PRIV_KEY_INFO* p8);
int eckey_priv_encode(PKCS8_PRIV_KEY_INFO* p8, const EVP_PKEY* pkey);
int ec_cmp_parameters(const EVP_PKEY* a, const EVP_PKEY* b);
int ec_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from);
int ec_missing_parameters(const EVP_PKEY* pkey);
int ec_pkey_ctrl(EVP_PKEY* pkey, int op, long arg1, void* arg2);

#endif
