/* Reference counts and id counters, all under one process-wide mutex. */
#ifndef IKE_ATOMICS_H
#define IKE_ATOMICS_H

#include "pal/vkr_types.h"

VKR_BEGIN_DECLS

vkr_i32_t atomics_init(void);
vkr_i32_t atomics_final(void);
vkr_u32_t reference_get(vkr_u32_t* p_ref);
vkr_bool_t reference_put(vkr_u32_t* p_ref);
/* The count left after dropping one: once it is dropped, the record may be
 * freed by another holder, so callers read nothing of it afterwards. */
vkr_u32_t reference_drop(vkr_u32_t* p_ref);
vkr_u32_t reference_cur(vkr_u32_t* p_ref);
/* Takes one more only while fewer than `limit` are taken (0: no limit), as
 * one step: callers racing for the last place cannot both get it. */
vkr_bool_t reference_get_below(vkr_u32_t* p_ref, vkr_u32_t limit);

VKR_END_DECLS

#endif
