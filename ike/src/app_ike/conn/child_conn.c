/*
 * Creates, names and tears down a phase-2 connection. A new child starts in the INIT state with
 * its own number and a counted reference on its configuration. Deletion runs in a fixed order:
 * report the child, take it out of the look-up table, remove its SAs, then its policies, and only
 * then free what it holds. The log string is the common way to name a child in traces.
 */
#include "app_ike/conn/child_conn.h"

#include "app_ike/conn/child_conn_manager.h"
#include "app_ike/conn/child_conn_sp.h"
#include "app_ike/info/ike_info.h"
#include "app_ike/conn/ike_conn.h"
#include "ike_module.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include "pal/vkr_mem.h"

#include <arpa/inet.h>
#include <stdio.h>

/* 1, 2, 3, ... per process, apart from the phase-1 numbering. */
static vkr_u32_t s_child_unique_id;

child_conn_t* child_conn_new(child_cfg_t* p_child_cfg, vkr_u8_t direction)
{
    child_conn_t* p_child = vkr_calloc(1, sizeof(*p_child));
    if (p_child == NULL) {
        return NULL;
    }
    p_child->status = PH2_STATUS_INIT;
    p_child->direction = direction;
    /* The atomic add returns the new value, so two threads creating children at once get different
       numbers. Relaxed order is enough because nothing else is published through the counter. */
    p_child->unique_id = __atomic_add_fetch(&s_child_unique_id, 1u, __ATOMIC_RELAXED);
    if (p_child_cfg != NULL) {
        child_cfg_get_ref(p_child_cfg);
        p_child->p_child_cfg = p_child_cfg;
    }
    return p_child;
}

void child_conn_delete(child_conn_t* p_child, vkr_bool_t delete_kernel)
{
    vkr_i8_t log[CHILD_CONN_LOG_SIZE];
    vkr_i8_t pair[2 * TS_STRING_SIZE + 4];
    if (p_child == NULL) {
        return;
    }
    /* Runs while the child is still complete, before anything below is unregistered or freed. */
    if (get_computer_state() == VRRP_STATUS_MASTER) {
        ha_process(HA_CHILD_DEL, p_child);
    }
    /* Both strings are built up front: the name is read from the configuration and the pair from
       the selectors, and the log text is still printed after the configuration reference is given
       back. */
    child_conn_get_log_string(p_child, log, sizeof(log));
    ts_pair_string(p_child->p_local_ts, p_child->p_remote_ts, pair, sizeof(pair));
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "阶段二删除: %s(%s)", log, pair);
    ike_log(VKR_FALSE, 3, IKE_E_CHILD_DELETED, "阶段二删除: %s(%s)", log, pair);
    /* no look-up may find it from here on */
    (void)child_conn_mgr_del(p_child);
    /* The SAs go before their policies: a policy left without SA drops
     * traffic, an SA's traffic without its policy would pass in the clear.
     * The child keeps its own copy of the ends: it may be unlinked already. */
    if (p_child->status == PH2_STATUS_RUNNING && delete_kernel) {
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "阶段二删除SA: %s", log);
        if (del_kernel_sa(p_child) != 0) {
            IKE_TRACE(MODULE_CTX, LEVEL_WARN, "删除SA失败: %s", log);
        }
    }
    child_conn_release_sp_pairs(p_child, delete_kernel);
    if (p_child->p_child_cfg != NULL) {
        /* Balances the reference taken in child_conn_new. */
        child_cfg_delete(p_child->p_child_cfg);
    }
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "阶段二释放完成: %s %p", log, (void*)p_child);
    child_conn_release_quick_mode(p_child);
    ts_delete(p_child->p_local_ts);
    ts_delete(p_child->p_remote_ts);
    vkr_free(p_child);
}

const vkr_i8_t* child_conn_get_name(const child_conn_t* p_child)
{
    return p_child != NULL && p_child->p_child_cfg != NULL ? child_cfg_get_name(p_child->p_child_cfg) : NULL;
}

const vkr_i8_t* child_conn_get_log_string(const child_conn_t* p_child, vkr_i8_t* p_buf, vkr_u32_t size)
{
    if (p_buf == NULL || size == 0) {
        return "";
    }
    if (p_child == NULL) {
        p_buf[0] = '\0';
        return p_buf;
    }
    const vkr_i8_t* p_name = child_conn_get_name(p_child);
    /* The SPIs are stored in network order, so ntohl makes the hex digits read as sent: bytes 12
       34 56 78 print as 12345678. A text longer than the buffer is cut, still terminated. */
    snprintf(p_buf, size, "%s(%u, spi in: %08X, spi out: %08X)", p_name != NULL ? p_name : "-", p_child->unique_id,
             ntohl(p_child->esp_spi_in), ntohl(p_child->esp_spi_out));
    return p_buf;
}
