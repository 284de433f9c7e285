/* Security policies and the process-wide policy database. */
#ifndef IKE_SECPOLICY_H
#define IKE_SECPOLICY_H

#include "app_ike/public/ipsec_types.h"
#include "base/host.h"
#include "base/traffic_selector.h"
#include "pal/vkr_list.h"

/* Describes one IPsec policy and the calls that build, share, install and find it. A policy comes
   from sp_new, sp_new_set_param or sp_clone, is adjusted through the setters and then goes to
   sp_insert, which files it in two tables: by unique id, and by direction, endpoints and
   selectors. Look-ups return the stored policy itself, not a copy, so each successful one has to
   be matched by a release of its reference. Inserting and looking up work only after spd_init has
   succeeded and before spd_final. */
VKR_BEGIN_DECLS

typedef enum sp_dir_en { SP_DIR_IN = 1, SP_DIR_OUT = 2, SP_DIR_FWD = 3 } sp_dir_e;

/* Fewer than this many policies leave room for another tunnel. */
#define SPD_POLICY_LIMIT 60

/* Four pairs of soft and hard bounds: bytes, packets, and expiry counted from adding and from use.
   Held by value in the policy, so sp_clone carries them over with the plain struct copy. */
typedef struct lifetime_limit_st {
    vkr_u64_t soft_bytes;
    vkr_u64_t hard_bytes;
    vkr_u64_t soft_packets;
    vkr_u64_t hard_packets;
    vkr_u64_t soft_add_expires;
    vkr_u64_t hard_add_expires;
    vkr_u64_t soft_use_expires;
    vkr_u64_t hard_use_expires;
} lifetime_limit_t;

typedef struct use_stat_st {
    vkr_u64_t bytes;
    vkr_u64_t packets;
    vkr_u64_t add_time;
    vkr_u64_t use_time;
} use_stat_t;

typedef struct secpolicy_st {
    /* Key of the id table. sp_insert stores a copy of it, so changing it on an installed policy
       leaves the entry filed under the old id. */
    vkr_u32_t sp_uniqueid;
    vkr_u32_t priority;
    host_t remote_addr;
    host_t local_addr;
    /* Both lists belong to this policy alone. The setters copy selectors into them and sp_clone
       fills fresh ones, so a caller's list is never linked in. */
    vkr_list_t* p_l_remote_tss;
    vkr_list_t* p_l_local_tss;
    vkr_u16_t ul_proto;
    /* Holds an sp_dir_e value. The database key narrows it to 8 bits, which the values 1 to 3 fit. */
    vkr_i16_t dir;
    policy_active_e encap_policy;
    ipsec_mode_e encap_mode;
    ipsec_protocol_x_e encap_x_proto;
    vkr_u32_t reqlevel;
    vkr_u32_t reqid_esp;
    vkr_u32_t reqid_ah;
    vkr_u32_t spd_id;
    /* Number of holders; a clone starts again at 1. The separate ref_cnt below is not reset by
       sp_clone but copied like the other fields. */
    vkr_u32_t refcount;
    vkr_bool_t deleteFlag;
    vkr_i32_t reg_online_flag;
    vkr_i32_t ref_cnt;
    vkr_i32_t status;
    lifetime_limit_t lifetime_cfg;
    use_stat_t use_stat;
    vkr_bool_t to_be_delete;
} secpolicy_t;

/* Groups the outbound, inbound and forward policy, three in all; spd_policy_limit_check also
   counts the database in groups of three. */
typedef struct secpolicy_pair_st {
    vkr_bool_t sp_type;
    secpolicy_t* p_sp_out;
    secpolicy_t* p_sp_in;
    secpolicy_t* p_sp_fwd;
} secpolicy_pair_t;

secpolicy_t* sp_new(void);
secpolicy_t* sp_new_set_param(vkr_u32_t spid, vkr_u32_t priority, vkr_i16_t dir, const host_t* p_remote_addr,
                              const host_t* p_local_addr, vkr_list_t* p_remote_tss, vkr_list_t* p_local_tss,
                              vkr_u16_t ul_proto, policy_active_e encap_policy, ipsec_mode_e encap_mode,
                              ipsec_protocol_x_e encap_x_proto, vkr_u32_t reqlevel, vkr_bool_t gen_reqid,
                              vkr_u32_t reqid_esp, vkr_u32_t reqid_ah);
