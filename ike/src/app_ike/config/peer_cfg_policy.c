/* Static policies of configured children and the table of triples kept per child. */
#include "app_ike/config/peer_cfg_policy.h"

#include "app_ike/kernel/kernel_interface.h"
#include "app_ike/sp/secpolicy.h"
#include "pal/vkr_hash.h"
#include "pal/vkr_lock.h"
#include "trace/ike_debug.h"

#include <stdint.h>
#include <stdio.h>

#define CHILD_CFG_SP_HASH_SIZE 20000

static vkr_hash_t* p_child_cfg_sp_hash = NULL;
static vkr_mutex_t* p_child_cfg_sp_mutex = NULL;

/* Keyed by the record's identity. */
static vkr_u32_t child_cfg_sp_hash_fn(const void* p_key)
{
    /* The address itself is the key, so a child's name and selectors can change without moving its
       entry. Address 40016, for example, hashes to 40016 % 20000 = 16. */
    return (vkr_u32_t)((uintptr_t)p_key % CHILD_CFG_SP_HASH_SIZE);
}

static vkr_i32_t child_cfg_sp_compare(const void* p_a, const void* p_b)
{
    return p_a == p_b ? 0 : 1;
}

static const vkr_hash_ops_t s_child_cfg_sp_ops = {child_cfg_sp_hash_fn, child_cfg_sp_compare, NULL, NULL, NULL, NULL};

static void child_cfg_sp_pair_delete_cb(void* p_data)
{
    sp_pair_delete(p_data);
}

vkr_i32_t child_cfg_init(void)
{
    p_child_cfg_sp_hash = vkr_hash_new(CHILD_CFG_SP_HASH_SIZE, &s_child_cfg_sp_ops);
    p_child_cfg_sp_mutex = vkr_mutex_new();
    /* child_cfg_final copes with either pointer being NULL, so it cleans up whichever of the two
       was created. */
    if (p_child_cfg_sp_hash == NULL || p_child_cfg_sp_mutex == NULL) {
        child_cfg_final();
        return -1;
    }
    return 0;
}

void child_cfg_sp_hash_flush(void)
{
    if (p_child_cfg_sp_hash == NULL) {
        return;
    }
    child_cfg_sp_hash_lock();
    /* The lists are released while their entries still point at them. The table is emptied before
       the lock is given back, so no other thread that takes the lock can find an entry with a
       freed list. */
    for (vkr_hash_iter_t* e = vkr_hash_begin(p_child_cfg_sp_hash); e != NULL; e = vkr_hash_iter_next(e)) {
        vkr_list_delete_ex(e->p_data, child_cfg_sp_pair_delete_cb);
    }
    vkr_hash_clear(p_child_cfg_sp_hash);
    child_cfg_sp_hash_unlock();
}

vkr_i32_t child_cfg_final(void)
{
    /* The flush takes the mutex, so the mutex has to be deleted last. Both pointers end up NULL,
       after which a second call does nothing and child_cfg_sp_hash_add returns -1. */
    child_cfg_sp_hash_flush();
    if (p_child_cfg_sp_hash != NULL) {
        vkr_hash_delete(p_child_cfg_sp_hash);
        p_child_cfg_sp_hash = NULL;
    }
    if (p_child_cfg_sp_mutex != NULL) {
        vkr_mutex_delete(p_child_cfg_sp_mutex);
        p_child_cfg_sp_mutex = NULL;
    }
    return 0;
}

void child_cfg_sp_hash_lock(void)
{
    /* Without a mutex, as before child_cfg_init or after child_cfg_final, lock and unlock do
       nothing. */
    if (p_child_cfg_sp_mutex != NULL) {
        vkr_mutex_take(p_child_cfg_sp_mutex, -1);
    }
}

void child_cfg_sp_hash_unlock(void)
{
    if (p_child_cfg_sp_mutex != NULL) {
        vkr_mutex_give(p_child_cfg_sp_mutex);
    }
}

