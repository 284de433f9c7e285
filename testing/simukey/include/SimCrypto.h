// The simulated key's cryptography, all from OpenSSL; the tests use the
// same helpers as their reference.
#ifndef SIM_CRYPTO_H
#define SIM_CRYPTO_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace simkey {

using Bytes = std::vector<uint8_t>;

// SM4 without padding; mode "ECB", "CBC" or "OFB". Empty on failure.
Bytes Sm4(const char* mode, bool encrypt, const uint8_t* key, const uint8_t* iv, const Bytes& data);
Bytes Sm3(const Bytes& data);
Bytes Md5(const Bytes& data);
Bytes Sha1(const Bytes& data);
Bytes Des(const uint8_t* key8, const uint8_t* in8, bool encrypt);

// The two PIN transforms the key compares.
Bytes PinCipher6(const std::string& pin, const uint8_t* transformKey);
Bytes PinCipher16(const std::string& pin, const uint8_t* transformKey);

// SM2: raw keys (x || y, d), signatures r || s, ciphertexts C1 || C3 || C2.
bool Sm2Generate(Bytes* pub, Bytes* pri);
Bytes Sm2Sign(const Bytes& pri, const Bytes& digest);
bool Sm2Verify(const Bytes& pub, const Bytes& digest, const Bytes& sig);
Bytes Sm2Encrypt(const Bytes& pub, const Bytes& plain);
Bytes Sm2Decrypt(const Bytes& pri, const Bytes& cipher);
// Z = SM3(ENTL || ID || a || b || Gx || Gy || x || y).
Bytes Sm2Z(const Bytes& id, const Bytes& pub);
// The agreed key of the key exchange, klen bytes; zFirst is the sponsor's.
Bytes Sm2Agree(const Bytes& ownPri, const Bytes& ownTempX, const Bytes& ownTempPri, const Bytes& peerPub,
               const Bytes& peerTempPub, const Bytes& zFirst, const Bytes& zSecond, int klen);

// RSA components by number: 1 e, 2 n, 3 p, 4 q, 5 q^-1 mod p, 6 dP, 7 dQ, 8 d.
bool RsaGenerate(int bits, std::map<int, Bytes>* parts);
Bytes RsaPublic(const std::map<int, Bytes>& parts, const Bytes& in);
Bytes RsaPrivate(const std::map<int, Bytes>& parts, const Bytes& in, int k);

}  // namespace simkey

#endif
