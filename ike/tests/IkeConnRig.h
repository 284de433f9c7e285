// Phase-1 connections of both roles between two loopback addresses and the
// hand-over of a received datagram to one of them, as the receive path does.
#ifndef IKE_TESTS_IKE_CONN_RIG_H
#define IKE_TESTS_IKE_CONN_RIG_H

#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/crypto/cert/credentials.h"
#include "app_ike/network/ike_network.h"
#include "base/ike_message.h"

#include <poll.h>

#include <cstdio>
#include <string>

namespace ike_conn_rig {

// Phase-1 settings of one product version with one SM4/SM3 proposal of a day.
inline ike_cfg_t Ph1Settings(int product)
{
    ike_cfg_t cfg = ike_cfg_t();
    cfg.version = IKEGM;
    cfg.local_prod_ver = static_cast<vkr_u8_t>(product);
    cfg.ike_prop_set_cnt = 1;
    cfg.ike_prop_set[0] = {ENCR_SM4, HASH_SM3, 86400};
    return cfg;
}

// A tunnel-mode ESP child configuration with one SM4/HMAC-SM3 proposal of
// an hour, for a connection's task or a responder's peer configuration.
inline child_cfg_t* NewChildCfg(const char* name, const char* local, const char* remote)
{
    child_cfg_t* c = child_cfg_new();
    child_cfg_set_name(name, c);
    child_cfg_set_policy("ipsec", c);
    child_cfg_set_mode("tunnel", c);
    child_cfg_set_proto("esp", c);
    child_cfg_set_localtss(local, c);
    child_cfg_set_remotetss(remote, c);
    c->child_prop_set_cnt = 1;
    c->child_prop_set[0] = {ENCR_SM4, AUTH_HMAC_SM3, 0, 3600, 0};
    c->replay_window = 32;
    return c;
}

// A connection of either role between the two loopback addresses, with a
// peer configuration around a copy of the phase-1 settings.
inline ike_conn_t* NewConn(bool initiator, const ike_cfg_t& settings, const char* local, const char* remote,
                          vkr_u64_t initiator_cookie = 0x3131313131313131ull)
{
    ike_conn_id_t* id = ike_conn_id_new(1, initiator_cookie, initiator ? 0 : 0x3232323232323232ull, initiator ? VKR_TRUE : VKR_FALSE);
    ike_conn_t* conn = ike_conn_new(id, IKEGM);
    ike_conn_id_delete(id);
    ike_cfg_t* cfg = ike_cfg_new();
    char* addr_l = cfg->p_local;
    char* addr_r = cfg->p_remote;
    *cfg = settings;
    cfg->p_local = addr_l;
    cfg->p_remote = addr_r;
    cfg->refcount = 1;
    peer_cfg_t* peer = peer_cfg_new_by_ike_cfg(cfg);
    ike_conn_set_peer_cfg(conn, peer);
    peer_cfg_delete(peer);
    host_t* l = host_new_from_string_and_port(local, 500);
    host_t* r = host_new_from_string_and_port(remote, 500);
    ike_conn_set_local_host(conn, l);
    ike_conn_set_remote_host(conn, r);
    host_delete(l);
    host_delete(r);
    return conn;
}

// Hands the datagram to the connection as the receive path would, under the
// process-wide credentials of that side, with the byte at `tamper_at`
// altered when given; the packet stays the caller's.
inline vkr_i32_t Deliver(ike_conn_t* to, const crt_cfg_t& creds, packet_t* pkt, int src_port = 0, int tamper_at = -1)
{
    vchar_t data = packet_get_data(pkt);
    vchar_t copy = vchar_new_data(data.p_data, data.len);
    if (tamper_at >= 0) static_cast<vkr_u8_t*>(copy.p_data)[tamper_at] ^= 0x5a;
    host_t* src = host_clone(packet_get_source(pkt));
    if (src_port != 0) host_set_port(src, static_cast<vkr_u16_t>(src_port));
    packet_t* dup = packet_new_from_data(src, host_clone(packet_get_destination(pkt)), copy);
    if (host_get_port(packet_get_destination(pkt)) == 4500) packet_skip_bytes(dup, 4);  // as the transport does
    message_t* msg = message_new_from_packet(dup);
    if (msg == nullptr) {
        packet_delete(dup);
        return -99;
    }
    crt_cfg = creds;
    vkr_i32_t rc = ike_conn_process_message(to, msg);
    crt_cfg = crt_cfg_t{};
    message_delete(msg);
    return rc;
}

// The next datagram on either of the library's IPv4 sockets, within a
// deadline for the whole wait; null when none came.
inline packet_t* Receive()
{
    ike_network_t* net = ike_network_get();
    pollfd fds[2] = {{net->ipv4_net_fd, POLLIN, 0}, {net->ipv4_natt_fd, POLLIN, 0}};
    if (poll(fds, 2, 5000) <= 0) return nullptr;
    packet_t* pkt = nullptr;
    int fd = (fds[0].revents & POLLIN) ? fds[0].fd : fds[1].fd;
    return ike_network_recv_packets(fd, &pkt) == 0 ? pkt : nullptr;
}

}  // namespace ike_conn_rig

#endif
