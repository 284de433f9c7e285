// SM2 forms that differ between the token and OpenSSL: the token signs as
// raw r || s and decrypts X || Y || C2 || C3; OpenSSL speaks DER ECDSA
// signatures and the DER SM2Cipher, the algorithm library its cipher blob.
#ifndef QG_P11SMENG_SM2FORMATS_H
#define QG_P11SMENG_SM2FORMATS_H

#include <cstddef>
#include <vector>

// DER ECDSA signature of raw r || s; empty on failure.
std::vector<unsigned char> RawSigToDer(const unsigned char* rs);
// r || s of a 64-byte raw or a DER signature; false when it is neither.
bool SigToRaw(const unsigned char* sig, size_t len, unsigned char* rs);
// X || Y || C2 || C3 from a DER SM2Cipher or a cipher blob; the plaintext
// length into plainLen. False when the input is neither.
bool CipherToTokenBlock(const unsigned char* in, size_t len, std::vector<unsigned char>& block, size_t* plainLen);

#endif
