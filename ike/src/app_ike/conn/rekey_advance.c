#include "app_ike/conn/rekey_advance.h"

#include "app_ike/config/global_config.h"

/* The configured bounds win; else a share of short lifetimes, fixed ones
 * from 20 minutes and from an hour on. */
static vkr_u32_t rekey_advance(vkr_u32_t configured, vkr_u32_t hard, vkr_u32_t percent, vkr_u32_t mid, vkr_u32_t high)
{
    if (configured != 0) {
        return configured;
    }
    if (hard < 1200) {
        return hard * percent / 100;
    }
    return hard < 3600 ? mid : high;
}

vkr_u32_t calculate_rekey_min_advance(vkr_u32_t lifetime_hard)
{
    return rekey_advance(global_config_get_min_rekey_advance(), lifetime_hard, 10, 120, 300);
}

vkr_u32_t calculate_rekey_max_advance(vkr_u32_t lifetime_hard)
{
    return rekey_advance(global_config_get_max_rekey_advance(), lifetime_hard, 30, 360, 900);
}
