/* Child configuration: one protected flow with its selectors, protocol, mode and phase-2 proposals. */
#ifndef IKE_CHILD_CFG_H
#define IKE_CHILD_CFG_H

#include "app_ike/public/ipsec_types.h"
#include "base/traffic_selector.h"
#include "pal/vkr_list.h"

VKR_BEGIN_DECLS

#define CHILD_CFG_NAME_SIZE 64
#define CHILD_CFG_PROP_MAX 5
#define CHILD_CFG_DNS_SIZE 47
#define CHILD_CFG_POOL_SIZE 31

typedef struct child_prop_set_st {
    vkr_i32_t esp_enc_alg;
    vkr_i32_t esp_auth_alg;
    vkr_i32_t ah_auth_alg;
    vkr_u32_t lifetime;
    vkr_u64_t lifebytes;
} child_prop_set_t;

typedef struct child_cfg_st {
    vkr_i8_t name[CHILD_CFG_NAME_SIZE + 1];
    policy_active_e policy;
    enc_mode_e mode;
    vkr_list_t* p_local_tss;
    vkr_list_t* p_remote_tss;
    ipsec_protocol_x_e proto;
    child_prop_set_t child_prop_set[CHILD_CFG_PROP_MAX];
    vkr_u32_t child_prop_set_cnt;
    vkr_u32_t rekey_window;
    vkr_u32_t rekey_jitter;
    vkr_u32_t replay_window;
    vkr_u32_t reqid;
    vkr_u32_t reqlevel;
    vkr_u8_t priority;
    vkr_u32_t spd_id;
    vkr_u32_t refcount;
    vkr_bool_t disableFlag;
    vkr_bool_t auto_reconnect;
    vkr_bool_t client_mode_config;
    vkr_bool_t server_mode_config;
    vkr_i8_t dns_addr[CHILD_CFG_DNS_SIZE + 1];
    vkr_i8_t ip_pool[CHILD_CFG_POOL_SIZE + 1];
} child_cfg_t;

child_cfg_t* child_cfg_new(void);
/* 1 when this dropped the last reference and freed the record, else 0. */
vkr_i32_t child_cfg_delete(child_cfg_t* p_cfg);
vkr_u32_t child_cfg_get_ref(child_cfg_t* p_cfg);
vkr_bool_t child_cfg_put_ref(child_cfg_t* p_cfg);
vkr_u32_t child_cfg_get_cur(child_cfg_t* p_cfg);
vkr_bool_t child_cfg_get_mark_delete(const child_cfg_t* p_cfg);
vkr_i32_t child_cfg_set_mark_delete(child_cfg_t* p_cfg, vkr_bool_t flag);

/* Setters of the file's child keys: (value text, record). */
vkr_i32_t child_cfg_set_name(const vkr_i8_t* p_value, child_cfg_t* p_cfg);
vkr_i32_t child_cfg_set_policy(const vkr_i8_t* p_value, child_cfg_t* p_cfg);
vkr_i32_t child_cfg_set_mode(const vkr_i8_t* p_value, child_cfg_t* p_cfg);
vkr_i32_t child_cfg_set_proto(const vkr_i8_t* p_value, child_cfg_t* p_cfg);
vkr_i32_t child_cfg_set_encrypt(const vkr_i8_t* p_value, child_cfg_t* p_cfg);
vkr_i32_t child_cfg_set_hash(const vkr_i8_t* p_value, child_cfg_t* p_cfg);
vkr_i32_t child_cfg_set_lifetime(const vkr_i8_t* p_value, child_cfg_t* p_cfg);
vkr_i32_t child_cfg_set_lifebytes(const vkr_i8_t* p_value, child_cfg_t* p_cfg);
vkr_i32_t child_cfg_set_rekey_window(const vkr_i8_t* p_value, child_cfg_t* p_cfg);
vkr_i32_t child_cfg_set_rekey_jitter(const vkr_i8_t* p_value, child_cfg_t* p_cfg);
vkr_i32_t child_cfg_set_localtss(const vkr_i8_t* p_value, child_cfg_t* p_cfg);
vkr_i32_t child_cfg_set_remotetss(const vkr_i8_t* p_value, child_cfg_t* p_cfg);
vkr_i32_t child_cfg_set_reqlevel(const vkr_i8_t* p_value, child_cfg_t* p_cfg);
vkr_i32_t child_cfg_set_priority(const vkr_i8_t* p_value, child_cfg_t* p_cfg);
vkr_i32_t child_cfg_set_client_mode_config(const vkr_i8_t* p_value, child_cfg_t* p_cfg);
vkr_i32_t child_cfg_set_server_mode_config(const vkr_i8_t* p_value, child_cfg_t* p_cfg);
vkr_i32_t child_cfg_set_dns_mode_config(const vkr_i8_t* p_value, child_cfg_t* p_cfg);
vkr_i32_t child_cfg_set_replay_window(const vkr_i8_t* p_value, child_cfg_t* p_cfg);
vkr_i32_t child_cfg_set_auto_reconnect(const vkr_i8_t* p_value, child_cfg_t* p_cfg);
vkr_i32_t child_cfg_set_tssprotocol(const vkr_i8_t* p_value, child_cfg_t* p_cfg);
vkr_i32_t child_cfg_set_propset(child_cfg_t* p_cfg);
/* The bracket part "[proto/port]" of a selector text applied to a selector. */
vkr_i32_t child_cfg_set_proto_and_port(const vkr_i8_t* p_text, traffic_selector_t* p_ts);
/* Sets an existing selector from "address/prefix" (and an optional upper address). */
vkr_i32_t child_cfg_set_tss(const vkr_i8_t* p_text, const vkr_i8_t* p_to_text, traffic_selector_t* p_ts);
void child_cfg_reset_pending_lifetime(void);
void set_prop_cnt_zero(void);