void sp_delete(secpolicy_t* p_sp);
vkr_u32_t sp_get_ref(secpolicy_t* p_sp);
vkr_bool_t sp_put_ref(secpolicy_t* p_sp);
vkr_u32_t sp_get_cur(secpolicy_t* p_sp);
void sp_set_mark_delete(secpolicy_t* p_sp);
vkr_bool_t sp_get_mark_delete(const secpolicy_t* p_sp);
vkr_u32_t sp_gen_uniqueid(void);
vkr_u32_t sp_get_uniqueid(const secpolicy_t* p_sp);
void sp_set_spdid(secpolicy_t* p_sp, vkr_u32_t spd_id);
vkr_u32_t sp_get_spdid(const secpolicy_t* p_sp);
vkr_i16_t sp_get_dir(const secpolicy_t* p_sp);
vkr_list_t* sp_get_local_tss(const secpolicy_t* p_sp);
vkr_list_t* sp_get_remote_tss(const secpolicy_t* p_sp);
vkr_i32_t sp_get_peers(const secpolicy_t* p_sp, host_t* p_local, host_t* p_remote);

/* Same id, fields and selector copies; takes no reqid use. */
secpolicy_t* sp_clone(const secpolicy_t* p_sp);
vkr_i32_t sp_set_uniqueid(secpolicy_t* p_sp);
vkr_u32_t sp_gen_reqid(void);
/* Level 3 also draws new AH and ESP reqids; -1 when either is 0. */
vkr_i32_t sp_set_reqlevel(secpolicy_t* p_sp, vkr_u32_t level);
vkr_u32_t sp_get_reqlevel(const secpolicy_t* p_sp);
vkr_u32_t sp_get_reqid_ah(const secpolicy_t* p_sp);
vkr_u32_t sp_get_reqid_esp(const secpolicy_t* p_sp);
void sp_set_priority(secpolicy_t* p_sp, vkr_u32_t priority);
vkr_u32_t sp_get_priority(const secpolicy_t* p_sp);
vkr_i32_t sp_set_peers(secpolicy_t* p_sp, const host_t* p_local, const host_t* p_remote);
void sp_set_local_addr(secpolicy_t* p_sp, const host_t* p_addr);
void sp_set_remote_addr(secpolicy_t* p_sp, const host_t* p_addr);
host_t sp_get_local_addr(const secpolicy_t* p_sp);
host_t sp_get_remote_addr(const secpolicy_t* p_sp);
vkr_i32_t sp_set_local_tss(secpolicy_t* p_sp, vkr_list_t* p_tss);
vkr_i32_t sp_set_remote_tss(secpolicy_t* p_sp, vkr_list_t* p_tss);
void sp_set_proto(secpolicy_t* p_sp, vkr_u16_t proto);
vkr_u16_t sp_get_proto(const secpolicy_t* p_sp);
void sp_set_dir(secpolicy_t* p_sp, vkr_i16_t dir);
void sp_set_encap_policy(secpolicy_t* p_sp, policy_active_e policy);
policy_active_e sp_get_encap_policy(const secpolicy_t* p_sp);
void sp_set_encap_mode(secpolicy_t* p_sp, ipsec_mode_e mode);
ipsec_mode_e sp_get_encap_mode(const secpolicy_t* p_sp);
void sp_set_encap_x_proto(secpolicy_t* p_sp, ipsec_protocol_x_e proto);
ipsec_protocol_x_e sp_get_encap_x_proto(const secpolicy_t* p_sp);
/* One line on standard output for an IPv4 policy. */
vkr_i32_t sp_print(const secpolicy_t* p_sp);

secpolicy_pair_t* sp_pair_new(vkr_u32_t num);
void sp_pair_delete(secpolicy_pair_t* p_pair);
void sp_pair_list_clear_data(vkr_list_t* p_list);
void sp_pair_list_delete(vkr_list_t* p_list);

vkr_i32_t spd_init(void);
vkr_i32_t spd_final(void);
/* Unlike spd_clear this also deletes both tables, so sp_insert fails afterwards until spd_init has
   run again. */
vkr_i32_t spd_flush(void);
/* Drops the database's reference of every policy and empties it; it stays usable. */
vkr_i32_t spd_clear(void);
vkr_i32_t spd_clean(void);
void spd_print(void);
/* Installs the policy in the host and registers it; 0 or -1. */
vkr_i32_t sp_insert(secpolicy_t* p_sp);
/* Takes the policy out of the tables only: it drops no reference and does not call the kernel
   interface, so both remain the caller's task. */
vkr_i32_t sp_remove(secpolicy_t* p_sp);
/* Look-ups take a new reference on what they find. */
secpolicy_t* sp_lookup_by_uniqueid(vkr_u32_t spid);
secpolicy_t* sp_lookup_by_ts(vkr_i16_t dir, const host_t* p_local_addr, const host_t* p_remote_addr,
                             const traffic_selector_t* p_local_ts, const traffic_selector_t* p_remote_ts);
secpolicy_t* sp_lookup_by_ts_list(vkr_i16_t dir, const host_t* p_local_addr, const host_t* p_remote_addr,
                                  vkr_list_t* p_local_ts_list, vkr_list_t* p_remote_ts_list);
vkr_u32_t spd_uni_get_nelem(void);
vkr_bool_t spd_policy_limit_check(void);

VKR_END_DECLS

#endif
