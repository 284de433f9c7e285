// SM2 key conversions the methods share, and the key-pair file of the
// engine's own SM2 pair (nothing in the engine calls the file helpers).
#ifndef QG_P11SMENG_REFEAY_H
#define QG_P11SMENG_REFEAY_H

#include <openssl/evp.h>

#include <string>

// An SM2 key's public point as raw X || Y (64 bytes, *tolen = 64): 1;
// -1 null argument; -13 not an SM2 key; -10 no public point; -11/-12 X/Y
// does not fit 32 bytes.
int DGST_PKey_eay2ref(EVP_PKEY* from, unsigned char* to, unsigned int* tolen);
int PubKey_eay2ref(EVP_PKEY* from, unsigned char* to, unsigned int* tolen);

// "hsm/etc/.e2.tvn" under the installation root: the 32-byte private key,
// then the 64-byte raw public key. 1; -1 cannot open (or untrusted); -2
// short file or a part not written; -3 (WriteKeyPair) public part missing.
std::string Sm2KeyFilePath();
int ReadPriKey(unsigned char priKey[32]);
int ReadPubKey(unsigned char pubKey[64]);
int WriteKeyPair(const unsigned char priKey[32], const unsigned char pubKey[64]);
int WritePriKey(const unsigned char priKey[32]);
int WritePubKey(const unsigned char pubKey[64]);

#endif
