#include "app_ike/config/global_config.h"

#include "app_ike/config/cfg_words.h"
#include "pal/vkr_string.h"
#include "trace/ike_debug.h"

#include <string.h>

typedef struct global_config_st {
    vkr_i8_t rootcert_path[GLOBAL_CONFIG_PATH_SIZE];
    vkr_i8_t enccert_path[GLOBAL_CONFIG_PATH_SIZE];
    vkr_i8_t enckey_path[GLOBAL_CONFIG_PATH_SIZE];
    vkr_i8_t sigcert_path[GLOBAL_CONFIG_PATH_SIZE];
    vkr_i8_t sigkey_path[GLOBAL_CONFIG_PATH_SIZE];
    vkr_u32_t min_rekey_advance;
    vkr_u32_t max_rekey_advance;
    unique_policy_e unique_policy;
    vkr_bool_t responder_rekey_flag;
    vkr_u32_t worker_num;
    vkr_bool_t responder_role; /* off: first main-mode messages are dropped */
    vkr_u32_t mode_config_lifetime; /* 0: the server's fixed lifetime */
} global_config_t;

#define GLOBAL_CONFIG_DEFAULTS {"", "", "", "", "", 0, 0, KEEP_MIN_COOKIE, VKR_FALSE, 4, VKR_FALSE, 0}
/* Worker threads the file may ask for. */
#define GLOBAL_CONFIG_MAX_WORKERS 64

/* Written while the file is read at start-up, read without locks afterwards. */
static global_config_t s_global = GLOBAL_CONFIG_DEFAULTS;

void global_config_reset(void)
{
    static const global_config_t s_defaults = GLOBAL_CONFIG_DEFAULTS;
    s_global = s_defaults;
}

typedef struct global_path_key_st {
    const vkr_i8_t* p_key;
    vkr_i8_t* p_path;
} global_path_key_t;

vkr_i32_t resolve_globalcfg(const vkr_i8_t* p_key, const vkr_i8_t* p_value)
{
    static const cfg_word_t s_unique[] = {{"keep_new", KEEP_NEW}, {"keep_min_cookie", KEEP_MIN_COOKIE}};
    const global_path_key_t paths[] = {{"rootcert", s_global.rootcert_path}, {"enccert", s_global.enccert_path},
                                       {"enckey", s_global.enckey_path},     {"sigcert", s_global.sigcert_path},
                                       {"sigkey", s_global.sigkey_path}};
    vkr_i32_t v = 0;
    if (p_key == NULL || p_value == NULL) {
        return -1;
    }
    for (vkr_u32_t i = 0; i < sizeof(paths) / sizeof(paths[0]); i++) {
        if (strcmp(p_key, paths[i].p_key) == 0) {
            vkr_strlcpy(paths[i].p_path, p_value, GLOBAL_CONFIG_PATH_SIZE);
            return 0;
        }
    }
    if (strcmp(p_key, "min_rekey_advance") == 0) {
        s_global.min_rekey_advance = (vkr_u32_t)cfg_number(p_value);
    } else if (strcmp(p_key, "max_rekey_advance") == 0) {
        s_global.max_rekey_advance = (vkr_u32_t)cfg_number(p_value);
    } else if (strcmp(p_key, "unique_policy") == 0) {
        if (cfg_word_lookup(s_unique, 2, p_value, VKR_FALSE, &v) == 0) {
            s_global.unique_policy = (unique_policy_e)v;
        }
    } else if (strcmp(p_key, "responder_rekey") == 0) {
        if (strcmp(p_value, "on") == 0) {
            s_global.responder_rekey_flag = VKR_TRUE;
        }
    } else if (strcmp(p_key, "responder_role") == 0) {
        s_global.responder_role = strcmp(p_value, "on") == 0 ? VKR_TRUE : VKR_FALSE;
    } else if (strcmp(p_key, "mode_config_lifetime") == 0) {
        s_global.mode_config_lifetime = (vkr_u32_t)cfg_number(p_value);
    } else if (strcmp(p_key, "worker_num") == 0) {
        vkr_i32_t n = cfg_number(p_value);
        /* none would start a library that runs no job; too many exhaust the threads */
        if (n >= 1 && n <= GLOBAL_CONFIG_MAX_WORKERS) {
            s_global.worker_num = (vkr_u32_t)n;
        }
    }
    return 0;
}

static const vkr_i8_t* global_config_path(const vkr_i8_t* p_path)
{
    return p_path[0] != '\0' ? p_path : NULL;
}

const vkr_i8_t* global_config_get_rootcert(void)
{
    return global_config_path(s_global.rootcert_path);
}

const vkr_i8_t* global_config_get_enccert(void)
{
    return global_config_path(s_global.enccert_path);
}

const vkr_i8_t* global_config_get_enckey(void)
{
    return global_config_path(s_global.enckey_path);
}

const vkr_i8_t* global_config_get_sigcert(void)
{
    return global_config_path(s_global.sigcert_path);
}

const vkr_i8_t* global_config_get_sigkey(void)
{
    return global_config_path(s_global.sigkey_path);
}

vkr_u32_t global_config_get_min_rekey_advance(void)
{
    return s_global.min_rekey_advance;
}

vkr_u32_t global_config_get_max_rekey_advance(void)
{
    return s_global.max_rekey_advance;
}

vkr_bool_t global_config_get_responder_rekey_flag(void)
{
    return s_global.responder_rekey_flag;
}

vkr_u32_t global_config_get_worker_num(void)
{
    return s_global.worker_num;
}

unique_policy_e global_config_get_unique_policy(void)
{
    IKE_TRACE(MODULE_CFG, LEVEL_INFO, "global_config_get_unique_policy: %d", s_global.unique_policy);
    return s_global.unique_policy;
}

vkr_bool_t global_config_get_responder_role(void)
{
    return s_global.responder_role;
}

vkr_u32_t global_config_get_mode_config_lifetime(vkr_u32_t fixed)
{
    return s_global.mode_config_lifetime != 0 ? s_global.mode_config_lifetime : fixed;
}
