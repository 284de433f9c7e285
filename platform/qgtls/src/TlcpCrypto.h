// SM3 hashing, HMAC-SM3, the SM3 PRF and the SM2 operations of TLCP. Private
// keys are any EVP_PKEY, software or engine: signatures are made on the
// digest e = SM3(Z || M) so an engine's key method sees what it expects.
#ifndef QGTLS_TLCPCRYPTO_H
#define QGTLS_TLCPCRYPTO_H

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "smalgo.h"

namespace qgtls {

using Bytes = std::vector<uint8_t>;

class CSm3 {
public:
    CSm3() { SM3_Init(&m_ctx); }
    void Update(const void* data, size_t length);
    void Final(uint8_t out[32]);
    /* Digest of everything so far, leaving the running hash untouched. */
    void Peek(uint8_t out[32]) const;
    const SM3_CTX& Context() const { return m_ctx; }

private:
    SM3_CTX m_ctx;
};

class CHmacSm3 {
public:
    void Init(const uint8_t* key, size_t length);
    void Compute(const uint8_t* const* parts, const size_t* lengths, size_t count, uint8_t out[32]) const;
    /* out = SM4-CBC(iv, data || MAC(head || data) || padding) in one pass;
       out has room for length + 48 bytes apart from data. Returns the bytes
       written, 0 on refused arguments. */
    size_t SealSm4Cbc(const uint32_t roundKeys[32], const uint8_t iv[16], const uint8_t* head, size_t headLength,
                      const uint8_t* data, size_t length, uint8_t* out) const;

private:
    CSm3 m_inner;
    CSm3 m_outer;
};

/* TLS 1.2 style PRF over HMAC-SM3. */
void Sm3Prf(const uint8_t* secret, size_t secretLength, const char* label, const uint8_t* seed1,
            size_t seed1Length, const uint8_t* seed2, size_t seed2Length, uint8_t* out, size_t outLength);

/* The engine a device key works through, or null for a software key. An
 * engine's legacy key may name its engine only on its EC_KEY: the EVP_PKEY's
 * own engine is set for engine key types, not for engine key methods. */
ENGINE* KeyEngine(EVP_PKEY* key);

/* Uncompressed point (65 bytes) of a public or private EC/SM2 key. */
bool Sm2PublicPoint(EVP_PKEY* key, uint8_t out[65]);
/* Signs M with SM2 and the default identity; out is the DER signature.
 * point: the key's own point when known (0x04...), else read from the key. */
bool Sm2Sign(EVP_PKEY* key, const uint8_t point[65], const uint8_t* message, size_t length, Bytes* out);
/* Z of a public point with the default identity. */
bool Sm2DefaultZ(const uint8_t point[65], uint8_t z[32]);
/* An SM2 signature (DER) over the digest e = SM3(Z || M); for checks whose
 * results the caller remembers (no key table is made for them). */
bool Sm2VerifyDigest(const uint8_t point[65], const uint8_t e[32], const uint8_t* sig, size_t sigLength);
/* Public keys as uncompressed points (65 bytes). Sm2Verify and Sm2Encrypt
 * use the key's table (TlcpKeyTables.h) from its second use on. */
bool Sm2Verify(const uint8_t point[65], const uint8_t* message, size_t length, const uint8_t* sig, size_t sigLength);
/* GM/T 0009 DER ciphertext. */
bool Sm2Encrypt(const uint8_t point[65], const uint8_t* in, size_t length, Bytes* out);

/* SM2 key exchange in the responder role, the server being the initiator:
 * gives this side's temporary point and the 48-byte shared secret. Device
 * keys go through the engine's derive. */
bool Sm2KeyExchange(EVP_PKEY* ownEnc, const uint8_t ownPoint[65], const uint8_t peerPoint[65], const uint8_t peerTemp[65], uint8_t ownTemp[65],
                    uint8_t secret[48]);

void SecureClear(void* p, size_t n);

} // namespace qgtls

#endif
