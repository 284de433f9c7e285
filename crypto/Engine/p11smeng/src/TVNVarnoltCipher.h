// Software SM4 in CBC and ECB mode (algorithm library), offered through
// the engine's cipher selector.
#ifndef QG_P11SMENG_CIPHER_H
#define QG_P11SMENG_CIPHER_H

#include <openssl/engine.h>

// The record of the SM4 (CBC) or SM4-ECB NID; null for any other.
const EVP_CIPHER* P11Sm4Cipher(int nid);
void P11FreeCiphers();
int engine_ciphers(ENGINE* e, const EVP_CIPHER** cipher, const int** nids, int nid);

#endif
