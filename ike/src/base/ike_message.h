/* Datagrams as packets, and received ISAKMP messages read from them. */
#ifndef IKE_MESSAGE_H
#define IKE_MESSAGE_H

#include "base/host.h"
#include "base/ike_conn_id.h"
#include "base/vchar.h"

/* A datagram is first wrapped in a packet_t, leading bytes may be skipped, and
   message_new_from_packet then reads the header at the start of the remaining view. Ownership
   nests: the packet owns its hosts and data, and a message owns its packet. The getters lend out
   what they return. */
VKR_BEGIN_DECLS

#define IKE_HDR_LEN 28

/* The ISAKMP header as it lies on the wire; multi-byte fields in network order. */
typedef struct ike_hdr_st {
    /* Field order and sizes must not change, since the parser takes its offsets from this struct.
       The members fall on natural boundaries without padding: msg_id at 20, len at 24, 28 bytes in
       all. */
    vkr_u8_t ck_i[8];
    vkr_u8_t ck_r[8];
    vkr_u8_t np;
    vkr_u8_t ver;
    vkr_u8_t switch_type;
    vkr_u8_t flag;
    vkr_u32_t msg_id;
    /* Counts the header too, and has to equal the packet's view length. */
    vkr_u32_t len;
} ike_hdr_t;

typedef struct packet_st {
    /* Either host may be NULL until set; packet_delete releases both. */
    host_t* p_src;
    host_t* p_dest;
    vchar_t data;          /* owned bytes of the whole datagram */
    vchar_t adjusted_data; /* view after the bytes skipped so far */
} packet_t;

typedef struct message_st {
    vkr_u8_t major_version;
    vkr_u8_t minor_version;
    vkr_u8_t exchange_type;
    vkr_bool_t is_request;
    vkr_u32_t message_id;
    ike_conn_id_t* p_ike_conn_id;
    /* Belongs to the message once creation succeeds, so it must not be deleted separately. */
    packet_t* p_packet;
} message_t;

packet_t* packet_new(void);
packet_t* packet_new_from_data(host_t* p_src, host_t* p_dest, vchar_t data);
vkr_i32_t packet_delete(packet_t* p_packet);
vkr_i32_t packet_set_source(packet_t* p_packet, host_t* p_host);
vkr_i32_t packet_set_destination(packet_t* p_packet, host_t* p_host);
vkr_i32_t packet_set_data(packet_t* p_packet, vchar_t data);
host_t* packet_get_source(const packet_t* p_packet);
host_t* packet_get_destination(const packet_t* p_packet);
vchar_t packet_get_data(const packet_t* p_packet);
vkr_i32_t packet_skip_bytes(packet_t* p_packet, vkr_u32_t bytes);

message_t* message_new_from_packet(packet_t* p_packet);
vkr_i32_t message_delete(message_t* p_msg);
vkr_u8_t message_get_major_version(const message_t* p_msg);
vkr_u8_t message_get_minor_version(const message_t* p_msg);
vkr_u8_t message_get_exchange_type(const message_t* p_msg);
vkr_u32_t message_get_message_id(const message_t* p_msg);
vkr_bool_t message_is_request(const message_t* p_msg);
ike_conn_id_t* message_get_ike_conn_id(const message_t* p_msg);
host_t* message_get_source(const message_t* p_msg);
host_t* message_get_destination(const message_t* p_msg);
vchar_t message_get_packet_data(const message_t* p_msg);

VKR_END_DECLS

#endif
