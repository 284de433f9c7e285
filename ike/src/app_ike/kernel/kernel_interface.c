/*
 * Routes kernel operations to one bound kernel_interface_t and hands out reqids from a table
 * guarded by a mutex. ike_kernel_if_register has to run before ike_kernel_init_th, which builds
 * the reqid table and then starts the bound interface. An operation whose slot is empty, or that
 * comes before any interface is bound, returns -1. A reqid is created with a use count that
 * ike_kernel_reqid_hash_del lowers one call at a time until the number is free again.
 */
#include "app_ike/kernel/kernel_interface.h"

#include "app_ike/crypto/crypto.h"
#include "app_ike/crypto/alg/ike_crypto_sync.h"
#include "app_ike/kernel/dynamic/kernel_dynamic.h"
#include "pal/vkr_hash.h"
#include "pal/vkr_lock.h"
#include "trace/ike_debug.h"

#include <stdint.h>

#define KERNEL_REQID_HASH_SIZE 20000
/* A new reqid serves the three policies of one triple. */
#define KERNEL_REQID_USES 3

/* Stays bound after ike_kernel_final, which clears only the reqid state. */
static const kernel_interface_t* s_p_kernel_if_ops = NULL;
/* Keys are the reqids themselves and the data are the remaining use counts, both stored as
   pointer-sized integers. Neither may be dereferenced or freed. */
static vkr_hash_t* s_p_reqid_hash = NULL;
static vkr_mutex_t* s_p_reqid_mutex = NULL;
/* The last number tried, not the next one: it is raised before use, so the first reqid after init
   is 1. */
static vkr_u32_t s_reqid_counter = 0;

static vkr_u32_t reqid_hash(const void* p_key)
{
    /* The key is a number in pointer form, so casting it back already gives the hash value. */
    return (vkr_u32_t)(uintptr_t)p_key;
}

static vkr_i32_t reqid_compare(const void* p_a, const void* p_b)
{
    return p_a == p_b ? 0 : 1;
}

static const vkr_hash_ops_t s_reqid_ops = {reqid_hash, reqid_compare, NULL, NULL, NULL, NULL};

vkr_result_t ike_kernel_if_register(void)
{
    s_p_kernel_if_ops = kernel_dynamic_get_interface();
    return 0;
}

vkr_result_t ike_kernel_init_th(void)
{
    s_p_reqid_hash = vkr_hash_new(KERNEL_REQID_HASH_SIZE, &s_reqid_ops);
    if (s_p_reqid_hash == NULL) {
        IKE_TRACE(MODULE_KNL, LEVEL_ERROR, "new reqid hash error");
        return -1;
    }
    s_p_reqid_mutex = vkr_mutex_new();
    if (s_p_reqid_mutex == NULL) {
        IKE_TRACE(MODULE_KNL, LEVEL_ERROR, "new reqid mutex error");
        /* Undoing the hash keeps the pair consistent: after a failed mutex creation neither object
           is left, and reqid requests see a missing table. */
        vkr_hash_delete(s_p_reqid_hash);
        s_p_reqid_hash = NULL;
        return -1;
    }
    s_reqid_counter = 0;
    if (s_p_kernel_if_ops == NULL || s_p_kernel_if_ops->kernel_ipsec_init_th == NULL) {
        return -1;
    }
    return s_p_kernel_if_ops->kernel_ipsec_init_th();
}

/* Deletes the mutex itself, so no other thread may still be requesting or releasing reqids.
   Clearing both pointers makes a second call skip them and turns later reqid calls into no-ops. */
vkr_result_t ike_kernel_final(void)
{
    if (s_p_reqid_hash != NULL) {
        vkr_hash_delete(s_p_reqid_hash);
        s_p_reqid_hash = NULL;
    }
    if (s_p_reqid_mutex != NULL) {
        vkr_mutex_delete(s_p_reqid_mutex);
        s_p_reqid_mutex = NULL;
    }
    if (s_p_kernel_if_ops == NULL || s_p_kernel_if_ops->kernel_ipsec_final == NULL) {
        return -1;
    }
    return s_p_kernel_if_ops->kernel_ipsec_final();
}

/* Each call-through returns the bound slot's result, or -1 for a missing slot. */
#define KERNEL_CALL(slot, ...)                                                          \
    ((s_p_kernel_if_ops == NULL || s_p_kernel_if_ops->slot == NULL) ? -1                \
                                                                    : s_p_kernel_if_ops->slot(__VA_ARGS__))

vkr_result_t ike_kernel_init_bh(void)
{
    /* Written out by hand because KERNEL_CALL expects at least one argument after the slot name,
       and this slot takes none. */
    return (s_p_kernel_if_ops == NULL || s_p_kernel_if_ops->kernel_ipsec_init_bh == NULL)
               ? -1
               : s_p_kernel_if_ops->kernel_ipsec_init_bh();
}

