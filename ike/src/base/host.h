/* The IKE library's one address type: an IPv4 or IPv6 socket address with its port. */
#ifndef IKE_HOST_H
#define IKE_HOST_H

#include "base/vchar.h"

#include <netinet/in.h>
#include <sys/socket.h>

/* One struct holds either kind of address, and the functions choose the view by its family field.
   Functions that return host_t* allocate an object the caller owns, while host_get_sockaddr and
   host_get_address return pointers into an existing host. Ports cross this interface in host byte
   order and are stored in network order. */
VKR_BEGIN_DECLS

typedef struct host_st {
    /* All views share the same storage and the family at its start, so the family can be read
       through address before a wider view is chosen. */
    union {
        struct sockaddr address;
        /* Gives the union the room and alignment for both families. */
        struct sockaddr_storage address_max;
        struct sockaddr_in address4;
        struct sockaddr_in6 address6;
    } addr;
    /* Bytes of addr in use: the size of sockaddr_in or sockaddr_in6, or 0 while no IP family was
       set. */
    vkr_i32_t socklen;
} host_t;

/* Room each side of host_pair_string gets. */
#define HOST_STRING_SIZE 62

host_t* host_new(void);
void host_delete(host_t* p_host);
host_t* host_new_any(vkr_i32_t family);
host_t* host_new_from_sockaddr(const struct sockaddr* p_sockaddr);
host_t* host_new_from_string_and_port(const vkr_i8_t* p_string, vkr_u16_t port);
host_t* host_new_from_subnet(const vkr_i8_t* p_string);
host_t* host_clone(const host_t* p_this);

struct sockaddr* host_get_sockaddr(host_t* p_host);
vkr_i32_t host_get_family(const host_t* p_host);
vkr_i32_t host_set_family(host_t* p_host, vkr_i32_t family);
vkr_i32_t host_get_socklen(const host_t* p_host);
vkr_i32_t host_set_socklen(host_t* p_host, vkr_i32_t family);
vkr_u16_t host_get_port(const host_t* p_host);
vkr_i32_t host_set_port(host_t* p_host, vkr_u16_t port);
vchar_t host_get_address(const host_t* p_host);
vkr_i32_t host_set_address(host_t* p_host, const vkr_void_t* p_address, vkr_u16_t family);
vkr_u32_t host_get_addrlen_by_sockaddr(const struct sockaddr* p_sockaddr);

vkr_bool_t host_is_anyaddr(const host_t* p_host);
vkr_bool_t host_is_ip_equals(const host_t* p_this, const host_t* p_that);
vkr_bool_t host_is_equals(const host_t* p_this, const host_t* p_that);

vkr_i8_t* host_ip_string(const host_t* p_host, vkr_i8_t* p_buf, vkr_u32_t size);
vkr_i8_t* host_string(const host_t* p_host, vkr_i8_t* p_buf, vkr_u32_t size);
vkr_i8_t* host_pair_string(const host_t* p_host_left, const host_t* p_host_right, vkr_i8_t* p_buf, vkr_u32_t size);

VKR_END_DECLS

#endif
