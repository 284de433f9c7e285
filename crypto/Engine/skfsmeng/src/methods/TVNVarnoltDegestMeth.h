// The engine's SM3 digest: software SM3 that puts the signer's Z value
// first when the digest serves an SM2 signature or verification.
#ifndef QG_SKFSMENG_DEGESTMETH_H
#define QG_SKFSMENG_DEGESTMETH_H

#include <openssl/evp.h>

// The digest record for the SM3 NID (made on first use), or null.
const EVP_MD* TvnSm3Digest(int nid);

int tvn_init(EVP_MD_CTX* ctx);
int tvn_update(EVP_MD_CTX* ctx, const void* data, size_t count);
int tvn_final(EVP_MD_CTX* ctx, unsigned char* md);
int tvn_cleanupctx(EVP_MD_CTX* ctx);

#endif
