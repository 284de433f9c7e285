// SM2 helpers of the software device: key records to and from OpenSSL.
#ifndef QG_SOFTSKF_KEYS_H
#define QG_SOFTSKF_KEYS_H

#include <skf/skfapi.h>

#include <openssl/evp.h>

namespace softskf {

bool PublicBlob(EVP_PKEY* key, ECCPUBLICKEYBLOB* blob);
EVP_PKEY* KeyFromBlob(const ECCPUBLICKEYBLOB* blob);
// Signs the 32-byte value e as it is (the caller hashed the message and Z).
bool SignDigest(EVP_PKEY* key, const BYTE* e, ECCSIGNATUREBLOB* sig);
bool VerifyDigest(const ECCPUBLICKEYBLOB* pub, const BYTE* e, const ECCSIGNATUREBLOB* sig);
// The signer's Z value; the default identity when id is null.
bool SignerZ(const ECCPUBLICKEYBLOB* pub, const BYTE* id, ULONG idLen, BYTE z[32]);

}  // namespace softskf

#endif
