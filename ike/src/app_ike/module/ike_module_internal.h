/* Pieces of the module interface shared between its sources. */
#ifndef IKE_MODULE_INTERNAL_H
#define IKE_MODULE_INTERNAL_H

#include "pal/vkr_types.h"

#include <sys/resource.h>

VKR_BEGIN_DECLS

#define IKE_MODULE_OPEN_FILES 65535

/* Soft limit raised toward 65535 within the hard limit; never lowered. */
void ike_module_raise_open_file_limit(void);
/* The new soft limit for the current pair; never below the current one. */
rlim_t ike_module_open_file_soft_limit(rlim_t soft, rlim_t hard);
/* Pins the calling thread to every online processor. */
void ike_module_pin_all_processors(void);
vkr_bool_t ike_module_is_initialised(void);
/* The delay of the batch start's child `index`: 0, or the running total
 * grown by `delay` at each multiple of `limit`. */
vkr_i32_t ike_module_batch_timeout(vkr_i32_t index, vkr_i32_t limit, vkr_i32_t delay, vkr_i32_t* p_total);
/* The state of the named tunnel on a checked-out phase-1 connection. */
struct ike_conn_st;
int ike_module_tunnel_status_of(struct ike_conn_st* p_conn, const char* p_name);
/* The state of the tunnel of that child configuration in the table
 * (algorithm D without the initialisation check). */
int ike_module_tunnel_status_by_name(const char* p_name);

VKR_END_DECLS

#endif
