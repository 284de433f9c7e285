/* Version front ends of the algorithm maps: only the GM IKE version has maps. */
#include "app_ike/crypto/alg/ike_alg.h"

#include "app_ike/crypto/crypto.h"

/* Zero stands for no such algorithm in all the mapping functions here, and other IKE versions get
   it for every input. The string checks below rely on that. */
vkr_i32_t ike_alg_internal_to_nego(ike_version_e ver, vkr_i32_t prod_ver, crypto_type_e crypto_type,
                                   vkr_i32_t internal_alg)
{
    return ver == IKEGM ? ike_alg_gm_internal_to_nego(prod_ver, crypto_type, internal_alg) : 0;
}

vkr_i32_t child_alg_internal_to_nego(ike_version_e ver, vkr_i32_t prod_ver, crypto_type_e crypto_type,
                                     vkr_i32_t internal_alg)
{
    return ver == IKEGM ? child_alg_gm_internal_to_nego(prod_ver, crypto_type, internal_alg) : 0;
}

/* Not a strict inverse of the mapping above: in phase one both 127 and 129 stand for ENCR_SM4, so
   going there and back can change the number. */
vkr_i32_t ike_alg_nego_to_internal(ike_version_e ver, vkr_i32_t prod_ver, crypto_type_e crypto_type,
                                   vkr_i32_t nego_alg)
{
    return ver == IKEGM ? ike_alg_gm_nego_to_internal(prod_ver, crypto_type, nego_alg) : 0;
}

vkr_i32_t child_alg_nego_to_internal(ike_version_e ver, vkr_i32_t prod_ver, crypto_type_e crypto_type,
                                     vkr_i32_t nego_alg)
{
    return ver == IKEGM ? child_alg_gm_nego_to_internal(prod_ver, crypto_type, nego_alg) : 0;
}

/* Here prod_ver is a mask that may hold several profiles, while the single lookups match one exact
   profile value. The profiles are tried from V1 to V4 and the first non-zero id wins; with V1 and
   V3 set, V3 is asked only if V1 gives 0. */
vkr_i32_t ike_alg_nego_to_internal_multi_prod_ver(ike_version_e ver, vkr_i32_t prod_ver, crypto_type_e crypto_type,
                                                  vkr_i32_t nego_alg)
{
    static const vkr_i32_t profiles[] = {PRODUCT_IKEGM_V1, PRODUCT_IKEGM_V2, PRODUCT_IKEGM_V3, PRODUCT_IKEGM_V4};
    for (size_t i = 0; i < sizeof(profiles) / sizeof(profiles[0]); i++) {
        if ((prod_ver & profiles[i]) != 0) {
            vkr_i32_t internal = ike_alg_nego_to_internal(ver, profiles[i], crypto_type, nego_alg);
            if (internal != 0) {
                return internal;
            }
        }
    }
    return 0;
}

/* A name has to pass twice: it must be known to the crypto layer, and its id must have a
   negotiated number in this profile. An unknown name gives id 0 and stops before the second
   lookup. */
vkr_bool_t ike_alg_is_valid_string(ike_version_e ver, vkr_i32_t prod_ver, crypto_type_e crypto_type,
                                   const vkr_i8_t* p_alg_name)
{
    vkr_i32_t id = crypto_algorithm_string_to_id(crypto_type, p_alg_name);
    return id != 0 && ike_alg_internal_to_nego(ver, prod_ver, crypto_type, id) != 0 ? VKR_TRUE : VKR_FALSE;
}

/* The same two tests against the child maps, which differ from the phase one maps, so a name's
   result in one phase does not carry over to the other. */
vkr_bool_t child_alg_is_valid_string(ike_version_e ver, vkr_i32_t prod_ver, crypto_type_e crypto_type,
                                     const vkr_i8_t* p_alg_name)
{
    vkr_i32_t id = crypto_algorithm_string_to_id(crypto_type, p_alg_name);
    return id != 0 && child_alg_internal_to_nego(ver, prod_ver, crypto_type, id) != 0 ? VKR_TRUE : VKR_FALSE;
}

/* Expects the negotiated number in alg, not the internal id. Other IKE versions accept no length. */
vkr_bool_t ike_alg_is_valid_nego_key_size(ike_version_e ver, vkr_i32_t prod_ver, crypto_type_e crypto_type,
                                          vkr_i32_t alg, vkr_i32_t key_size)
{
    return ver == IKEGM ? ike_alg_gm_is_valid_nego_key_size(prod_ver, crypto_type, alg, key_size) : VKR_FALSE;
}

vkr_bool_t child_alg_is_valid_nego_key_size(ike_version_e ver, vkr_i32_t prod_ver, crypto_type_e crypto_type,
                                            vkr_i32_t alg, vkr_i32_t key_size)
{
    return ver == IKEGM ? child_alg_gm_is_valid_nego_key_size(prod_ver, crypto_type, alg, key_size) : VKR_FALSE;
}
