// DES, two- and three-key triple DES in ECB, and the DES MAC of the PIN
// commands. The block cipher is libcrypto's.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <openssl/crypto.h>
#include <string.h>

#include "TvnAlgo.h"

namespace {

// Works through local copies of input and output, so in and out may be the same buffer; Ecb and
// MacOpt rely on this when they transform a block in place.
void Block(const unsigned char* in, unsigned char* out, const unsigned char* key, int enc)
{
    DES_cblock k;
    memcpy(k, key, 8);
    DES_key_schedule ks;
    // The unchecked variant rejects neither bad parity nor weak keys, so any 8 bytes work as a
    // key.
    DES_set_key_unchecked(&k, &ks);
    DES_cblock i, o;
    memcpy(i, in, 8);
    DES_ecb_encrypt(&i, &o, &ks, enc);
    memcpy(out, o, 8);
    OPENSSL_cleanse(&ks, sizeof ks);
    OPENSSL_cleanse(k, sizeof k);
}

// Whole 8-byte blocks only; a trailing partial block is left alone.
int Ecb(const unsigned char* in, int len, unsigned char* out, const unsigned char* key, int keyLen, bool encrypt)
{
    if (in == nullptr || out == nullptr || key == nullptr) return -1;
    if (keyLen != 8 && keyLen != 16 && keyLen != 24) return -1;
    const unsigned char* k1 = key;
    const unsigned char* k2 = keyLen >= 16 ? key + 8 : nullptr;
    // A 16-byte key reuses its first half as the third key (two-key triple DES). With 8 bytes k2
    // stays null and k3 is never used.
    const unsigned char* k3 = keyLen == 24 ? key + 16 : key;
    // With len 20, offsets 0 and 8 are processed, out[16] to out[19] stay untouched and the result
    // is still 0.
    for (int off = 0; off + 8 <= len; off += 8) {
        unsigned char b[8];
        if (encrypt) {
            Block(in + off, b, k1, DES_ENCRYPT);
            if (k2 != nullptr) {
                Block(b, b, k2, DES_DECRYPT);
                Block(b, b, k3, DES_ENCRYPT);
            }
        } else if (k2 != nullptr) {
            // Undoes the encryption stages in reverse order, so the third key comes first.
            Block(in + off, b, k3, DES_DECRYPT);
            Block(b, b, k2, DES_ENCRYPT);
            Block(b, b, k1, DES_DECRYPT);
        } else {
            Block(in + off, b, k1, DES_DECRYPT);
        }
        memcpy(out + off, b, 8);
    }
    return 0;
}

}  // namespace

extern "C" {

QG_EXPORT void KVDR_IFD_Des(const unsigned char* in, unsigned char* out, const unsigned char* key)
{
    Block(in, out, key, DES_ENCRYPT);
}

QG_EXPORT void KVDR_IFD_DeDes(const unsigned char* in, unsigned char* out, const unsigned char* key)
{
    Block(in, out, key, DES_DECRYPT);
}

QG_EXPORT int DesOpt(const unsigned char* in, int len, unsigned char* out, const unsigned char* key, int keyLen)
{
    return Ecb(in, len, out, key, keyLen, true);
}

QG_EXPORT int DeDesOpt(const unsigned char* in, int len, unsigned char* out, const unsigned char* key, int keyLen)
{
    return Ecb(in, len, out, key, keyLen, false);
}

QG_EXPORT int MacOpt(const unsigned char* in, int len, unsigned char mac[8], const unsigned char* key, int keyLen)
{
    // The length is checked before the copy because the message must fit the 128-byte buffer.
    if (in == nullptr || mac == nullptr || key == nullptr || len < 0 || len > 128) return -1;
    unsigned char buf[128] = {0};
    memcpy(buf, in, len);
    unsigned char chain[8];
    memcpy(chain, buf, 8);
    for (int b = 1; b < len / 8; ++b) {
        for (int i = 0; i < 8; ++i) chain[i] ^= buf[8 * b + i];
        Block(chain, chain, key, DES_ENCRYPT);
    }
    // The second key half enters only here, after the chaining under the first half. Any other
    // keyLen skips this step and uses just the first 8 key bytes.
    if (keyLen == 16) {
        Block(chain, chain, key + 8, DES_DECRYPT);
        Block(chain, chain, key, DES_ENCRYPT);
    }
    // All 8 bytes of mac are written, but only the first 4 carry the MAC; the rest are zero.
    memset(mac, 0, 8);
    memcpy(mac, chain, 4);
    OPENSSL_cleanse(buf, sizeof buf);
    return 0;
}

QG_EXPORT void reverse(unsigned char* bytes, int count)
{
    // For count 5 this swaps 0 with 4 and 1 with 3, leaving 2; a count below 2 changes nothing.
    for (int i = 0, j = count - 1; i < j; ++i, --j) {
        unsigned char t = bytes[i];
        bytes[i] = bytes[j];
        bytes[j] = t;
    }
}

}  // extern "C"