/* Keys never reach the trace: only their SM3 digests. */
static void ike_kernel_print_key(const vkr_i8_t* p_fmt, crypto_type_e type, vkr_u32_t alg, vchar_t key)
{
    vkr_u8_t digest[64];
    /* Goes in as the capacity of the buffer and comes back as the length of the digest, which the
       dump below relies on. */
    vkr_i32_t digest_len = (vkr_i32_t)sizeof(digest);
    /* With an empty key or a failed hash nothing is printed at all, so there is no path on which
       the raw key bytes are dumped instead. */
    if (key.p_data == NULL || key.len == 0 ||
        ike_hash_get_hash(20, key.p_data, (vkr_i32_t)key.len, digest, &digest_len) != 0) {
        return;
    }
    ike_debug_dump(MODULE_KNL, LEVEL_DEBUG, __FILE__, __LINE__, __func__, digest, (vkr_u32_t)digest_len, p_fmt,
                   crypto_algorithm_id_to_name(type, (vkr_i32_t)alg), (vkr_u32_t)key.len);
}

static void ike_kernel_print_sa_args(const kernel_send_sa_args_t* p_args)
{
    vkr_i8_t pair[2 * HOST_STRING_SIZE + 2] = "";
    host_pair_string(p_args->p_src_addr, p_args->p_dst_addr, pair, sizeof(pair));
    IKE_TRACE(MODULE_KNL, LEVEL_DEBUG, "封装协议: %u", (vkr_u32_t)p_args->encap_proto);
    IKE_TRACE(MODULE_KNL, LEVEL_DEBUG, "封装模式: %u", (vkr_u32_t)p_args->encap_mode);
    IKE_TRACE(MODULE_KNL, LEVEL_DEBUG, "隧道地址: %s", pair);
    IKE_TRACE(MODULE_KNL, LEVEL_DEBUG, "SP_ID: %u", p_args->sp_policy_id);
    IKE_TRACE(MODULE_KNL, LEVEL_DEBUG, "SPI: %u", p_args->spi);
    IKE_TRACE(MODULE_KNL, LEVEL_DEBUG, "REQID: %u", p_args->reqid);
    IKE_TRACE(MODULE_KNL, LEVEL_DEBUG, "抗重放窗口: %u", p_args->replay_window);
    ike_kernel_print_key("加密算法: %s 密钥长度: %u", CRYPTO_CRYPTER, p_args->enc_alg, p_args->enc_key);
    ike_kernel_print_key("HMAC算法: %s 密钥长度: %u", CRYPTO_SIGNER, p_args->auth_alg, p_args->auth_key);
}

static void ike_kernel_print_sp_args(const secpolicy_t* p_sp)
{
    vkr_i8_t pair[2 * HOST_STRING_SIZE + 2] = "";
    vkr_i8_t tss[512] = "";
    host_pair_string(&p_sp->local_addr, &p_sp->remote_addr, pair, sizeof(pair));
    ts_list_pair_string(p_sp->p_l_local_tss, p_sp->p_l_remote_tss, tss, sizeof(tss));
    IKE_TRACE(MODULE_KNL, LEVEL_DEBUG, "SP序列号: %u", p_sp->sp_uniqueid);
    IKE_TRACE(MODULE_KNL, LEVEL_DEBUG, "SP优先级: %u", p_sp->priority);
    IKE_TRACE(MODULE_KNL, LEVEL_DEBUG, "策略方向: %u", (vkr_u32_t)p_sp->dir);
    IKE_TRACE(MODULE_KNL, LEVEL_DEBUG, "隧道地址: %s", pair);
    IKE_TRACE(MODULE_KNL, LEVEL_DEBUG, "保护子网: %s", tss);
    IKE_TRACE(MODULE_KNL, LEVEL_DEBUG, "保护协议: %u", (vkr_u32_t)p_sp->ul_proto);
    IKE_TRACE(MODULE_KNL, LEVEL_DEBUG, "封装策略: %u", (vkr_u32_t)p_sp->encap_policy);
    IKE_TRACE(MODULE_KNL, LEVEL_DEBUG, "封装模式: %u", (vkr_u32_t)p_sp->encap_mode);
    IKE_TRACE(MODULE_KNL, LEVEL_DEBUG, "封装协议: %u", (vkr_u32_t)p_sp->encap_x_proto);
    IKE_TRACE(MODULE_KNL, LEVEL_DEBUG, "请求等级: %u", p_sp->reqlevel);
    IKE_TRACE(MODULE_KNL, LEVEL_DEBUG, "reqid_esp: %u", p_sp->reqid_esp);
    IKE_TRACE(MODULE_KNL, LEVEL_DEBUG, "reqid_ah: %u", p_sp->reqid_ah);
}

