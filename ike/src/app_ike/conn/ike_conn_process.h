/* What a checked-out phase-1 connection does with a received message and
 * with its timers: main mode by role and state, repeated messages, resends,
 * NAT keep-alives and dead-peer detection. Results of the entry points: 0
 * check the connection in, -1 check it in and delete it. */
#ifndef IKE_CONN_PROCESS_H
#define IKE_CONN_PROCESS_H

#include "app_ike/config/child_cfg.h"
#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/ike_conn.h"
#include "base/ike_message.h"
#include "base/traffic_selector.h"

VKR_BEGIN_DECLS

#define IKE_EXCH_MAIN_MODE 2
#define IKE_EXCH_INFORMATIONAL 5
#define IKE_EXCH_TRANSACTION 6
#define IKE_EXCH_QUICK_MODE 32

#define IKE_DPD_R_U_THERE 36136
#define IKE_DPD_R_U_THERE_ACK 36137

#define IKE_PH1_ERR_MAX 3          /* retryable failures of one message before it counts as fatal */
#define IKE_PH1_MSG6_ANSWER_SECS 24 /* how long an established responder re-sends message 6 */
#define IKE_NAT_KEEPALIVE_BYTE 0xff

/* The machines of the informational, transaction and quick-mode exchanges
 * plug in here; each is called on an established connection (quick mode,
 * informational) with the message, and returns 0 or -1 like the entry
 * points. Without one, such messages are ignored. -1 for another type. */
typedef vkr_i32_t (*ike_conn_exchange_t)(ike_conn_t* p_ike_conn, message_t* p_msg);
vkr_i32_t ike_conn_set_exchange_handler(vkr_u8_t exchange_type, ike_conn_exchange_t p_handler);
/* Starts quick mode for a task on an established connection; 0 or -1. */
typedef vkr_i32_t (*ike_conn_start_child_t)(ike_conn_t* p_ike_conn, child_cfg_t* p_child_cfg,
                                            const traffic_selector_t* p_tsi, const traffic_selector_t* p_tsr);
void ike_conn_set_child_starter(ike_conn_start_child_t p_start);
/* Sends an R-U-THERE or its ACK; 0 or -1. */
typedef vkr_i32_t (*ike_conn_dpd_send_t)(ike_conn_t* p_ike_conn, vkr_u16_t type, vkr_u32_t seq);
void ike_conn_set_dpd_sender(ike_conn_dpd_send_t p_send);
/* Sends a notification of that type about the phase-1 connection (the
 * failed main-mode checks name one); 0 or -1. */
typedef vkr_i32_t (*ike_conn_notify_send_t)(ike_conn_t* p_ike_conn, vkr_u16_t type);
void ike_conn_set_notify_sender(ike_conn_notify_send_t p_send);

/* Starts quick mode for every queued task, in order, and drops the tasks
 * (they wait while no quick-mode machine is plugged in). */
void ike_conn_start_queued_child_tasks(ike_conn_t* p_ike_conn);
/* Takes a reference on the configuration and uses its product version. */
vkr_i32_t ike_conn_set_peer_cfg(ike_conn_t* p_ike_conn, peer_cfg_t* p_peer_cfg);
/* State 0: starts main mode with the task queued; established: starts the
 * child at once; in between: queues it. */
vkr_i32_t ike_conn_initiate(ike_conn_t* p_ike_conn, child_cfg_t* p_child_cfg, const traffic_selector_t* p_tsi,
                            const traffic_selector_t* p_tsr);

vkr_i32_t ike_conn_process_message(ike_conn_t* p_ike_conn, message_t* p_msg);
/* 0: a copy of the last message handled (message id and sequence of what
 * answered it are reported); -1: a copy of an older one; 1: new. */
vkr_i32_t ike_conn_check_duplicate_hash(ike_conn_t* p_ike_conn, vkr_u32_t hash, vkr_u32_t* p_msg_id,
                                        vkr_u8_t* p_seq);
vkr_i32_t ike_conn_retransmit(ike_conn_t* p_ike_conn, vkr_u32_t msg_id, vkr_u8_t msg_seq,
                              vkr_bool_t add_timeout_event);
vkr_i32_t ike_conn_send_keepalive(ike_conn_t* p_ike_conn);
vkr_i32_t ike_conn_send_dpd(ike_conn_t* p_ike_conn, vkr_u16_t type, vkr_u32_t seq);
/* Main mode from its first message on a connection with its peer
 * configuration; 0 or -1. */
vkr_i32_t ph1_install_msg1_gm(ike_conn_t* p_ike_conn);

/* Takes the addresses a message came from and to as the connection's ends.
 * Only for a message that passed its decryption and HASH or signature
 * checks: an unchecked datagram that names the cookies must not move it. */
void ike_conn_follow_peer(ike_conn_t* p_ike_conn, const message_t* p_msg);

VKR_END_DECLS

#endif
