// OpenSSL forms of the interface's SM2 public-key blob, for checks made
// independently of the key.
#ifndef UKEY_SKF_OSSL_H
#define UKEY_SKF_OSSL_H

#include <string.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "skfapi.h"

namespace ukeytest {

// Turns the blob's two coordinates into a public-only EVP_PKEY by way of OpenSSL's parameter
// builder. The caller owns the result and frees it with EVP_PKEY_free; it stays null if OpenSSL
// refuses the point.
inline EVP_PKEY* Sm2Public(const ECCPUBLICKEYBLOB& pub)
{
    // 0x04 marks an uncompressed point: 1 + 32 + 32 = 65 bytes.
    unsigned char point[65] = {0x04};
    // The first 32 bytes of each coordinate field are skipped; the 256-bit value follows them.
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

}  // namespace ukeytest

#endif
