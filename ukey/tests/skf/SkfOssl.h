// OpenSSL forms of the interface's SM2 public-key blob, for checks made
// independently of the key.
#ifndef UKEY_SKF_OSSL_H
#define UKEY_SKF_OSSL_H

#include <stdint.h>
#include <string.h>

#include <vector>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "skfapi.h"

namespace ukeytest {

inline EVP_PKEY* Sm2Public(const ECCPUBLICKEYBLOB& pub)
{
    unsigned char point[65] = {0x04};
    memcpy(point + 1, pub.XCoordinate + 32, 32);
    memcpy(point + 33, pub.YCoordinate + 32, 32);
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    return key;
}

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

}  // namespace ukeytest

#endif