vkr_list_t* child_cfg_sp_hash_find(const child_cfg_t* p_child)
{
    vkr_hash_iter_t* p_entry;
    if (p_child == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "child_cfg_sp_hash_find error");
        return NULL;
    }
    p_entry = p_child_cfg_sp_hash != NULL ? vkr_hash_lookup(p_child_cfg_sp_hash, p_child) : NULL;
    if (p_entry == NULL) {
        IKE_TRACE(MODULE_MGR, LEVEL_ERROR, "child_cfg_sp_hash_find not found: %s", p_child->name);
        return NULL;
    }
    return p_entry->p_data;
}

vkr_i32_t child_cfg_sp_hash_add(child_cfg_t* p_child, secpolicy_pair_t* p_pair)
{
    vkr_hash_iter_t* p_entry;
    vkr_list_t* p_list;
    if (p_child == NULL || p_pair == NULL || p_child_cfg_sp_hash == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "child_cfg_sp_hash_add error");
        return -1;
    }
    child_cfg_sp_hash_lock();
    p_entry = vkr_hash_lookadd(p_child_cfg_sp_hash, p_child);
    if (p_entry == NULL) {
        child_cfg_sp_hash_unlock();
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "child_cfg_sp_hash_add find error");
        return -1;
    }
    p_list = p_entry->p_data;
    /* Adding a known triple again succeeds without touching the reference counts, so one release
       per stored triple stays enough. */
    if (p_list != NULL && vkr_list_lookup(p_list, p_pair) != NULL) {
        child_cfg_sp_hash_unlock();
        return 0;
    }
    if (p_list == NULL && (p_list = vkr_list_new(2)) == NULL) {
        /* A NULL list means the entry was only just created, so it is taken out again: the other
           functions expect an entry to hold a list. */
        vkr_hash_iter_del(p_entry);
        child_cfg_sp_hash_unlock();
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "child_cfg_sp_hash_add new list error");
        return -1;
    }
    /* The table's references are separate from those the SPD keeps, so a policy removed from the
       SPD stays valid while its triple is stored. */
    sp_get_ref(p_pair->p_sp_out);
    sp_get_ref(p_pair->p_sp_in);
    sp_get_ref(p_pair->p_sp_fwd);
    vkr_list_append(p_list, p_pair);
    p_entry->p_data = p_list;
    child_cfg_sp_hash_unlock();
    IKE_TRACE(MODULE_MGR, LEVEL_DEBUG, "child_cfg_sp_hash_add success: %s", p_child->name);
    return 0;
}

vkr_i32_t child_cfg_sp_hash_del(child_cfg_t* p_child, const secpolicy_t* p_sp_out)
{
    vkr_hash_iter_t* p_entry;
    if (p_child == NULL || p_sp_out == NULL || p_child_cfg_sp_hash == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "child_cfg_sp_hash_del error");
        return -1;
    }
    child_cfg_sp_hash_lock();
    p_entry = vkr_hash_lookup(p_child_cfg_sp_hash, p_child);
    if (p_entry == NULL) {
        IKE_TRACE(MODULE_MGR, LEVEL_ERROR, "child_cfg_sp_hash_del not found: %s", p_child->name);
    } else {
        vkr_list_t* p_list = p_entry->p_data;
        for (vkr_list_iter_t* it = vkr_list_begin(p_list); it != NULL; it = vkr_list_iter_next(it)) {
            secpolicy_pair_t* p_pair = it->p_data;
            if (p_pair->p_sp_out == p_sp_out) {
                /* The node is unlinked before its triple is released, and the loop must stop here
                   because its iterator has just been deleted. */
                vkr_list_iter_del(it);
                sp_pair_delete(p_pair);
                IKE_TRACE(MODULE_MGR, LEVEL_DEBUG, "child_cfg_sp_hash_del success: %s", p_child->name);
                break;
            }
        }
        /* An emptied list goes together with its entry, so no entry is left behind without
           triples. The result is 0 whether or not a triple matched. */
        if (vkr_list_begin(p_list) == NULL) {
            IKE_TRACE(MODULE_MGR, LEVEL_DEBUG, "child_cfg_sp_hash_del: vkr_list_delete: %s", p_child->name);
            vkr_list_delete(p_list);
            vkr_hash_iter_del(p_entry);
        }
    }
    child_cfg_sp_hash_unlock();
    return 0;
}

