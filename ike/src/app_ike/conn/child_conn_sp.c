/*
 * Gives up what a phase-2 connection gathered besides its SAs: the policy pairs, the quick-mode
 * data and the key material. Releasing the pairs empties the child's list and, for dynamic pairs,
 * also takes the policies out of the configuration's hash, the database and, on request, the host.
 * child_conn_delete calls the policy release first and the quick-mode release afterwards. A
 * separate query reports when the child's policies last saw use.
 */
#include "app_ike/conn/child_conn_sp.h"

#include "app_ike/config/peer_cfg_policy.h"
#include "app_ike/kernel/kernel_interface.h"
#include "base/ike_message.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <openssl/crypto.h>

void child_conn_delete_dynamic_sp(child_conn_t* p_child, secpolicy_pair_t* p_pair, vkr_bool_t delete_kernel)
{
    secpolicy_t* policies[3];
    if (p_child == NULL || p_pair == NULL) {
        return;
    }
    /* The outbound policy alone stands for the pair in the configuration's hash. */
    child_cfg_sp_hash_del(p_child->p_child_cfg, p_pair->p_sp_out);
    if (delete_kernel) {
        ike_kernel_delete_sp_ex(p_pair->p_sp_out);
        ike_kernel_delete_sp_ex(p_pair->p_sp_in);
        ike_kernel_delete_sp_ex(p_pair->p_sp_fwd);
    }
    /* the database's reference goes; the pair keeps its own until freed */
    policies[0] = p_pair->p_sp_out;
    policies[1] = p_pair->p_sp_in;
    policies[2] = p_pair->p_sp_fwd;
    /* A pair may lack some of its policies, so each is tested before it is marked, removed and
       released. */
    for (vkr_u32_t i = 0; i < 3; i++) {
        if (policies[i] != NULL) {
            sp_set_mark_delete(policies[i]);
            sp_remove(policies[i]);
            sp_delete(policies[i]);
        }
    }
}

void child_conn_release_sp_pairs(child_conn_t* p_child, vkr_bool_t delete_kernel)
{
    vkr_list_iter_t* p_it;
    if (p_child == NULL || p_child->p_sp_pair_list == NULL) {
        return;
    }
    /* Only the pointer is dropped. Walking the list here would delete policies the successor still
       uses. */
    if (p_child->sp_migrate) {
        p_child->p_sp_pair_list = NULL; /* a successor owns it now */
        return;
    }
    while ((p_it = vkr_list_begin(p_child->p_sp_pair_list)) != NULL) {
        secpolicy_pair_t* p_pair = p_it->p_data;
        /* Unlinked before the pair is freed, so the next pass can simply start from the head
           again. */
        vkr_list_iter_del(p_it);
        /* Only pairs with sp_type set are withdrawn. For the others the pair itself is freed, and
           their policies stay in the host even with delete_kernel. */
        if (p_pair != NULL && p_pair->sp_type && p_pair->p_sp_out != NULL) {
            vkr_i8_t pair[2 * TS_STRING_SIZE + 4];
            /* Built while the outbound policy and its selector lists are still held by the pair. */
            ts_pair_string(ts_list_first(p_pair->p_sp_out->p_l_local_tss),
                           ts_list_first(p_pair->p_sp_out->p_l_remote_tss), pair, sizeof(pair));
            IKE_TRACE(MODULE_CTX, LEVEL_INFO, "动态策略删除: %s(%s)", child_conn_get_name(p_child), pair);
            ike_log(VKR_FALSE, 3, IKE_E_DYNAMIC_POLICY_UNROUTED, "动态策略删除: %s(%s)",
                    child_conn_get_name(p_child), pair);
            child_conn_delete_dynamic_sp(p_child, p_pair, delete_kernel);
        }
        sp_pair_delete(p_pair);
    }
    vkr_list_delete(p_child->p_sp_pair_list);
    p_child->p_sp_pair_list = NULL;
}

/* Gives the latest use time over all pairs, for dir 1 from the inbound policies and for dir 2 from
   the outbound ones. With times 100 and 250 and one failed query the result is 250. Zero means an
   invalid dir, no pairs or no recorded use. */
vkr_u32_t child_conn_query_sp(const child_conn_t* p_child, vkr_i32_t dir)
{
    vkr_u32_t latest = 0;
    vkr_list_iter_t* p_it;
    if (p_child == NULL || p_child->p_sp_pair_list == NULL || (dir != 1 && dir != 2)) {
        return 0;
    }
    for (p_it = vkr_list_begin(p_child->p_sp_pair_list); p_it != NULL; p_it = vkr_list_iter_next(p_it)) {
        secpolicy_pair_t* p_pair = p_it->p_data;
        secpolicy_t* p_sp = p_pair == NULL ? NULL : dir == 1 ? p_pair->p_sp_in : p_pair->p_sp_out;
        vkr_u32_t use_time = 0;
        if (p_sp != NULL && ike_kernel_query_sp(p_sp, &use_time) == 0 && use_time > latest) {
            latest = use_time;
        }
    }
    return latest;
}

void child_conn_delete_temp_data(child_conn_t* p_child)
{
    if (p_child == NULL) {
        return;
    }
    vchar_delete(&p_child->vnonce_i);
    vchar_delete(&p_child->vnonce_r);
}

/* Leaves the child itself allocated; pointers and length are reset so that nothing freed stays
   reachable through it. */
void child_conn_release_quick_mode(child_conn_t* p_child)
{
    if (p_child == NULL) {
        return;
    }
    child_conn_delete_temp_data(p_child);
    vkr_free(p_child->sa_i);
    p_child->sa_i = NULL;
    p_child->sa_i_len = 0;
    packet_delete(p_child->p_last_packet);
    p_child->p_last_packet = NULL;
    /* OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
       optimised away, leaving the keys in the heap. */
    OPENSSL_cleanse(p_child->esp_key_in, sizeof(p_child->esp_key_in));
    OPENSSL_cleanse(p_child->esp_key_out, sizeof(p_child->esp_key_out));
    OPENSSL_cleanse(p_child->hash_key_in, sizeof(p_child->hash_key_in));
    OPENSSL_cleanse(p_child->hash_key_out, sizeof(p_child->hash_key_out));
}
