// The SM2 key method whose signatures and decryptions run on the token,
// and the ECDSA method with the same signing path.
#ifndef QG_P11SMENG_PKEYMETH_H
#define QG_P11SMENG_PKEYMETH_H

#include <openssl/engine.h>

// A new key-method record (the caller frees it).
EVP_PKEY_METHOD* P11NewPkeyMethod();
// The engine's own record: OpenSSL frees it with the engine.
EVP_PKEY_METHOD* P11PkeyMethod(ENGINE* e);
const EC_KEY_METHOD* P11EcKeyMethod();
// The engine's record, freed by OpenSSL with the engine, is forgotten.
void P11ForgetPkeyMethod(ENGINE* e);
// The EC method the engines share.
void P11FreeMethods();

#endif
