/* One established phase-1 connection per pair of peers, and the host's
 * requests to start and stop the negotiation of a named child
 * configuration. */
#ifndef IKE_CONN_CONTROL_H
#define IKE_CONN_CONTROL_H

#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/ike_conn.h"
#include "app_ike/jobs/ike_job.h"

VKR_BEGIN_DECLS

typedef enum ike_conn_unique_action_en {
    IKE_UNIQUE_DELETE_OLD = 0,  /* INITIAL_CONTACT or a forced replacement */
    IKE_UNIQUE_LEAVE_OLD = 1,   /* still negotiating or closing */
    IKE_UNIQUE_REKEY_OLD = 2,   /* the peer renews the old one: move the children, delete it later */
    IKE_UNIQUE_KEEP_NEW = 3,
    IKE_UNIQUE_KEEP_OLD = 4
} ike_conn_unique_action_e;

/* What becomes of an older connection of the same pair beside the new one. */
ike_conn_unique_action_e ike_conn_unique_decide(const ike_conn_t* p_new, const ike_conn_t* p_old,
                                                vkr_bool_t force_replace);
/* True when the new connection (checked out by the caller) must be given up. */
vkr_bool_t ike_conn_mgr_check_uniqueness(ike_conn_t* p_ike_conn, vkr_bool_t force_replace);

/* The job that starts negotiating a child configuration (the acquire job of
 * the job layer); the start request goes through it. */
typedef ike_job_t* (*ike_conn_acquire_job_new_t)(peer_cfg_t* p_peer_cfg, child_cfg_t* p_child_cfg);
void ike_conn_mgr_set_acquire_job_new(ike_conn_acquire_job_new_t p_job_new);
/* Hands that negotiation to an acquire job; -1 when the dispatch refused it
 * (nothing happens without a job maker). */
vkr_i32_t ike_conn_mgr_dispatch_acquire(peer_cfg_t* p_peer_cfg, child_cfg_t* p_child_cfg);

/* 0 when accepted or already negotiated, -1 for an unknown name or a
 * refused dispatch. */
vkr_i32_t ike_conn_mgr_start_config(const vkr_i8_t* p_child_name);
/* Closes that child configuration's children (those of the policy's first
 * selectors when sp_id names a policy) and a connection left without any;
 * -1 for an unknown name. */
vkr_i32_t ike_conn_mgr_stop_config(const vkr_i8_t* p_child_name, vkr_u32_t sp_id);

VKR_END_DECLS

#endif
