// The software SM3 digest the engine offers for signing with its keys (the
// key method adds the signer's Z value).
#ifndef QG_P11SMENG_DIGEST_H
#define QG_P11SMENG_DIGEST_H

#include <openssl/engine.h>

const EVP_MD* P11Sm3Digest();
void P11FreeDigest();
int engine_digests(ENGINE* e, const EVP_MD** digest, const int** nids, int nid);

#endif
