/* The informational exchange: notifications, DELETE of a phase-1 or
 * phase-2 connection, dead-peer detection, and the notify-type texts. All
 * run on the worker holding the phase-1 connection checked out. */
#ifndef IKE_INFO_H
#define IKE_INFO_H

#include "app_ike/conn/child_conn.h"
#include "app_ike/conn/ike_conn.h"
#include "app_ike/payload/ike_payload_fmt.h"
#include "base/ike_message.h"

VKR_BEGIN_DECLS

#define IKE_PROTO_AH 2
#define IKE_PROTO_ESP 3
#define IKE_PROTO_ESP_AH 6

/* Texts of the notify types; "未知通知类型" / "UNKNOWN NOTIFY TYPE" otherwise. */
const vkr_i8_t* notify_string(notify_type_e type);
const vkr_i8_t* notify_string_en(notify_type_e type);

/* A NOTIFY on the phase-1 connection, about the child when given; encrypted
 * once phase-1 keys exist, else the 40-byte plain form. 0 sent, -1 not. */
vkr_i32_t send_notify_ex(ike_conn_t* p_ike_conn, child_conn_t* p_child, notify_type_e type);
/* The same about the child with that quick-mode message id (none: no SPI). */
vkr_i32_t send_notify(ike_conn_t* p_ike_conn, vkr_u32_t type, vkr_u8_t flag, vkr_u32_t spi, vkr_u32_t msg_id);

/* DELETE of a child (by its inbound SPI) or of the phase-1 connection, and
 * the DPD NOTIFY (36136 or 36137); 0 sent, -1 otherwise. The phase-1 DELETE
 * sends nothing and gives 0 unless phase 1 is established. */
vkr_i32_t ph2_install_send_del_msg(child_conn_t* p_ph2, vkr_u32_t spi_in, vkr_u8_t pro);
vkr_i32_t ph1_install_send_del_msg(ike_conn_t* p_ph1);
vkr_i32_t install_send_dpd_info(ike_conn_t* p_ph1, vkr_u16_t info_type, vkr_u32_t seq);
/* Sends the phase-1 DELETE (not on a standby node); -1 when it failed. */
vkr_i32_t ike_conn_close(ike_conn_t* p_ike_conn);

/* Parses the informational message and acts on it; 0 taken, -1 refused. */
vkr_i32_t parse_info_msg(ike_conn_t* p_ph1, const vkr_u8_t* p_rx, vkr_u32_t len);
/* The exchange handler of type 5: a refused message is reported and kept
 * from ending the connection; -1 only when it is to be deleted. */
vkr_i32_t ike_info_exchange(ike_conn_t* p_ike_conn, message_t* p_msg);

/* NOTIFY checks over `avail` bytes; the payload length or -1. The second
 * also gives protocol and SPI (wire order) when the SPI is 4 bytes. */
vkr_i32_t parse_notify_msg(const vkr_u8_t* p_addr, vkr_u32_t avail);
vkr_i32_t parse_notify_msg_fix(const vkr_u8_t* p_addr, vkr_u32_t avail, vkr_u8_t* p_protocol, vkr_u32_t* p_spi);
/* DELETE and DPD payloads over `avail` bytes; the payload length or -1. */
vkr_i32_t parse_del(const vkr_u8_t* p_addr, vkr_u32_t avail, ike_conn_t* p_ph1);
vkr_i32_t parse_dpd(const vkr_u8_t* p_addr, vkr_u32_t avail, ike_conn_t* p_ph1);
/* A phase-2 NOTIFY header (4-byte SPI, AH or ESP); its length or -1. */
vkr_i32_t parse_info_ph2(const vkr_u8_t* p_addr, vkr_u32_t avail);

/* Checks the named phase-1 connection out (waiting for it) and deletes it.
 * Never called by a worker holding a connection: see ph1_del_dispatch. */
void ph1_del(vkr_u8_t major_version, vkr_u64_t initiator_cookie, vkr_u64_t responder_cookie, vkr_bool_t is_initiator);
/* Hands ph1_del to a job of its own; 0 or -1. */
vkr_i32_t ph1_del_dispatch(const ike_conn_id_t* p_id);
/* Removes the host's inbound and outbound SAs of an established child. */
vkr_result_t del_kernel_sa(child_conn_t* p_ph2);

/* Registers the exchange handler and the DPD sender with the connections. */
void ike_info_install(void);
/* Takes them out again, at shut-down. */
void ike_info_uninstall(void);

VKR_END_DECLS

#endif
