/* Process-wide settings of the configuration file's global section. */
#ifndef IKE_GLOBAL_CONFIG_H
#define IKE_GLOBAL_CONFIG_H

#include "pal/vkr_types.h"

VKR_BEGIN_DECLS

#define GLOBAL_CONFIG_PATH_SIZE 260

typedef enum unique_policy_en { KEEP_NEW = 0, KEEP_MIN_COOKIE = 1 } unique_policy_e;

/* One key of the global section. */
vkr_i32_t resolve_globalcfg(const vkr_i8_t* p_key, const vkr_i8_t* p_value);
/* Back to the defaults the library loads with. */
void global_config_reset(void);

/* Paths, or no value when empty. */
const vkr_i8_t* global_config_get_rootcert(void);
const vkr_i8_t* global_config_get_enccert(void);
const vkr_i8_t* global_config_get_enckey(void);
const vkr_i8_t* global_config_get_sigcert(void);
const vkr_i8_t* global_config_get_sigkey(void);
vkr_u32_t global_config_get_min_rekey_advance(void);
vkr_u32_t global_config_get_max_rekey_advance(void);
vkr_bool_t global_config_get_responder_rekey_flag(void);
vkr_u32_t global_config_get_worker_num(void);
/* Whether peers may start negotiations with this host; off by default. */
vkr_bool_t global_config_get_responder_role(void);
unique_policy_e global_config_get_unique_policy(void);
/* The address lifetime a mode-configuration server hands out: `fixed`
 * unless a test shortened it, so runs past several lifetimes stay short. */
vkr_u32_t global_config_get_mode_config_lifetime(vkr_u32_t fixed);

VKR_END_DECLS

#endif
