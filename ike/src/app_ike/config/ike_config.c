/* The registry of gateway entries: name tables, merging by address pair and the lookups. */
#include "app_ike/config/cfg_file.h"
#include "app_ike/config/peer_cfg.h"
#include "app_ike/config/peer_cfg_policy.h"
#include "pal/vkr_hash.h"
#include "pal/vkr_lock.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"

#include <string.h>

/* Keeps all gateway entries in one list and finds them through three name tables, behind a single
   mutex. Each table maps a name to a list node, so an entry or child can be unlinked without
   searching for it. Adding either merges into an existing entry or appends a new one, then enters
   the names; removing takes the names out first, because the keys lie inside the records. Address
   searches go through an enumerator that keeps the mutex from its creation until its deletion.
   ike_config_init must succeed before entries can be added, and ike_config_final ends the
   registry. */
#define IKE_CONFIG_HASH_SIZE 4096

/* The tables are only indexes: their values are vkr_list_iter_t nodes, and the records hang on the
   list. Whoever changes the list must change the tables under the same hold of the mutex. */
typedef struct peer_cfg_mgr_st {
    /* Gateway name to its node in p_peer_cfgs. An entry that was merged away by address pair has
       no key here. */
    vkr_hash_t* p_ike_name_to_peer_hash;
    /* Child name to the node of the gateway entry that holds it. One entry with three children has
       three keys leading to the same node. */
    vkr_hash_t* p_child_name_to_peer_hash;
    /* Child name to the child's own node in its entry's p_child_cfgs list. */
    vkr_hash_t* p_child_name_to_child_hash;
    vkr_list_t* p_peer_cfgs;
    vkr_mutex_t* p_mutex;
} peer_cfg_mgr_t;

static peer_cfg_mgr_t* s_p_peer_cfg_mgr = NULL;

/* Zero means equal, as strcmp gives it, so names differing only in letter case are different keys. */
static vkr_i32_t name_hash_compare(const void* p_a, const void* p_b)
{
    return strcmp(p_a, p_b);
}

/* Keys are the name fields inside the records; nothing is copied. */
static const vkr_hash_ops_t name_hash_ops = {vkr_bkdr_hash_string, name_hash_compare, NULL, NULL, NULL, NULL};

static void ike_config_mgr_free(peer_cfg_mgr_t* p_mgr);

/* Builds the registry, publishes it and then reads the configuration file. A NULL path falls back
   to "ike.cfg" in the working directory. On failure it returns -1 with whatever was built
   released, and the global pointer is NULL again if it had been set here. */
vkr_i32_t ike_config_init(const vkr_i8_t* p_filepath)
{
    peer_cfg_mgr_t* p_mgr = vkr_calloc(1, sizeof(*p_mgr));
    if (p_mgr == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "vkr_calloc fail");
        return -1;
    }
    p_mgr->p_ike_name_to_peer_hash = vkr_hash_new(IKE_CONFIG_HASH_SIZE, &name_hash_ops);
    p_mgr->p_child_name_to_peer_hash = vkr_hash_new(IKE_CONFIG_HASH_SIZE, &name_hash_ops);
    p_mgr->p_child_name_to_child_hash = vkr_hash_new(IKE_CONFIG_HASH_SIZE, &name_hash_ops);
    if (p_mgr->p_ike_name_to_peer_hash == NULL || p_mgr->p_child_name_to_peer_hash == NULL ||
        p_mgr->p_child_name_to_child_hash == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "vkr_hash_new fail");
        /* vkr_calloc left the members not yet created as NULL, and ike_config_mgr_free skips
           those, so one routine can undo a setup stopped at any stage. */
        ike_config_mgr_free(p_mgr);
        return -1;
    }
    p_mgr->p_peer_cfgs = vkr_list_new(5);
    if (p_mgr->p_peer_cfgs == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "vkr_list_new fail");
        ike_config_mgr_free(p_mgr);
        return -1;
    }
    p_mgr->p_mutex = vkr_mutex_new();
    if (p_mgr->p_mutex == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "vkr_mutex_new fail");
        ike_config_mgr_free(p_mgr);
        return -1;
    }
    /* Published only when tables, list and mutex all exist, but before the file is read: the add
       functions reach the registry through this pointer, and ike_config_final frees only what it
       points to. */
    s_p_peer_cfg_mgr = p_mgr;
    if (child_cfg_init() != 0 || prase_cfgfile(p_filepath != NULL ? p_filepath : "ike.cfg") != 0) {
        ike_config_final();
        return -1;
    }
    return 0;
}

