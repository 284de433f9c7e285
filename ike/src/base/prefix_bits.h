/* Network part of a raw address: every bit past the prefix cleared. */
#ifndef IKE_PREFIX_BITS_H
#define IKE_PREFIX_BITS_H

#include "pal/vkr_types.h"

static inline void prefix_clear_host_bits(vkr_u8_t* addr, vkr_u32_t len, vkr_u32_t prefix)
{
    vkr_u32_t i;
    for (i = 0; i < len; i++) {
        if (prefix <= 8 * i) {
            addr[i] = 0;
        } else if (prefix < 8 * i + 8) {
            addr[i] &= (vkr_u8_t)(0xff << (8 * i + 8 - prefix));
        }
    }
}

#endif
