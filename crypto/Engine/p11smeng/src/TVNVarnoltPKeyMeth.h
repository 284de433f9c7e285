// The SM2 key method whose signatures and decryptions run on the token,
// and the ECDSA method with the same signing path.
#ifndef QG_P11SMENG_PKEYMETH_H
#define QG_P11SMENG_PKEYMETH_H

#include <openssl/engine.h>

EVP_PKEY_METHOD* P11PkeyMethod();
const EC_KEY_METHOD* P11EcKeyMethod();
void P11FreeMethods();

#endif
