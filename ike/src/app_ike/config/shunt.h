/* Shunts: a child configuration's three policies handed to the host directly, remembered by name. */
#ifndef IKE_SHUNT_H
#define IKE_SHUNT_H

#include "app_ike/config/child_cfg.h"
#include "app_ike/sp/secpolicy.h"

VKR_BEGIN_DECLS

#define SHUNT_NAME_SIZE 31

typedef struct shunt_st {
    vkr_i8_t name[SHUNT_NAME_SIZE + 1];
    child_cfg_t* p_child;
    secpolicy_t* p_spin;
    secpolicy_t* p_spout;
    secpolicy_t* p_spfw;
} shunt_t;

vkr_i32_t shunt_init(void);
vkr_i32_t shunt_final(void);
vkr_i32_t enable_child_cfg(child_cfg_t* p_child);
vkr_i32_t install_child(child_cfg_t* p_child);
vkr_i32_t disable_child_cfg(const vkr_i8_t* p_name);
vkr_i32_t uninstall_child(const vkr_i8_t* p_name);
/* Compares the child's full name, not the shunt's cut copy. */
child_cfg_t* find_child_by_name(const vkr_i8_t* p_name);
vkr_i32_t print_shunt(void);
void shunt_delete(shunt_t* p_shunt);
vkr_u32_t shunt_delete_each(void* p_data, void* p_user);
vkr_u32_t shunt_clear_each(void* p_data, void* p_user);
void shunt_flush(void);
void shunt_clear(void);
vkr_u32_t shunt_nelem(void);

VKR_END_DECLS

#endif
