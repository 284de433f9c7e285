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
// Key and ASN.1 methods of SM2 keys.
EVP_PKEY_METHOD* TvnMethodPkey(int nid);
EVP_PKEY_ASN1_METHOD* TvnMethodAsn1(int nid);
// The EC key method used by keys the engine makes (EC_KEY_new_method).
const EC_KEY_METHOD* TvnMethodEcKey();

#endif