const vkr_i8_t* child_cfg_get_name(const child_cfg_t* p_cfg);
enc_mode_e child_cfg_get_mode(const child_cfg_t* p_cfg);
policy_active_e child_cfg_get_policy(const child_cfg_t* p_cfg);
vkr_list_t* child_cfg_get_localtss(const child_cfg_t* p_cfg);
vkr_list_t* child_cfg_get_remotetss(const child_cfg_t* p_cfg);
ipsec_protocol_x_e child_cfg_get_proto(const child_cfg_t* p_cfg);
child_prop_set_t* child_cfg_get_propset(child_cfg_t* p_cfg, vkr_u32_t index);
vkr_u32_t child_cfg_get_propset_cnt(const child_cfg_t* p_cfg);
vkr_u32_t child_cfg_get_propset_lifetime(const child_prop_set_t* p_set);
vkr_u64_t child_cfg_get_propset_lifebytes(const child_prop_set_t* p_set);
vkr_i32_t child_cfg_get_propset_esp_enc(const child_prop_set_t* p_set, vkr_i32_t version, vkr_i32_t prod_ver);
vkr_i32_t child_cfg_get_propset_esp_auth(const child_prop_set_t* p_set, vkr_i32_t version, vkr_i32_t prod_ver);
vkr_i32_t child_cfg_get_propset_ah_auth(const child_prop_set_t* p_set, vkr_i32_t version, vkr_i32_t prod_ver);
vkr_u32_t child_cfg_get_rekey_window(const child_cfg_t* p_cfg);
vkr_u32_t child_cfg_get_rekey_jitter(const child_cfg_t* p_cfg);
vkr_u32_t child_cfg_get_replay_window(const child_cfg_t* p_cfg);
vkr_u32_t child_cfg_get_reqid(const child_cfg_t* p_cfg);
vkr_u32_t child_cfg_get_reqlevel(const child_cfg_t* p_cfg);
vkr_u8_t child_cfg_get_priority(const child_cfg_t* p_cfg);
vkr_bool_t child_cfg_get_client_mode_config(const child_cfg_t* p_cfg);
vkr_bool_t child_cfg_get_server_mode_config(const child_cfg_t* p_cfg);
vkr_bool_t child_cfg_get_auto_reconnect(const child_cfg_t* p_cfg);

/* 1 when the names are equal or both selector lists compare equal, else 0. */
vkr_i32_t compare_child(const child_cfg_t* p_a, const child_cfg_t* p_b);
vkr_i32_t compare_tss(vkr_list_t* p_list_a, vkr_list_t* p_list_b);
child_cfg_t* lookup_child_by_tss(vkr_list_t* p_local, vkr_list_t* p_remote, vkr_list_t* p_children);

VKR_END_DECLS

#endif
