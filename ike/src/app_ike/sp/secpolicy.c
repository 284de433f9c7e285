/*
 * Creates, counts and frees security policies and groups them in pairs. A policy starts with one
 * reference; sp_get_ref adds one and sp_put_ref drops one without freeing anything, so a holder
 * that may be the last lets go through sp_delete, which also gives back the reqid.
 * sp_new_set_param builds on sp_new and fills in identifier, addresses, selectors and reqids,
 * undoing everything if a step fails. The getters for selectors hand out the policy's own lists,
 * so their callers need a reference for as long as they use them.
 */
#include "app_ike/sp/secpolicy.h"

#include "app_ike/kernel/kernel_interface.h"
#include "base/atomics.h"
#include "pal/vkr_debug.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"

#include <string.h>

/* The assertion names p_sp and not the macro's argument, so a function using this needs a variable
   of that name. An empty second argument gives the plain return of a void function. */
#define SP_REQUIRE(p, ret)                        \
    do {                                          \
        if ((p) == NULL) {                        \
            VKR_ASSERT_NOT_NULL(p_sp, __func__);  \
            return ret;                           \
        }                                         \
    } while (0)

secpolicy_t* sp_new(void)
{
    secpolicy_t* p_sp = vkr_calloc(1, sizeof(*p_sp));
    if (p_sp == NULL) {
        return NULL;
    }
    p_sp->p_l_local_tss = vkr_list_new(2);
    p_sp->p_l_remote_tss = vkr_list_new(2);
    /* One list may exist without the other, so each is tested before it is deleted. */
    if (p_sp->p_l_local_tss == NULL || p_sp->p_l_remote_tss == NULL) {
        if (p_sp->p_l_local_tss != NULL) {
            vkr_list_delete(p_sp->p_l_local_tss);
        }
        if (p_sp->p_l_remote_tss != NULL) {
            vkr_list_delete(p_sp->p_l_remote_tss);
        }
        vkr_free(p_sp);
        return NULL;
    }
    p_sp->refcount = 1;
    return p_sp;
}

/* Frees the record and its selectors without touching reqids. */
static void sp_free(secpolicy_t* p_sp)
{
    ts_list_delete(p_sp->p_l_local_tss);
    ts_list_delete(p_sp->p_l_remote_tss);
    vkr_free(p_sp);
}

static vkr_bool_t sp_has_ah(ipsec_protocol_x_e proto)
{
    return (proto == PROTO_X_AH || proto == PROTO_X_AHESP) ? VKR_TRUE : VKR_FALSE;
}

static vkr_bool_t sp_has_esp(ipsec_protocol_x_e proto)
{
    return (proto == PROTO_X_ESP || proto == PROTO_X_AHESP) ? VKR_TRUE : VKR_FALSE;
}

