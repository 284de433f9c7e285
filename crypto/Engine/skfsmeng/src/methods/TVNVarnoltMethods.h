// Registration points of the engine's algorithm methods. Each provider
// answers the method for its NID, or null while the engine offers none;
// the selection callbacks list only NIDs whose method exists, and the bind
// adds to OpenSSL's global tables only the methods that exist.
#ifndef QG_SKFSMENG_METHODS_H
#define QG_SKFSMENG_METHODS_H

#include <openssl/engine.h>

// SM3 digest (Z value and device hash).
const EVP_MD* TvnMethodDigest(int nid);
// SM4-CBC, SM4-ECB and SM1 ciphers.
const EVP_CIPHER* TvnMethodCipher(int nid);
// The SM1-ECB record, which has no object of its own.
const EVP_CIPHER* TvnMethodCipherSm1Ecb();
// Key method of SM2 keys (the library's own, never listed).
EVP_PKEY_METHOD* TvnMethodPkey(int nid);
// ASN.1 method of SM2 keys: each engine's own, listed for NID_sm2 alone and
// freed by OpenSSL with the engine; destroy forgets it.
EVP_PKEY_ASN1_METHOD* TvnMethodAsn1(ENGINE* e, int nid);
void TvnForgetAsn1(ENGINE* e);
// The EC key method used by keys the engine makes (EC_KEY_new_method).
const EC_KEY_METHOD* TvnMethodEcKey();

#endif
