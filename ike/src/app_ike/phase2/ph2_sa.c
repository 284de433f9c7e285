/*
 * Binds a verified child to its IPsec policies and hands its ESP SAs to the host. find_or_add_sp
 * looks for a policy that fits the child's selectors and otherwise has add_dynamic_sp make an
 * outbound, inbound and forward triple; on success the triple is a pair on the child's
 * p_sp_pair_list. set_key_to_kernel_in and set_key_to_kernel_out walk that list and send one SA
 * per pair, filled in by ph2_fill_sa_args. The list must therefore be filled before the keys are
 * installed: with an empty list they return 0 and install nothing.
 */
#include "app_ike/phase2/ph2_sa.h"

#include "app_ike/config/peer_cfg.h"
#include "app_ike/config/peer_cfg_policy.h"
#include "app_ike/conn/ike_conn.h"
#include "app_ike/crypto/alg/ike_alg.h"
#include "app_ike/phase2/ph2_match.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <stdio.h>
#include <string.h>

#define PH2_UDP_ENCAP_ESPINUDP 2

/* The child's ends without ports, as policies carry them. */
static void ph2_bare_ends(const child_conn_t* p_child, host_t* p_local, host_t* p_remote)
{
    *p_local = p_child->local_addr;
    *p_remote = p_child->remote_addr;
    /* Only the copies lose their ports. The child keeps its own, which ph2_fill_sa_args still
       needs for the NAT encapsulation. */
    host_set_port(p_local, 0);
    host_set_port(p_remote, 0);
}

/* Stores the three pointers without taking references, so every pair that is kept needs references
   of its own. `dynamic` is true for a triple made by add_dynamic_sp and false for policies found
   by lookup. */
static secpolicy_pair_t* ph2_pair_of(secpolicy_t* p_out, secpolicy_t* p_in, secpolicy_t* p_fwd, vkr_bool_t dynamic)
{
    secpolicy_pair_t* p_pair = sp_pair_new(1);
    if (p_pair != NULL) {
        p_pair->sp_type = dynamic;
        p_pair->p_sp_out = p_out;
        p_pair->p_sp_in = p_in;
        p_pair->p_sp_fwd = p_fwd;
    }
    return p_pair;
}

/* Compares the policy by pointer, not by selectors; the outbound policy alone stands for the whole
   triple. */
static vkr_bool_t ph2_pair_list_has_out(vkr_list_t* p_list, const secpolicy_t* p_out)
{
    for (vkr_list_iter_t* p_it = vkr_list_begin(p_list); p_it != NULL; p_it = vkr_list_iter_next(p_it)) {
        const secpolicy_pair_t* p_pair = p_it->p_data;
        if (p_pair != NULL && p_pair->p_sp_out == p_out) {
            return VKR_TRUE;
        }
    }
    return VKR_FALSE;
}

/* Drops the pair's references when it could not be kept. */
static vkr_result_t ph2_keep_pair(child_conn_t* p_child, secpolicy_pair_t* p_pair)
{
    if (p_pair == NULL || vkr_list_append(p_child->p_sp_pair_list, p_pair) == NULL) {
        sp_pair_delete(p_pair);
        return -1;
    }
    return 0;
}

