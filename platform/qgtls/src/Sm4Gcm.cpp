#include "Sm4Gcm.h"

#include <openssl/crypto.h>

#include <cstring>

namespace qgtls {

namespace {

const uint64_t kRem4[16] = {
    uint64_t(0x0000) << 48, uint64_t(0x1C20) << 48, uint64_t(0x3840) << 48, uint64_t(0x2460) << 48,
    uint64_t(0x7080) << 48, uint64_t(0x6CA0) << 48, uint64_t(0x48C0) << 48, uint64_t(0x54E0) << 48,
    uint64_t(0xE100) << 48, uint64_t(0xFD20) << 48, uint64_t(0xD940) << 48, uint64_t(0xC560) << 48,
    uint64_t(0x9180) << 48, uint64_t(0x8DA0) << 48, uint64_t(0xA9C0) << 48, uint64_t(0xB5E0) << 48};

uint64_t Load64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}

void Store64(uint64_t v, uint8_t* p) {
    for (int i = 7; i >= 0; --i) {
        p[i] = uint8_t(v);
        v >>= 8;
    }
}

EVP_CIPHER* Sm4(const char* mode) { return EVP_CIPHER_fetch(nullptr, mode, nullptr); }

} // namespace

CSm4Gcm::CSm4Gcm() : m_ecb(EVP_CIPHER_CTX_new()), m_ctr(EVP_CIPHER_CTX_new()) {}

CSm4Gcm::~CSm4Gcm() {
    EVP_CIPHER_CTX_free(m_ecb);
    EVP_CIPHER_CTX_free(m_ctr);
    OPENSSL_cleanse(m_table, sizeof(m_table));
}

bool CSm4Gcm::SetKey(const uint8_t key[16]) {
    static EVP_CIPHER* ecb = Sm4("SM4-ECB");
    static EVP_CIPHER* ctr = Sm4("SM4-CTR");
    if (!m_ecb || !m_ctr || !ecb || !ctr || !EVP_EncryptInit_ex(m_ecb, ecb, nullptr, key, nullptr) ||
        !EVP_CIPHER_CTX_set_padding(m_ecb, 0) || !EVP_EncryptInit_ex(m_ctr, ctr, nullptr, key, nullptr))
        return false;
    uint8_t zero[16] = {}, h[16];
    int n = 0;
    if (!EVP_EncryptUpdate(m_ecb, h, &n, zero, 16) || n != 16)
        return false;
    U128 v = {Load64(h), Load64(h + 8)};
    m_table[0] = {0, 0};
    m_table[8] = v;
    for (int i = 4; i > 0; i >>= 1) {
        uint64_t t = uint64_t(0xe1) << 56 & (0 - (v.lo & 1));
        v.lo = v.hi << 63 | v.lo >> 1;
        v.hi = v.hi >> 1 ^ t;
        m_table[i] = v;
    }
    for (int i = 2; i < 16; i <<= 1)
        for (int j = 1; j < i; ++j)
            m_table[i + j] = {m_table[i].hi ^ m_table[j].hi, m_table[i].lo ^ m_table[j].lo};
    OPENSSL_cleanse(h, sizeof(h));
    return true;
}

void CSm4Gcm::Multiply(uint8_t x[16]) const {
    int cnt = 15;
    size_t nlo = x[15] & 0xf, nhi = x[15] >> 4;
    U128 z = m_table[nlo];
    for (;;) {
        size_t rem = size_t(z.lo & 0xf);
        z.lo = z.hi << 60 | z.lo >> 4;
        z.hi = z.hi >> 4 ^ kRem4[rem];
        z.hi ^= m_table[nhi].hi;
        z.lo ^= m_table[nhi].lo;
        if (--cnt < 0)
            break;
        nlo = x[cnt] & 0xf;
        nhi = x[cnt] >> 4;
        rem = size_t(z.lo & 0xf);
        z.lo = z.hi << 60 | z.lo >> 4;
        z.hi = z.hi >> 4 ^ kRem4[rem];
        z.hi ^= m_table[nlo].hi;
        z.lo ^= m_table[nlo].lo;
    }
    Store64(z.hi, x);
    Store64(z.lo, x + 8);
}

void CSm4Gcm::Hash(uint8_t x[16], const uint8_t* data, size_t length) const {
    while (length > 0) {
        size_t n = length < 16 ? length : 16;
        for (size_t i = 0; i < n; ++i)
            x[i] ^= data[i];
        Multiply(x);
        data += n;
        length -= n;
    }
}

bool CSm4Gcm::Tag(const uint8_t nonce[12], const uint8_t* aad, size_t aadLength, const uint8_t* cipher,
                  size_t length, uint8_t tag[16]) const {
    uint8_t x[16] = {};
    Hash(x, aad, aadLength);
    Hash(x, cipher, length);
    uint8_t lengths[16];
    Store64(uint64_t(aadLength) * 8, lengths);
    Store64(uint64_t(length) * 8, lengths + 8);
    Hash(x, lengths, 16);
    uint8_t j0[16], mask[16];
    std::memcpy(j0, nonce, 12);
    j0[12] = j0[13] = j0[14] = 0;
    j0[15] = 1;
    int n = 0;
    if (!EVP_EncryptUpdate(m_ecb, mask, &n, j0, 16) || n != 16)
        return false;
    for (int i = 0; i < 16; ++i)
        tag[i] = x[i] ^ mask[i];
    return true;
}

bool CSm4Gcm::Ctr(const uint8_t nonce[12], const uint8_t* in, size_t length, uint8_t* out) const {
    uint8_t counter[16];
    std::memcpy(counter, nonce, 12);
    counter[12] = counter[13] = counter[14] = 0;
    counter[15] = 2; // block 1 masks the tag; a record never wraps the low 32 bits
    int n = 0;
    return EVP_EncryptInit_ex(m_ctr, nullptr, nullptr, nullptr, counter) &&
           (length == 0 || (EVP_EncryptUpdate(m_ctr, out, &n, in, int(length)) && size_t(n) == length));
}

bool CSm4Gcm::Seal(const uint8_t nonce[12], const uint8_t* aad, size_t aadLength, const uint8_t* in, size_t length,
                   uint8_t* out, uint8_t tag[16]) {
    return Ctr(nonce, in, length, out) && Tag(nonce, aad, aadLength, out, length, tag);
}

bool CSm4Gcm::Open(const uint8_t nonce[12], const uint8_t* aad, size_t aadLength, const uint8_t* in, size_t length,
                   const uint8_t tag[16], uint8_t* out) {
    uint8_t expected[16];
    if (!Tag(nonce, aad, aadLength, in, length, expected) || CRYPTO_memcmp(expected, tag, 16) != 0)
        return false;
    return Ctr(nonce, in, length, out);
}

} // namespace qgtls