vkr_i32_t child_cfg_sp_hash_del_cfg(child_cfg_t* p_child)
{
    vkr_hash_iter_t* p_entry;
    vkr_list_t* p_list;
    if (p_child == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "child_cfg_sp_hash_del_cfg error");
        return -1;
    }
    p_entry = p_child_cfg_sp_hash != NULL ? vkr_hash_lookup(p_child_cfg_sp_hash, p_child) : NULL;
    if (p_entry == NULL) {
        IKE_TRACE(MODULE_MGR, LEVEL_ERROR, "child_cfg_sp_hash_del_cfg not found: %s", p_child->name);
        return -1;
    }
    p_list = p_entry->p_data;
    while (vkr_list_begin(p_list) != NULL) {
        vkr_list_iter_t* p_node = vkr_list_begin(p_list);
        secpolicy_pair_t* p_pair = p_node->p_data;
        vkr_list_iter_del(p_node);
        sp_pair_delete(p_pair);
        IKE_TRACE(MODULE_MGR, LEVEL_DEBUG, "child_cfg_sp_hash_del_cfg success: %s", p_child->name);
    }
    IKE_TRACE(MODULE_MGR, LEVEL_DEBUG, "child_cfg_sp_hash_del_cfg: vkr_hash_iter_del: %s", p_child->name);
    vkr_list_delete(p_list);
    vkr_hash_iter_del(p_entry);
    return 0;
}

/* Takes the lock itself, unlike child_cfg_sp_hash_del_cfg, so call it without holding the lock. It
   releases the child's triples but does not ask the kernel or the SPD to remove the policies. A
   child with no entry, or a table that does not exist, counts as success. */
vkr_i32_t child_cfg_sp_hash_del_child(child_cfg_t* p_child)
{
    vkr_hash_iter_t* p_entry;
    if (p_child == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "child_cfg_sp_hash_del_child error");
        return -1;
    }
    if (p_child_cfg_sp_hash == NULL) {
        return 0;
    }
    child_cfg_sp_hash_lock();
    p_entry = vkr_hash_lookup(p_child_cfg_sp_hash, p_child);
    if (p_entry != NULL) {
        IKE_TRACE(MODULE_MGR, LEVEL_DEBUG, "child_cfg_sp_hash_del_child: vkr_list_delete: %s", p_child->name);
        vkr_list_delete_ex(p_entry->p_data, child_cfg_sp_pair_delete_cb);
        vkr_hash_iter_del(p_entry);
    }
    child_cfg_sp_hash_unlock();
    return 0;
}

/* A dynamic selector stands for the entry's own address: it becomes that single address. */
static void peer_cfg_resolve_dynamic(traffic_selector_t* p_ts, const vkr_i8_t* p_addr)
{
    vkr_i8_t text[IKE_CFG_ADDR_SIZE + 8];
    if (!ts_is_dynamic(p_ts)) {
        return;
    }
    snprintf(text, sizeof(text), "%s/%d", p_addr, ts_get_family(p_ts) == AF_INET6 ? 128 : 32);
    /* If the text is refused, the flag stays set and the selector remains dynamic. */
    if (child_cfg_set_tss(text, NULL, p_ts) == 0) {
        /* from here on it names that address, also in the texts the host gets */
        p_ts->dynamic = VKR_FALSE;
    }
}

/* Builds the three policies, registers them in the SPD and records them as one triple under the
   child. On success each policy has two holders: the SPD with the creator's reference, and the
   table with the one taken by child_cfg_sp_hash_add. Until they are set to NULL near the end, the
   local pointers own the creator's references, which the code at the out label releases. */
