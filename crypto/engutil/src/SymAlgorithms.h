// Which SM3 digest and SM4 cipher the utility runs: the loaded engine's own
// when it has one, else OpenSSL's. OpenSSL 3 does not know the bare SM4
// object identifier, so the identifiers are mapped here explicitly.
#ifndef QG_ENGUTIL_SYMALGORITHMS_H
#define QG_ENGUTIL_SYMALGORITHMS_H

#include <openssl/types.h>

namespace engutil {

extern const char* const kSm4CbcOid;  // "1.2.156.10197.1.104"
extern const char* const kSm4EcbName; // "SM4-ECB"
extern const char* const kSm4KvqOid;  // "1.2.156.10197.1.901"

// The cipher for an object identifier or name; null when unknown. The
// customer variant "SM4-KVQ" has no public definition and is always unknown.
const EVP_CIPHER* CipherFor(ENGINE* engine, const char* oidOrName);
// SM4-CBC with an IV, SM4-ECB without.
const EVP_CIPHER* Sm4CipherFor(ENGINE* engine, bool withIv);
const EVP_MD* Sm3DigestFor(ENGINE* engine);

}  // namespace engutil

#endif
