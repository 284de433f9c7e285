// SM4 (ECB, CBC) and SM1 cipher records of the engine.
#ifndef QG_SKFSMENG_CIPHERMETH_H
#define QG_SKFSMENG_CIPHERMETH_H

#include <openssl/evp.h>

// The record of an engine cipher NID (SM4-CBC, SM4-ECB, SM1), or null.
const EVP_CIPHER* TvnCipherRecord(int nid);

#endif
