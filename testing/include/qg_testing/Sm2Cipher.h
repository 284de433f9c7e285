// SM2 ciphertext forms for tests: OpenSSL's DER SM2Cipher to the raw form
// keys and the engine take, and back.
#ifndef QG_TESTING_SM2_CIPHER_H
#define QG_TESTING_SM2_CIPHER_H

#include <stdint.h>
#include <string.h>

#include <vector>

#include <openssl/asn1.h>
#include <openssl/bn.h>

namespace qg_testing {

// OpenSSL's DER SM2 ciphertext as the raw form C1 (64) || C3 (32) || L (4,
// host order) || C2 that keys and the engine take; empty when malformed.
inline std::vector<unsigned char> Sm2CipherRaw(const unsigned char* der, long len)
{
    std::vector<unsigned char> raw;
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &der, len);
    if (seq != nullptr && sk_ASN1_TYPE_num(seq) == 4) {
        raw.assign(100, 0);
        for (int i = 0; i < 2; ++i) {
            BIGNUM* bn = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr);
            BN_bn2binpad(bn, raw.data() + 32 * i, 32);
            BN_free(bn);
        }
        const ASN1_STRING* h = sk_ASN1_TYPE_value(seq, 2)->value.octet_string;
        const ASN1_STRING* c = sk_ASN1_TYPE_value(seq, 3)->value.octet_string;
        memcpy(raw.data() + 64, ASN1_STRING_get0_data(h), 32);
        uint32_t l = static_cast<uint32_t>(ASN1_STRING_length(c));
        memcpy(raw.data() + 96, &l, 4);
        raw.insert(raw.end(), ASN1_STRING_get0_data(c), ASN1_STRING_get0_data(c) + l);
    }
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return raw;
}

// The raw form back as the DER SM2Cipher OpenSSL reads; the raw form must
// hold at least 100 bytes and its length field.
inline std::vector<unsigned char> Sm2CipherDer(const std::vector<unsigned char>& raw)
{
    uint32_t l = 0;
    memcpy(&l, raw.data() + 96, 4);
    ASN1_SEQUENCE_ANY* seq = sk_ASN1_TYPE_new_null();
    for (int i = 0; i < 4; ++i) {
        ASN1_TYPE* t = ASN1_TYPE_new();
        if (i < 2) {
            BIGNUM* bn = BN_bin2bn(raw.data() + 32 * i, 32, nullptr);
            ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(bn, nullptr));
            BN_free(bn);
        } else {
            ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(o, i == 2 ? raw.data() + 64 : raw.data() + 100, i == 2 ? 32 : static_cast<int>(l));
            ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, o);
        }
        sk_ASN1_TYPE_push(seq, t);
    }
    unsigned char* p = nullptr;
    int n = i2d_ASN1_SEQUENCE_ANY(seq, &p);
    std::vector<unsigned char> der(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return der;
}

}  // namespace qg_testing

#endif
