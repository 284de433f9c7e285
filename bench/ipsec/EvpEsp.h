// ESP (RFC 4303) sealed and opened with OpenSSL's EVP alone: SM4-CBC and
// HMAC-SM3 cut to 12 bytes, a cipher context per direction and one MAC
// context, keyed once and given only the IV (the MAC its saved key) per
// packet, the way a careful EVP user does it. The benchmarks' reference and
// the far end of the service-path benchmark.
#ifndef BENCH_IPSEC_EVPESP_H
#define BENCH_IPSEC_EVPESP_H

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>

namespace espbench {

const int kHeader = 24, kIcv = 12;
// The keys both sides of a benchmark use.
const unsigned char kEncKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kIntKey[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                                   7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

class EvpEsp {
public:
    EvpEsp() : m_enc(EVP_CIPHER_CTX_new()), m_dec(EVP_CIPHER_CTX_new()), m_mac(HMAC_CTX_new())
    {
        m_keyed = m_enc != nullptr && m_dec != nullptr && m_mac != nullptr &&
                  EVP_EncryptInit_ex(m_enc, EVP_sm4_cbc(), nullptr, kEncKey, nullptr) == 1 &&
                  EVP_DecryptInit_ex(m_dec, EVP_sm4_cbc(), nullptr, kEncKey, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(m_enc, 0) == 1 && EVP_CIPHER_CTX_set_padding(m_dec, 0) == 1 &&
                  HMAC_Init_ex(m_mac, kIntKey, sizeof(kIntKey), EVP_sm3(), nullptr) == 1;
    }
    ~EvpEsp()
    {
        EVP_CIPHER_CTX_free(m_enc);
        EVP_CIPHER_CTX_free(m_dec);
        HMAC_CTX_free(m_mac);
    }
    EvpEsp(const EvpEsp&) = delete;
    EvpEsp& operator=(const EvpEsp&) = delete;

    // The ESP packet of the IPv4 packet in[0..len) (in has room for the
    // trailer behind it) into out: its length, or -1.
    int Seal(unsigned char* in, int len, unsigned char* out, uint32_t spi, uint32_t seq)
    {
        int pad = (16 - (len + 2) % 16) % 16;
        for (int i = 0; i < pad; ++i) in[len + i] = static_cast<unsigned char>(i + 1);
        in[len + pad] = static_cast<unsigned char>(pad);
        in[len + pad + 1] = 4;
        int plain = len + pad + 2, n = 0;
        uint32_t s = htonl(spi), q = htonl(seq);
        memcpy(out, &s, 4);
        memcpy(out + 4, &q, 4);
        if (!m_keyed || RAND_bytes(out + 8, 16) != 1 ||
            EVP_EncryptInit_ex(m_enc, nullptr, nullptr, nullptr, out + 8) != 1)
            return -1;
        if (EVP_EncryptUpdate(m_enc, out + kHeader, &n, in, plain) != 1 || n != plain) return -1;
        unsigned char mac[32];
        if (!Mac(out, kHeader + plain, mac)) return -1;
        memcpy(out + kHeader + plain, mac, kIcv);
        return kHeader + plain + kIcv;
    }

    // The inner packet of the ESP packet in[0..len) into out: its length,
    // or -1 for a packet that is short, misaligned or fails its ICV.
    int Open(const unsigned char* in, int len, unsigned char* out)
    {
        unsigned char mac[32];
        int data = len - kIcv, n = 0;
        if (!m_keyed || data < kHeader + 16 || (data - kHeader) % 16 != 0) return -1;
        if (!Mac(in, data, mac) || CRYPTO_memcmp(mac, in + data, kIcv) != 0) return -1;
        if (EVP_DecryptInit_ex(m_dec, nullptr, nullptr, nullptr, in + 8) != 1) return -1;
        if (EVP_DecryptUpdate(m_dec, out, &n, in + kHeader, data - kHeader) != 1) return -1;
        int inner = n - out[n - 2] - 2;
        return inner > 0 ? inner : -1;
    }

private:
    bool Mac(const unsigned char* data, int len, unsigned char* mac)
    {
        unsigned macLen = 0;
        return HMAC_Init_ex(m_mac, nullptr, 0, nullptr, nullptr) == 1 && HMAC_Update(m_mac, data, len) == 1 && HMAC_Final(m_mac, mac, &macLen) == 1;
    }
    EVP_CIPHER_CTX* m_enc;
    EVP_CIPHER_CTX* m_dec;
    HMAC_CTX* m_mac;
    bool m_keyed = false;
};

}  // namespace espbench

#endif
