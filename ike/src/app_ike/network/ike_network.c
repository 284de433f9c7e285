/* The transport record and its four sockets. Both families are required:
 * a failure of either leaves no socket open. */
#include "app_ike/network/ike_network.h"

#include "app_ike/config/global_config.h"
#include "app_ike/kernel/kernel_interface.h"
#include "pal/vkr_mem.h"
#include "pal/vkr_socket.h"
#include "trace/ike_debug.h"

#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

/* Owns the single transport record: four UDP sockets, a mutex for each and the half-open limits.
   ike_network_init allocates the record, then opens the sockets, then creates the mutexes;
   ike_network_final tears them down and clears the pointer. A descriptor of -1 and a null mutex
   mean absent, so the cleanup helpers also work on a half-built record. Those helpers use the
   record without a null check and may run only while it exists. */
static ike_network_t* s_p_network;

/* Null before ike_network_init and again after ike_network_final. */
ike_network_t* ike_network_get(void)
{
    return s_p_network;
}

/* Resetting to -1 makes a repeated close harmless; otherwise it could hit an unrelated descriptor
   that had since been given the same number. */
static void ike_network_close_fd(vkr_i32_t* p_fd)
{
    if (*p_fd != -1) {
        vkr_closesocket(*p_fd);
        *p_fd = -1;
    }
}

/* Reads a buffer size back for the trace. */
static vkr_i32_t ike_network_buf_size(vkr_i32_t fd, vkr_i32_t option)
{
    /* Stays 0 in the trace if the option cannot be read. */
    vkr_i32_t size = 0;
    vkr_socklen_t len = sizeof(size);
    vkr_getsockopt(fd, SOL_SOCKET, option, &size, &len);
    return size;
}

/* Failures of the basic options, the bind or the packet information close the socket and give -1.
   Buffer sizes, the bypass policy and UDP decapsulation are best effort: the socket is returned
   without them. */
vkr_i32_t ike_network_open_socket(vkr_i32_t family, vkr_u16_t port)
{
    const vkr_i8_t* p_name = family == AF_INET ? "IPv4" : "IPv6";
    vkr_i32_t fd = vkr_socket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        return -1;
    }
    vkr_i32_t on = 1;
    /* The address is left out and therefore zero, which binds to every local IPv4 address. */
    struct sockaddr_in v4 = {.sin_family = AF_INET, .sin_port = htons(port)};
    struct sockaddr_in6 v6 = {.sin6_family = AF_INET6, .sin6_port = htons(port)};
    v6.sin6_addr = in6addr_any;
    const struct sockaddr* p_addr = family == AF_INET ? (struct sockaddr*)&v4 : (struct sockaddr*)&v6;
    vkr_socklen_t addr_len = family == AF_INET ? sizeof(v4) : sizeof(v6);
    /* IPV6_V6ONLY has to be set before the bind; it keeps IPv4 traffic off the IPv6 socket, as
       IPv4 has a socket of its own on the same port. */
    if (vkr_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 || vkr_setnonblocking(fd) != 0 ||
        (family == AF_INET6 && vkr_setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0) ||
        vkr_bind(fd, p_addr, addr_len) != 0) {
        IKE_TRACE(MODULE_DMN, LEVEL_ERROR, "%s, port: %4d, socket set-up or bind failed", p_name, port);
        vkr_closesocket(fd);
        return -1;
    }
    vkr_i32_t buf = IKE_NETWORK_BUF_SIZE;
    /* The kernel may cap the requested size, so the result is not checked here and the size in
       force is read back for the trace. Linux also doubles the value, so an uncapped request of
       1048576 reads back as 2097152. */
    vkr_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    vkr_setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    IKE_TRACE(MODULE_DMN, LEVEL_INFO, "%s, port: %4d, recv buf: %d", p_name, port, ike_network_buf_size(fd, SO_RCVBUF));
    IKE_TRACE(MODULE_DMN, LEVEL_INFO, "%s, port: %4d, send buf: %d", p_name, port, ike_network_buf_size(fd, SO_SNDBUF));
    /* Makes the kernel report each datagram's local arrival address, which a wildcard bind alone
       would not reveal. */
    vkr_i32_t rc = family == AF_INET ? vkr_setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on))
                                     : vkr_setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
    if (rc != 0) {
        vkr_closesocket(fd);
        return -1;
    }
    if (ike_kernel_bypass_socket(fd, family) != 0) {
        IKE_TRACE(MODULE_DMN, LEVEL_ERROR, "installing IKE bypass policy failed");
    }
    /* Only the port 4500 socket carries ESP inside UDP, so the port 500 socket skips this step. */
    if (port == IKE_NETWORK_NATT_PORT && ike_kernel_enable_udp_decap(fd, family, port) != 0) {
        IKE_TRACE(MODULE_DMN, LEVEL_ERROR, "enabling UDP decapsulation for %s on port %d failed", p_name, port);
    }
    return fd;
}