vkr_result_t add_dynamic_sp(child_conn_t* p_child, vkr_u32_t reqid, vkr_list_t* p_local_ts_list,
                            vkr_list_t* p_remote_ts_list)
{
    const child_cfg_t* p_cfg;
    secpolicy_t* p_out;
    secpolicy_t* p_in;
    secpolicy_t* p_fwd;
    secpolicy_pair_t* p_table_pair;
    secpolicy_t* triple[3];
    vkr_u32_t placed = 0;
    host_t local;
    host_t remote;
    vkr_u32_t priority;
    vkr_u16_t ul_proto;
    ipsec_mode_e mode;
    vkr_i8_t pair[2 * TS_STRING_SIZE + 4];
    /* The pair list must exist before the call; find_or_add_sp creates it when the child has none. */
    if (p_child == NULL || (p_cfg = p_child->p_child_cfg) == NULL || p_child->p_sp_pair_list == NULL) {
        return -1;
    }
    ph2_bare_ends(p_child, &local, &remote);
    /* A dynamic policy gets the configured priority less one, so 5 becomes 4. Zero stays zero,
       because the unsigned subtraction would wrap to the largest value. */
    priority = p_cfg->priority != 0 ? p_cfg->priority - 1u : 0u;
    ul_proto = p_child->p_local_ts != NULL ? ts_get_protocol(p_child->p_local_ts) : 0;
    mode = enc_mode_to_ipsec_mode(p_cfg->mode);
    /* Outbound passes the remote end and selectors first, inbound and forward the local ones.
       Addresses and selector lists have to be swapped together. sp_lookup_by_ts is called the
       other way round in find_or_add_sp, with the local end first for outbound. */
    p_out = sp_new_set_param(0, priority, SP_DIR_OUT, &remote, &local, p_remote_ts_list, p_local_ts_list, ul_proto,
                             p_cfg->policy, mode, p_cfg->proto, p_cfg->reqlevel, VKR_FALSE, reqid, reqid);
    p_in = sp_new_set_param(0, priority, SP_DIR_IN, &local, &remote, p_local_ts_list, p_remote_ts_list, ul_proto,
                            p_cfg->policy, mode, p_cfg->proto, p_cfg->reqlevel, VKR_FALSE, reqid, reqid);
    p_fwd = sp_new_set_param(0, priority, SP_DIR_FWD, &local, &remote, p_local_ts_list, p_remote_ts_list, ul_proto,
                             p_cfg->policy, mode, p_cfg->proto, p_cfg->reqlevel, VKR_FALSE, reqid, reqid);
    if (p_out == NULL || p_in == NULL || p_fwd == NULL) {
        sp_delete(p_out);
        sp_delete(p_in);
        sp_delete(p_fwd);
        return -1;
    }
    /* Set before the insertion below; ph2_fill_sa_args later copies spd_id from the policy into
       the SA record. */
    p_out->spd_id = p_cfg->spd_id;
    p_in->spd_id = p_cfg->spd_id;
    p_fwd->spd_id = p_cfg->spd_id;
    triple[0] = p_fwd;
    triple[1] = p_out;
    triple[2] = p_in;
    /* `placed` counts the policies inserted so far and stops at the first refusal. If the outbound
       one is refused, placed is 1 and only the forward policy, triple[0], has to be taken back. */
    while (placed < 3 && sp_insert(triple[placed]) == 0) {
        placed++;
    }
    if (placed < 3) {
        /* none of the triple stays, in the database or with the host; only
         * the ones placed are removed (another policy may share a key) */
        while (placed > 0) {
            /* Decrementing first turns the count into the index of the last policy placed: with 2
               placed, triple[1] goes first and then triple[0]. */
            placed--;
            ike_kernel_delete_sp_ex(triple[placed]);
            sp_remove(triple[placed]);
        }
        sp_delete(p_out);
        sp_delete(p_in);
        sp_delete(p_fwd);
        return -1;
    }
    /* the configuration's table takes its own references on the pair */
    if ((p_table_pair = ph2_pair_of(p_out, p_in, p_fwd, VKR_TRUE)) == NULL ||
        child_cfg_sp_hash_add(p_child->p_child_cfg, p_table_pair) != 0) {
        /* A failed table entry does not fail the call. Only the pair's own memory is freed here;
           the policies are already inserted and still go into the child's pair below. */
        vkr_free(p_table_pair);
    }
    /* The child's pair is a second holder of the same three policies, so it needs references of
       its own; ph2_keep_pair gives them up again if the pair cannot be appended. */
    sp_get_ref(p_out);
    sp_get_ref(p_in);
    sp_get_ref(p_fwd);
    if (ph2_keep_pair(p_child, ph2_pair_of(p_out, p_in, p_fwd, VKR_TRUE)) != 0) {
        return -1;
    }
    ts_pair_string(ts_list_first(p_local_ts_list), ts_list_first(p_remote_ts_list), pair, sizeof(pair));
    ike_log(VKR_FALSE, 3, IKE_E_DYNAMIC_POLICY_ROUTED, "动态策略下发: %s(%s)", child_conn_log_string(p_child), pair);
    ike_log(VKR_TRUE, 3, IKE_E_DYNAMIC_POLICY_ROUTED, "dynamic policy routed: %s(%s)", child_conn_log_string(p_child),
            pair);
    return 0;
}

