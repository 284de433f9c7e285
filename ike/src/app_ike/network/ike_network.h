/* The UDP transport: IPv4 and IPv6 sockets on ports 500 and 4500, datagrams
 * in with their arrival address, packets out with their source pinned. */
#ifndef IKE_NETWORK_H
#define IKE_NETWORK_H

#include "app_ike/jobs/ike_job.h"
#include "base/ike_message.h"
#include "pal/vkr_lock.h"
#include "pal/vkr_types.h"

VKR_BEGIN_DECLS

#define IKE_NETWORK_PORT 500
#define IKE_NETWORK_NATT_PORT 4500
#define IKE_NETWORK_BUF_SIZE 1048576
#define IKE_NETWORK_MAX_DATAGRAM 10000
#define IKE_NETWORK_PEER_HALF_OPEN 1500
#define IKE_NETWORK_GLOBAL_HALF_OPEN 3000
#define IKE_NETWORK_RECV_PER_WAKE 1000

typedef struct ike_network_st {
    vkr_i32_t ipv4_net_fd;
    vkr_i32_t ipv4_natt_fd;
    vkr_i32_t ipv6_net_fd;
    vkr_i32_t ipv6_natt_fd;
    vkr_mutex_t* p_ipv4_net_mutex;
    vkr_mutex_t* p_ipv4_natt_mutex;
    vkr_mutex_t* p_ipv6_net_mutex;
    vkr_mutex_t* p_ipv6_natt_mutex;
    vkr_bool_t initiator_only;
    vkr_u32_t peer_half_open_limit;
    vkr_u32_t global_half_open_limit;
} ike_network_t;

vkr_result_t ike_network_init(void);
/* Nothing happens without a transport. Always 0. */
vkr_result_t ike_network_final(void);
/* The IPv4 port-4500 socket; -1 without a transport. */
vkr_i32_t ike_network_get_nat_socket(void);
ike_network_t* ike_network_get(void);

/* A bound, non-blocking socket with arrival addresses on; -1 on failure. */
vkr_i32_t ike_network_open_socket(vkr_i32_t family, vkr_u16_t port);
vkr_result_t ike_network_open_sockets(vkr_i32_t family, vkr_i32_t* p_net_fd, vkr_i32_t* p_natt_fd);
vkr_result_t ike_network_open_all_sockets(void);
void ike_network_close_all_sockets(void);
vkr_result_t ike_network_new_all_mutex(void);
void ike_network_delete_all_mutex(void);

/* One datagram of one of the four sockets: 0 with a packet, 0 without one
 * (ESP-in-UDP handed to the host), -1 when none was usable. */
vkr_result_t ike_network_recv_packets(vkr_i32_t fd, packet_t** pp_packet);
/* The message the receive path keeps of a packet, or null when it is
 * dropped; the packet is consumed either way. */
message_t* ike_network_accept_packet(packet_t* p_packet);
/* The same under the given transport settings, with no sockets needed. */
message_t* ike_network_accept_packet_on(const ike_network_t* p, packet_t* p_packet);
/* True when a first main-mode message is to be dropped by the half-open
 * limits of the transport p. */
vkr_bool_t drop_init_msg(const ike_network_t* p, message_t* p_msg);
/* The job that processes a received message on a worker (the job layer's
 * process-message job); it takes over the message. */
typedef ike_job_t* (*ike_network_message_job_new_t)(message_t* p_msg);
void ike_network_set_message_job_new(ike_network_message_job_new_t p_job_new);
/* Reads the socket until it is empty, a datagram is dropped, or
 * IKE_NETWORK_RECV_PER_WAKE datagrams were handled; their number. */
vkr_u32_t ike_network_receive(vkr_i32_t fd);
/* The read events of the four sockets on the main loop. */
vkr_result_t ike_network_register_event(void);
void ike_network_unregister_event(void);

/* 0 when the whole datagram left; the packet stays the caller's. */
vkr_result_t ike_network_send_packets(packet_t* p_packet);

VKR_END_DECLS

#endif
