/*
 * Installs the policies of a child directly in the kernel, without a gateway entry or host
 * addresses, and remembers each set in one module-wide list. install_child builds an out, an in
 * and a forward policy, sends them to the kernel and appends a shunt that owns the three policies
 * and one reference on the child. Lookup and removal walk that list by child name. shunt_init must
 * run first; shunt_final removes the kernel policies and the list, while shunt_clear empties the
 * list without sending kernel deletes.
 */
#include "app_ike/config/shunt.h"

#include "app_ike/config/peer_cfg.h"
#include "app_ike/kernel/kernel_interface.h"
#include "pal/vkr_mem.h"
#include "pal/vkr_string.h"
#include "trace/ike_debug.h"

#include <stdio.h>
#include <string.h>

/* Used only on the module thread: no lock. */
static vkr_list_t* shunt_list = NULL;

vkr_i32_t shunt_init(void)
{
    shunt_list = vkr_list_new(2);
    return shunt_list != NULL ? 0 : -1;
}

vkr_i32_t install_child(child_cfg_t* p_child)
{
    traffic_selector_t* p_first;
    vkr_u16_t ul_proto;
    ipsec_mode_e mode;
    secpolicy_t* p_out;
    secpolicy_t* p_in;
    secpolicy_t* p_fwd;
    shunt_t* p_shunt;
    if (p_child == NULL || shunt_list == NULL) {
        return -1;
    }
    p_first = ts_list_first(p_child->p_local_tss);
    ul_proto = p_first != NULL ? ts_get_protocol(p_first) : 0;
    mode = enc_mode_to_ipsec_mode(p_child->mode);
    /* The out policy comes first because its request ids are handed to the in and forward
       policies. Each later step runs only if the one before succeeded, so a non-NULL p_shunt
       proves that all three policies exist. */
    p_out = sp_new_set_param(0, p_child->priority, SP_DIR_OUT, NULL, NULL, p_child->p_remote_tss,
                             p_child->p_local_tss, ul_proto, p_child->policy, mode, p_child->proto,
                             p_child->reqlevel, VKR_TRUE, 0, 0);
    p_in = p_out != NULL ? sp_new_set_param(0, p_child->priority, SP_DIR_IN, NULL, NULL, p_child->p_local_tss,
                                            p_child->p_remote_tss, ul_proto, p_child->policy, mode, p_child->proto,
                                            p_child->reqlevel, VKR_FALSE, p_out->reqid_esp, p_out->reqid_ah)
                         : NULL;
    p_fwd = p_in != NULL ? sp_new_set_param(0, p_child->priority, SP_DIR_FWD, NULL, NULL, p_child->p_local_tss,
                                            p_child->p_remote_tss, ul_proto, p_child->policy, mode, p_child->proto,
                                            p_child->reqlevel, VKR_FALSE, p_out->reqid_esp, p_out->reqid_ah)
                         : NULL;
    p_shunt = p_fwd != NULL ? vkr_calloc(1, sizeof(*p_shunt)) : NULL;
    if (p_shunt == NULL) {
        sp_delete(p_out);
        sp_delete(p_in);
        sp_delete(p_fwd);
        return -1;
    }
    /* Must be set before the policies go to the kernel, since the later deletes name the policy by
       this same spd_id. */
    p_out->spd_id = p_child->spd_id;
    p_in->spd_id = p_child->spd_id;
    p_fwd->spd_id = p_child->spd_id;
    ike_kernel_add_sp(p_out, 0);
    ike_kernel_add_sp(p_in, 0);
    ike_kernel_add_sp(p_fwd, 0);
    vkr_strlcpy(p_shunt->name, p_child->name, sizeof(p_shunt->name));
    /* The shunt needs its own reference because lookups and removal read the child's name and
       selectors long after this call; shunt_delete gives it back. */
    child_cfg_get_ref(p_child);
    p_shunt->p_child = p_child;
    p_shunt->p_spout = p_out;
    p_shunt->p_spin = p_in;
    p_shunt->p_spfw = p_fwd;
    if (vkr_list_append(shunt_list, p_shunt) == NULL) {
        shunt_delete(p_shunt);
        return -1;
    }
    return 0;
}

vkr_i32_t enable_child_cfg(child_cfg_t* p_child)
{
    if (p_child == NULL || shunt_list == NULL) {
        return -1;
    }
    if (install_child(p_child) != 0) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "install child error.");
        return -1;
    }
    return 0;
}

static vkr_list_iter_t* shunt_find_node(const vkr_i8_t* p_name)
{
    if (shunt_list == NULL || p_name == NULL) {
        return NULL;
    }
    for (vkr_list_iter_t* it = vkr_list_begin(shunt_list); it != NULL; it = vkr_list_iter_next(it)) {
        shunt_t* p_shunt = it->p_data;
        /* Compares with the child's own name, not the copy held in the shunt, and the first match
           wins. */
        if (strcmp(p_shunt->p_child->name, p_name) == 0) {
            return it;
        }
    }
    return NULL;
}

static void shunt_remove_policy(secpolicy_t* p_sp, traffic_selector_t* p_src, traffic_selector_t* p_dst)
{
    kernel_ipsec_del_policy_t del = {p_sp->spd_id, p_sp->sp_uniqueid, (vkr_i8_t)p_sp->dir, p_src, p_dst};
    ike_kernel_delete_sp(&del);
}

