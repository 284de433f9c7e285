/* Z of GB/T 32918: SM3 over the identity length and identity, the curve
 * coefficients, the generator and the public point. Computed here so that
 * engine keys, whose method signs a given digest, bind the identity too. */
/* EC_KEY is deprecated in OpenSSL 3 but is how engine keys expose their point. */
#define OPENSSL_SUPPRESS_DEPRECATED

#include "app_ike/crypto/cert/key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <pthread.h>

static const char s_sm2_default_id[] = "1234567812345678";

static int sm2_z_put_bn(EVP_MD_CTX* md, const BIGNUM* bn, unsigned char buf[32])
{
    return BN_bn2binpad(bn, buf, 32) == 32 && EVP_DigestUpdate(md, buf, 32) == 1;
}

/* The SM2 curve, built once: making a group costs a good part of a
 * signature's digest. Only read afterwards, so threads share it. */
static EC_GROUP* s_sm2_group;
static pthread_once_t s_sm2_group_once = PTHREAD_ONCE_INIT;

static void sm2_z_make_group(void)
{
    s_sm2_group = EC_GROUP_new_by_curve_name(NID_sm2);
}

/* The group and public point of a key: engine keys are legacy EC keys,
 * OpenSSL's own SM2 keys expose them as parameters. A group made here for
 * another curve is left in *pp_owned for the caller to free. */
static vkr_result_t sm2_z_key_point(EVP_PKEY* p_evp_key, const EC_GROUP** pp_group, EC_GROUP** pp_owned,
                                    EC_POINT** pp_pub, BN_CTX* bn_ctx)
{
    ERR_set_mark();
    const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(p_evp_key);
    ERR_pop_to_mark();
    if (ec != NULL && EC_KEY_get0_group(ec) != NULL && EC_KEY_get0_public_key(ec) != NULL) {
        *pp_group = EC_KEY_get0_group(ec);
        *pp_pub = EC_POINT_dup(EC_KEY_get0_public_key(ec), *pp_group);
        return *pp_pub != NULL ? 0 : -1;
    }
    unsigned char pub[133];
    size_t pub_len = 0;
    char name[64];
    if (EVP_PKEY_get_utf8_string_param(p_evp_key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), NULL) != 1 ||
        EVP_PKEY_get_octet_string_param(p_evp_key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub), &pub_len) != 1) {
        return -1;
    }
    int nid = OBJ_sn2nid(name);
    if (nid == NID_sm2 && pthread_once(&s_sm2_group_once, sm2_z_make_group) == 0 && s_sm2_group != NULL) {
        *pp_group = s_sm2_group;
    } else {
        *pp_group = *pp_owned = EC_GROUP_new_by_curve_name(nid);
    }
    *pp_pub = *pp_group != NULL ? EC_POINT_new(*pp_group) : NULL;
    return *pp_pub != NULL && EC_POINT_oct2point(*pp_group, *pp_pub, pub, pub_len, bn_ctx) == 1 ? 0 : -1;
}

vkr_result_t crypto_sm2_compute_z(EVP_PKEY* p_evp_key, vkr_u8_t z[32])
{
    if (p_evp_key == NULL) {
        return -1;
    }
    vkr_result_t result = -1;
    BN_CTX* bn_ctx = BN_CTX_new();
    const EC_GROUP* group = NULL;
    EC_GROUP* owned_group = NULL;
    EC_POINT* pub = NULL;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    BIGNUM* a = BN_new();
    BIGNUM* b = BN_new();
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    unsigned char buf[32];
    unsigned int id_bits = (unsigned int)(sizeof(s_sm2_default_id) - 1) * 8;
    unsigned char entl[2] = {(unsigned char)(id_bits >> 8), (unsigned char)id_bits};
    if (bn_ctx != NULL && sm2_z_key_point(p_evp_key, &group, &owned_group, &pub, bn_ctx) == 0 && md != NULL && a != NULL && b != NULL && x != NULL && y != NULL &&
        EVP_DigestInit_ex(md, EVP_sm3(), NULL) == 1 && EVP_DigestUpdate(md, entl, 2) == 1 &&
        EVP_DigestUpdate(md, s_sm2_default_id, sizeof(s_sm2_default_id) - 1) == 1 &&
        EC_GROUP_get_curve(group, NULL, a, b, bn_ctx) == 1 && sm2_z_put_bn(md, a, buf) && sm2_z_put_bn(md, b, buf) &&
        EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), x, y, bn_ctx) == 1 &&
        sm2_z_put_bn(md, x, buf) && sm2_z_put_bn(md, y, buf) &&
        EC_POINT_get_affine_coordinates(group, pub, x, y, bn_ctx) == 1 && sm2_z_put_bn(md, x, buf) &&
        sm2_z_put_bn(md, y, buf) && EVP_DigestFinal_ex(md, z, NULL) == 1) {
        result = 0;
    }
    BN_free(a);
    BN_free(b);
    BN_free(x);
    BN_free(y);
    EVP_MD_CTX_free(md);
    EC_POINT_free(pub);
    EC_GROUP_free(owned_group);
    BN_CTX_free(bn_ctx);
    return result;
}