vkr_i32_t childcfg_to_spd(ike_cfg_t* p_ike, child_cfg_t* p_child)
{
    host_t* p_remote;
    host_t* p_local;
    secpolicy_t* p_out = NULL;
    secpolicy_t* p_in = NULL;
    secpolicy_t* p_fwd = NULL;
    secpolicy_pair_t* p_pair = NULL;
    traffic_selector_t* p_first;
    vkr_u16_t ul_proto;
    ipsec_mode_e mode;
    vkr_i32_t rc = -1;
    if (p_ike == NULL || p_child == NULL) {
        return -1;
    }
    p_remote = host_new_from_string_and_port(p_ike->p_remote, 0);
    p_local = host_new_from_string_and_port(p_ike->p_local, 0);
    if (p_remote == NULL || p_local == NULL) {
        goto out;
    }
    p_first = ts_list_first(p_child->p_local_tss);
    ul_proto = p_first != NULL ? ts_get_protocol(p_first) : 0;
    mode = enc_mode_to_ipsec_mode(p_child->mode);
    /* The outbound policy has to come first: it is created with request ids of 0, and the ids it
       then carries are handed to the in and forward policies so that all three share them. Hosts
       and selector lists change sides for those two. */
    p_out = sp_new_set_param(0, p_child->priority, SP_DIR_OUT, p_remote, p_local, p_child->p_remote_tss,
                             p_child->p_local_tss, ul_proto, p_child->policy, mode, p_child->proto,
                             p_child->reqlevel, VKR_TRUE, 0, 0);
    if (p_out == NULL) {
        goto out;
    }
    p_in = sp_new_set_param(0, p_child->priority, SP_DIR_IN, p_local, p_remote, p_child->p_local_tss,
                            p_child->p_remote_tss, ul_proto, p_child->policy, mode, p_child->proto, p_child->reqlevel,
                            VKR_FALSE, p_out->reqid_esp, p_out->reqid_ah);
    p_fwd = sp_new_set_param(0, p_child->priority, SP_DIR_FWD, p_local, p_remote, p_child->p_local_tss,
                             p_child->p_remote_tss, ul_proto, p_child->policy, mode, p_child->proto,
                             p_child->reqlevel, VKR_FALSE, p_out->reqid_esp, p_out->reqid_ah);
    if (p_in == NULL || p_fwd == NULL) {
        goto out;
    }
    p_out->spd_id = p_child->spd_id;
    p_in->spd_id = p_child->spd_id;
    p_fwd->spd_id = p_child->spd_id;
    /* The first failing insert skips the remaining ones; all three are then passed to sp_remove to
       undo whatever was registered. */
    if (sp_insert(p_fwd) != 0 || sp_insert(p_out) != 0 || sp_insert(p_in) != 0) {
        sp_remove(p_fwd);
        sp_remove(p_out);
        sp_remove(p_in);
        goto out;
    }
    p_pair = sp_pair_new(1);
    if (p_pair == NULL) {
        goto out;
    }
    p_pair->sp_type = VKR_FALSE;
    p_pair->p_sp_out = p_out;
    p_pair->p_sp_in = p_in;
    p_pair->p_sp_fwd = p_fwd;
    /* On failure child_cfg_sp_hash_add returns before taking a reference, so the pointers are
       cleared to keep sp_pair_delete from dropping references the triple never had. The function
       still returns 0 then, because the policies themselves are registered. */
    if (child_cfg_sp_hash_add(p_child, p_pair) != 0) {
        /* the policies stay registered; only the triple record goes */
        p_pair->p_sp_out = p_pair->p_sp_in = p_pair->p_sp_fwd = NULL;
        sp_pair_delete(p_pair);
        p_pair = NULL;
    }
    /* the SPD keeps the creator's reference of each policy */
    p_out = p_in = p_fwd = NULL;
    rc = 0;
out:
    /* Success and failure both pass here. After success the three pointers are NULL, so this
       relies on sp_delete accepting NULL; the temporary hosts are freed either way. */
    sp_delete(p_out);
    sp_delete(p_in);
    sp_delete(p_fwd);
    if (p_remote != NULL) {
        host_delete(p_remote);
    }
    if (p_local != NULL) {
        host_delete(p_local);
    }
    return rc;
}

