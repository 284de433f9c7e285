/* What the receive path keeps of a datagram: an ISAKMP message of a
 * supported version, read after the marker where one is required. First
 * main-mode messages are dropped while the library only initiates, and past
 * the half-open limits. */
#include "app_ike/network/ike_network.h"

#include "app_ike/conn/ike_conn_manager.h"
#include "app_ike/payload/ike_payload_fmt.h"
#include "trace/ike_debug.h"

#define IKE_NETWORK_KEEPALIVE 0xFF
#define IKE_NETWORK_MARKER_LEN 4
#define IKE_EXCHANGE_MAIN_MODE 2

/* A flood of first messages must not fill the table with half-open
 * connections: per peer address, then in all. */
vkr_bool_t drop_init_msg(const ike_network_t* p, message_t* p_msg)
{
    vkr_i8_t src[HOST_STRING_SIZE] = "";
    host_t* p_src = message_get_source(p_msg);
    if (p->peer_half_open_limit != 0 && ike_conn_mgr_get_half_open_count(p_src) >= p->peer_half_open_limit) {
        IKE_TRACE(MODULE_DMN, LEVEL_INFO, "ignoring ike initial message from %s, reach peer half open limit: %d",
                  host_string(p_src, src, sizeof(src)), (vkr_i32_t)p->peer_half_open_limit);
        return VKR_TRUE;
    }
    if (p->global_half_open_limit != 0 && ike_conn_mgr_get_half_open_count(NULL) >= p->global_half_open_limit) {
        IKE_TRACE(MODULE_DMN, LEVEL_INFO, "ignoring ike initial message from %s, reach global half open limit: %d",
                  host_string(p_src, src, sizeof(src)), (vkr_i32_t)p->global_half_open_limit);
        return VKR_TRUE;
    }
    return VKR_FALSE;
}

message_t* ike_network_accept_packet(packet_t* p_packet)
{
    return ike_network_accept_packet_on(ike_network_get(), p_packet);
}

/* The packet is consumed: kept inside the message or deleted. */
message_t* ike_network_accept_packet_on(const ike_network_t* p, packet_t* p_packet)
{
    vchar_t data = packet_get_data(p_packet);
    const vkr_u8_t* p_bytes = data.p_data;
    vkr_i8_t src[HOST_STRING_SIZE] = "";
    if (p == NULL || p_bytes == NULL || (data.len == 1 && p_bytes[0] == IKE_NETWORK_KEEPALIVE)) {
        packet_delete(p_packet);
        return NULL;
    }
    if (data.len < IKE_NETWORK_MARKER_LEN) {
        IKE_TRACE(MODULE_DMN, LEVEL_ERROR, "received packet is too short: %d bytes", (vkr_i32_t)data.len);
        packet_delete(p_packet);
        return NULL;
    }
    if (host_get_port(packet_get_destination(p_packet)) != IKE_NETWORK_PORT &&
        host_get_port(packet_get_source(p_packet)) != IKE_NETWORK_PORT) {
        if (p_bytes[0] != 0 || p_bytes[1] != 0 || p_bytes[2] != 0 || p_bytes[3] != 0) {
            packet_delete(p_packet);
            return NULL;
        }
        packet_skip_bytes(p_packet, IKE_NETWORK_MARKER_LEN);
    }
    host_string(packet_get_source(p_packet), src, sizeof(src));
    if (packet_get_data(p_packet).len > IKE_MSG_BUF_SIZE) {
        /* no exchange takes more: refused here, before it gets an entry */
        IKE_TRACE(MODULE_DMN, LEVEL_ERROR, "received packet from %s is too long: %u bytes", src,
                  packet_get_data(p_packet).len);
        packet_delete(p_packet);
        return NULL;
    }
    message_t* p_msg = message_new_from_packet(p_packet);
    if (p_msg == NULL) {
        IKE_TRACE(MODULE_DMN, LEVEL_ERROR, "received invalid IKE header from %s", src);
        packet_delete(p_packet);
        return NULL;
    }
    vkr_u8_t major = message_get_major_version(p_msg);
    if (major != 1 && major != 2) {
        IKE_TRACE(MODULE_DMN, LEVEL_ERROR, "received unsupported IKE version %d.%d from %s", major,
                  message_get_minor_version(p_msg), src);
        message_delete(p_msg);
        return NULL;
    }
    if (message_get_exchange_type(p_msg) == IKE_EXCHANGE_MAIN_MODE &&
        ike_conn_id_get_responder_cookie(message_get_ike_conn_id(p_msg)) == 0 &&
        (p->initiator_only || drop_init_msg(p, p_msg))) {
        message_delete(p_msg);
        return NULL;
    }
    return p_msg;
}
