/* Plain accessors, copies, triple lists and the printed line of a policy. */
#include "app_ike/kernel/kernel_interface.h"
#include "app_ike/sp/secpolicy.h"
#include "pal/vkr_debug.h"
#include "pal/vkr_mem.h"

#include <arpa/inet.h>
#include <stdio.h>

/* Reads, changes, copies and prints single policies without touching the database or its lock.
   Nearly every function starts with this check, which reports a NULL policy and returns a neutral
   value, so the setters and getters need no error path of their own. The macro tests a variable
   literally called p_sp, so a function using it must name its parameter that way, and void
   functions pass an empty argument. Setters write straight into the policy; direction, addresses,
   selectors and unique id are also copied into database keys, so they have to be final before
   sp_insert. */
#define SP_ACCESS_REQUIRE(ret)                      \
    do {                                            \
        if (p_sp == NULL) {                         \
            VKR_ASSERT_NOT_NULL(p_sp, __func__);    \
            return ret;                             \
        }                                           \
    } while (0)

/* Starts from a fresh sp_new policy, overwrites it with the whole source struct, then restores
   what must not be shared: the two list pointers and the count. The unique id stays equal to the
   source's; sp_set_uniqueid gives the copy one of its own. */
secpolicy_t* sp_clone(const secpolicy_t* p_sp)
{
    secpolicy_t* p_copy;
    SP_ACCESS_REQUIRE(NULL);
    p_copy = sp_new();
    if (p_copy == NULL) {
        return NULL;
    }
    {
        /* Saved before the struct copy, which would otherwise leave both policies pointing at the
           source's lists and lose the new ones. */
        vkr_list_t* p_local = p_copy->p_l_local_tss;
        vkr_list_t* p_remote = p_copy->p_l_remote_tss;
        *p_copy = *p_sp;
        p_copy->p_l_local_tss = p_local;
        p_copy->p_l_remote_tss = p_remote;
        /* The copied count speaks for the holders of the source; the clone has just one, the
           caller. */
        p_copy->refcount = 1;
    }
    if (ts_list_clonedata(p_sp->p_l_local_tss, p_copy->p_l_local_tss) != 0 ||
        ts_list_clonedata(p_sp->p_l_remote_tss, p_copy->p_l_remote_tss) != 0) {
        /* no reqid use was taken for the copy */
        p_copy->reqid_ah = 0;
        p_copy->reqid_esp = 0;
        sp_delete(p_copy);
        return NULL;
    }
    return p_copy;
}

/* Draws a fresh id; 0 means none could be had, and the policy then keeps its old id. */
vkr_i32_t sp_set_uniqueid(secpolicy_t* p_sp)
{
    vkr_u32_t id;
    SP_ACCESS_REQUIRE(-1);
    id = sp_gen_uniqueid();
    if (id == 0) {
        return -1;
    }
    p_sp->sp_uniqueid = id;
    return 0;
}

vkr_u32_t sp_gen_reqid(void)
{
    return ike_kernel_reqid_hash_add();
}

/* The level is stored before any id is drawn, so it has changed even when -1 comes back. Levels
   other than IPSEC_LEVEL_UNIQUE leave both reqids as they were. */
vkr_i32_t sp_set_reqlevel(secpolicy_t* p_sp, vkr_u32_t level)
{
    SP_ACCESS_REQUIRE(-1);
    p_sp->reqlevel = level;
    if (level == IPSEC_LEVEL_UNIQUE) {
        p_sp->reqid_ah = sp_gen_reqid();
        p_sp->reqid_esp = sp_gen_reqid();
        if (p_sp->reqid_ah == 0 || p_sp->reqid_esp == 0) {
            return -1;
        }
    }
    return 0;
}

vkr_u32_t sp_get_reqlevel(const secpolicy_t* p_sp)
{
    SP_ACCESS_REQUIRE(0);
    return p_sp->reqlevel;
}

vkr_u32_t sp_get_reqid_ah(const secpolicy_t* p_sp)
{
    SP_ACCESS_REQUIRE(0);
    return p_sp->reqid_ah;
}

vkr_u32_t sp_get_reqid_esp(const secpolicy_t* p_sp)
{
    SP_ACCESS_REQUIRE(0);
    return p_sp->reqid_esp;
}

