/* How long before a hard lifetime ends a connection is renewed: the bounds
 * of the random advance. */
#ifndef REKEY_ADVANCE_H
#define REKEY_ADVANCE_H

#include "pal/vkr_types.h"

VKR_BEGIN_DECLS

vkr_u32_t calculate_rekey_min_advance(vkr_u32_t lifetime_hard);
vkr_u32_t calculate_rekey_max_advance(vkr_u32_t lifetime_hard);

VKR_END_DECLS

#endif
