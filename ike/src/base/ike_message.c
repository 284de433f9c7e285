/*
 * Turns a received datagram into a message by checking and decoding its fixed ISAKMP header. The
 * version, exchange type, message id and cookies are read once at creation, while addresses and
 * bytes are fetched from the packet on request. The message owns both its packet and its
 * connection id, and deletes them with itself.
 */
#include "base/ike_message.h"

#include "pal/vkr_mem.h"

#include <arpa/inet.h>
#include <string.h>

/* On success the message takes over p_packet. On NULL the packet still belongs to the caller, who
   must delete it. */
message_t* message_new_from_packet(packet_t* p_packet)
{
    vchar_t view;
    const vkr_u8_t* bytes;
    vkr_u64_t ck_i;
    vkr_u64_t ck_r;
    vkr_u32_t msg_id;
    vkr_u32_t len;
    message_t* p_msg;
    if (p_packet == NULL) {
        return NULL;
    }
    /* This is the view after skipped bytes, so anything in front of the header has to be skipped
       before this call. */
    view = packet_get_data(p_packet);
    if (view.p_data == NULL || view.len < IKE_HDR_LEN) {
        return NULL;
    }
    bytes = view.p_data;
    /* Copied with memcpy because the bytes may not be aligned for wider types. The cookies keep
       their wire order. */
    memcpy(&ck_i, bytes + offsetof(ike_hdr_t, ck_i), 8);
    memcpy(&ck_r, bytes + offsetof(ike_hdr_t, ck_r), 8);
    memcpy(&msg_id, bytes + offsetof(ike_hdr_t, msg_id), 4);
    memcpy(&len, bytes + offsetof(ike_hdr_t, len), 4);
    /* The header's length must match the view exactly, so both truncated datagrams and trailing
       bytes are refused. */
    if (ntohl(len) != view.len) {
        return NULL;
    }
    p_msg = vkr_calloc(1, sizeof(*p_msg));
    if (p_msg == NULL) {
        return NULL;
    }
    /* The high four bits are the major version, the low four the minor: 0x10 gives 1 and 0. */
    p_msg->major_version = bytes[offsetof(ike_hdr_t, ver)] >> 4;
    p_msg->minor_version = bytes[offsetof(ike_hdr_t, ver)] & 0x0f;
    p_msg->exchange_type = bytes[offsetof(ike_hdr_t, switch_type)];
    p_msg->message_id = ntohl(msg_id);
    p_msg->is_request = VKR_FALSE;
    p_msg->p_ike_conn_id = ike_conn_id_new(p_msg->major_version, ck_i, ck_r, VKR_FALSE);
    if (p_msg->p_ike_conn_id == NULL) {
        vkr_free(p_msg);
        return NULL;
    }
    p_msg->p_packet = p_packet;
    return p_msg;
}

vkr_i32_t message_delete(message_t* p_msg)
{
    if (p_msg == NULL) {
        return -1;
    }
    ike_conn_id_delete(p_msg->p_ike_conn_id);
    packet_delete(p_msg->p_packet);
    vkr_free(p_msg);
    return 0;
}

vkr_u8_t message_get_major_version(const message_t* p_msg)
{
    return p_msg != NULL ? p_msg->major_version : 0;
}

vkr_u8_t message_get_minor_version(const message_t* p_msg)
{
    return p_msg != NULL ? p_msg->minor_version : 0;
}

vkr_u8_t message_get_exchange_type(const message_t* p_msg)
{
    return p_msg != NULL ? p_msg->exchange_type : 0;
}

vkr_u32_t message_get_message_id(const message_t* p_msg)
{
    return p_msg != NULL ? p_msg->message_id : 0;
}

vkr_bool_t message_is_request(const message_t* p_msg)
{
    return p_msg != NULL ? p_msg->is_request : VKR_FALSE;
}

ike_conn_id_t* message_get_ike_conn_id(const message_t* p_msg)
{
    return p_msg != NULL ? p_msg->p_ike_conn_id : NULL;
}

host_t* message_get_source(const message_t* p_msg)
{
    return p_msg != NULL ? packet_get_source(p_msg->p_packet) : NULL;
}

host_t* message_get_destination(const message_t* p_msg)
{
    return p_msg != NULL ? packet_get_destination(p_msg->p_packet) : NULL;
}

/* Reads the packet's current view, so bytes skipped after creation are missing from the result. */
vchar_t message_get_packet_data(const message_t* p_msg)
{
    return p_msg != NULL ? packet_get_data(p_msg->p_packet) : vchar_empty;
}
