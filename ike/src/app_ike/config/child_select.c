/* Choosing the child configuration whose selectors fit a peer's quick-mode proposal. */
#include "app_ike/config/peer_cfg.h"
#include "pal/vkr_list_enumerator.h"
#include "trace/ike_debug.h"

static void child_select_replace(traffic_selector_t** pp_ts, traffic_selector_t* p_new)
{
    ts_delete(*pp_ts);
    *pp_ts = p_new;
}

vkr_bool_t ts_match_cfg_strict(const child_cfg_t* p_child, const traffic_selector_t* p_local,
                               const traffic_selector_t* p_remote)
{
    vkr_bool_t local = VKR_FALSE;
    vkr_bool_t remote = VKR_FALSE;
    if (p_child == NULL || p_local == NULL || p_remote == NULL) {
        return VKR_FALSE;
    }
    for (vkr_list_iter_t* it = vkr_list_begin(p_child->p_local_tss); it != NULL && !local; it = vkr_list_iter_next(it)) {
        local = ts_is_equals_strict(it->p_data, p_local);
    }
    for (vkr_list_iter_t* it = vkr_list_begin(p_child->p_remote_tss); it != NULL && !remote;
         it = vkr_list_iter_next(it)) {
        remote = ts_is_equals_strict(it->p_data, p_remote);
    }
    return (local && remote) ? VKR_TRUE : VKR_FALSE;
}

/* One side: the first configured selector overlapping the proposal narrows it.
 * -1 when an any selector equals the proposal (the whole match fails). */
static vkr_i32_t ts_match_side(vkr_list_t* p_cfg_tss, traffic_selector_t** pp_proposal, const host_t* p_host,
                               vkr_bool_t host_prefix_32, vkr_bool_t* p_matched)
{
    *p_matched = VKR_FALSE;
    for (vkr_list_iter_t* it = vkr_list_begin(p_cfg_tss); it != NULL; it = vkr_list_iter_next(it)) {
        const traffic_selector_t* p_cfg = it->p_data;
        traffic_selector_t* p_copy;
        traffic_selector_t* p_overlap;
        if (ts_is_any(p_cfg)) {
            if (ts_is_equals(p_cfg, *pp_proposal)) {
                return -1;
            }
            p_copy = ts_clone(*pp_proposal);
        } else {
            p_copy = ts_clone(p_cfg);
            if (p_copy != NULL && ts_is_dynamic(p_cfg) && p_host != NULL) {
                vkr_u8_t bits = host_prefix_32 ? 32 : p_cfg->netbits;
                ts_set_ip(p_copy, p_host, NULL, bits);
                calc_range(p_copy, bits);
            }
        }
        if (p_copy == NULL) {
            continue;
        }
        p_overlap = ts_is_equals_subnet(p_copy, *pp_proposal);
        ts_delete(p_copy);
        if (p_overlap != NULL) {
            child_select_replace(pp_proposal, p_overlap);
            *p_matched = VKR_TRUE;
            break;
        }
    }
    return 0;
}

vkr_bool_t ts_match_cfg(const child_cfg_t* p_child, traffic_selector_t** pp_local, traffic_selector_t** pp_remote,
                        const host_t* p_local_host, const host_t* p_remote_host)
{
    vkr_bool_t local = VKR_FALSE;
    vkr_bool_t remote = VKR_FALSE;
    if (p_child == NULL || pp_local == NULL || pp_remote == NULL || *pp_local == NULL || *pp_remote == NULL) {
        return VKR_FALSE;
    }
    if (ts_match_side(p_child->p_local_tss, pp_local, p_local_host, VKR_FALSE, &local) != 0 ||
        ts_match_side(p_child->p_remote_tss, pp_remote, p_remote_host, VKR_TRUE, &remote) != 0 || !remote) {
        return VKR_FALSE;
    }
    return local;
}

vkr_bool_t select_ts_cfg(const traffic_selector_t* p_ts_old, const traffic_selector_t* p_ts_new,
                         const traffic_selector_t* p_ts_old_cfg, const traffic_selector_t* p_ts_new_cfg,
                         const traffic_selector_t* p_ts)
{
    vkr_bool_t old_exact;
    vkr_bool_t new_exact;
    vkr_bool_t new_proto;
    vkr_bool_t old_proto;
    if (p_ts_old == NULL || p_ts_new == NULL || p_ts_old_cfg == NULL || p_ts_new_cfg == NULL || p_ts == NULL) {
        return VKR_FALSE;
    }
    old_exact = ts_is_equals_strict(p_ts_old, p_ts);
    new_exact = ts_is_equals_strict(p_ts_new, p_ts);
    if (old_exact != new_exact) {
        return new_exact;
    }
    new_proto = p_ts_new_cfg->protocol == p_ts->protocol ? VKR_TRUE : VKR_FALSE;
    old_proto = p_ts_old_cfg->protocol == p_ts->protocol ? VKR_TRUE : VKR_FALSE;
    if (old_exact) {
        /* both exact: the narrower configuration wins */
        if (p_ts_new_cfg->netbits != p_ts_old_cfg->netbits) {
            return p_ts_new_cfg->netbits > p_ts_old_cfg->netbits ? VKR_TRUE : VKR_FALSE;
        }
        if (new_proto && !old_proto) {
            return VKR_TRUE;
        }
        if (p_ts_new_cfg->protocol != p_ts_old_cfg->protocol) {
            return VKR_FALSE;
        }
    } else {
        /* neither exact: the wider configuration wins */
        if (p_ts_new_cfg->netbits != p_ts_old_cfg->netbits) {
            return p_ts_new_cfg->netbits < p_ts_old_cfg->netbits ? VKR_TRUE : VKR_FALSE;
        }
        if (new_proto && !old_proto) {
            return VKR_TRUE;
        }
        if (old_proto && !new_proto) {
            return VKR_FALSE;
        }
    }
    return p_ts_new_cfg->from_port == p_ts->from_port ? VKR_TRUE : VKR_FALSE;
}