void sp_set_priority(secpolicy_t* p_sp, vkr_u32_t priority)
{
    SP_ACCESS_REQUIRE();
    p_sp->priority = priority;
}

vkr_u32_t sp_get_priority(const secpolicy_t* p_sp)
{
    SP_ACCESS_REQUIRE(0);
    return p_sp->priority;
}

/* A NULL address means "leave that side alone", so one end can be changed by itself; passing two
   NULLs succeeds and changes nothing. */
vkr_i32_t sp_set_peers(secpolicy_t* p_sp, const host_t* p_local, const host_t* p_remote)
{
    SP_ACCESS_REQUIRE(-1);
    if (p_local != NULL) {
        p_sp->local_addr = *p_local;
    }
    if (p_remote != NULL) {
        p_sp->remote_addr = *p_remote;
    }
    return 0;
}

void sp_set_local_addr(secpolicy_t* p_sp, const host_t* p_addr)
{
    SP_ACCESS_REQUIRE();
    if (p_addr != NULL) {
        p_sp->local_addr = *p_addr;
    }
}

void sp_set_remote_addr(secpolicy_t* p_sp, const host_t* p_addr)
{
    SP_ACCESS_REQUIRE();
    if (p_addr != NULL) {
        p_sp->remote_addr = *p_addr;
    }
}

/* Returns the address by value, so it stays valid after the policy is gone; a NULL policy yields
   an all-zero host. */
host_t sp_get_local_addr(const secpolicy_t* p_sp)
{
    host_t none = {0};
    SP_ACCESS_REQUIRE(none);
    return p_sp->local_addr;
}

host_t sp_get_remote_addr(const secpolicy_t* p_sp)
{
    host_t none = {0};
    SP_ACCESS_REQUIRE(none);
    return p_sp->remote_addr;
}

/* Empties the target, then copies p_from into it; NULL just empties it. The caller keeps its own
   list. */
static vkr_i32_t sp_replace_tss(vkr_list_t* p_target, vkr_list_t* p_from)
{
    /* Clearing comes first, so p_from must not be the target list itself: it would be empty before
       the copy. If copying fails, the former selectors are already gone. */
    ts_list_cleardata(p_target);
    return p_from != NULL ? ts_list_clonedata(p_from, p_target) : 0;
}

vkr_i32_t sp_set_local_tss(secpolicy_t* p_sp, vkr_list_t* p_tss)
{
    SP_ACCESS_REQUIRE(-1);
    return sp_replace_tss(p_sp->p_l_local_tss, p_tss);
}

vkr_i32_t sp_set_remote_tss(secpolicy_t* p_sp, vkr_list_t* p_tss)
{
    SP_ACCESS_REQUIRE(-1);
    return sp_replace_tss(p_sp->p_l_remote_tss, p_tss);
}

void sp_set_proto(secpolicy_t* p_sp, vkr_u16_t proto)
{
    SP_ACCESS_REQUIRE();
    p_sp->ul_proto = proto;
}

vkr_u16_t sp_get_proto(const secpolicy_t* p_sp)
{
    SP_ACCESS_REQUIRE(0);
    return p_sp->ul_proto;
}

/* Direction is part of the selector key. sp_remove rebuilds that key from the current fields, so a
   change made after sp_insert would keep it from finding the stored entry. */
void sp_set_dir(secpolicy_t* p_sp, vkr_i16_t dir)
{
    SP_ACCESS_REQUIRE();
    p_sp->dir = dir;
}

void sp_set_encap_policy(secpolicy_t* p_sp, policy_active_e policy)
{
    SP_ACCESS_REQUIRE();
    p_sp->encap_policy = policy;
}

/* A NULL policy reads as POLICY_DROP, the restrictive answer. */
policy_active_e sp_get_encap_policy(const secpolicy_t* p_sp)
{
    SP_ACCESS_REQUIRE(POLICY_DROP);
    return p_sp->encap_policy;
}

void sp_set_encap_mode(secpolicy_t* p_sp, ipsec_mode_e mode)
{
    SP_ACCESS_REQUIRE();
    p_sp->encap_mode = mode;
}

