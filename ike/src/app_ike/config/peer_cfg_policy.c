#include "app_ike/config/peer_cfg_policy.h"

#include "trace/ike_debug.h"

#include <stdio.h>

vkr_i32_t child_cfg_init(void)
{
    return 0;
}

vkr_i32_t child_cfg_final(void)
{
    return 0;
}

static vkr_bool_t peer_cfg_text_is_zero(const vkr_i8_t* p_text)
{
    host_t* p_host = host_new_from_string_and_port(p_text, 0);
    vkr_bool_t zero = (p_host == NULL || host_is_anyaddr(p_host)) ? VKR_TRUE : VKR_FALSE;
    if (p_host != NULL) {
        host_delete(p_host);
    }
    return zero;
}

/* A dynamic selector stands for the entry's own address: it becomes that single address. */
static void peer_cfg_resolve_dynamic(traffic_selector_t* p_ts, const vkr_i8_t* p_addr)
{
    vkr_i8_t text[IKE_CFG_ADDR_SIZE + 8];
    if (!ts_is_dynamic(p_ts)) {
        return;
    }
    snprintf(text, sizeof(text), "%s/%d", p_addr, ts_get_family(p_ts) == AF_INET6 ? 128 : 32);
    if (child_cfg_set_tss(text, NULL, p_ts) == 0) {
        /* from here on it names that address, also in the texts the host gets */
        p_ts->dynamic = VKR_FALSE;
    }
}

vkr_i32_t peer_cfg_install_child_policies(ike_cfg_t* p_ike, child_cfg_t* p_child)
{
    traffic_selector_t* p_local;
    traffic_selector_t* p_remote;
    if (p_ike == NULL || p_child == NULL) {
        return -1;
    }
    if (peer_cfg_text_is_zero(p_ike->p_local)) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "ike_cfg local can't zero");
        return -1;
    }
    p_local = vkr_list_begin(p_child->p_local_tss) != NULL ? vkr_list_begin(p_child->p_local_tss)->p_data : NULL;
    p_remote = vkr_list_begin(p_child->p_remote_tss) != NULL ? vkr_list_begin(p_child->p_remote_tss)->p_data : NULL;
    if (peer_cfg_text_is_zero(p_ike->p_remote) || p_local == NULL || p_remote == NULL || ts_is_any(p_local) ||
        ts_is_any(p_remote)) {
        return 0;
    }
    peer_cfg_resolve_dynamic(p_local, p_ike->p_local);
    peer_cfg_resolve_dynamic(p_remote, p_ike->p_remote);
    return 0;
}

vkr_i32_t delete_cfg_from_spd(ike_cfg_t* p_ike, child_cfg_t* p_child, delete_policy_e scope)
{
    (void)scope;
    return (p_ike == NULL || p_child == NULL) ? -1 : 0;
}
