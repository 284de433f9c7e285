/* A gateway entry (one phase-1 configuration and its children) and the registry that holds them. */
#ifndef IKE_PEER_CFG_H
#define IKE_PEER_CFG_H

#include "app_ike/config/child_cfg.h"
#include "app_ike/config/ike_cfg.h"
#include "app_ike/sp/secpolicy.h"
#include "base/host.h"
#include "pal/vkr_list_enumerator.h"

VKR_BEGIN_DECLS

typedef struct peer_cfg_st {
    vkr_u32_t refcount;
    ike_cfg_t* p_ike_cfg;
    vkr_list_t* p_child_cfgs;
    vkr_bool_t disableFlag;
    vkr_u32_t child_refcount_cnt;
} peer_cfg_t;

typedef struct peer_cfg_enumerator_st {
    vkr_list_enumerator_t* p_list_enumerator;
    host_t* p_local;
    host_t* p_remote;
    vkr_i32_t version;
} peer_cfg_enumerator_t;

typedef enum delete_policy_en { DELETE_KERNEL = 0, DELETE_SP = 1, DELETE_BOTH = 2 } delete_policy_e;

peer_cfg_t* peer_cfg_new(void);
peer_cfg_t* peer_cfg_new_by_ike_cfg(ike_cfg_t* p_ike);
void peer_cfg_delete(peer_cfg_t* p_peer);
vkr_u32_t peer_cfg_get_ref(peer_cfg_t* p_peer);
vkr_bool_t peer_cfg_put_ref(peer_cfg_t* p_peer);
vkr_u32_t peer_cfg_get_cur(peer_cfg_t* p_peer);
ike_cfg_t* peer_cfg_get_ike(const peer_cfg_t* p_peer);
vkr_list_t* peer_cfg_get_childs(const peer_cfg_t* p_peer);
vkr_list_enumerator_t* peer_cfg_new_child_enumerator(const peer_cfg_t* p_peer);
vkr_bool_t peer_cfg_get_mark_delete(const peer_cfg_t* p_peer);
vkr_i32_t peer_cfg_set_mark_delete(peer_cfg_t* p_peer, vkr_bool_t flag);
/* Appends the child (the peer takes over the caller's reference); an equal child is dropped and none returned. */
vkr_list_iter_t* peer_cfg_add_one_child_cfg(peer_cfg_t* p_peer, child_cfg_t* p_child);
vkr_i32_t peer_cfg_delete_child_cfg(peer_cfg_t* p_peer, child_cfg_t* p_child);
/* The child of that name without a new reference, or none. */
child_cfg_t* peer_cfg_get_child_cfg_by_child_name(const peer_cfg_t* p_peer, const vkr_i8_t* p_name);
/* Both hosts from the phase-1 address texts, port 500. */
vkr_i32_t get_ip_from_cfg(const peer_cfg_t* p_peer, host_t* p_local, host_t* p_remote);
ipsec_mode_e enc_mode_to_ipsec_mode(enc_mode_e mode);

vkr_i32_t ike_config_init(const vkr_i8_t* p_filepath);
vkr_i32_t ike_config_final(void);
vkr_i32_t ike_config_clear(void);
vkr_i32_t ike_config_add_peer_cfg(peer_cfg_t* p_peer);
vkr_i32_t ike_config_add_ike_and_child(ike_cfg_t** pp_ike, child_cfg_t* p_child);
vkr_i32_t ike_config_delete_cfg_by_child_name(const vkr_i8_t* p_name);
vkr_i32_t ike_config_delete_peer_cfg_by_ike_name(const vkr_i8_t* p_name);
/* Lookups: every result carries a new reference. */
vkr_i32_t ike_config_get_cfg_by_child_name(const vkr_i8_t* p_name, peer_cfg_t** pp_peer, child_cfg_t** pp_child);
/* The entry and child whose selectors a policy carries. */
vkr_i32_t ike_config_get_cfg_by_sp(const secpolicy_t* p_sp, peer_cfg_t** pp_peer, child_cfg_t** pp_child);
peer_cfg_t* ike_config_get_peer_cfg_by_ike_name(const vkr_i8_t* p_name);
peer_cfg_t* ike_config_get_matched_peer_cfg(const host_t* p_local, const host_t* p_remote, vkr_i32_t version);
/* An enumerator holds the registry mutex until it is deleted. */
peer_cfg_enumerator_t* ike_config_new_peer_cfg_enumerator(const host_t* p_local, const host_t* p_remote,
                                                          vkr_i32_t version);
vkr_bool_t ike_config_enumerate_peer_cfg(peer_cfg_enumerator_t* p_enum, peer_cfg_t** pp_peer);
vkr_i32_t ike_config_delete_peer_cfg_enumerator(peer_cfg_enumerator_t* p_enum);
vkr_i32_t ike_config_print_cfg_info(void);

/* The child whose selectors fit a quick-mode proposal, with a new reference; the proposal is narrowed. */
child_cfg_t* select_child_cfg(peer_cfg_t* p_peer, traffic_selector_t** pp_ts_local, traffic_selector_t** pp_ts_remote,
                              const host_t* p_local_host, const host_t* p_remote_host);
child_cfg_t* select_mode_config_child_cfg(peer_cfg_t* p_peer, const traffic_selector_t* p_ts);
vkr_bool_t ts_match_cfg_strict(const child_cfg_t* p_child, const traffic_selector_t* p_local,
                               const traffic_selector_t* p_remote);
vkr_bool_t ts_match_cfg(const child_cfg_t* p_child, traffic_selector_t** pp_local, traffic_selector_t** pp_remote,
                        const host_t* p_local_host, const host_t* p_remote_host);
/* The first child overlapping both selectors, with the overlaps; no reference taken. */
child_cfg_t* diff_range_subnet_ts(peer_cfg_t* p_peer, const traffic_selector_t* p_ts_local,
                                  const traffic_selector_t* p_ts_remote, traffic_selector_t** pp_ts_subi,
                                  traffic_selector_t** pp_ts_subr);
vkr_bool_t select_ts_cfg(const traffic_selector_t* p_ts_old, const traffic_selector_t* p_ts_new,
                         const traffic_selector_t* p_ts_old_cfg, const traffic_selector_t* p_ts_new_cfg,
                         const traffic_selector_t* p_ts);

VKR_END_DECLS

#endif
