/* Lookups that work on any algorithm map or key-size map. */
#include "app_ike/crypto/alg/ike_alg.h"

#include <stddef.h>

/* Scans from the start and returns the first matching row, so when two rows share an internal
   number the earlier one decides. The result 0 covers a NULL map, an empty map and no match alike. */
vkr_i32_t map_internal_to_external(const alg_map_t* p_map, vkr_i32_t size, vkr_i32_t alg)
{
    for (vkr_i32_t i = 0; p_map != NULL && i < size; i++) {
        if (p_map[i].internal == alg) {
            return p_map[i].external;
        }
    }
    return 0;
}

/* The same scan in the other direction; rows that share an external number all resolve to the
   internal number of the first. */
vkr_i32_t map_external_to_internal(const alg_map_t* p_map, vkr_i32_t size, vkr_i32_t alg)
{
    for (vkr_i32_t i = 0; p_map != NULL && i < size; i++) {
        if (p_map[i].external == alg) {
            return p_map[i].internal;
        }
    }
    return 0;
}

/* A miss is -1 rather than 0 because the _ex lookups test the sign: a row with key size 0 still
   counts as supported. */
vkr_i32_t map_nego_alg_to_key_size(const alg_key_size_map_t* p_map, vkr_i32_t map_size, crypto_type_e type,
                                   vkr_i32_t alg)
{
    for (vkr_i32_t i = 0; p_map != NULL && i < map_size; i++) {
        if (p_map[i].type == type && p_map[i].nego == alg) {
            return p_map[i].key_size;
        }
    }
    return -1;
}

/* Tests every row, where map_nego_alg_to_key_size stops at the first. With rows of 16 and 32 for
   one algorithm, both sizes pass here while that lookup returns 16. */
vkr_bool_t nego_alg_key_size_is_valid(const alg_key_size_map_t* p_map, vkr_i32_t map_size, crypto_type_e type,
                                      vkr_i32_t alg, vkr_i32_t key_size)
{
    for (vkr_i32_t i = 0; p_map != NULL && i < map_size; i++) {
        if (p_map[i].type == type && p_map[i].nego == alg && p_map[i].key_size == key_size) {
            return VKR_TRUE;
        }
    }
    return VKR_FALSE;
}

vkr_i32_t map_internal_to_external_ex(const alg_map_t* p_map, vkr_i32_t alg_map_size,
                                      const alg_key_size_map_t* p_key_map, vkr_i32_t key_map_size,
                                      crypto_type_e type, vkr_i32_t alg)
{
    for (vkr_i32_t i = 0; p_map != NULL && i < alg_map_size; i++) {
        /* The key-size map is keyed by the external number, so each candidate is translated first.
           A row without a key-size entry is skipped, and a later row with the same internal number
           can still answer. */
        if (p_map[i].internal == alg && map_nego_alg_to_key_size(p_key_map, key_map_size, type, p_map[i].external) >= 0) {
            return p_map[i].external;
        }
    }
    return 0;
}

vkr_i32_t map_external_to_internal_ex(const alg_map_t* p_map, vkr_i32_t alg_map_size,
                                      const alg_key_size_map_t* p_key_map, vkr_i32_t key_map_size,
                                      crypto_type_e type, vkr_i32_t alg)
{
    /* The external number is the key-size map's own key, so support is checked before any
       translation. */
    if (map_nego_alg_to_key_size(p_key_map, key_map_size, type, alg) < 0) {
        return 0;
    }
    return map_external_to_internal(p_map, alg_map_size, alg);
}
