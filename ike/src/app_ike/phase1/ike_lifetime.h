/* When a connection is rekeyed: a random advance before its hard lifetime. */
#ifndef IKE_LIFETIME_H
#define IKE_LIFETIME_H

#include "pal/vkr_types.h"

VKR_BEGIN_DECLS

vkr_u32_t calculate_rekey_min_advance(vkr_u32_t lifetime_hard);
vkr_u32_t calculate_rekey_max_advance(vkr_u32_t lifetime_hard);
/* Between 1 and the hard lifetime for any hard lifetime above 0. */
vkr_u32_t get_soft_lifetime(vkr_u32_t lifetime_hard);

VKR_END_DECLS

#endif
