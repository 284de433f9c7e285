/* Mode configuration (ISAKMP transaction exchange, type 6) after main mode:
 * the client asks for a virtual IPv4 address, its mask and lifetime, a DNS
 * server and the protected subnets; the server hands out "8.0.0.2/32". The
 * address and one route per subnet reach the host once quick mode stands,
 * and leave it with the phase-1 connection. */
#ifndef IKE_MODE_CONFIG_H
#define IKE_MODE_CONFIG_H

#include "app_ike/config/child_cfg.h"
#include "app_ike/conn/ike_conn.h"
#include "base/ike_message.h"

VKR_BEGIN_DECLS

#define MODE_CFG_SERVER_VIP "8.0.0.2/32"
#define MODE_CFG_SERVER_LIFETIME 300

#define MODE_CFG_ATTR_IP4_ADDRESS 1
#define MODE_CFG_ATTR_IP4_NETMASK 2
#define MODE_CFG_ATTR_IP4_DNS 3
#define MODE_CFG_ATTR_ADDRESS_EXPIRY 5
#define MODE_CFG_ATTR_IP6_ADDRESS 8
#define MODE_CFG_ATTR_IP6_NETMASK 9
#define MODE_CFG_ATTR_IP6_DNS 10
#define MODE_CFG_ATTR_IP6_SUBNET 15
#define MODE_CFG_ATTR_SUBNET 16384
#define MODE_CFG_ATTR_BASIC 0x8000u
#define MODE_CFG_HDR_LEN 8
/* Room for one address, mask or DNS value; only the first 4 bytes are used. */
#define MODE_CFG_VALUE_MAX 16
/* Room of the attribute payload inside one 4096-byte message, and the most
 * one subnet attribute takes (IPv6). */
#define MODE_CFG_PAYLOAD_MAX 3900u
#define MODE_CFG_SUBNET_ATTR_MAX 40u

/* Prefix length of a 4-byte (family 2) or 16-byte (family 10) mask, from
 * its lowest set bit; 0 for another family or an all-zero mask. */
vkr_u8_t get_netmask_bits(vkr_u16_t family, const vkr_u8_t* p_mask);

/* Builders write at `addr` (room for a whole message body assumed by the
 * caller, see send_mode_config) and return the length written, -1 on failure. */
vkr_i32_t install_attribute_subnet(vkr_u8_t* p_attr, const traffic_selector_t* p_net);
vkr_i32_t install_mode_config_request(vkr_u8_t* p_addr, const traffic_selector_t* p_ts);
vkr_i32_t install_mode_config_reply(ike_conn_t* p_ike_conn, vkr_u8_t* p_addr, const child_cfg_t* p_child);
/* Builds, protects and sends a request (type 1) or a reply (type 2). */
vkr_result_t send_mode_config(ike_conn_t* p_ike_conn, vkr_u32_t type, const child_cfg_t* p_child);

/* The attribute payload at `addr`, at most `avail` bytes; 0 or -1. Values
 * read before a refused attribute stay in effect. */
vkr_result_t parse_attribute(const vkr_u8_t* p_addr, vkr_u32_t avail, ike_conn_t* p_ike_conn);
/* Decrypts and checks the transaction message, then parses its attributes. */
vkr_result_t parse_mode_config(ike_conn_t* p_ike_conn, const vkr_u8_t* p_rx, vkr_u32_t len);
/* Acts on the parsed message: answers a request, or starts quick mode. */
vkr_result_t handle_mode_config(ike_conn_t* p_ike_conn);
/* The exchange handler of type 6: a message refused before its HASH is
 * proven is dropped; one that cannot be acted on closes the connection
 * (DELETE sent, -1). */
vkr_i32_t ike_mode_config_exchange(ike_conn_t* p_ike_conn, message_t* p_msg);
/* The client's first request once main mode stands; 0 or -1. */
vkr_result_t mode_config_start(ike_conn_t* p_ike_conn);

/* Host side. */
vkr_result_t set_virtual_ip_ts(traffic_selector_t* p_ts, const vkr_i8_t* p_ip, vkr_u8_t netbits);
void mode_config_add_vip(const traffic_selector_t* p_ts);
void mode_config_del_vip(const traffic_selector_t* p_ts);
void mode_config_add_route(const traffic_selector_t* p_src_ts, vkr_list_t* p_list);
void mode_config_del_route(const traffic_selector_t* p_src_ts, vkr_list_t* p_list);
void delete_vip_child_conn(ike_conn_t* p_ike_conn, const traffic_selector_t* p_ts_vitual_ip);
/* After quick mode: the old address and routes out, the new ones in, with
 * the address-with-DNS record (local and gateway addresses, DNS server). */
void mode_config_install_vip(ike_conn_t* p_ike_conn);
/* With the phase-1 connection: what the client installed leaves the host;
 * the mode-config state is freed. */
void mode_config_release(ike_conn_t* p_ike_conn);

void ike_mode_config_install(void);

VKR_END_DECLS

#endif
