/*
 * Implements the reference-counted record that joins one phase-1 configuration to its children. A
 * record starts with one reference, and the holder that drops the last one through peer_cfg_delete
 * also releases the child list and the phase-1 configuration. The list is created when the first
 * child is added, so a missing list means no children. No function here takes a lock itself, so
 * callers that share a record must serialize changes to its list and delete flag.
 */
#include "app_ike/config/peer_cfg.h"

#include "app_ike/config/cfg_words.h"
#include "base/atomics.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"

#include <string.h>

peer_cfg_t* peer_cfg_new(void)
{
    /* The zeroed memory leaves the phase-1 pointer and the child list NULL, which the other
       functions read as not set yet. */
    peer_cfg_t* p_peer = vkr_calloc(1, sizeof(*p_peer));
    if (p_peer == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "vkr_calloc fail");
        return NULL;
    }
    p_peer->refcount = 1;
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "peer_cfg_new refcount: %d", p_peer->refcount);
    return p_peer;
}

peer_cfg_t* peer_cfg_new_by_ike_cfg(ike_cfg_t* p_ike)
{
    peer_cfg_t* p_peer;
    if (p_ike == NULL) {
        return NULL;
    }
    p_peer = peer_cfg_new();
    if (p_peer != NULL) {
        /* The pointer is stored without taking a reference, and peer_cfg_delete later passes it to
           ike_cfg_delete, so the caller's reference moves to the peer. When NULL is returned,
           p_ike still belongs to the caller. */
        p_peer->p_ike_cfg = p_ike;
    }
    return p_peer;
}

static void peer_cfg_child_delete_cb(void* p_data)
{
    child_cfg_delete(p_data);
}

void peer_cfg_delete(peer_cfg_t* p_peer)
{
    /* With two holders, the first call only lowers the count from 2 to 1 and returns here; the
       second reaches 0 and goes on to tear the record down. */
    if (p_peer == NULL || !peer_cfg_put_ref(p_peer)) {
        return;
    }
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "peer_cfg_delete done");
    if (p_peer->p_child_cfgs != NULL) {
        vkr_list_delete_ex(p_peer->p_child_cfgs, peer_cfg_child_delete_cb);
    }
    ike_cfg_delete(p_peer->p_ike_cfg);
    vkr_free(p_peer);
}

vkr_u32_t peer_cfg_get_ref(peer_cfg_t* p_peer)
{
    vkr_u32_t n;
    CFG_REQUIRE(p_peer, 0);
    /* The result is the count after the increment, so n - 1 is the earlier value: starting from 1,
       the traces show 1 and then 2. */
    n = reference_get(&p_peer->refcount);
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "peer_cfg_get_ref before: %u", n - 1);
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "peer_cfg_get_ref after: %u", n);
    return n;
}

vkr_bool_t peer_cfg_put_ref(peer_cfg_t* p_peer)
{
    vkr_u32_t left;
    CFG_REQUIRE(p_peer, VKR_FALSE);
    /* another holder may free the record as soon as this one lets go */
    left = reference_drop(&p_peer->refcount);
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "peer_cfg_put_ref before: %u", left + 1);
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "peer_cfg_put_ref after: %u", left);
    return left == 0 ? VKR_TRUE : VKR_FALSE;
}

vkr_u32_t peer_cfg_get_cur(peer_cfg_t* p_peer)
{
    CFG_REQUIRE(p_peer, 0);
    return reference_cur(&p_peer->refcount);
}

ike_cfg_t* peer_cfg_get_ike(const peer_cfg_t* p_peer)
{
    CFG_REQUIRE(p_peer, NULL);
    return p_peer->p_ike_cfg;
}

vkr_list_t* peer_cfg_get_childs(const peer_cfg_t* p_peer)
{
    CFG_REQUIRE(p_peer, NULL);
    return p_peer->p_child_cfgs;
}

vkr_list_enumerator_t* peer_cfg_new_child_enumerator(const peer_cfg_t* p_peer)
{
    CFG_REQUIRE(p_peer, NULL);
    /* A peer without a child list yields NULL rather than an empty enumerator, so callers must
       check the result. */
    return p_peer->p_child_cfgs != NULL ? vkr_list_enumerator_new(p_peer->p_child_cfgs) : NULL;
}

