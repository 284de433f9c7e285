/*
 * Acts on the DELETE payloads of a peer and removes the kernel SAs of a child. parse_del chooses
 * the phase by the protocol byte; both parsers validate the header with del_check before they walk
 * the SPI list. A phase 1 SPI that names the current connection is handled in place, while one
 * that names another connection becomes a job that checks that connection out by its id. Both of
 * these paths ask del_wait_for_successor whether the connection must stay for a while. A phase 2
 * SPI removes the matching child.
 */
#include "app_ike/info/ike_info.h"

#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_control.h"
#include "app_ike/conn/ike_conn_manager.h"
#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/context/ike_process.h"
#include "app_ike/kernel/kernel_interface.h"
#include "app_ike/phase1/ike_send.h"
#include "app_ike/phase1/ike_timers.h"
#include "app_ike/rekey/ike_rekey.h"
#include "pal/vkr_list_enumerator.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <string.h>

/* Bytes in front of the SPI list: the length is at offset 2, the DOI at 4, the protocol at 8, the
   SPI size at 9 and the SPI count at 10. */
#define DEL_HDR_LEN 12

/* The text lives in the connection's own buffer, so the next call for the same connection
   overwrites it. */
static const vkr_i8_t* del_log(ike_conn_t* p_ike_conn)
{
    return ike_conn_log_string(p_ike_conn, p_ike_conn->log_str, sizeof(p_ike_conn->log_str));
}

/* The common DELETE header checks; the SPI count, or -1 (traced with the
 * phase's texts). */
static vkr_i32_t del_check(const vkr_u8_t* p_addr, vkr_u32_t avail, ike_conn_t* p_ike_conn, vkr_bool_t ph1,
                           vkr_u32_t* p_len)
{
    vkr_u32_t len;
    vkr_u32_t count;
    /* avail is tested first, so the length field is read only when the whole header is there. A
       length below avail is accepted, as other data may follow. */
    if (avail < DEL_HDR_LEN || (len = ike_get16(p_addr + 2)) < DEL_HDR_LEN || len > avail) {
        IKE_TRACE(MODULE_DMN, LEVEL_ERROR, ph1 ? "(%s):解析阶段一删除通知消息长度错误" : "(%s):解析阶段二删除通知消息长度错误",
                  del_log(p_ike_conn));
        return -1;
    }
    if (p_addr[1] != 0) {
        IKE_TRACE(MODULE_DMN, LEVEL_ERROR, ph1 ? "(%s):解析阶段一删除通知消息头部错误" : "(%s):解析阶段二删除通知消息头部错误",
                  del_log(p_ike_conn));
        return -1;
    }
    if (ike_get32(p_addr + 4) != IKE_DOI_IPSEC) {
        IKE_TRACE(MODULE_DMN, LEVEL_ERROR, ph1 ? "(%s):解析阶段一删除通知消息OI错误" : "(%s):解析阶段二删除通知消息OI错误.doi[%u]",
                  del_log(p_ike_conn), ike_get32(p_addr + 4));
        return -1;
    }
    /* A phase 1 SPI is the cookie pair, 8 + 8 = 16 bytes; a phase 2 SPI has 4 bytes. */
    if (ph1 ? (p_addr[8] != IKE_PROTO_ISAKMP || p_addr[9] != 16)
            : ((p_addr[8] != IKE_PROTO_AH && p_addr[8] != IKE_PROTO_ESP) || p_addr[9] != 4)) {
        IKE_TRACE(MODULE_DMN, LEVEL_ERROR,
                  ph1 ? "(%s):解析阶段一删除通知消息协议值错误.pro_id[%d] spi_len[%d]"
                      : "(%s):解析阶段二删除通知消息协议或长度错误.pro_id[%d] spi_len[%d]",
                  del_log(p_ike_conn), (vkr_i32_t)p_addr[8], (vkr_i32_t)p_addr[9]);
        return -1;
    }
    count = ike_get16(p_addr + 10);
    /* The length must match the count exactly: three phase 2 SPIs need 12 + 4 * 3 = 24, two phase
       1 SPIs 12 + 16 * 2 = 44. Together with len <= avail this keeps the loops of both parsers
       inside the payload. */
    if (len != DEL_HDR_LEN + (vkr_u32_t)p_addr[9] * count) {
        IKE_TRACE(MODULE_DMN, LEVEL_ERROR,
                  ph1 ? "(%s):解析阶段一删除通知消息长度不一致错误" : "(%s):解析阶段二删除通知消息长度不一致错误",
                  del_log(p_ike_conn));
        return -1;
    }
    *p_len = len;
    return (vkr_i32_t)count;
}

