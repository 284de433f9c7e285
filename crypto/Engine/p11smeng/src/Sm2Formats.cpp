/*
 * Rewrites SM2 signatures and ciphertexts between DER, the cipher blob and the flat layouts used
 * with the token. Big numbers pass through Fixed32, so X, Y, r and s come out as 32 big-endian
 * bytes with leading zeros kept. Ciphertext is tried as DER first and as a blob second, and both
 * routes end in the same block. The functions share no state and report bad input by false or an
 * empty vector.
 */
#include "Sm2Formats.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstdint>
#include <cstring>

namespace {

// Bytes ahead of C2 in a blob: 64 of X and Y, 32 of C3 and a 4-byte length, 64 + 32 + 4 = 100.
const size_t kBlobHeader = 100;

bool Fixed32(const BIGNUM* n, unsigned char* out)
{
    // The sign is tested apart because BN_bn2binpad writes only the magnitude; a number over 32
    // bytes makes it return -1.
    return n && !BN_is_negative(n) && BN_bn2binpad(n, out, 32) == 32;
}

bool IntegerTo32(const ASN1_TYPE* t, unsigned char* out)
{
    if (!t || t->type != V_ASN1_INTEGER) return false;
    BIGNUM* n = ASN1_INTEGER_to_BN(t->value.integer, nullptr);
    bool ok = Fixed32(n, out);
    BN_free(n);
    return ok;
}

bool DerCipher(const unsigned char* in, size_t len, std::vector<unsigned char>& block, size_t* plainLen)
{
    const unsigned char* p = in;
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(len));
    bool ok = seq && p == in + len && sk_ASN1_TYPE_num(seq) == 4;
    if (ok) {
        const ASN1_TYPE* hash = sk_ASN1_TYPE_value(seq, 2);
        const ASN1_TYPE* c2 = sk_ASN1_TYPE_value(seq, 3);
        ok = hash->type == V_ASN1_OCTET_STRING && c2->type == V_ASN1_OCTET_STRING &&
             ASN1_STRING_length(hash->value.octet_string) == 32 && ASN1_STRING_length(c2->value.octet_string) > 0;
        if (ok) {
            size_t n = static_cast<size_t>(ASN1_STRING_length(c2->value.octet_string));
            block.assign(96 + n, 0);
            ok = IntegerTo32(sk_ASN1_TYPE_value(seq, 0), block.data()) &&
                 IntegerTo32(sk_ASN1_TYPE_value(seq, 1), block.data() + 32);
            memcpy(block.data() + 64, ASN1_STRING_get0_data(c2->value.octet_string), n);
            memcpy(block.data() + 64 + n, ASN1_STRING_get0_data(hash->value.octet_string), 32);
            *plainLen = n;
        }
    }
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return ok;
}

}  // namespace

std::vector<unsigned char> RawSigToDer(const unsigned char* rs)
{
    std::vector<unsigned char> out;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(rs, 32, nullptr);
    BIGNUM* s = BN_bin2bn(rs + 32, 32, nullptr);
    if (sig && r && s && ECDSA_SIG_set0(sig, r, s)) {
        // The signature object owns both numbers after set0, so the frees below must see null.
        r = s = nullptr;
        unsigned char* der = nullptr;
        int n = i2d_ECDSA_SIG(sig, &der);
        if (n > 0) out.assign(der, der + n);
        OPENSSL_free(der);
    }
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return out;
}

bool SigToRaw(const unsigned char* sig, size_t len, unsigned char* rs)
{
    if (!sig) return false;
    if (len == 64) {
        memcpy(rs, sig, 64);
        return true;
    }
    const unsigned char* p = sig;
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    bool ok = s && p == sig + len && Fixed32(ECDSA_SIG_get0_r(s), rs) && Fixed32(ECDSA_SIG_get0_s(s), rs + 32);
    ECDSA_SIG_free(s);
    return ok;
}

bool CipherToTokenBlock(const unsigned char* in, size_t len, std::vector<unsigned char>& block, size_t* plainLen)
{
    if (!in || !plainLen) return false;
    // A blob whose X happens to start with 0x30 fails the DER parse and is still read as a blob.
    if (len > 0 && in[0] == 0x30 && DerCipher(in, len, block, plainLen)) return true;
    if (len <= kBlobHeader) return false;
    uint32_t l = 0;
    memcpy(&l, in + 96, sizeof(l));
    // Bytes after C2 are tolerated. With len 116 and l 16 the block is 64 + 16 + 32 = 112 bytes.
    if (l == 0 || l > len - kBlobHeader) return false;
    block.assign(in, in + 64);
    block.insert(block.end(), in + kBlobHeader, in + kBlobHeader + l);
    block.insert(block.end(), in + 64, in + 96);
    *plainLen = l;
    return true;
}