/* Adapts peer_cfg_delete to the void pointer callback that the list deletion expects. */
static void ike_config_peer_delete_cb(void* p_data)
{
    peer_cfg_delete(p_data);
}

/* Works on a finished or half-built registry. The tables go before the list because their keys are
   name fields inside the records that the list deletion frees. The mutex is not taken here, so no
   other thread may still be using the registry. */
static void ike_config_mgr_free(peer_cfg_mgr_t* p_mgr)
{
    if (p_mgr->p_ike_name_to_peer_hash != NULL) {
        vkr_hash_delete(p_mgr->p_ike_name_to_peer_hash);
    }
    if (p_mgr->p_child_name_to_peer_hash != NULL) {
        vkr_hash_delete(p_mgr->p_child_name_to_peer_hash);
    }
    if (p_mgr->p_child_name_to_child_hash != NULL) {
        vkr_hash_delete(p_mgr->p_child_name_to_child_hash);
    }
    if (p_mgr->p_peer_cfgs != NULL) {
        vkr_list_delete_ex(p_mgr->p_peer_cfgs, ike_config_peer_delete_cb);
    }
    if (p_mgr->p_mutex != NULL) {
        vkr_mutex_delete(p_mgr->p_mutex);
    }
    vkr_free(p_mgr);
}

/* Also serves as the failure path of ike_config_init. Resetting the pointer makes later calls take
   their no-registry branch, and a second call finds no registry left to free. */
vkr_i32_t ike_config_final(void)
{
    child_cfg_final();
    if (s_p_peer_cfg_mgr != NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "--------------------ike_config_final--------------------");
        ike_config_mgr_free(s_p_peer_cfg_mgr);
        s_p_peer_cfg_mgr = NULL;
    }
    return 0;
}

/* Empties the registry but keeps the tables, the list and the mutex, so entries can be added again
   without a new ike_config_init. Returns -1 only when there is no registry. */
vkr_i32_t ike_config_clear(void)
{
    peer_cfg_mgr_t* p_mgr = s_p_peer_cfg_mgr;
    if (p_mgr == NULL) {
        return -1;
    }
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "--------------------ike_config_clear--------------------");
    vkr_mutex_take(p_mgr->p_mutex, -1);
    /* The tables are emptied before any record is deleted; otherwise they would hold keys pointing
       into freed names. */
    vkr_hash_clear(p_mgr->p_ike_name_to_peer_hash);
    vkr_hash_clear(p_mgr->p_child_name_to_peer_hash);
    vkr_hash_clear(p_mgr->p_child_name_to_child_hash);
    /* Fetches the first node afresh on each pass, since the previous one has been removed. The
       record pointer is saved before its node goes. */
    while (vkr_list_begin(p_mgr->p_peer_cfgs) != NULL) {
        vkr_list_iter_t* p_node = vkr_list_begin(p_mgr->p_peer_cfgs);
        peer_cfg_t* p_peer = p_node->p_data;
        vkr_list_iter_del(p_node);
        peer_cfg_delete(p_peer);
    }
    vkr_mutex_give(p_mgr->p_mutex);
    return 0;
}

/* Enters one child in both child tables. They have to stay in step, because lookup and deletion by
   child name give up if either lacks the name. The caller holds the mutex. */