vkr_result_t find_or_add_sp(child_conn_t* p_child)
{
    host_t local;
    host_t remote;
    secpolicy_t* p_out;
    vkr_list_t* p_local_list;
    vkr_list_t* p_remote_list;
    vkr_result_t rc;
    if (p_child == NULL || p_child->p_local_ts == NULL || p_child->p_remote_ts == NULL) {
        return -1;
    }
    ph2_bare_ends(p_child, &local, &remote);
    /* The outbound policy alone decides whether the child counts as already covered. */
    p_out = sp_lookup_by_ts(SP_DIR_OUT, &local, &remote, p_child->p_local_ts, p_child->p_remote_ts);
    if (p_out != NULL) {
        secpolicy_t* p_in;
        secpolicy_t* p_fwd;
        /* A second pair for the same policy would make ph2_install_sas send the same SA twice, so
           a policy already on the list is not added again. Only the reference from the lookup is
           given back. */
        if (ph2_pair_list_has_out(p_child->p_sp_pair_list, p_out)) {
            sp_delete(p_out); /* taken over from an equal older child */
            return 0;
        }
        /* Inbound and forward traffic runs from the remote end to the local one, hence the swapped
           ends and selectors. Either result may be null and is stored as such; ph2_fill_sa_args
           then uses zero for the policy's values. */
        p_in = sp_lookup_by_ts(SP_DIR_IN, &remote, &local, p_child->p_remote_ts, p_child->p_local_ts);
        p_fwd = sp_lookup_by_ts(SP_DIR_FWD, &remote, &local, p_child->p_remote_ts, p_child->p_local_ts);
        if (p_child->p_sp_pair_list == NULL && (p_child->p_sp_pair_list = vkr_list_new(1)) == NULL) {
            sp_delete(p_out);
            sp_delete(p_in);
            sp_delete(p_fwd);
            return -1;
        }
        return ph2_keep_pair(p_child, ph2_pair_of(p_out, p_in, p_fwd, VKR_FALSE));
    }
    /* The limit applies only when new policies are needed, so a child that matched an existing
       policy passes even with a full database. ph2_bring_up repeats this check after a failure to
       tell a full database, which is fatal, from other errors. */
    if (!spd_policy_limit_check()) {
        vkr_i8_t pair[2 * TS_STRING_SIZE + 4];
        ts_pair_string(p_child->p_local_ts, p_child->p_remote_ts, pair, sizeof(pair));
        ike_log(VKR_FALSE, 1, IKE_E_COMMON_WARN, "超过最大隧道数限制: %s", pair);
        ike_log(VKR_TRUE, 1, IKE_E_COMMON_WARN, "exceed the maxinum number of tunnel limit: %s", pair);
        return -1;
    }
    if (p_child->p_sp_pair_list == NULL && (p_child->p_sp_pair_list = vkr_list_new(1)) == NULL) {
        return -1;
    }
    /* The lists get clones, so deleting them below does not touch the child's own selectors. */
    p_local_list = ts_list_new_with_ts(ts_clone(p_child->p_local_ts));
    p_remote_list = ts_list_new_with_ts(ts_clone(p_child->p_remote_ts));
    /* A request id is drawn only when both lists exist. The same id goes into all three policies
       and reaches the SA record through reqid_esp, which ties the SA to its policy. */
    rc = (p_local_list != NULL && p_remote_list != NULL)
             ? add_dynamic_sp(p_child, sp_gen_reqid(), p_local_list, p_remote_list)
             : -1;
    ts_list_delete(p_local_list);
    ts_list_delete(p_remote_list);
    return rc;
}

/* Everything that differs between the two SAs is chosen by `inbound`: policy, address order, SPI,
   keys and ports. Addresses are handed over as pointers into the child, like the keys, so the
   record must not outlive it. */