vkr_result_t ike_kernel_add_sa(kernel_send_sa_args_t* p_args)
{
    /* A NULL argument skips only the trace and is still forwarded, leaving the answer to the bound
       slot; kernel_dynamic_add_sa, for one, returns -1 for it. */
    if (p_args != NULL) {
        ike_kernel_print_sa_args(p_args);
    }
    return KERNEL_CALL(kernel_ipsec_add_sa, p_args);
}

vkr_result_t ike_kernel_update_sa(kernel_send_sa_args_t* p_args)
{
    /* With the interface from kernel_dynamic_get_interface bound, this returns 0 without reaching
       the host. */
    return KERNEL_CALL(kernel_ipsec_update_sa, p_args);
}

vkr_result_t ike_kernel_delete_sa(kernel_send_sa_args_t* p_args)
{
    return KERNEL_CALL(kernel_ipsec_delete_sa, p_args);
}

vkr_result_t ike_kernel_dump_sas(ipsec_protocol_e proto)
{
    return KERNEL_CALL(kernel_ipsec_dump_sas, proto);
}

vkr_result_t ike_kernel_flush_sas(ipsec_protocol_e proto)
{
    return KERNEL_CALL(kernel_ipsec_flush_sas, proto);
}

vkr_result_t ike_kernel_add_sp(secpolicy_t* p_sp, vkr_u32_t seq)
{
    IKE_TRACE(MODULE_KNL, LEVEL_DEBUG, "添加SP");
    if (p_sp != NULL) {
        ike_kernel_print_sp_args(p_sp);
    }
    return KERNEL_CALL(kernel_ipsec_add_sp, p_sp, seq);
}

vkr_result_t ike_kernel_update_sp(secpolicy_t* p_sp, vkr_u32_t seq)
{
    return KERNEL_CALL(kernel_ipsec_update_sp, p_sp, seq);
}

vkr_result_t ike_kernel_delete_sp(kernel_ipsec_del_policy_t* p_del)
{
    IKE_TRACE(MODULE_KNL, LEVEL_DEBUG, "删除SP");
    return KERNEL_CALL(kernel_ipsec_delete_sp, p_del);
}

vkr_result_t ike_kernel_flush_sps(void)
{
    return (s_p_kernel_if_ops == NULL || s_p_kernel_if_ops->kernel_ipsec_flush_sps == NULL)
               ? -1
               : s_p_kernel_if_ops->kernel_ipsec_flush_sps();
}

void ike_kernel_dump_sps_update_spd_sync(void)
{
    /* There is no result to return, so a missing slot is passed over silently. */
    if (s_p_kernel_if_ops != NULL && s_p_kernel_if_ops->kernel_ipsec_dump_sps_update_spd_sync != NULL) {
        s_p_kernel_if_ops->kernel_ipsec_dump_sps_update_spd_sync();
    }
}

vkr_result_t ike_kernel_bypass_socket(vkr_i32_t fd, vkr_i32_t family)
{
    return KERNEL_CALL(kernel_ipsec_bypass_socket, fd, family);
}

vkr_result_t ike_kernel_enable_udp_decap(vkr_i32_t fd, vkr_i32_t family, vkr_u16_t port)
{
    return KERNEL_CALL(kernel_ipsec_enable_udp_decap, fd, family, port);
}

vkr_result_t ike_kernel_query_sa(kernel_send_sa_args_t* p_args, kernel_ipsec_sa_use_t* p_use)
{
    return KERNEL_CALL(kernel_ipsec_query_sa, p_args, p_use);
}

vkr_result_t ike_kernel_query_sp(secpolicy_t* p_sp, vkr_u32_t* p_use_time)
{
    return KERNEL_CALL(kernel_ipsec_query_sp, p_sp, p_use_time);
}

vkr_result_t ike_kernel_add_vip(host_t* p_addr, vkr_i32_t prefix, vkr_i8_t* p_iface)
{
    return KERNEL_CALL(kernel_net_add_vip, p_addr, prefix, p_iface);
}

vkr_result_t ike_kernel_del_vip(host_t* p_addr, vkr_i32_t prefix, vkr_i8_t* p_iface)
{
    return KERNEL_CALL(kernel_net_del_vip, p_addr, prefix, p_iface);
}

vkr_result_t ike_kernel_add_route(host_t* p_dst, vkr_i32_t prefix, host_t* p_gateway, host_t* p_src,
                                  vkr_i8_t* p_iface)
{
    return KERNEL_CALL(kernel_net_add_route, p_dst, prefix, p_gateway, p_src, p_iface);
}