static void ike_config_enter_child(peer_cfg_mgr_t* p_mgr, vkr_list_iter_t* p_peer_node, vkr_list_iter_t* p_child_node)
{
    child_cfg_t* p_child = p_child_node->p_data;
    vkr_hash_add(p_mgr->p_child_name_to_peer_hash, p_child->name, p_peer_node);
    vkr_hash_add(p_mgr->p_child_name_to_child_hash, p_child->name, p_child_node);
}

/* Finds the entry with the same address pair, or NULL. The comparison is on text, so the short and
   long spellings of one IPv6 address count as different, and a pair with local and remote swapped
   does not match. The caller holds the mutex. */
static vkr_list_iter_t* ike_config_find_by_addresses(peer_cfg_mgr_t* p_mgr, const ike_cfg_t* p_ike)
{
    for (vkr_list_iter_t* it = vkr_list_begin(p_mgr->p_peer_cfgs); it != NULL; it = vkr_list_iter_next(it)) {
        const ike_cfg_t* p_other = ((peer_cfg_t*)it->p_data)->p_ike_cfg;
        if (strcmp(p_other->p_local, p_ike->p_local) == 0 && strcmp(p_other->p_remote, p_ike->p_remote) == 0) {
            return it;
        }
    }
    return NULL;
}

/* Takes in a complete entry, merging it when its address pair is already registered. Suppose "gw1"
   is stored and "gw2" arrives with the same pair and child "net2": "net2" moves under "gw1", the
   "gw2" record is deleted, and "gw2" never becomes a key. The caller must therefore not use p_peer
   after success. */
vkr_i32_t ike_config_add_peer_cfg(peer_cfg_t* p_peer)
{
    peer_cfg_mgr_t* p_mgr = s_p_peer_cfg_mgr;
    vkr_list_iter_t* p_found;
    if (p_mgr == NULL) {
        return -1;
    }
    if (p_peer == NULL || p_peer->p_ike_cfg == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "ike_config_add_peer_cfg input is null");
        return -1;
    }
    /* Policies are installed for the children before the registry changes, so a failed
       installation returns before the entry is listed or any name is entered. */
    if (p_peer->p_child_cfgs != NULL) {
        for (vkr_list_iter_t* it = vkr_list_begin(p_peer->p_child_cfgs); it != NULL; it = vkr_list_iter_next(it)) {
            if (peer_cfg_install_child_policies(p_peer->p_ike_cfg, it->p_data) != 0) {
                return -1;
            }
        }
    }
    vkr_mutex_take(p_mgr->p_mutex, -1);
    p_found = ike_config_find_by_addresses(p_mgr, p_peer->p_ike_cfg);
    if (p_found != NULL) {
        peer_cfg_t* p_into = p_found->p_data;
        while (p_peer->p_child_cfgs != NULL && vkr_list_begin(p_peer->p_child_cfgs) != NULL) {
            vkr_list_iter_t* p_node = vkr_list_begin(p_peer->p_child_cfgs);
            child_cfg_t* p_child = p_node->p_data;
            vkr_list_iter_t* p_added;
            /* The child is unlinked from the incoming entry before it joins the stored one, so the
               later peer_cfg_delete of the emptied entry cannot reach it. It also lets the loop
               advance, as it rereads the first node. */
            vkr_list_iter_del(p_node);
            p_added = peer_cfg_add_one_child_cfg(p_into, p_child);
            if (p_added != NULL) {
                ike_config_enter_child(p_mgr, p_found, p_added);
            }
        }
        peer_cfg_delete(p_peer);
    } else {
        vkr_list_iter_t* p_node = vkr_list_append(p_mgr->p_peer_cfgs, p_peer);
        if (p_node == NULL) {
            vkr_mutex_give(p_mgr->p_mutex);
            return -1;
        }
        /* The name is entered only after the append, because the table stores the node that the
           append returns. */
        vkr_hash_add(p_mgr->p_ike_name_to_peer_hash, p_peer->p_ike_cfg->name, p_node);
        if (p_peer->p_child_cfgs != NULL) {
            for (vkr_list_iter_t* it = vkr_list_begin(p_peer->p_child_cfgs); it != NULL;
                 it = vkr_list_iter_next(it)) {
                ike_config_enter_child(p_mgr, p_node, it);
            }
        }
    }
    vkr_mutex_give(p_mgr->p_mutex);
    return 0;
}