/* Whether the named connection is an established one of this connection's
 * peer: same identities and addresses. */
static vkr_bool_t del_same_peer(ike_conn_t* p_ike_conn, const ike_conn_id_t* p_id)
{
    /* Stays false when no enumerator can be made, so the caller then ignores the DELETE. */
    vkr_bool_t found = VKR_FALSE;
    ike_conn_id_t* p_other = NULL;
    vkr_list_enumerator_t* p_enum =
        ike_conn_mgr_new_id_enumerator(p_ike_conn->p_id_lc, p_ike_conn->p_id_rm, p_ike_conn->p_local,
                                       p_ike_conn->p_remote, host_get_family(p_ike_conn->p_remote));
    /* found is tested before the next step, so the search stops at the first match. */
    while (p_enum != NULL && !found && vkr_list_enumerator_enumerate(p_enum, VKR_TRUE, (void**)&p_other)) {
        found = ike_conn_id_equals(p_other, p_id);
    }
    if (p_enum != NULL) {
        vkr_list_enumerator_delete(p_enum);
    }
    return found;
}

/* The peer deleted this phase 1. Its children go with it, unless a successor
 * with the same peer is still being negotiated: the peer moved its children
 * to that successor when it started it, so here they wait for it too, until
 * it is up and takes them (ike_conn_unique_decide) or the longest main mode
 * has passed. */
static vkr_bool_t del_wait_for_successor(ike_conn_t* p_ike_conn)
{
    /* A repeated DELETE finds the wait already running. It does not start the timer again, so the
       peer cannot prolong the wait by repeating itself. */
    if (p_ike_conn->peer_deleted) {
        return VKR_TRUE;
    }
    /* Without children, or with no half-open negotiation for the remote address, there is nothing
       to wait for and the caller deletes the connection. */
    if (p_ike_conn->p_child_conn_list == NULL || vkr_list_get_nelem(p_ike_conn->p_child_conn_list) == 0 ||
        p_ike_conn->p_remote == NULL || ike_conn_mgr_get_half_open_count(p_ike_conn->p_remote) == 0) {
        return VKR_FALSE;
    }
    p_ike_conn->peer_deleted = VKR_TRUE;
    p_ike_conn->closing = VKR_TRUE;
    IKE_TRACE(MODULE_LOG, LEVEL_INFO, "阶段一已被对端删除, 阶段二等待正在协商的新阶段一: %s", del_log(p_ike_conn));
    /* Bounds the wait, so a negotiation that never completes does not keep the old connection and
       its children. */
    add_del_ph1_sec(p_ike_conn, IKE_PH1_RETRANSMIT_MAX * IKE_PH1_RETRANSMIT_INTERVAL);
    return VKR_TRUE;
}

/* Returns the payload length for the caller to step over, or -1 when the header is refused. SPIs
   that name an unknown connection do not make it fail. */
static vkr_i32_t parse_del_ph1(const vkr_u8_t* p_addr, vkr_u32_t avail, ike_conn_t* p_ike_conn)
{
    vkr_u32_t len = 0;
    vkr_i32_t count = del_check(p_addr, avail, p_ike_conn, VKR_TRUE, &len);
    if (count < 0) {
        return -1;
    }
    IKE_TRACE(MODULE_DMN, LEVEL_DEBUG, "解析删除阶段一通知消息：%s", del_log(p_ike_conn));
    for (vkr_i32_t i = 0; i < count; i++) {
        const vkr_u8_t* p_spi = p_addr + DEL_HDR_LEN + 16 * i;
        ike_conn_id_t id = p_ike_conn->conn_id;
        /* The cookies are compared as raw bytes, without conversion, so the connection id holds
           them in the byte order of the message. */
        if (memcmp(p_spi, &p_ike_conn->conn_id.initiator_cookie, 8) == 0 &&
            memcmp(p_spi + 8, &p_ike_conn->conn_id.responder_cookie, 8) == 0) {
            IKE_TRACE(MODULE_LOG, LEVEL_INFO, "收到阶段一删除通知: %s", del_log(p_ike_conn));
            ike_log(VKR_FALSE, 3, IKE_E_NOTIFY_IKE_DELETE, "收到阶段一删除通知: %s", del_log(p_ike_conn));
            ike_log(VKR_TRUE, 3, IKE_E_NOTIFY_IKE_DELETE, "receive delete notification in Phase 1: %s",
                    del_log(p_ike_conn));
            if (!del_wait_for_successor(p_ike_conn)) {
                (void)ike_conn_reconnect(p_ike_conn, NULL);
                /* The connection is only flagged, not freed: the loop goes on using it for the
                   remaining SPIs. */
                p_ike_conn->del_flag = 1;
            }
            continue;
        }
        /* id began as a copy of this connection's id, so the version and the initiator role carry
           over and only the cookies are replaced. */
        memcpy(&id.initiator_cookie, p_spi, 8);
        memcpy(&id.responder_cookie, p_spi + 8, 8);
        /* Another connection: only one of the same peer, and in a job of its
         * own, so this worker never waits for a connection whose holder may be
         * waiting for this one. */
        if (!del_same_peer(p_ike_conn, &id)) {
            IKE_TRACE(MODULE_DMN, LEVEL_WARN, "(%s): DELETE names a connection of another peer, ignored",
                      del_log(p_ike_conn));
            continue;
        }
        (void)ph1_del_dispatch(&id);
    }
    return (vkr_i32_t)len;
}

