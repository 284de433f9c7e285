// The soft engine's RSA key method (exported, not handed to OpenSSL) and
// the raw signature operations behind it.
#ifndef QG_SOFTRSAENG_SIGVERIFY_H
#define QG_SOFTRSAENG_SIGVERIFY_H

#include <openssl/evp.h>

#define QG_SOFT_API __attribute__((visibility("default")))

extern "C" {
QG_SOFT_API extern EVP_PKEY_METHOD* tvn_rsa_meth;
QG_SOFT_API extern EVP_PKEY_ASN1_METHOD* tvn_rsa_asn1_method;
}

// Builds both tables once.
bool MakeSoftRsaMethods();

#endif
