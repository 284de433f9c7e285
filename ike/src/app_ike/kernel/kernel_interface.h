/* The narrow interface through which negotiation installs IPsec state, and the reqid allocator. */
#ifndef IKE_KERNEL_INTERFACE_H
#define IKE_KERNEL_INTERFACE_H

#include "app_ike/sp/secpolicy.h"
#include "base/vchar.h"

VKR_BEGIN_DECLS

/* Reqids run 1 to this and then wrap. */
#define KERNEL_REQID_MAX 0x3FFF

typedef struct kernel_send_sa_args_st {
    /* One argument block serves adding, updating, deleting and querying an SA, so the same fields
       have to mean the same thing to all four operations. A change to this layout reaches each of
       them. */
    ipsec_protocol_e encap_proto;
    enc_mode_e encap_mode;
    host_t* p_src_addr;
    host_t* p_dst_addr;
    vkr_u32_t spi;
    /* Reqids from ike_kernel_reqid_hash_add lie between 1 and 16383. Its 0 means that none was
       free, so check for it before storing the result here. */
    vkr_u32_t reqid;
    vkr_u32_t replay_window;
    vkr_u32_t enc_alg;
    vkr_u32_t auth_alg;
    /* Both keys carry their own length, so no separate key size is passed beside the algorithm
       numbers. */
    vchar_t enc_key;
    vchar_t auth_key;
    vkr_u32_t lifetime;
    vkr_u64_t lifebytes;
    vkr_u32_t rekey_window;
    vkr_u32_t rekey_jitter;
    vkr_u16_t natt_sport;
    vkr_u16_t natt_dport;
    vkr_u32_t natt_type;
    vkr_u32_t natt_frag;
    host_t* p_natt_oa;
    vkr_u32_t seq;
    vkr_u32_t sp_policy_id;
    vkr_u32_t spd_id;
    vkr_u8_t direction;
    vkr_u32_t sa_id;
} kernel_send_sa_args_t;

/* Names one policy by its ids and direction together with a single source and destination selector
   pair. A policy with several pairs therefore takes several deletions, which is the walk
   ike_kernel_delete_sp_ex makes. */
typedef struct kernel_ipsec_del_policy_st {
    vkr_u32_t spd_id;
    vkr_u32_t sp_id;
    vkr_i8_t direction;
    traffic_selector_t* p_src_ts;
    traffic_selector_t* p_dst_ts;
} kernel_ipsec_del_policy_t;

/* Result block of the SA query. The policy query has no such block and hands back a use time
   alone. */
typedef struct kernel_ipsec_sa_use_st {
    vkr_u32_t bytes;
    vkr_u32_t packets;
    vkr_u32_t time;
} kernel_ipsec_sa_use_t;

/* Table of kernel operations, one function pointer each. Every entry has an ike_kernel_ function
   below with the same parameters and result type, so a changed signature must be changed in both
   places. Startup is split into two calls, init_th and init_bh, each with its own result. */
