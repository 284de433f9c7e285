// The standard curve set up as callers do it, and OpenSSL's view of it.
#ifndef SMALGO_TESTS_SM2FIXTURE_H
#define SMALGO_TESTS_SM2FIXTURE_H

#include "OsslRef.h"
#include "TestBytes.h"

#include <smalgo.h>

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstring>
#include <string>

namespace sm2fixture {

using testbytes::Bytes;

struct StandardCurve {
    SM13_ECCParameter_st param;
    SM13_EC_GROUP group;
    StandardCurve()
    {
        SM2_Get_Paramter(&param, 6);
        SM2_ECC_InitParameter(&param, &group);
    }
};

// e = SM3(Z || message) with the default identity.
inline Bytes Digest(const SM13_ECC_PUBLIC_KEY& pub, const SM13_ECCParameter_st& param, const Bytes& msg)
{
    unsigned char z[32];
    SM3_algrithm_userid_hash(&pub, &param, z);
    SM3_CTX ctx;
    SM3_Init(&ctx);
    SM3_Update(&ctx, z, 32);
    SM3_Update(&ctx, msg.data(), (int)msg.size());
    Bytes e(32);
    SM3_Final(&ctx, e.data());
    return e;
}

// k * P on a named OpenSSL curve (P null: the generator), as X || Y of 32 bytes each.
inline Bytes OpenSslMul(int nid, const unsigned char* k32, const unsigned char* px = nullptr,
                        const unsigned char* py = nullptr)
{
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
    EC_POINT* r = EC_POINT_new(g);
    BIGNUM* k = BN_bin2bn(k32, 32, nullptr);
    if (px) {
        EC_POINT* p = EC_POINT_new(g);
        BIGNUM* x = BN_bin2bn(px, 32, nullptr);
        BIGNUM* y = BN_bin2bn(py, 32, nullptr);
        EC_POINT_set_affine_coordinates(g, p, x, y, nullptr);
        EC_POINT_mul(g, r, nullptr, p, k, nullptr);
        BN_free(x);
        BN_free(y);
        EC_POINT_free(p);
    } else {
        EC_POINT_mul(g, r, k, nullptr, nullptr, nullptr);
    }
    Bytes xy(64);
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    EC_POINT_get_affine_coordinates(g, r, x, y, nullptr);
    BN_bn2binpad(x, xy.data(), 32);
    BN_bn2binpad(y, xy.data() + 32, 32);
    BN_free(x);
    BN_free(y);
    BN_free(k);
    EC_POINT_free(r);
    EC_GROUP_free(g);
    return xy;
}

inline Bytes PublicBytes(const SM13_ECC_PUBLIC_KEY& pub)
{
    // Sized once and filled: gcc 12 at -O3 takes an insert after a
    // constructor's bytes for a read past them (-Warray-bounds).
    Bytes b(64);
    memcpy(b.data(), pub.Qx, 32);
    memcpy(b.data() + 32, pub.Qy, 32);
    return b;
}

}  // namespace sm2fixture

#endif