/* Adds one child under a gateway chosen by name, not by address pair, creating the entry if
   needed. With an empty registry, "gw1" plus "net1" creates an entry; a fresh "gw1" record plus
   "net2" reuses it; another "net1" returns -1, whichever gateway is named. After success the
   gateway record and the child belong to the registry. */
vkr_i32_t ike_config_add_ike_and_child(ike_cfg_t** pp_ike, child_cfg_t* p_child)
{
    peer_cfg_mgr_t* p_mgr = s_p_peer_cfg_mgr;
    vkr_hash_iter_t* p_entry;
    vkr_list_iter_t* p_peer_node;
    vkr_list_iter_t* p_child_node;
    vkr_i32_t rc = -1;
    if (p_mgr == NULL || pp_ike == NULL || *pp_ike == NULL || p_child == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "ike_config_add_ike_and_child input is null");
        return -1;
    }
    vkr_mutex_take(p_mgr->p_mutex, -1);
    /* Child names are unique across all gateways here. Checking first means a duplicate leaves
       both the caller's gateway record and the child untouched. */
    if (vkr_hash_lookup(p_mgr->p_child_name_to_child_hash, p_child->name) != NULL) {
        goto out;
    }
    p_entry = vkr_hash_lookup(p_mgr->p_ike_name_to_peer_hash, (*pp_ike)->name);
    if (p_entry != NULL) {
        p_peer_node = p_entry->p_data;
        /* The stored record wins: the caller's is deleted and its pointer redirected to the
           registered one. Settings in the new record that differ from the stored ones are dropped. */
        ike_cfg_delete(*pp_ike);
        *pp_ike = ((peer_cfg_t*)p_peer_node->p_data)->p_ike_cfg;
    } else {
        peer_cfg_t* p_peer = peer_cfg_new_by_ike_cfg(*pp_ike);
        if (p_peer == NULL) {
            goto out;
        }
        p_peer_node = vkr_list_append(p_mgr->p_peer_cfgs, p_peer);
        if (p_peer_node == NULL) {
            /* Detaches the gateway record so that deleting the wrapper does not touch it; on this
               failure it stays with the caller. */
            p_peer->p_ike_cfg = NULL;
            peer_cfg_delete(p_peer);
            goto out;
        }
        vkr_hash_add(p_mgr->p_ike_name_to_peer_hash, p_peer->p_ike_cfg->name, p_peer_node);
    }
    p_child_node = peer_cfg_add_one_child_cfg(p_peer_node->p_data, p_child);
    if (p_child_node != NULL) {
        ike_config_enter_child(p_mgr, p_peer_node, p_child_node);
        rc = 0;
    }
out:
    vkr_mutex_give(p_mgr->p_mutex);
    return rc;
}

/* Removes one child, and the whole gateway entry when that was its last. With children "net1" and
   "net2", deleting "net1" keeps the entry and deleting "net2" afterwards removes it together with
   its gateway name. Returns -1 for an unknown name. */