ipsec_mode_e sp_get_encap_mode(const secpolicy_t* p_sp)
{
    SP_ACCESS_REQUIRE(MODE_NONE);
    return p_sp->encap_mode;
}

void sp_set_encap_x_proto(secpolicy_t* p_sp, ipsec_protocol_x_e proto)
{
    SP_ACCESS_REQUIRE();
    p_sp->encap_x_proto = proto;
}

ipsec_protocol_x_e sp_get_encap_x_proto(const secpolicy_t* p_sp)
{
    SP_ACCESS_REQUIRE(PROTO_X_NONE);
    return p_sp->encap_x_proto;
}

/* Takes the first node off until none is left, which avoids stepping on from a node that has just
   been deleted. The list itself stays usable. */
void sp_pair_list_clear_data(vkr_list_t* p_list)
{
    if (p_list == NULL) {
        return;
    }
    while (vkr_list_begin(p_list) != NULL) {
        vkr_list_iter_t* p_node = vkr_list_begin(p_list);
        /* Fetched while the node still exists; the pair is deleted only after its node has left
           the list. */
        secpolicy_pair_t* p_pair = p_node->p_data;
        vkr_list_iter_del(p_node);
        sp_pair_delete(p_pair);
    }
}

void sp_pair_list_delete(vkr_list_t* p_list)
{
    if (p_list != NULL) {
        sp_pair_list_clear_data(p_list);
        vkr_list_delete(p_list);
    }
}

/* Names the IP protocol numbers 1, 6 and 17; 0 stands for no restriction. */
static const vkr_i8_t* sp_proto_name(vkr_u16_t proto)
{
    switch (proto) {
    case 0:
        return "any";
    case 1:
        return "ICMP";
    case 6:
        return "TCP";
    case 17:
        return "UDP";
    default:
        return "other";
    }
}

static const vkr_i8_t* sp_dir_name(vkr_i16_t dir)
{
    return dir == SP_DIR_IN ? "IN" : dir == SP_DIR_OUT ? "OUT" : dir == SP_DIR_FWD ? "FWD" : "ANY";
}

/* Shows only the first selector of each list, so a policy with several prints as if it had one. An
   empty list on either side gives -1. */
vkr_i32_t sp_print(const secpolicy_t* p_sp)
{
    vkr_i8_t local[INET6_ADDRSTRLEN] = "";
    vkr_i8_t remote[INET6_ADDRSTRLEN] = "";
    vkr_i8_t l_net[INET6_ADDRSTRLEN] = "";
    vkr_i8_t r_net[INET6_ADDRSTRLEN] = "";
    const traffic_selector_t* p_l;
    const traffic_selector_t* p_r;
    SP_ACCESS_REQUIRE(-1);
    if ((p_l = ts_list_first(p_sp->p_l_local_tss)) == NULL) {
        printf("invalid VPN local ts.\n");
        return -1;
    }
    if ((p_r = ts_list_first(p_sp->p_l_remote_tss)) == NULL) {
        printf("invalid VPN remote ts.\n");
        return -1;
    }
    /* The line below reads the IPv4 bytes of the selectors, so a policy whose local selector or
       local address is IPv6 stops here, still with success. */
    if (p_l->family == AF_INET6 || host_get_family(&p_sp->local_addr) == AF_INET6) {
        printf("ipv6, print nothing\n");
        return 0;
    }
    host_ip_string(&p_sp->local_addr, local, sizeof(local));
    host_ip_string(&p_sp->remote_addr, remote, sizeof(remote));
    inet_ntop(AF_INET, p_l->from_ip.from4, l_net, sizeof(l_net));
    inet_ntop(AF_INET, p_r->from_ip.from4, r_net, sizeof(r_net));
    printf("sp %u: %s-%s,  %s/%u[%u-%u]-%s/%u[%u-%u]  %s, reqid_ah %u, reqid_esp %u, dir %s, prio %u\n",
           p_sp->sp_uniqueid, local, remote, l_net, p_l->netbits, p_l->from_port, p_l->to_port, r_net, p_r->netbits,
           p_r->from_port, p_r->to_port, sp_proto_name(p_sp->ul_proto), p_sp->reqid_ah, p_sp->reqid_esp,
           sp_dir_name(p_sp->dir), p_sp->priority);
    return 0;
}