/* Opens both ports of a family or neither. If port 500 fails, 4500 is not tried; if 4500 fails,
   the port 500 socket is closed, so both outputs are -1 on failure. */
vkr_result_t ike_network_open_sockets(vkr_i32_t family, vkr_i32_t* p_net_fd, vkr_i32_t* p_natt_fd)
{
    *p_net_fd = ike_network_open_socket(family, IKE_NETWORK_PORT);
    *p_natt_fd = *p_net_fd == -1 ? -1 : ike_network_open_socket(family, IKE_NETWORK_NATT_PORT);
    if (*p_natt_fd == -1) {
        ike_network_close_fd(p_net_fd);
        return -1;
    }
    return 0;
}

void ike_network_close_all_sockets(void)
{
    ike_network_close_fd(&s_p_network->ipv4_net_fd);
    ike_network_close_fd(&s_p_network->ipv4_natt_fd);
    ike_network_close_fd(&s_p_network->ipv6_net_fd);
    ike_network_close_fd(&s_p_network->ipv6_natt_fd);
}

vkr_result_t ike_network_open_all_sockets(void)
{
    ike_network_t* p = s_p_network;
    if (ike_network_open_sockets(AF_INET, &p->ipv4_net_fd, &p->ipv4_natt_fd) != 0 ||
        ike_network_open_sockets(AF_INET6, &p->ipv6_net_fd, &p->ipv6_natt_fd) != 0) {
        /* When IPv6 fails after IPv4 succeeded, this closes the IPv4 pair; the IPv6 pair is
           already -1 and is skipped. */
        ike_network_close_all_sockets();
        return -1;
    }
    return 0;
}

static void ike_network_mutex_free(vkr_mutex_t** pp_mutex)
{
    if (*pp_mutex != NULL) {
        vkr_mutex_delete(*pp_mutex);
        *pp_mutex = NULL;
    }
}

void ike_network_delete_all_mutex(void)
{
    ike_network_mutex_free(&s_p_network->p_ipv4_net_mutex);
    ike_network_mutex_free(&s_p_network->p_ipv4_natt_mutex);
    ike_network_mutex_free(&s_p_network->p_ipv6_net_mutex);
    ike_network_mutex_free(&s_p_network->p_ipv6_natt_mutex);
}

vkr_result_t ike_network_new_all_mutex(void)
{
    ike_network_t* p = s_p_network;
    /* Creation stops at the first failure. The pointers not reached are still null from
       vkr_calloc, so the cleanup deletes just the mutexes that exist. */
    if ((p->p_ipv4_net_mutex = vkr_mutex_new()) == NULL || (p->p_ipv4_natt_mutex = vkr_mutex_new()) == NULL ||
        (p->p_ipv6_net_mutex = vkr_mutex_new()) == NULL || (p->p_ipv6_natt_mutex = vkr_mutex_new()) == NULL) {
        ike_network_delete_all_mutex();
        return -1;
    }
    return 0;
}

vkr_result_t ike_network_init(void)
{
    s_p_network = vkr_calloc(1, sizeof(*s_p_network));
    if (s_p_network == NULL) {
        return -1;
    }
    /* Zeroed memory would read as descriptor 0, which is a valid one, so the cleanup after a
       failed open could close it. All four are marked absent before the first socket is opened. */
    s_p_network->ipv4_net_fd = s_p_network->ipv4_natt_fd = -1;
    s_p_network->ipv6_net_fd = s_p_network->ipv6_natt_fd = -1;
    /* first main-mode messages are dropped unless the responder role is on */
    s_p_network->initiator_only = global_config_get_responder_role() ? VKR_FALSE : VKR_TRUE;
    if (ike_network_open_all_sockets() != 0) {
        return -1;
    }
    if (ike_network_new_all_mutex() != 0) {
        ike_network_close_all_sockets();
        return -1;
    }
    s_p_network->peer_half_open_limit = IKE_NETWORK_PEER_HALF_OPEN;
    s_p_network->global_half_open_limit = IKE_NETWORK_GLOBAL_HALF_OPEN;
    return 0;
}

/* A second call finds the pointer null and returns at once. The record is freed last because both
   helpers before it read it. */
vkr_result_t ike_network_final(void)
{
    if (s_p_network == NULL) {
        return 0;
    }
    ike_network_delete_all_mutex();
    ike_network_close_all_sockets();
    vkr_free(s_p_network);
    s_p_network = NULL;
    return 0;
}

/* Gives the IPv4 socket only; the IPv6 one on port 4500 is reached through the record. */
vkr_i32_t ike_network_get_nat_socket(void)
{
    return s_p_network == NULL ? -1 : s_p_network->ipv4_natt_fd;
}