/* Removes the children named by the SPI list and returns the payload length, or -1 when the header
   is refused. */
static vkr_i32_t parse_del_ph2(const vkr_u8_t* p_addr, vkr_u32_t avail, ike_conn_t* p_ike_conn)
{
    vkr_u32_t len = 0;
    vkr_i32_t count = del_check(p_addr, avail, p_ike_conn, VKR_FALSE, &len);
    if (count < 0) {
        return -1;
    }
    IKE_TRACE(MODULE_DMN, LEVEL_INFO, "解析删除阶段二通知消息：%s", del_log(p_ike_conn));
    for (vkr_i32_t i = 0; i < count; i++) {
        vkr_u32_t spi;
        child_conn_t* p_child;
        vkr_i8_t child_log[CHILD_CONN_LOG_SIZE];
        vkr_i8_t ts[124];
        /* The SPI is copied because its place in the payload need not be aligned. It stays in
           network byte order, which is also how the child lookup receives it. */
        memcpy(&spi, p_addr + DEL_HDR_LEN + 4 * i, 4);
        /* An SPI without a matching child is skipped, and the rest of the list is still handled. */
        if ((p_child = ike_conn_find_child_conn(p_ike_conn, p_addr[8], spi)) == NULL) {
            continue;
        }
        /* The texts are built while the child still exists. The reconnect also comes before the
           deletion, because it takes the child as its argument. */
        child_conn_get_log_string(p_child, child_log, sizeof(child_log));
        ts_pair_string(p_child->p_local_ts, p_child->p_remote_ts, ts, sizeof(ts));
        IKE_TRACE(MODULE_LOG, LEVEL_INFO, "收到阶段二删除通知: %s(%s)", child_log, ts);
        ike_log(VKR_FALSE, 3, IKE_E_NOTIFY_CHILD_DELETE, "收到阶段二删除通知: %s(%s)", child_log, ts);
        ike_log(VKR_TRUE, 3, IKE_E_NOTIFY_CHILD_DELETE, "receiver delete notification in Phase 2: %s(%s)", child_log,
                ts);
        (void)ike_conn_reconnect(p_ike_conn, p_child);
        (void)ike_conn_delete_child_conn(p_ike_conn, p_child);
    }
    return (vkr_i32_t)len;
}

/* The avail test covers the read of p_addr[8] below. Any protocol other than ISAKMP goes to the
   phase 2 parser, where del_check refuses what is neither AH nor ESP. */
vkr_i32_t parse_del(const vkr_u8_t* p_addr, vkr_u32_t avail, ike_conn_t* p_ph1)
{
    if (p_addr == NULL || p_ph1 == NULL || avail < DEL_HDR_LEN) {
        return -1;
    }
    return p_addr[8] == IKE_PROTO_ISAKMP ? parse_del_ph1(p_addr, avail, p_ph1) : parse_del_ph2(p_addr, avail, p_ph1);
}

/* Deletes a connection known only by its id, or leaves it waiting for its successor. Must not be
   called by a worker that already holds a connection, since the checkout may wait for the other
   holder. An id that cannot be checked out is passed over silently. */