vkr_i32_t ike_config_delete_cfg_by_child_name(const vkr_i8_t* p_name)
{
    peer_cfg_mgr_t* p_mgr = s_p_peer_cfg_mgr;
    vkr_hash_iter_t* p_peer_entry;
    vkr_hash_iter_t* p_child_entry;
    vkr_list_iter_t* p_peer_node;
    vkr_list_iter_t* p_child_node;
    peer_cfg_t* p_peer;
    if (p_name == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "ike_config_del_child_cfg input is null");
        return -1;
    }
    if (p_mgr == NULL) {
        return -1;
    }
    vkr_mutex_take(p_mgr->p_mutex, -1);
    p_peer_entry = vkr_hash_lookup(p_mgr->p_child_name_to_peer_hash, p_name);
    p_child_entry = vkr_hash_lookup(p_mgr->p_child_name_to_child_hash, p_name);
    if (p_peer_entry == NULL || p_child_entry == NULL) {
        vkr_mutex_give(p_mgr->p_mutex);
        return -1;
    }
    /* Both nodes are read out of the table entries now, because the entries are deleted before the
       nodes are used. */
    p_peer_node = p_peer_entry->p_data;
    p_child_node = p_child_entry->p_data;
    p_peer = p_peer_node->p_data;
    /* The keys point at the child's name field, so the table entries leave before the child is
       deleted. */
    vkr_hash_iter_del(p_peer_entry);
    vkr_hash_iter_del(p_child_entry);
    {
        child_cfg_t* p_child = p_child_node->p_data;
        vkr_list_iter_del(p_child_node);
        child_cfg_delete(p_child);
    }
    /* An entry without children is not kept. Its gateway name leaves the table first, since that
       key lies in the record about to be deleted. */
    if (vkr_list_begin(p_peer->p_child_cfgs) == NULL) {
        vkr_hash_del(p_mgr->p_ike_name_to_peer_hash, p_peer->p_ike_cfg->name);
        vkr_list_iter_del(p_peer_node);
        peer_cfg_delete(p_peer);
    }
    vkr_mutex_give(p_mgr->p_mutex);
    return 0;
}

/* Removes a gateway entry with all its children and their policies. Only a NULL name is an error:
   an unknown name or an absent registry returns 0, as the entry is gone either way. */
vkr_i32_t ike_config_delete_peer_cfg_by_ike_name(const vkr_i8_t* p_name)
{
    peer_cfg_mgr_t* p_mgr = s_p_peer_cfg_mgr;
    vkr_hash_iter_t* p_entry;
    if (p_name == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "ike_config_del_peer_cfg input is null");
        return -1;
    }
    if (p_mgr == NULL) {
        return 0;
    }
    vkr_mutex_take(p_mgr->p_mutex, -1);
    p_entry = vkr_hash_lookup(p_mgr->p_ike_name_to_peer_hash, p_name);
    if (p_entry != NULL && strcmp(p_entry->p_key, p_name) == 0) {
        vkr_list_iter_t* p_node = p_entry->p_data;
        peer_cfg_t* p_peer = p_node->p_data;
        vkr_hash_iter_del(p_entry);
        /* Walks the entry's own child list, so children merged in from other gateway records are
           covered too. A missing child list skips the loop. */
        for (vkr_list_iter_t* it = p_peer->p_child_cfgs != NULL ? vkr_list_begin(p_peer->p_child_cfgs) : NULL;
             it != NULL; it = vkr_list_iter_next(it)) {
            child_cfg_t* p_child = it->p_data;
            vkr_hash_del(p_mgr->p_child_name_to_peer_hash, p_child->name);
            vkr_hash_del(p_mgr->p_child_name_to_child_hash, p_child->name);
            /* Policy removal reads both the gateway record and the child, so it has to run before
               peer_cfg_delete below. */
            delete_cfg_from_spd(p_peer->p_ike_cfg, p_child, DELETE_BOTH);
        }
        vkr_list_iter_del(p_node);
        peer_cfg_delete(p_peer);
    }
    vkr_mutex_give(p_mgr->p_mutex);
    return 0;
}

/* Finds a child and its gateway entry by child name and takes a reference on each, which the
   caller must give back. On -1 no reference is taken and the output pointers are left as they
   were. */