void ph2_fill_sa_args(child_conn_t* p_child, const secpolicy_pair_t* p_pair, vkr_bool_t inbound,
                      kernel_send_sa_args_t* p_args)
{
    const child_cfg_t* p_cfg = p_child->p_child_cfg;
    const secpolicy_t* p_sp = inbound ? p_pair->p_sp_in : p_pair->p_sp_out;
    /* Algorithm ids are translated according to the negotiated version and the peer's product
       version; without a phase 1 the fallback is IKEGM and 0. */
    vkr_i32_t ver = p_child->ph1 != NULL ? (vkr_i32_t)p_child->ph1->version : IKEGM;
    vkr_i32_t prod = p_child->ph1 != NULL ? p_child->ph1->product_ver : 0;
    vkr_bool_t nat = p_child->nat_detected_flag != 0;
    /* Clearing comes first because the NAT fields are written only in some cases; without NAT the
       ports, natt_type and p_natt_oa stay zero. */
    memset(p_args, 0, sizeof(*p_args));
    p_args->encap_proto = PROTO_ESP;
    p_args->encap_mode = (enc_mode_e)p_child->mode;
    p_args->p_src_addr = inbound ? &p_child->remote_addr : &p_child->local_addr;
    p_args->p_dst_addr = inbound ? &p_child->local_addr : &p_child->remote_addr;
    p_args->spi = inbound ? p_child->esp_spi_in : p_child->esp_spi_out;
    p_args->reqid = p_sp != NULL ? p_sp->reqid_esp : 0;
    p_args->replay_window = p_cfg != NULL ? p_cfg->replay_window : 0;
    p_args->enc_alg = (vkr_u32_t)child_alg_nego_to_internal((ike_version_e)ver, prod, CRYPTO_CRYPTER, p_child->sym_alg);
    p_args->auth_alg = (vkr_u32_t)child_alg_nego_to_internal((ike_version_e)ver, prod, CRYPTO_SIGNER, p_child->hash_alg);
    p_args->enc_key = (chunk_t){inbound ? p_child->esp_key_in : p_child->esp_key_out, (vkr_u32_t)p_child->enc_key_len};
    p_args->auth_key = (chunk_t){inbound ? p_child->hash_key_in : p_child->hash_key_out,
                                 (vkr_u32_t)p_child->hmac_key_len};
    p_args->lifetime = p_child->life_time;
    p_args->lifebytes = p_child->life_flow;
    p_args->rekey_window = p_cfg != NULL ? p_cfg->rekey_window : 0;
    p_args->rekey_jitter = p_cfg != NULL ? p_cfg->rekey_jitter : 0;
    /* The ports follow the packet's direction. With local port 4500 and remote port 31000, the
       inbound SA gets source 31000 and destination 4500, the outbound SA the reverse. */
    if (nat) {
        vkr_u16_t local_port = host_get_port(&p_child->local_addr);
        vkr_u16_t remote_port = host_get_port(&p_child->remote_addr);
        p_args->natt_sport = inbound ? remote_port : local_port;
        p_args->natt_dport = inbound ? local_port : remote_port;
        p_args->natt_type = PH2_UDP_ENCAP_ESPINUDP;
    }
    /* only the inbound SA of NAT transport carries the peer's own address */
    if (inbound && nat && (p_child->mode == ENC_MODE_TRNS || p_child->mode == ENC_MODE_NAT_TRANS)) {
        p_args->p_natt_oa = &p_child->natoa_dst;
    }
    p_args->sp_policy_id = p_sp != NULL ? p_sp->sp_uniqueid : 0;
    p_args->spd_id = p_sp != NULL ? p_sp->spd_id : 0;
    /* 0 is inbound and 1 outbound here. This is not the child's own `direction`, where 0 marks the
       initiator and 1 the responder. */
    p_args->direction = inbound ? 0 : 1;
    p_args->sa_id = p_args->spi;
}

/* Sends one SA per policy pair, all with the child's same SPI and keys for that direction. The
   loop ends at the first one the host refuses, so later pairs are not tried. */
static vkr_result_t ph2_install_sas(child_conn_t* p_child, vkr_bool_t inbound)
{
    if (p_child == NULL) {
        return -1;
    }
    for (vkr_list_iter_t* p_it = vkr_list_begin(p_child->p_sp_pair_list); p_it != NULL;
         p_it = vkr_list_iter_next(p_it)) {
        kernel_send_sa_args_t args;
        ph2_fill_sa_args(p_child, p_it->p_data, inbound, &args);
        if (p_child->nat_detected_flag) {
            IKE_TRACE(MODULE_CTX, LEVEL_INFO, "detected nat, SA encaped UDP_ENCAP_ESPINUDP.");
        }
        if (ike_kernel_add_sa(&args) != 0) {
            ike_log(VKR_FALSE, 1, IKE_E_IKE_ADD_SA_FAIL, "添加SA失败(%s)", child_conn_log_string(p_child));
            ike_log(VKR_TRUE, 1, IKE_E_IKE_ADD_SA_FAIL, "add sa failure");
            return -1;
        }
    }
    return 0;
}

vkr_result_t set_key_to_kernel_in(child_conn_t* p_child)
{
    return ph2_install_sas(p_child, VKR_TRUE);
}

/* The responder calls this right after the inbound side. An initiator that is rekeying leaves it
   to set_out_key, which runs after a delay. */
vkr_result_t set_key_to_kernel_out(child_conn_t* p_child)
{
    return ph2_install_sas(p_child, VKR_FALSE);
}

/* "UNKNOWN" with its terminator fills the 8 bytes exactly; a longer name would be cut off by
   snprintf. A null buffer is returned as it came. */
vkr_i8_t* get_sym_alg_str(vkr_u8_t id, vkr_i8_t* p_buf)
{
    if (p_buf != NULL) {
        snprintf(p_buf, 8, "%s", id == 128 ? "SM1" : id == 129 ? "SM4" : "UNKNOWN");
    }
    return p_buf;
}

/* The ids are numbered apart from those of get_sym_alg_str, so the two functions cannot stand in
   for each other. */
vkr_i8_t* get_hash_alg_str(vkr_u8_t id, vkr_i8_t* p_buf)
{
    if (p_buf != NULL) {
        snprintf(p_buf, 8, "%s", id == 2 ? "SHA1" : id == 20 ? "SM3" : "UNKNOWN");
    }
    return p_buf;
}