vkr_i32_t uninstall_child(const vkr_i8_t* p_name)
{
    vkr_list_iter_t* p_node;
    shunt_t* p_shunt;
    traffic_selector_t* p_local;
    traffic_selector_t* p_remote;
    if (p_name == NULL) {
        return -1;
    }
    p_node = shunt_find_node(p_name);
    /* A name that is not installed counts as success, so a removal can be repeated. */
    if (p_node == NULL) {
        return 0;
    }
    p_shunt = p_node->p_data;
    p_local = ts_list_first(p_shunt->p_child->p_local_tss);
    p_remote = ts_list_first(p_shunt->p_child->p_remote_tss);
    shunt_remove_policy(p_shunt->p_spfw, p_local, p_remote);
    shunt_remove_policy(p_shunt->p_spin, p_local, p_remote);
    shunt_remove_policy(p_shunt->p_spout, p_remote, p_local);
    /* The node goes before the shunt is freed, or the list would point to freed memory. The
       selectors used above belong to the child, so the kernel calls have to come before
       shunt_delete drops the reference on it. */
    vkr_list_iter_del(p_node);
    shunt_delete(p_shunt);
    return 0;
}

vkr_i32_t disable_child_cfg(const vkr_i8_t* p_name)
{
    if (p_name == NULL) {
        return -1;
    }
    if (uninstall_child(p_name) != 0) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "install child error.");
        return -1;
    }
    return 0;
}

child_cfg_t* find_child_by_name(const vkr_i8_t* p_name)
{
    vkr_list_iter_t* p_node = shunt_find_node(p_name);
    /* The child is borrowed: no reference is added, so the pointer is good only while its shunt
       stays in the list, unless the caller takes a reference of its own. */
    return p_node != NULL ? ((shunt_t*)p_node->p_data)->p_child : NULL;
}

vkr_i32_t print_shunt(void)
{
    printf("*****************内存中shunt信息*****************\n");
    for (vkr_list_iter_t* it = shunt_list != NULL ? vkr_list_begin(shunt_list) : NULL; it != NULL;
         it = vkr_list_iter_next(it)) {
        shunt_t* p_shunt = it->p_data;
        printf("child name: %s\n", p_shunt->p_child->name);
        printf("sp  in: %d\n", (vkr_i32_t)p_shunt->p_spin->sp_uniqueid);
        printf("sp out: %d\n", (vkr_i32_t)p_shunt->p_spout->sp_uniqueid);
        printf("****************************************\n");
    }
    return 0;
}

void shunt_delete(shunt_t* p_shunt)
{
    if (p_shunt == NULL) {
        return;
    }
    /* Releases what the shunt owns, but neither unlinks its list node nor sends a kernel delete;
       callers that need those do them first. */
    child_cfg_delete(p_shunt->p_child);
    sp_delete(p_shunt->p_spin);
    sp_delete(p_shunt->p_spout);
    sp_delete(p_shunt->p_spfw);
    vkr_free(p_shunt);
}

static void shunt_remove_plain(secpolicy_t* p_sp)
{
    /* No selectors are passed here, so the policy is named by its SPD id, unique id and direction. */
    kernel_ipsec_del_policy_t del = {p_sp->spd_id, p_sp->sp_uniqueid, (vkr_i8_t)p_sp->dir, NULL, NULL};
    ike_kernel_delete_sp(&del);
}

vkr_u32_t shunt_delete_each(void* p_data, void* p_user)
{
    shunt_t* p_shunt = p_data;
    (void)p_user;
    /* The kernel deletes read the policies, so they must come before shunt_delete releases them. */
    shunt_remove_plain(p_shunt->p_spin);
    shunt_remove_plain(p_shunt->p_spout);
    shunt_remove_plain(p_shunt->p_spfw);
    shunt_delete(p_shunt);
    return 0;
}

vkr_u32_t shunt_clear_each(void* p_data, void* p_user)
{
    (void)p_user;
    shunt_delete(p_data);
    return 0;
}

void shunt_flush(void)
{
    if (shunt_list == NULL) {
        return;
    }
    /* Each node is unlinked before its shunt is freed and the head is then read again, so the loop
       never follows a deleted node. */
    while (vkr_list_begin(shunt_list) != NULL) {
        vkr_list_iter_t* p_node = vkr_list_begin(shunt_list);
        void* p_shunt = p_node->p_data;
        vkr_list_iter_del(p_node);
        shunt_delete_each(p_shunt, NULL);
    }
    vkr_list_delete(shunt_list);
    /* With the list reset to NULL, install_child returns -1 until shunt_init runs again. */
    shunt_list = NULL;
}

void shunt_clear(void)
{
    if (shunt_list == NULL) {
        return;
    }
    /* The list itself is kept, so children can be installed again afterwards without another
       shunt_init. */
    while (vkr_list_begin(shunt_list) != NULL) {
        vkr_list_iter_t* p_node = vkr_list_begin(shunt_list);
        void* p_shunt = p_node->p_data;
        vkr_list_iter_del(p_node);
        shunt_clear_each(p_shunt, NULL);
    }
}

vkr_i32_t shunt_final(void)
{
    shunt_flush();
    return 0;
}

vkr_u32_t shunt_nelem(void)
{
    return shunt_list != NULL ? (vkr_u32_t)vkr_list_get_nelem(shunt_list) : 0;
}
