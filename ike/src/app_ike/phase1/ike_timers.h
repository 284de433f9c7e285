/* The timed jobs of a phase-1 connection: the resend of its last message,
 * the NAT keep-alive, dead-peer detection, rekey and expiry. */
#ifndef IKE_TIMERS_H
#define IKE_TIMERS_H

#include "app_ike/conn/ike_conn.h"

VKR_BEGIN_DECLS

#define IKE_NAT_KEEPALIVE_DEFAULT 20

/* A retransmit job carrying the connection's message sequence, 5 s on. */
void add_recv_ph1(ike_conn_t* p_ike_conn);
/* The keep-alive interval of the configuration, 20 s without one. */
vkr_u32_t ike_conn_nat_keepalive_interval(const ike_conn_t* p_ike_conn);
void add_nat_keepalive_event(ike_conn_t* p_ike_conn);
/* R-U-THERE after `interval` (the configured one for 0); its ACK at once;
 * any other type arms nothing. */
void add_dpd_event(ike_conn_t* p_ike_conn, vkr_u16_t type, vkr_u32_t interval, vkr_u32_t seq);

/* The rekey job `sec` seconds on; at the soft lifetime of the phase-1
 * lifetime. */
void add_upd_ph1_sec(ike_conn_t* p_ike_conn, vkr_u32_t sec);
void add_upd_ph1(ike_conn_t* p_ike_conn);
/* The close job `sec` seconds on; at the phase-1 lifetime. */
void add_del_ph1_sec(ike_conn_t* p_ike_conn, vkr_u32_t sec);
void add_del_ph1(ike_conn_t* p_ike_conn);

VKR_END_DECLS

#endif