vkr_i32_t peer_cfg_install_child_policies(ike_cfg_t* p_ike, child_cfg_t* p_child)
{
    traffic_selector_t* p_local;
    traffic_selector_t* p_remote;
    if (p_ike == NULL || p_child == NULL) {
        return -1;
    }
    if (ike_cfg_addr_is_zero(p_ike->p_local)) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "ike_cfg local can't zero");
        return -1;
    }
    p_local = ts_list_first(p_child->p_local_tss);
    p_remote = ts_list_first(p_child->p_remote_tss);
    /* These cases return 0 with nothing installed: the remote address is unspecified, one side has
       no selector, or a first selector is the any selector. Such a child is still accepted, it
       just gets no static policy. */
    if (ike_cfg_addr_is_zero(p_ike->p_remote) || p_local == NULL || p_remote == NULL || ts_is_any(p_local) ||
        ts_is_any(p_remote)) {
        return 0;
    }
    /* Changes the child's own selectors in place, the first of each list only. It must precede
       childcfg_to_spd, which builds the policies from these lists. */
    peer_cfg_resolve_dynamic(p_local, p_ike->p_local);
    peer_cfg_resolve_dynamic(p_remote, p_ike->p_remote);
    return childcfg_to_spd(p_ike, p_child);
}

/* Takes the policy out of the kernel, then out of the SPD, and finally drops the creator's
   reference that the SPD was holding. The triple still has its own reference, so the policy stays
   valid for the caller until sp_pair_delete. */
static void delete_cfg_remove_policy(secpolicy_t* p_sp, traffic_selector_t* p_src, traffic_selector_t* p_dst)
{
    kernel_ipsec_del_policy_t del = {p_sp->spd_id, p_sp->sp_uniqueid, (vkr_i8_t)p_sp->dir, p_src, p_dst};
    ike_kernel_delete_sp(&del);
    sp_set_mark_delete(p_sp);
    sp_remove(p_sp);
    sp_delete(p_sp);
}

vkr_i32_t delete_cfg_from_spd(ike_cfg_t* p_ike, child_cfg_t* p_child, delete_policy_e scope)
{
    vkr_list_t* p_list;
    vkr_list_iter_t* it;
    if (p_ike == NULL || p_child == NULL) {
        return -1;
    }
    child_cfg_sp_hash_lock();
    p_list = child_cfg_sp_hash_find(p_child);
    it = p_list != NULL ? vkr_list_begin(p_list) : NULL;
    while (it != NULL) {
        vkr_list_iter_t* p_next = vkr_list_iter_next(it);
        secpolicy_pair_t* p_pair = it->p_data;
        /* Triples with sp_type set are left alone, and their presence also keeps the child's entry
           in the table. */
        if (!p_pair->sp_type) {
            secpolicy_t* p_out = p_pair->p_sp_out;
            traffic_selector_t* p_local = p_out != NULL ? ts_list_first(p_out->p_l_local_tss) : NULL;
            traffic_selector_t* p_remote = p_out != NULL ? ts_list_first(p_out->p_l_remote_tss) : NULL;
            /* DELETE_KERNEL and DELETE_BOTH take the same path; DELETE_SP skips the removals and
               only releases the triple. */
            if (scope != DELETE_SP && p_pair->p_sp_in != NULL && p_pair->p_sp_out != NULL) {
                /* Both selectors belong to the out policy, which is removed second but whose
                   selectors are still needed for the forward policy. The triple's reference keeps
                   it alive until sp_pair_delete below. In and forward use remote as source and
                   local as destination, out the reverse. */
                delete_cfg_remove_policy(p_pair->p_sp_in, p_remote, p_local);
                delete_cfg_remove_policy(p_pair->p_sp_out, p_local, p_remote);
            }
            if (scope != DELETE_SP && p_pair->p_sp_fwd != NULL) {
                delete_cfg_remove_policy(p_pair->p_sp_fwd, p_remote, p_local);
            }
            sp_pair_delete(p_pair);
            vkr_list_iter_del(it);
        }
        it = p_next;
    }
    /* The entry goes once nothing is left in its list, still under the lock because
       child_cfg_sp_hash_del_cfg does not take it. */
    if (p_list != NULL && vkr_list_begin(p_list) == NULL) {
        child_cfg_sp_hash_del_cfg(p_child);
    }
    child_cfg_sp_hash_unlock();
    return 0;
}
