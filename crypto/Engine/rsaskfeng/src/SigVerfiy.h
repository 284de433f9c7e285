// The RSA engine's methods: an RSA method whose private-key encryption is
// a device signature, and the rsaEncryption key method over the device.
#ifndef QG_RSASKFENG_SIGVERIFY_H
#define QG_RSASKFENG_SIGVERIFY_H

#include <openssl/evp.h>
#include <openssl/rsa.h>

const RSA_METHOD* RSA_tvn_SSLeay();
EVP_PKEY_METHOD* TvnRsaPkeyMethod();
// Builds both once; false when OpenSSL refuses.
bool MakeRsaSkfMethods();

#endif