secpolicy_t* sp_new_set_param(vkr_u32_t spid, vkr_u32_t priority, vkr_i16_t dir, const host_t* p_remote_addr,
                              const host_t* p_local_addr, vkr_list_t* p_remote_tss, vkr_list_t* p_local_tss,
                              vkr_u16_t ul_proto, policy_active_e encap_policy, ipsec_mode_e encap_mode,
                              ipsec_protocol_x_e encap_x_proto, vkr_u32_t reqlevel, vkr_bool_t gen_reqid,
                              vkr_u32_t reqid_esp, vkr_u32_t reqid_ah)
{
    secpolicy_t* p_sp = sp_new();
    if (p_sp == NULL) {
        return NULL;
    }
    /* An spid of 0 asks for a generated identifier. If the generator also answers 0, no identifier
       was free and the policy is not created. */
    if (spid == 0 && (spid = sp_gen_uniqueid()) == 0) {
        sp_free(p_sp);
        return NULL;
    }
    p_sp->sp_uniqueid = spid;
    p_sp->priority = priority;
    if (p_local_addr != NULL) {
        p_sp->local_addr = *p_local_addr;
    }
    if (p_remote_addr != NULL) {
        p_sp->remote_addr = *p_remote_addr;
    }
    /* The selectors go into the lists made by sp_new. A null list is allowed and leaves the
       policy's own list empty. */
    if ((p_remote_tss != NULL && ts_list_clonedata(p_remote_tss, p_sp->p_l_remote_tss) != 0) ||
        (p_local_tss != NULL && ts_list_clonedata(p_local_tss, p_sp->p_l_local_tss) != 0)) {
        sp_free(p_sp);
        return NULL;
    }
    p_sp->ul_proto = ul_proto;
    p_sp->dir = dir;
    p_sp->encap_policy = encap_policy;
    p_sp->encap_mode = encap_mode;
    p_sp->encap_x_proto = encap_x_proto;
    p_sp->reqlevel = reqlevel;
    /* At other levels both reqids stay 0 from the zeroed allocation, whatever the caller passed. */
    if (reqlevel == IPSEC_LEVEL_UNIQUE) {
        if (gen_reqid) {
            vkr_u32_t reqid = ike_kernel_reqid_hash_add();
            if (reqid == 0) {
                /* No reqid was obtained, so the record is freed directly; sp_delete would try to
                   give one back. */
                sp_free(p_sp);
                return NULL;
            }
            reqid_ah = reqid;
            reqid_esp = reqid;
        }
        /* One generated value serves both protocols. If it is 7, PROTO_X_AHESP stores 7 in both
           fields, while PROTO_X_ESP leaves reqid_ah at 0 and stores 7 in reqid_esp. */
        p_sp->reqid_ah = sp_has_ah(encap_x_proto) ? reqid_ah : 0;
        p_sp->reqid_esp = sp_has_esp(encap_x_proto) ? reqid_esp : 0;
    }
    return p_sp;
}

void sp_delete(secpolicy_t* p_sp)
{
    /* Null is accepted, which lets sp_pair_delete pass members that were not set. While other
       references remain, the call drops one and stops here. */
    if (p_sp == NULL || !sp_put_ref(p_sp)) {
        return;
    }
    /* The AH value is preferred and the ESP value used if there is none, so a generated reqid
       shared by both is given back once. */
    ike_kernel_reqid_hash_del(p_sp->reqid_ah != 0 ? p_sp->reqid_ah : p_sp->reqid_esp);
    IKE_TRACE(MODULE_SPD, LEVEL_DEBUG, "sp delete done:%u", p_sp->sp_uniqueid);
    sp_free(p_sp);
}

vkr_u32_t sp_get_ref(secpolicy_t* p_sp)
{
    vkr_u32_t n;
    SP_REQUIRE(p_sp, 0);
    /* Returns the count after the increment: the first extra reference to a new policy gives 2,
       logged as 1 before and 2 after. */
    n = reference_get(&p_sp->refcount);
    IKE_TRACE(MODULE_SPD, LEVEL_DEBUG, "sp id:%u sp_get_ref before: %u", p_sp->sp_uniqueid, n - 1);
    IKE_TRACE(MODULE_SPD, LEVEL_DEBUG, "sp id:%u sp_get_ref after: %u", p_sp->sp_uniqueid, n);
    return n;
}

vkr_bool_t sp_put_ref(secpolicy_t* p_sp)
{
    vkr_u32_t left;
    vkr_u32_t id;
    SP_REQUIRE(p_sp, VKR_FALSE);
    /* another holder may free the policy as soon as this one lets go */
    id = p_sp->sp_uniqueid;
    left = reference_drop(&p_sp->refcount);
    IKE_TRACE(MODULE_SPD, LEVEL_DEBUG, "sp id:%u sp_put_ref before: %u", id, left + 1);
    IKE_TRACE(MODULE_SPD, LEVEL_DEBUG, "sp id:%u sp_put_ref after: %u", id, left);
    /* True tells the caller that it held the last reference and that freeing is now up to it, as
       in sp_delete. */
    return left == 0 ? VKR_TRUE : VKR_FALSE;
}

vkr_u32_t sp_get_cur(secpolicy_t* p_sp)
{
    SP_REQUIRE(p_sp, 0);
    return reference_cur(&p_sp->refcount);
}

