#include "app_ike/phase1/ike_lifetime.h"

#include "app_ike/config/global_config.h"
#include "app_ike/crypto/alg/ike_crypto_sync.h"
#include "trace/ike_debug.h"

vkr_u32_t calculate_rekey_min_advance(vkr_u32_t lifetime_hard)
{
    vkr_u32_t configured = global_config_get_min_rekey_advance();
    if (configured != 0) {
        return configured;
    }
    if (lifetime_hard < 1200) {
        return (vkr_u32_t)((vkr_u64_t)lifetime_hard * 10 / 100);
    }
    return lifetime_hard < 3600 ? 120 : 300;
}

vkr_u32_t calculate_rekey_max_advance(vkr_u32_t lifetime_hard)
{
    vkr_u32_t configured = global_config_get_max_rekey_advance();
    if (configured != 0) {
        return configured;
    }
    if (lifetime_hard < 1200) {
        return (vkr_u32_t)((vkr_u64_t)lifetime_hard * 30 / 100);
    }
    return lifetime_hard < 3600 ? 360 : 900;
}

vkr_u32_t get_soft_lifetime(vkr_u32_t lifetime_hard)
{
    vkr_u32_t min;
    vkr_u32_t max;
    vkr_u32_t r = 0;
    if (lifetime_hard == 0) {
        return 0;
    }
    /* Configured advances may exceed the lifetime or each other: keep the
     * advance below the hard lifetime so the result cannot wrap. */
    max = calculate_rekey_max_advance(lifetime_hard);
    if (max > lifetime_hard - 1) {
        max = lifetime_hard - 1;
    }
    min = calculate_rekey_min_advance(lifetime_hard);
    if (min == 0 && lifetime_hard > 1) {
        /* a lifetime of a few seconds has a tenth of 0: the renewal would
         * race the expiry */
        min = 1;
        max = max < 1 ? 1 : max;
    }
    if (min > max) {
        min = max;
    }
    if (ike_random_get(&r, (vkr_i32_t)sizeof(r)) != (vkr_i32_t)sizeof(r)) {
        IKE_TRACE(MODULE_DMN, LEVEL_ERROR, "get_soft_lifetime: no random number, the minimum advance is used");
        return lifetime_hard - min;
    }
    return lifetime_hard - (min + r % (max - min + 1));
}
