/* One datagram in, with the address it arrived at; one packet out, from the
 * socket its source port names, with its source address pinned. */
#include "app_ike/network/ike_network.h"

#include "app_ike/kernel/dynamic/kernel_dynamic.h"
#include "base/host.h"
#include "base/vchar.h"
#include "trace/ike_debug.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

/* Turns a descriptor into the local port it stands for, by comparing it with the four sockets held
   in the network object. Any other descriptor gives -1, which makes the receive path refuse to
   read from it. */
static vkr_i32_t ike_network_local_port(const ike_network_t* p, vkr_i32_t fd)
{
    if (fd == p->ipv4_net_fd || fd == p->ipv6_net_fd) {
        return IKE_NETWORK_PORT;
    }
    if (fd == p->ipv4_natt_fd || fd == p->ipv6_natt_fd) {
        return IKE_NETWORK_NATT_PORT;
    }
    return -1;
}

/* The arrival address from the control messages, or null. */
static host_t* ike_network_local_host(struct msghdr* p_msg, vkr_u16_t port)
{
    for (struct cmsghdr* p_cm = CMSG_FIRSTHDR(p_msg); p_cm != NULL; p_cm = CMSG_NXTHDR(p_msg, p_cm)) {
        /* A zero length gives no distance to the next header, so the walk ends without an address. */
        if (p_cm->cmsg_len == 0) {
            return NULL;
        }
        host_t* p_host = NULL;
        if (p_cm->cmsg_level == IPPROTO_IPV6 && p_cm->cmsg_type == IPV6_PKTINFO) {
            struct in6_pktinfo info;
            /* Copied out, since CMSG_DATA need not be aligned for the structure. */
            memcpy(&info, CMSG_DATA(p_cm), sizeof(info));
            p_host = host_new();
            if (p_host != NULL) {
                host_set_address(p_host, &info.ipi6_addr, AF_INET6);
            }
        } else if (p_cm->cmsg_level == IPPROTO_IP && p_cm->cmsg_type == IP_PKTINFO) {
            struct in_pktinfo info;
            memcpy(&info, CMSG_DATA(p_cm), sizeof(info));
            p_host = host_new();
            if (p_host != NULL) {
                /* On receive, ipi_addr is the destination address from the IP header; sending uses
                   ipi_spec_dst instead. */
                host_set_address(p_host, &info.ipi_addr, AF_INET);
            }
        } else {
            continue;
        }
        if (p_host != NULL) {
            host_set_port(p_host, port);
        }
        /* The first packet-info message ends the walk, also when host_new failed, and the result
           is then null. */
        return p_host;
    }
    return NULL;
}

/* Reads four bytes without a length, so the caller must pass a buffer of at least that size with
   defined contents. */
static vkr_bool_t ike_network_has_marker(const vkr_u8_t* p_data)
{
    return p_data[0] == 0 && p_data[1] == 0 && p_data[2] == 0 && p_data[3] == 0;
}

/* Returns 0 with a packet the caller must consume, 0 with a null packet when the datagram was ESP
   and has been passed on, or -1 when nothing usable was read. The loop in ike_network_receive
   stops on -1 and counts both other outcomes. */
vkr_result_t ike_network_recv_packets(vkr_i32_t fd, packet_t** pp_packet)
{
    ike_network_t* p = ike_network_get();
    *pp_packet = NULL;
    vkr_i32_t local_port = p == NULL ? -1 : ike_network_local_port(p, fd);
    if (local_port < 0) {
        return -1;
    }
    vkr_u8_t buf[IKE_NETWORK_MAX_DATAGRAM];
    /* The IPv6 form is the larger one, so it has room for an IPv4 source address too. */
    struct sockaddr_in6 src;
    /* One packet-info message fits: on 64-bit Linux it takes 32 bytes for IPv4 and 40 for IPv6. */
    vkr_u8_t control[64];
    /* Zeroing gives the marker test defined bytes after a short datagram. Two received zero bytes
       thus pass as a marker, and ike_network_accept_packet_on later drops them as too short. */
    memset(buf, 0, sizeof(buf));
    memset(&src, 0, sizeof(src));
    struct iovec iov = {buf, sizeof(buf)};
    struct msghdr msg = {&src, sizeof(src), &iov, 1, control, sizeof(control), 0};
    ssize_t len = recvmsg(fd, &msg, 0);
    /* MSG_TRUNC means the datagram was larger than the buffer; its tail is lost, so the rest is
       dropped as well. */
    if (len < 0 || (msg.msg_flags & MSG_TRUNC)) {
        return -1;
    }
    host_t* p_local = ike_network_local_host(&msg, (vkr_u16_t)local_port);
    if (p_local == NULL) {
        return -1;
    }
    host_t* p_src = host_new_from_sockaddr((struct sockaddr*)&src);
    if (p_src == NULL) {
        host_delete(p_local);
        return -1;
    }
    /* A marker is expected only when neither end uses IKE_NETWORK_PORT. The accept step applies
       the same port test before it strips the four bytes, so the two conditions must change
       together. */
    if (local_port != IKE_NETWORK_PORT && host_get_port(p_src) != IKE_NETWORK_PORT && !ike_network_has_marker(buf)) {
        /* ESP-in-UDP: the host carries ESP */
        kernel_dynamic_write_esp_in_udp_packet(buf, (vkr_i32_t)len);
        host_delete(p_src);
        host_delete(p_local);
        return 0;
    }
    vchar_t data = vchar_new_data(buf, (vkr_u32_t)len);
    /* Null data is a failure only for a datagram that had bytes; an empty one still becomes a
       packet, which the accept step deletes. When no packet was made, the data and both hosts
       still belong to this function. */
    packet_t* p_packet = (data.p_data != NULL || len == 0) ? packet_new_from_data(p_src, p_local, data) : NULL;
    if (p_packet == NULL) {
        vchar_delete(&data);
        host_delete(p_src);
        host_delete(p_local);
        return -1;
    }
    *pp_packet = p_packet;
    return 0;
}