typedef struct kernel_interface_st {
    vkr_result_t (*kernel_ipsec_init_th)(void);
    vkr_result_t (*kernel_ipsec_init_bh)(void);
    vkr_result_t (*kernel_ipsec_final)(void);
    vkr_result_t (*kernel_ipsec_add_sa)(kernel_send_sa_args_t* p_args);
    vkr_result_t (*kernel_ipsec_update_sa)(kernel_send_sa_args_t* p_args);
    vkr_result_t (*kernel_ipsec_delete_sa)(kernel_send_sa_args_t* p_args);
    vkr_result_t (*kernel_ipsec_dump_sas)(ipsec_protocol_e proto);
    vkr_result_t (*kernel_ipsec_flush_sas)(ipsec_protocol_e proto);
    /* Policies take their sequence number as a separate parameter, while the SA calls carry theirs
       inside the argument block. */
    vkr_result_t (*kernel_ipsec_add_sp)(secpolicy_t* p_sp, vkr_u32_t seq);
    vkr_result_t (*kernel_ipsec_update_sp)(secpolicy_t* p_sp, vkr_u32_t seq);
    vkr_result_t (*kernel_ipsec_delete_sp)(kernel_ipsec_del_policy_t* p_del);
    vkr_result_t (*kernel_ipsec_flush_sps)(void);
    /* The only entry without a result, so a caller cannot learn from the call itself whether the
       dump worked. */
    void (*kernel_ipsec_dump_sps_update_spd_sync)(void);
    vkr_result_t (*kernel_ipsec_bypass_socket)(vkr_i32_t fd, vkr_i32_t family);
    vkr_result_t (*kernel_ipsec_enable_udp_decap)(vkr_i32_t fd, vkr_i32_t family, vkr_u16_t port);
    /* The SA is described by p_args as for the other SA calls, and the counters come back through
       p_use. */
    vkr_result_t (*kernel_ipsec_query_sa)(kernel_send_sa_args_t* p_args, kernel_ipsec_sa_use_t* p_use);
    vkr_result_t (*kernel_ipsec_query_sp)(secpolicy_t* p_sp, vkr_u32_t* p_use_time);
    vkr_result_t (*kernel_net_add_vip)(host_t* p_addr, vkr_i32_t prefix, vkr_i8_t* p_iface);
    vkr_result_t (*kernel_net_del_vip)(host_t* p_addr, vkr_i32_t prefix, vkr_i8_t* p_iface);
    /* Destination address and prefix length together name the network. Deletion takes the same
       five values as addition, so whoever adds a route has to remember them all to take it out
       again. */
    vkr_result_t (*kernel_net_add_route)(host_t* p_dst, vkr_i32_t prefix, host_t* p_gateway, host_t* p_src,
                                         vkr_i8_t* p_iface);
    vkr_result_t (*kernel_net_del_route)(host_t* p_dst, vkr_i32_t prefix, host_t* p_gateway, host_t* p_src,
                                         vkr_i8_t* p_iface);
} kernel_interface_t;

vkr_result_t ike_kernel_if_register(void);
vkr_result_t ike_kernel_init_th(void);
vkr_result_t ike_kernel_init_bh(void);
vkr_result_t ike_kernel_final(void);

vkr_result_t ike_kernel_add_sa(kernel_send_sa_args_t* p_args);
vkr_result_t ike_kernel_update_sa(kernel_send_sa_args_t* p_args);
vkr_result_t ike_kernel_delete_sa(kernel_send_sa_args_t* p_args);
vkr_result_t ike_kernel_dump_sas(ipsec_protocol_e proto);
vkr_result_t ike_kernel_flush_sas(ipsec_protocol_e proto);
vkr_result_t ike_kernel_add_sp(secpolicy_t* p_sp, vkr_u32_t seq);
vkr_result_t ike_kernel_update_sp(secpolicy_t* p_sp, vkr_u32_t seq);
/* Takes one selector pair and reports its result. Use this rather than ike_kernel_delete_sp_ex
   when a failed deletion matters to the caller. */
vkr_result_t ike_kernel_delete_sp(kernel_ipsec_del_policy_t* p_del);
vkr_result_t ike_kernel_flush_sps(void);
void ike_kernel_dump_sps_update_spd_sync(void);
vkr_result_t ike_kernel_bypass_socket(vkr_i32_t fd, vkr_i32_t family);
vkr_result_t ike_kernel_enable_udp_decap(vkr_i32_t fd, vkr_i32_t family, vkr_u16_t port);
vkr_result_t ike_kernel_query_sa(kernel_send_sa_args_t* p_args, kernel_ipsec_sa_use_t* p_use);
vkr_result_t ike_kernel_query_sp(secpolicy_t* p_sp, vkr_u32_t* p_use_time);
vkr_result_t ike_kernel_add_vip(host_t* p_addr, vkr_i32_t prefix, vkr_i8_t* p_iface);
vkr_result_t ike_kernel_del_vip(host_t* p_addr, vkr_i32_t prefix, vkr_i8_t* p_iface);
vkr_result_t ike_kernel_add_route(host_t* p_dst, vkr_i32_t prefix, host_t* p_gateway, host_t* p_src,
                                  vkr_i8_t* p_iface);
vkr_result_t ike_kernel_del_route(host_t* p_dst, vkr_i32_t prefix, host_t* p_gateway, host_t* p_src,
                                  vkr_i8_t* p_iface);
/* Deletes the policy selector pair by selector pair; results are ignored. */
vkr_result_t ike_kernel_delete_sp_ex(secpolicy_t* p_sp);

/* A new reqid (1 to 16383), or 0 when none is free. */
vkr_u32_t ike_kernel_reqid_hash_add(void);
/* Gives up one use; a new reqid is free again after its third release. */
vkr_result_t ike_kernel_reqid_hash_del(vkr_u32_t reqid);

VKR_END_DECLS

#endif
