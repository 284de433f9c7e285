// SM4 in GCM mode (OpenSSL 3.0 has SM4 but not its GCM mode): counter mode
// over libsmalgo's SM4, GHASH by carry-less multiplication where the
// processor has it, with 4-bit tables otherwise.
#ifndef QGTLS_SM4GCM_H
#define QGTLS_SM4GCM_H

#include <cstddef>
#include <cstdint>

namespace qgtls {

class CSm4Gcm {
public:
    /* useClmul false keeps GHASH on the portable tables (tests compare both). */
    explicit CSm4Gcm(bool useClmul = true);
    ~CSm4Gcm();
    CSm4Gcm(const CSm4Gcm&) = delete;
    CSm4Gcm& operator=(const CSm4Gcm&) = delete;

    bool SetKey(const uint8_t key[16]);
    bool Seal(const uint8_t nonce[12], const uint8_t* aad, size_t aadLength, const uint8_t* in, size_t length,
              uint8_t* out, uint8_t tag[16]);
    /* False, and nothing written, when the tag does not match. */
    bool Open(const uint8_t nonce[12], const uint8_t* aad, size_t aadLength, const uint8_t* in, size_t length,
              const uint8_t tag[16], uint8_t* out);

private:
    struct U128 {
        uint64_t hi, lo;
    };
    void Multiply(uint8_t x[16]) const;
    void Hash(uint8_t x[16], const uint8_t* data, size_t length) const;
    void Tag(const uint8_t nonce[12], const uint8_t* aad, size_t aadLength, const uint8_t* cipher, size_t length,
             uint8_t tag[16]) const;
    void Ctr(const uint8_t nonce[12], const uint8_t* in, size_t length, uint8_t* out) const;

    bool m_clmul;
    bool m_keyed = false;
    uint32_t m_roundKeys[32] = {};
    U128 m_table[16] = {};            /* portable GHASH */
    uint8_t m_hPowers[4][16] = {};    /* H, H^2, H^3, H^4 byte-reversed, carry-less GHASH */
};

} // namespace qgtls

#endif