/* Sets the mark and nothing else: no reference is dropped and the policy stays usable by its
   holders. */
void sp_set_mark_delete(secpolicy_t* p_sp)
{
    SP_REQUIRE(p_sp, );
    p_sp->deleteFlag = VKR_TRUE;
}

vkr_bool_t sp_get_mark_delete(const secpolicy_t* p_sp)
{
    SP_REQUIRE(p_sp, VKR_FALSE);
    return p_sp->deleteFlag;
}

/* The counter is shared by all callers and raised before use, so the first identifier tried is 2.
   After 0xFFFFFFFF it wraps to 0, which is skipped because 0 means failure here and "generate one"
   in sp_new_set_param. */
vkr_u32_t sp_gen_uniqueid(void)
{
    static vkr_u32_t s_counter = 1;
    /* The loop variable has 64 bits because the limit of 2^32 does not fit in 32; with a narrower
       one the loop would not end when all identifiers are taken. */
    for (vkr_u64_t tries = 0; tries < ((vkr_u64_t)1 << 32); tries++) {
        vkr_u32_t id = reference_get(&s_counter);
        secpolicy_t* p_found;
        if (id == 0) {
            continue;
        }
        p_found = sp_lookup_by_uniqueid(id);
        if (p_found == NULL) {
            return id;
        }
        /* Gives back the reference that came with the lookup, without which the policy found could
           not be freed later. */
        sp_put_ref(p_found);
    }
    IKE_TRACE(MODULE_SPD, LEVEL_ERROR, "the count of sp is touching the upper limit.");
    return 0;
}

vkr_u32_t sp_get_uniqueid(const secpolicy_t* p_sp)
{
    SP_REQUIRE(p_sp, 0);
    return p_sp->sp_uniqueid;
}

void sp_set_spdid(secpolicy_t* p_sp, vkr_u32_t spd_id)
{
    SP_REQUIRE(p_sp, );
    p_sp->spd_id = spd_id;
}

vkr_u32_t sp_get_spdid(const secpolicy_t* p_sp)
{
    /* Null is an ordinary input here and answers 0xFFFFFFFF without the assertion the other
       getters raise. */
    return p_sp != NULL ? p_sp->spd_id : 0xFFFFFFFFu;
}

vkr_i16_t sp_get_dir(const secpolicy_t* p_sp)
{
    SP_REQUIRE(p_sp, 0);
    return p_sp->dir;
}

vkr_list_t* sp_get_local_tss(const secpolicy_t* p_sp)
{
    SP_REQUIRE(p_sp, NULL);
    return p_sp->p_l_local_tss;
}

vkr_list_t* sp_get_remote_tss(const secpolicy_t* p_sp)
{
    SP_REQUIRE(p_sp, NULL);
    return p_sp->p_l_remote_tss;
}

/* Either output may be null if the caller needs one address. With a null policy neither is
   written. */
vkr_i32_t sp_get_peers(const secpolicy_t* p_sp, host_t* p_local, host_t* p_remote)
{
    SP_REQUIRE(p_sp, -1);
    if (p_local != NULL) {
        *p_local = p_sp->local_addr;
    }
    if (p_remote != NULL) {
        *p_remote = p_sp->remote_addr;
    }
    return 0;
}

secpolicy_pair_t* sp_pair_new(vkr_u32_t num)
{
    /* All pairs lie in one zeroed block, so members not yet filled in are null and sp_pair_delete
       can skip them. */
    return num != 0 ? vkr_calloc(num, sizeof(secpolicy_pair_t)) : NULL;
}

void sp_pair_delete(secpolicy_pair_t* p_pair)
{
    if (p_pair == NULL) {
        return;
    }
    /* Drops the pair's reference on each policy; one that is still held elsewhere outlives the
       pair. */
    sp_delete(p_pair->p_sp_out);
    sp_delete(p_pair->p_sp_in);
    sp_delete(p_pair->p_sp_fwd);
    vkr_free(p_pair);
}