child_cfg_t* select_child_cfg(peer_cfg_t* p_peer, traffic_selector_t** pp_ts_local, traffic_selector_t** pp_ts_remote,
                              const host_t* p_local_host, const host_t* p_remote_host)
{
    child_cfg_t* p_best = NULL;
    traffic_selector_t* p_best_local = NULL;
    traffic_selector_t* p_best_remote = NULL;
    vkr_bool_t strict = VKR_FALSE;
    if (p_peer == NULL || p_peer->p_child_cfgs == NULL || pp_ts_local == NULL || pp_ts_remote == NULL ||
        *pp_ts_local == NULL || *pp_ts_remote == NULL) {
        return NULL;
    }
    for (vkr_list_iter_t* it = vkr_list_begin(p_peer->p_child_cfgs); it != NULL && !strict;
         it = vkr_list_iter_next(it)) {
        child_cfg_t* p_child = it->p_data;
        traffic_selector_t* p_local = ts_clone(*pp_ts_local);
        traffic_selector_t* p_remote = ts_clone(*pp_ts_remote);
        if (ts_match_cfg_strict(p_child, *pp_ts_local, *pp_ts_remote)) {
            IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "ts match child[%s] strict.", p_child->name);
            p_best = p_child;
            strict = VKR_TRUE;
        } else if (p_local != NULL && p_remote != NULL &&
                   ts_match_cfg(p_child, &p_local, &p_remote, p_local_host, p_remote_host)) {
            IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "ts match child[%s] broad.", p_child->name);
            if (p_best == NULL ||
                (select_ts_cfg(p_best_local, p_local, ts_list_first(p_best->p_local_tss),
                               ts_list_first(p_child->p_local_tss), *pp_ts_local) &&
                 select_ts_cfg(p_best_remote, p_remote, ts_list_first(p_best->p_remote_tss),
                               ts_list_first(p_child->p_remote_tss), *pp_ts_remote))) {
                p_best = p_child;
                child_select_replace(&p_best_local, p_local);
                child_select_replace(&p_best_remote, p_remote);
                p_local = NULL;
                p_remote = NULL;
            }
        }
        ts_delete(p_local);
        ts_delete(p_remote);
    }
    if (p_best == NULL) {
        return NULL;
    }
    if (!strict) {
        child_select_replace(pp_ts_local, p_best_local);
        child_select_replace(pp_ts_remote, p_best_remote);
    } else {
        ts_delete(p_best_local);
        ts_delete(p_best_remote);
    }
    child_cfg_get_ref(p_best);
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "ts match child[%s].", p_best->name);
    return p_best;
}

child_cfg_t* select_mode_config_child_cfg(peer_cfg_t* p_peer, const traffic_selector_t* p_ts)
{
    if (p_peer == NULL || p_peer->p_child_cfgs == NULL || p_ts == NULL) {
        return NULL;
    }
    for (vkr_list_iter_t* it = vkr_list_begin(p_peer->p_child_cfgs); it != NULL; it = vkr_list_iter_next(it)) {
        child_cfg_t* p_child = it->p_data;
        traffic_selector_t* p_first = ts_list_first(p_child->p_local_tss);
        if (p_child->server_mode_config && p_first != NULL && ts_is_equals_strict(p_first, p_ts)) {
            child_cfg_get_ref(p_child);
            IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "ts match child[%s].", p_child->name);
            return p_child;
        }
    }
    return NULL;
}

static traffic_selector_t* child_select_first_overlap(vkr_list_t* p_list, const traffic_selector_t* p_ts)
{
    for (vkr_list_iter_t* it = vkr_list_begin(p_list); it != NULL; it = vkr_list_iter_next(it)) {
        traffic_selector_t* p_overlap = ts_is_equals_subnet(it->p_data, p_ts);
        if (p_overlap != NULL) {
            return p_overlap;
        }
    }
    return NULL;
}

child_cfg_t* diff_range_subnet_ts(peer_cfg_t* p_peer, const traffic_selector_t* p_ts_local,
                                  const traffic_selector_t* p_ts_remote, traffic_selector_t** pp_ts_subi,
                                  traffic_selector_t** pp_ts_subr)
{
    if (p_peer == NULL || p_peer->p_child_cfgs == NULL || pp_ts_subi == NULL || pp_ts_subr == NULL) {
        return NULL;
    }
    for (vkr_list_iter_t* it = vkr_list_begin(p_peer->p_child_cfgs); it != NULL; it = vkr_list_iter_next(it)) {
        child_cfg_t* p_child = it->p_data;
        traffic_selector_t* p_local = child_select_first_overlap(p_child->p_local_tss, p_ts_local);
        traffic_selector_t* p_remote = p_local != NULL ? child_select_first_overlap(p_child->p_remote_tss, p_ts_remote)
                                                       : NULL;
        if (p_local != NULL && p_remote != NULL) {
            *pp_ts_subi = p_local;
            *pp_ts_subr = p_remote;
            return p_child;
        }
        ts_delete(p_local);
    }
    return NULL;
}