/* The socket and its send lock for a source port and family; -1 when none. */
static vkr_i32_t ike_network_pick(ike_network_t* p, vkr_u16_t port, vkr_i32_t family, vkr_mutex_t** pp_mutex)
{
    vkr_bool_t natt = port == IKE_NETWORK_NATT_PORT;
    /* Port 0 is let through and uses the IKE_NETWORK_PORT socket, so a source without a chosen
       port can still send. */
    if (port != 0 && port != IKE_NETWORK_PORT && !natt) {
        IKE_TRACE(MODULE_DMN, LEVEL_ERROR, "ike_network_send_packets fd: %d", -1);
        return -1;
    }
    if (family == AF_INET) {
        *pp_mutex = natt ? p->p_ipv4_natt_mutex : p->p_ipv4_net_mutex;
        return natt ? p->ipv4_natt_fd : p->ipv4_net_fd;
    }
    if (family == AF_INET6) {
        *pp_mutex = natt ? p->p_ipv6_natt_mutex : p->p_ipv6_net_mutex;
        return natt ? p->ipv6_natt_fd : p->ipv6_net_fd;
    }
    IKE_TRACE(MODULE_DMN, LEVEL_ERROR, "ike_network_send_packets unknown family %d", natt ? 2 : 1);
    return -1;
}

/* The one control message of a send; the control buffer is set and large enough. */
static void ike_network_put_cmsg(struct msghdr* p_msg, vkr_i32_t level, vkr_i32_t type, const void* p_info,
                                 vkr_size_t size)
{
    /* The length is set first because CMSG_FIRSTHDR yields null while it is smaller than one
       header. */
    p_msg->msg_controllen = CMSG_SPACE(size);
    struct cmsghdr* p_cm = CMSG_FIRSTHDR(p_msg);
    p_cm->cmsg_level = level;
    p_cm->cmsg_type = type;
    /* CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts: for the 12-byte in_pktinfo
       on 64-bit Linux, 28 against 32. */
    p_cm->cmsg_len = CMSG_LEN(size);
    memcpy(CMSG_DATA(p_cm), p_info, size);
}

/* Returns 0 only when the whole payload was sent. The packet is not deleted on any path, so it
   stays with the caller. */
vkr_result_t ike_network_send_packets(packet_t* p_packet)
{
    ike_network_t* p = ike_network_get();
    if (p == NULL || p_packet == NULL || p_packet->p_src == NULL || p_packet->p_dest == NULL) {
        return -1;
    }
    host_t* p_src = packet_get_source(p_packet);
    host_t* p_dst = packet_get_destination(p_packet);
    vkr_mutex_t* p_mutex = NULL;
    /* The source port chooses between plain and NATT sockets, the destination family between IPv4
       and IPv6. */
    vkr_i32_t fd = ike_network_pick(p, host_get_port(p_src), host_get_family(p_dst), &p_mutex);
    if (fd < 0) {
        return -1;
    }
    vchar_t data = packet_get_data(p_packet);
    struct iovec iov = {data.p_data, data.len};
    struct msghdr msg = {host_get_sockaddr(p_dst), (socklen_t)host_get_socklen(p_dst), &iov, 1, NULL, 0, 0};
    /* The union is large enough for either family, and its cmsghdr member gives the bytes the
       alignment a control header needs. */
    union {
        vkr_u8_t v4[CMSG_SPACE(sizeof(struct in_pktinfo))];
        vkr_u8_t v6[CMSG_SPACE(sizeof(struct in6_pktinfo))];
        struct cmsghdr align;
    } control;
    memset(&control, 0, sizeof(control));
    /* With a wildcard source no control message is attached, and the kernel picks the address. */
    if (!host_is_anyaddr(p_src)) {
        vchar_t addr = host_get_address(p_src);
        /* The copies below take their size from the destination family; a 4-byte IPv4 source must
           not be read as 16 bytes. */
        if (host_get_family(p_src) != host_get_family(p_dst)) {
            IKE_TRACE(MODULE_DMN, LEVEL_WARN, "ike_network_send_packets source and destination families differ");
            return -1;
        }
        msg.msg_control = &control;
        if (host_get_family(p_dst) == AF_INET) {
            struct in_pktinfo info;
            memset(&info, 0, sizeof(info));
            /* For sendmsg, ipi_spec_dst carries the source address. The interface index stays 0,
               which leaves the interface to routing. */
            memcpy(&info.ipi_spec_dst, addr.p_data, sizeof(info.ipi_spec_dst));
            ike_network_put_cmsg(&msg, IPPROTO_IP, IP_PKTINFO, &info, sizeof(info));
        } else {
            struct in6_pktinfo info;
            memset(&info, 0, sizeof(info));
            memcpy(&info.ipi6_addr, addr.p_data, sizeof(info.ipi6_addr));
            ike_network_put_cmsg(&msg, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof(info));
        }
    }
    vkr_mutex_take(p_mutex, -1);
    ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
    /* Saved before the mutex is released, since that call may change errno. */
    vkr_i32_t err = errno;
    vkr_mutex_give(p_mutex);
    if (sent == (ssize_t)data.len) {
        return 0;
    }
    vkr_i8_t pair[2 * HOST_STRING_SIZE + 2] = "";
    host_pair_string(p_src, p_dst, pair, sizeof(pair));
    IKE_TRACE(MODULE_DMN, LEVEL_WARN, "ike_network_send_packets error: %s, %s", strerror(err), pair);
    return -1;
}