vkr_i32_t ike_config_get_cfg_by_child_name(const vkr_i8_t* p_name, peer_cfg_t** pp_peer, child_cfg_t** pp_child)
{
    peer_cfg_mgr_t* p_mgr = s_p_peer_cfg_mgr;
    vkr_hash_iter_t* p_peer_entry;
    vkr_hash_iter_t* p_child_entry;
    if (p_name == NULL || pp_peer == NULL || pp_child == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "ike_config_get_peer_cfg_by_name input is null");
        return -1;
    }
    if (p_mgr == NULL) {
        return -1;
    }
    vkr_mutex_take(p_mgr->p_mutex, -1);
    p_peer_entry = vkr_hash_lookup(p_mgr->p_child_name_to_peer_hash, p_name);
    p_child_entry = vkr_hash_lookup(p_mgr->p_child_name_to_child_hash, p_name);
    if (p_peer_entry == NULL || p_child_entry == NULL) {
        vkr_mutex_give(p_mgr->p_mutex);
        return -1;
    }
    *pp_peer = ((vkr_list_iter_t*)p_peer_entry->p_data)->p_data;
    *pp_child = ((vkr_list_iter_t*)p_child_entry->p_data)->p_data;
    /* The references are taken while the mutex is still held; after it is given, another thread
       could delete the records before they were counted. */
    peer_cfg_get_ref(*pp_peer);
    child_cfg_get_ref(*pp_child);
    vkr_mutex_give(p_mgr->p_mutex);
    return 0;
}

/* Finds the configuration behind a security policy: first the gateway entry by the policy's peers,
   then a child by its traffic selectors. On success the caller owns one reference on each result;
   otherwise the outputs stay unset. */
vkr_i32_t ike_config_get_cfg_by_sp(const secpolicy_t* p_sp, peer_cfg_t** pp_peer, child_cfg_t** pp_child)
{
    host_t local;
    host_t remote;
    peer_cfg_enumerator_t* p_enum;
    peer_cfg_t* p_peer = NULL;
    child_cfg_t* p_child = NULL;
    vkr_i32_t rc = -1;
    if (p_sp == NULL || pp_peer == NULL || pp_child == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "get cfg by sp input pointer is null");
        return -1;
    }
    sp_get_peers(p_sp, &local, &remote);
    /* Version 0 turns the version filter off. The enumerator borrows the two host variables, so
       they must live until it is deleted. */
    p_enum = ike_config_new_peer_cfg_enumerator(&local, &remote, 0);
    if (p_enum == NULL) {
        return -1;
    }
    /* only the first matching entry is examined */
    if (ike_config_enumerate_peer_cfg(p_enum, &p_peer)) {
        p_child = lookup_child_by_tss(p_sp->p_l_local_tss, p_sp->p_l_remote_tss, p_peer->p_child_cfgs);
        if (p_child == NULL) {
            IKE_TRACE(MODULE_CFG, LEVEL_INFO, "compare sp traffic_selector from cfg failed.");
        } else {
            /* References come before the enumerator is deleted, because that deletion gives the
               mutex that keeps the entry in place. */
            peer_cfg_get_ref(p_peer);
            child_cfg_get_ref(p_child);
            *pp_peer = p_peer;
            *pp_child = p_child;
            rc = 0;
        }
    }
    ike_config_delete_peer_cfg_enumerator(p_enum);
    return rc;
}

/* Returns the entry with a reference taken under the mutex, to be given back by the caller, or
   NULL when the name or the registry is absent. A gateway merged into another by address is not
   found under its own name. */
peer_cfg_t* ike_config_get_peer_cfg_by_ike_name(const vkr_i8_t* p_name)
{
    peer_cfg_mgr_t* p_mgr = s_p_peer_cfg_mgr;
    vkr_hash_iter_t* p_entry;
    peer_cfg_t* p_peer = NULL;
    if (p_name == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "ike_config_get_peer_cfg_by_name input is null");
        return NULL;
    }
    if (p_mgr == NULL) {
        return NULL;
    }
    vkr_mutex_take(p_mgr->p_mutex, -1);
    p_entry = vkr_hash_lookup(p_mgr->p_ike_name_to_peer_hash, p_name);
    if (p_entry != NULL) {
        p_peer = ((vkr_list_iter_t*)p_entry->p_data)->p_data;
        peer_cfg_get_ref(p_peer);
    }
    vkr_mutex_give(p_mgr->p_mutex);
    return p_peer;
}

/* Starts a search and, on success, returns with the mutex still held. Each enumerator therefore
   has to reach ike_config_delete_peer_cfg_enumerator, even when the search stops early. A NULL
   return means the mutex is not held and there is nothing to delete. */