vkr_result_t ike_kernel_del_route(host_t* p_dst, vkr_i32_t prefix, host_t* p_gateway, host_t* p_src,
                                  vkr_i8_t* p_iface)
{
    return KERNEL_CALL(kernel_net_del_route, p_dst, prefix, p_gateway, p_src, p_iface);
}

/* Sends one delete for each combination of a local and a remote selector: two local and three
   remote selectors give six calls. If either list is empty, no delete is sent and the result is
   still 0. */
vkr_result_t ike_kernel_delete_sp_ex(secpolicy_t* p_sp)
{
    if (p_sp == NULL) {
        return -1;
    }
    for (vkr_list_iter_t* l = vkr_list_begin(p_sp->p_l_local_tss); l != NULL; l = vkr_list_iter_next(l)) {
        for (vkr_list_iter_t* r = vkr_list_begin(p_sp->p_l_remote_tss); r != NULL; r = vkr_list_iter_next(r)) {
            /* The initialisers are positional and must follow the member order of
               kernel_ipsec_del_policy_t. The selectors are borrowed from the policy's lists, so
               those must stay unchanged during the loop. */
            kernel_ipsec_del_policy_t del = {p_sp->spd_id, p_sp->sp_uniqueid, (vkr_i8_t)p_sp->dir, l->p_data,
                                             r->p_data};
            /* The result is not looked at, so a pair that fails does not keep the remaining pairs
               from being deleted. */
            ike_kernel_delete_sp(&del);
        }
    }
    return 0;
}

/* Returns a reqid not currently in the table, or 0 on failure, which is why 0 is never handed out
   as a number. */
vkr_u32_t ike_kernel_reqid_hash_add(void)
{
    vkr_u32_t reqid = 0;
    vkr_u32_t collisions = 0;
    if (s_p_reqid_hash == NULL || s_p_reqid_mutex == NULL) {
        return 0;
    }
    /* Held over both the search and the insertion; otherwise two threads could find the same
       number free and both take it. */
    vkr_mutex_take(s_p_reqid_mutex, -1);
    for (;;) {
        /* Wraps to 1 rather than 0. Because the counter moves on with each request, a released
           number is normally not reused until the counter has come round again. */
        if (++s_reqid_counter > KERNEL_REQID_MAX) {
            s_reqid_counter = 1;
        }
        /* A missing entry means the number is free. With the counter at 7 and reqids 8 and 9 still
           in use, two collisions are counted and 10 is returned. */
        if (vkr_hash_lookup(s_p_reqid_hash, (void*)(uintptr_t)s_reqid_counter) == NULL) {
            reqid = s_reqid_counter;
            if (vkr_hash_add(s_p_reqid_hash, (void*)(uintptr_t)reqid, (void*)(uintptr_t)KERNEL_REQID_USES) ==
                NULL) {
                IKE_TRACE(MODULE_KNL, LEVEL_ERROR, "ike_kernel_reqid_hash_add error:%u", reqid);
                reqid = 0;
            } else {
                IKE_TRACE(MODULE_KNL, LEVEL_INFO, "ike_kernel_reqid_hash_add:%u", reqid);
            }
            break;
        }
        /* After KERNEL_REQID_MAX collisions in a row each number from 1 to the maximum has been
           tried once. Without this limit a full table would keep the loop running forever with the
           mutex held. */
        if (++collisions >= KERNEL_REQID_MAX) {
            IKE_TRACE(MODULE_KNL, LEVEL_ERROR, "生成sp reqid值错误");
            break;
        }
    }
    vkr_mutex_give(s_p_reqid_mutex);
    return reqid;
}

vkr_result_t ike_kernel_reqid_hash_del(vkr_u32_t reqid)
{
    vkr_hash_iter_t* p_entry;
    /* A reqid of 0 stands for a failed allocation, so callers can release it without testing;
       there is nothing to do and the result is 0. */
    if (reqid == 0 || s_p_reqid_hash == NULL || s_p_reqid_mutex == NULL) {
        return 0;
    }
    vkr_mutex_take(s_p_reqid_mutex, -1);
    p_entry = vkr_hash_lookup(s_p_reqid_hash, (void*)(uintptr_t)reqid);
    if (p_entry != NULL) {
        /* A new entry starts at 3: the first release stores 2, the second stores 1, and the third
           removes the entry, which frees the number. An entry therefore never stays in the table
           with a count of 0. */
        uintptr_t uses = (uintptr_t)p_entry->p_data;
        if (uses > 1) {
            p_entry->p_data = (void*)(uses - 1);
        } else {
            vkr_hash_iter_del(p_entry);
        }
    }
    vkr_mutex_give(s_p_reqid_mutex);
    return 0;
}
