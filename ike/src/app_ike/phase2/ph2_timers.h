/* The timed work of a phase-2 connection: the resend of its last quick-mode
 * message, the delayed outbound SA of a rekey, the rekey and the hard
 * expiry. The resend names the phase-1 connection by its id, the others
 * find the child through the child table, wherever it has moved. */
#ifndef IKE_PH2_TIMERS_H
#define IKE_PH2_TIMERS_H

#include "app_ike/conn/child_conn.h"
#include "app_ike/conn/ike_conn.h"

VKR_BEGIN_DECLS

#define PH2_RETRANSMIT_INTERVAL 5
#define PH2_SET_KEY_DELAY 1

/* Resend of the message just sent, 5 s on. */
void add_recv_ph2(child_conn_t* p_child);
/* The outbound SA one second on. */
void add_set_key_ph2(child_conn_t* p_child);
/* Removal at the hard lifetime, counted from now; and `sec` seconds on. */
void add_del_ph2(child_conn_t* p_child);
void add_del_ph2_x(child_conn_t* p_child, vkr_u32_t sec);
/* The rekey job of the SA (ESP, its inbound SPI, its local address) `sec`
 * seconds on, or at the soft lifetime of its lifetime; a child without ESP
 * arms nothing. */
void add_upd_ph2_sec(child_conn_t* p_child, vkr_u32_t sec);
void add_upd_ph2(child_conn_t* p_child);

/* The resend of the child's last message `msg_seq`; every attempt counts,
 * a failed send too, so a dead network ends after six. 0, or -1 when the
 * phase-1 connection is left with nothing to do. */
vkr_i32_t ph2_retransmit(ike_conn_t* p_ike_conn, child_conn_t* p_child, vkr_u8_t msg_seq, vkr_bool_t add_timeout_event);
/* Installs the outbound SA of the child of that unique id; the SAs it
 * replaces are then closed. */
void set_out_key(ike_conn_t* p_ike_conn, vkr_u32_t unique_id);
/* Unlinks and deletes the child; 0, or -1 when the phase-1 connection has
 * neither child nor task left. */
vkr_i32_t ph2_remove_child(ike_conn_t* p_ike_conn, child_conn_t* p_child);

VKR_END_DECLS

#endif