peer_cfg_enumerator_t* ike_config_new_peer_cfg_enumerator(const host_t* p_local, const host_t* p_remote,
                                                          vkr_i32_t version)
{
    peer_cfg_mgr_t* p_mgr = s_p_peer_cfg_mgr;
    peer_cfg_enumerator_t* p_enum;
    if (p_mgr == NULL) {
        return NULL;
    }
    p_enum = vkr_calloc(1, sizeof(*p_enum));
    if (p_enum == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "vkr_calloc fail");
        return NULL;
    }
    vkr_mutex_take(p_mgr->p_mutex, -1);
    p_enum->p_list_enumerator = vkr_list_enumerator_new(p_mgr->p_peer_cfgs);
    if (p_enum->p_list_enumerator == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "vkr_list_enumerator_new fail");
        vkr_mutex_give(p_mgr->p_mutex);
        vkr_free(p_enum);
        return NULL;
    }
    /* The hosts are borrowed, not copied, and the cast only fits the member type. A NULL host
       places no limit on that side. */
    p_enum->p_local = (host_t*)p_local;
    p_enum->p_remote = (host_t*)p_remote;
    p_enum->version = version;
    return p_enum;
}

/* An all-zero configured address matches any host. */
static vkr_bool_t ike_config_addr_matches(const vkr_i8_t* p_text, const host_t* p_host)
{
    host_t* p_cfg_host;
    vkr_bool_t match;
    if (p_host == NULL) {
        return VKR_TRUE;
    }
    /* The port is given as 0 because only the IP part is compared. Text that yields no host
       matches nothing, unless the caller passed no host to compare. */
    p_cfg_host = host_new_from_string_and_port(p_text, 0);
    if (p_cfg_host == NULL) {
        return VKR_FALSE;
    }
    match = (host_is_anyaddr(p_cfg_host) || host_is_ip_equals(p_cfg_host, p_host)) ? VKR_TRUE : VKR_FALSE;
    host_delete(p_cfg_host);
    return match;
}

/* Steps to the next entry that fits version and both addresses, continuing where the previous call
   stopped. No reference is taken, so the result is borrowed under the mutex that the enumerator
   holds. */
vkr_bool_t ike_config_enumerate_peer_cfg(peer_cfg_enumerator_t* p_enum, peer_cfg_t** pp_peer)
{
    void* p_data = NULL;
    if (p_enum == NULL || pp_peer == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "ike_config_enumerate_peer_cfg is null");
        return VKR_FALSE;
    }
    if (p_enum->p_list_enumerator == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "vkr_list_enumerator_t is null");
        return VKR_FALSE;
    }
    while (vkr_list_enumerator_enumerate(p_enum->p_list_enumerator, VKR_TRUE, &p_data)) {
        peer_cfg_t* p_peer = p_data;
        const ike_cfg_t* p_ike = p_peer->p_ike_cfg;
        /* Entries are skipped only when both versions are set and differ. A search for 2 passes
           over an entry with 1 but considers one with 0; a search for 0 considers them all. */
        if (p_enum->version != 0 && p_ike->version != 0 && p_enum->version != p_ike->version) {
            continue;
        }
        if (ike_config_addr_matches(p_ike->p_local, p_enum->p_local) &&
            ike_config_addr_matches(p_ike->p_remote, p_enum->p_remote)) {
            *pp_peer = p_peer;
            return VKR_TRUE;
        }
    }
    return VKR_FALSE;
}

/* Ends a search and gives the mutex taken at its creation. The list enumerator is released first,
   while the list still cannot change. */
vkr_i32_t ike_config_delete_peer_cfg_enumerator(peer_cfg_enumerator_t* p_enum)
{
    if (p_enum == NULL) {
        return -1;
    }
    vkr_list_enumerator_delete(p_enum->p_list_enumerator);
    vkr_free(p_enum);
    if (s_p_peer_cfg_mgr != NULL) {
        vkr_mutex_give(s_p_peer_cfg_mgr->p_mutex);
    }
    return 0;
}