vkr_bool_t peer_cfg_get_mark_delete(const peer_cfg_t* p_peer)
{
    CFG_REQUIRE(p_peer, VKR_FALSE);
    return p_peer->disableFlag;
}

vkr_i32_t peer_cfg_set_mark_delete(peer_cfg_t* p_peer, vkr_bool_t flag)
{
    CFG_REQUIRE(p_peer, -1);
    p_peer->disableFlag = flag;
    return 0;
}

vkr_list_iter_t* peer_cfg_add_one_child_cfg(peer_cfg_t* p_peer, child_cfg_t* p_child)
{
    if (p_peer == NULL || p_child == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "peer_cfg_add_one_child_cfg input is null");
        return NULL;
    }
    if (p_peer->p_child_cfgs == NULL) {
        p_peer->p_child_cfgs = vkr_list_new(2);
        if (p_peer->p_child_cfgs == NULL) {
            return NULL;
        }
    } else {
        for (vkr_list_iter_t* it = vkr_list_begin(p_peer->p_child_cfgs); it != NULL; it = vkr_list_iter_next(it)) {
            if (compare_child(it->p_data, p_child)) {
                IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "child_cfg is iterant.");
                child_cfg_delete(p_child);
                return NULL;
            }
        }
    }
    return vkr_list_append(p_peer->p_child_cfgs, p_child);
}

vkr_i32_t peer_cfg_delete_child_cfg(peer_cfg_t* p_peer, child_cfg_t* p_child)
{
    vkr_list_iter_t* p_node;
    if (p_peer == NULL || p_child == NULL || p_peer->p_child_cfgs == NULL) {
        return -1;
    }
    p_node = vkr_list_lookup(p_peer->p_child_cfgs, p_child);
    if (p_node == NULL) {
        return -1;
    }
    if (child_cfg_delete(p_child) == 1) {
        vkr_list_iter_del(p_node);
    }
    return 0;
}

child_cfg_t* peer_cfg_get_child_cfg_by_child_name(const peer_cfg_t* p_peer, const vkr_i8_t* p_name)
{
    if (p_peer == NULL || p_name == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "input is null");
        return NULL;
    }
    if (p_peer->p_child_cfgs == NULL) {
        return NULL;
    }
    for (vkr_list_iter_t* it = vkr_list_begin(p_peer->p_child_cfgs); it != NULL; it = vkr_list_iter_next(it)) {
        child_cfg_t* p_child = it->p_data;
        if (strcmp(p_child->name, p_name) == 0) {
            return p_child;
        }
    }
    return NULL;
}

/* Parses into a temporary host and copies the structure by value into the caller's storage. *p_out
   is left untouched when the text cannot be parsed. */
static vkr_i32_t peer_cfg_host_from_text(const vkr_i8_t* p_text, vkr_u16_t port, host_t* p_out)
{
    host_t* p_host = host_new_from_string_and_port(p_text, port);
    if (p_host == NULL) {
        return -1;
    }
    *p_out = *p_host;
    host_delete(p_host);
    return 0;
}

vkr_i32_t get_ip_from_cfg(const peer_cfg_t* p_peer, host_t* p_local, host_t* p_remote)
{
    if (p_peer == NULL || p_peer->p_ike_cfg == NULL || p_local == NULL || p_remote == NULL) {
        return -1;
    }
    /* The local address is written before the remote one is parsed, so a bad remote text returns
       -1 with p_local already overwritten. Use the outputs only when the result is 0. */
    if (peer_cfg_host_from_text(p_peer->p_ike_cfg->p_local, 500, p_local) != 0 ||
        peer_cfg_host_from_text(p_peer->p_ike_cfg->p_remote, 500, p_remote) != 0) {
        return -1;
    }
    return 0;
}

ipsec_mode_e enc_mode_to_ipsec_mode(enc_mode_e mode)
{
    switch (mode) {
    case ENC_MODE_TUNNEL:
        return MODE_TUNNEL;
    case ENC_MODE_TRNS:
        return MODE_TRANSPORT;
    /* Modes other than tunnel and transport become MODE_NONE, which childcfg_to_spd and
       install_child pass on without checking. */
    default:
        return MODE_NONE;
    }
}
