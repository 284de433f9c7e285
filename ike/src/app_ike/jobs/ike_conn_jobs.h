/* The jobs that touch a phase-1 connection: each names its connection by a
 * copy of its id (or by the message or configuration that finds it), checks
 * it out when it runs, calls one operation and checks it back in, deleting
 * it when the operation says the connection is finished. */
#ifndef IKE_CONN_JOBS_H
#define IKE_CONN_JOBS_H

#include "app_ike/config/child_cfg.h"
#include "app_ike/config/peer_cfg.h"
#include "app_ike/jobs/ike_job.h"
#include "app_ike/sp/secpolicy.h"
#include "base/ike_conn_id.h"
#include "base/ike_message.h"
#include "base/traffic_selector.h"

VKR_BEGIN_DECLS

typedef struct process_acq_job_st {
    ike_job_t pub_job;
    secpolicy_t* p_sp; /* counted reference, may be null */
    traffic_selector_t tsi;
    traffic_selector_t tsr;
    peer_cfg_t* p_peer_cfg;   /* counted reference, may be null */
    child_cfg_t* p_child_cfg; /* counted reference, may be null */
} process_acq_job_t;

typedef struct process_message_job_st {
    ike_job_t pub_job;
    message_t* p_msg; /* owned */
} process_message_job_t;

typedef struct retransmit_job_st {
    ike_job_t pub_job;
    ike_conn_id_t* p_ike_conn_id; /* owned copy */
    vkr_u32_t msg_id;             /* 0 in phase 1 */
    vkr_u8_t msg_seq;             /* the connection's sequence when armed */
} retransmit_job_t;

typedef struct send_keepalive_job_st {
    ike_job_t pub_job;
    ike_conn_id_t* p_ike_conn_id;
} send_keepalive_job_t;

typedef struct send_dpd_job_st {
    ike_job_t pub_job;
    ike_conn_id_t* p_ike_conn_id;
    vkr_u16_t type;
    vkr_u32_t seq;
} send_dpd_job_t;

typedef struct close_ike_conn_job_st {
    ike_job_t pub_job;
    ike_conn_id_t* p_ike_conn_id;
} close_ike_conn_job_t;

/* Takes over the caller's policy reference; null for a null policy. */
process_acq_job_t* process_acq_job_new(secpolicy_t* p_sp, traffic_selector_t tsi, traffic_selector_t tsr);
/* Takes its own references; null when either is null. */
process_acq_job_t* process_acq_job_new_with_cfg(peer_cfg_t* p_peer_cfg, child_cfg_t* p_child_cfg);
/* Takes over the message. */
process_message_job_t* process_message_job_new(message_t* p_msg);
retransmit_job_t* retransmit_job_new(const ike_conn_id_t* p_ike_conn_id, vkr_u32_t msg_id, vkr_u8_t msg_seq);
send_keepalive_job_t* send_keepalive_job_new(const ike_conn_id_t* p_ike_conn_id);
send_dpd_job_t* send_dpd_job_new(const ike_conn_id_t* p_ike_conn_id, vkr_u16_t type, vkr_u32_t seq);

/* The phase-1 connection's expiry: it sends its DELETE (not on a standby
 * node) and is deleted. */
close_ike_conn_job_t* close_ike_conn_job_new(const ike_conn_id_t* p_ike_conn_id);

/* What every job of a connection shares: whether this node is the HA
 * standby, the check-out by id and the end: 0 checks the connection in,
 * anything else checks it in and deletes it. Each is traced in the job's
 * own words: formats taking the connection's log string (on a failed
 * check-out, its initiator cookie). */
vkr_bool_t ike_jobs_standby(void);
struct ike_conn_st;
struct ike_conn_st* ike_jobs_checkout(const ike_conn_id_t* p_id, const vkr_i8_t* p_error, const vkr_i8_t* p_success);
vkr_result_t ike_jobs_checkin(struct ike_conn_st* p_conn, vkr_i32_t rc, const vkr_i8_t* p_deleted,
                              const vkr_i8_t* p_kept);

/* The records of the kinds that name their connection by id start with the
 * job and the id: such a record of `size` bytes with the copy of the id,
 * the operations given and the delete that frees both; null without memory. */
typedef struct ike_id_job_st {
    ike_job_t pub_job;
    ike_conn_id_t* p_ike_conn_id; /* owned copy */
} ike_id_job_t;
void* ike_id_job_new(vkr_size_t size, const ike_conn_id_t* p_id, ike_job_execute_cb_t p_exec,
                     ike_job_get_priority_cb_t p_priority, const vkr_i8_t* p_name);

/* Installs the acquire and message job makers where the start request and
 * the receive path look for them. */
void ike_conn_jobs_install(void);

VKR_END_DECLS

#endif