/* Picks the best entry for a host pair, preferring a configured remote address over a wildcard
   one. If wildcard entries A and B come before a specific C, the result is C; without C it is B,
   the last wildcard seen. NULL means no entry matched. */
peer_cfg_t* ike_config_get_matched_peer_cfg(const host_t* p_local, const host_t* p_remote, vkr_i32_t version)
{
    peer_cfg_enumerator_t* p_enum = ike_config_new_peer_cfg_enumerator(p_local, p_remote, version);
    peer_cfg_t* p_peer = NULL;
    peer_cfg_t* p_result = NULL;
    if (p_enum == NULL) {
        return NULL;
    }
    while (ike_config_enumerate_peer_cfg(p_enum, &p_peer)) {
        p_result = p_peer;
        /* A specific remote ends the search at once, so among several specific matches the first
           in list order wins. */
        if (!ike_cfg_addr_is_zero(p_peer->p_ike_cfg->p_remote)) {
            break;
        }
    }
    ike_config_delete_peer_cfg_enumerator(p_enum);
    return p_result;
}

static void ike_config_print_tss(const vkr_i8_t* p_label, vkr_list_t* p_tss)
{
    /* Starts as an empty string, so the trace still has valid text to print if nothing gets
       written for the list. */
    vkr_i8_t buf[512] = "";
    ts_list_string(p_tss, buf, sizeof(buf));
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "%s: %s", p_label, buf);
}

/* Traces each gateway with its proposals and children, holding the mutex throughout so that no
   entry vanishes during the walk. Returns -1 only when there is no registry. */
vkr_i32_t ike_config_print_cfg_info(void)
{
    peer_cfg_mgr_t* p_mgr = s_p_peer_cfg_mgr;
    if (p_mgr == NULL) {
        return -1;
    }
    IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "************************内存中ike、child信息***********************");
    vkr_mutex_take(p_mgr->p_mutex, -1);
    for (vkr_list_iter_t* it = vkr_list_begin(p_mgr->p_peer_cfgs); it != NULL; it = vkr_list_iter_next(it)) {
        peer_cfg_t* p_peer = it->p_data;
        ike_cfg_t* p_ike = p_peer->p_ike_cfg;
        IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "ike 名字    : %s", p_ike->name);
        IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "local       : %s", p_ike->p_local);
        IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "remote      : %s", p_ike->p_remote);
        IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "prop num    : %d", (vkr_i32_t)p_ike->ike_prop_set_cnt);
        if (p_ike->ike_prop_set_cnt > 0) {
            IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "proposal:enc-auth-lifetime");
        }
        /* A first set with encryption 7, authentication 2 and lifetime 3600 is traced as "prop
           -----0: 7-2-3600"; the numbers are the stored ones, not names. */
        for (vkr_u32_t i = 0; i < p_ike->ike_prop_set_cnt; i++) {
            IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "prop -----%d: %d-%d-%d", (vkr_i32_t)i, p_ike->ike_prop_set[i].enc_alg,
                      p_ike->ike_prop_set[i].auth_alg, (vkr_i32_t)p_ike->ike_prop_set[i].lifetime);
        }
        for (vkr_list_iter_t* c = p_peer->p_child_cfgs != NULL ? vkr_list_begin(p_peer->p_child_cfgs) : NULL;
             c != NULL; c = vkr_list_iter_next(c)) {
            child_cfg_t* p_child = c->p_data;
            IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "child 名字  : %s", p_child->name);
            ike_config_print_tss("child local ", p_child->p_local_tss);
            ike_config_print_tss("child remote", p_child->p_remote_tss);
            IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "mode        : %d", (vkr_i32_t)p_child->mode);
            IKE_TRACE(MODULE_CFG, LEVEL_DEBUG, "proto       : %d", (vkr_i32_t)p_child->proto);
        }
    }
    vkr_mutex_give(p_mgr->p_mutex);
    return 0;
}