void ph1_del(vkr_u8_t major_version, vkr_u64_t initiator_cookie, vkr_u64_t responder_cookie, vkr_bool_t is_initiator)
{
    ike_conn_id_t* p_id = ike_conn_id_new(major_version, initiator_cookie, responder_cookie, is_initiator);
    ike_conn_t* p_conn;
    if (p_id == NULL) {
        return;
    }
    if ((p_conn = ike_conn_mgr_checkout(p_id)) != NULL) {
        vkr_i8_t log[IKE_CONN_LOG_SIZE];
        ike_conn_log_string(p_conn, log, sizeof(log));
        IKE_TRACE(MODULE_LOG, LEVEL_INFO, "收到阶段一删除通知: %s", log);
        ike_log(VKR_FALSE, 3, IKE_E_NOTIFY_IKE_DELETE, "收到阶段一删除通知: %s", log);
        ike_log(VKR_TRUE, 3, IKE_E_NOTIFY_IKE_DELETE, "receive DELETE notification in Phase 1: %s", log);
        /* The checkout must be ended exactly once: a plain checkin keeps the waiting connection,
           the other call gives it back and deletes it. */
        if (del_wait_for_successor(p_conn)) {
            ike_conn_mgr_checkin(p_conn);
        } else {
            ike_conn_mgr_checkin_and_delete(p_conn);
        }
    }
    ike_conn_id_delete(p_id);
}

/* pub_job must stay the first member, because the callbacks cast the ike_job_t pointer back to
   this type. The id is held by value, so the job does not depend on the payload or the connection
   it came from. */
typedef struct ph1_del_job_st {
    ike_job_t pub_job;
    ike_conn_id_t id;
} ph1_del_job_t;

static vkr_result_t ph1_del_job_exec(ike_job_t* p_job)
{
    ph1_del_job_t* p_this = (ph1_del_job_t*)p_job;
    ph1_del(p_this->id.major_version, p_this->id.initiator_cookie, p_this->id.responder_cookie,
            p_this->id.is_initiator);
    return 0;
}

static void ph1_del_job_delete(ike_job_t* p_job)
{
    vkr_free(p_job);
}

static vkr_i32_t ph1_del_job_priority(ike_job_t* p_job)
{
    (void)p_job;
    return IKE_JOB_PRIO_MEDIUM;
}

/* Queues ph1_del for the id and returns without waiting for it. Once dispatched, the job belongs
   to the processor; if dispatching fails it is deleted here and -1 is returned. */
vkr_i32_t ph1_del_dispatch(const ike_conn_id_t* p_id)
{
    ph1_del_job_t* p_job;
    if (p_id == NULL || (p_job = vkr_calloc(1, sizeof(*p_job))) == NULL) {
        return -1;
    }
    p_job->pub_job.p_execute = ph1_del_job_exec;
    p_job->pub_job.p_delete = ph1_del_job_delete;
    p_job->pub_job.p_get_priority = ph1_del_job_priority;
    p_job->id = *p_id;
    if (ike_process_dispatch_job(&p_job->pub_job, NULL) != 0) {
        ike_job_delete(&p_job->pub_job);
        return -1;
    }
    return 0;
}

/* One SA of the child: inbound from the peer to us, outbound back. */
static vkr_result_t del_one_sa(child_conn_t* p_ph2, ipsec_protocol_e proto, vkr_u32_t spi, vkr_u8_t direction)
{
    kernel_send_sa_args_t args;
    host_t* p_local = &p_ph2->local_addr;
    host_t* p_remote = &p_ph2->remote_addr;
    /* Fields not set below reach the kernel interface as zero. */
    memset(&args, 0, sizeof(args));
    args.encap_proto = proto;
    args.spi = spi;
    args.sa_id = spi;
    args.direction = direction;
    /* The addresses follow the traffic: for direction 0 the source is the remote host, for
       direction 1 the local one. */
    args.p_src_addr = direction == 0 ? p_remote : p_local;
    args.p_dst_addr = direction == 0 ? p_local : p_remote;
    return ike_kernel_delete_sa(&args);
}

/* Accepts only a running child; for any other status, or null, it returns -1 without touching the
   kernel. proto_id is a bit mask, so a child with both ESP and AH has four SAs deleted, ESP first
   and inbound before outbound. The first failure returns -1 at once, and the SAs after it are not
   attempted. */
vkr_result_t del_kernel_sa(child_conn_t* p_ph2)
{
    if (p_ph2 == NULL || p_ph2->status != PH2_STATUS_RUNNING) {
        return -1;
    }
    if ((p_ph2->proto_id & CHILD_PROTO_ESP) != 0 &&
        (del_one_sa(p_ph2, PROTO_ESP, p_ph2->esp_spi_in, 0) != 0 || del_one_sa(p_ph2, PROTO_ESP, p_ph2->esp_spi_out, 1) != 0)) {
        return -1;
    }
    if ((p_ph2->proto_id & CHILD_PROTO_AH) != 0 &&
        (del_one_sa(p_ph2, PROTO_AH, p_ph2->ah_spi_in, 0) != 0 || del_one_sa(p_ph2, PROTO_AH, p_ph2->ah_spi_out, 1) != 0)) {
        return -1;
    }
    return 0;
}
