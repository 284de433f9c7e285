/* Thin socket wrappers, descriptor switches and an always-local socket pair. */
#ifndef VKR_SOCKET_H
#define VKR_SOCKET_H

#include "pal/vkr_types.h"

#include <sys/select.h>
#include <sys/socket.h>

/* Unless a prototype says otherwise, failure is -1 with the reason in errno, as in POSIX. */
VKR_BEGIN_DECLS

typedef int vkr_socket_t;
typedef socklen_t vkr_socklen_t;

vkr_i32_t vkr_socket_init(void);
vkr_i32_t vkr_socket_final(void);
vkr_socket_t vkr_socket(vkr_i32_t domain, vkr_i32_t type, vkr_i32_t protocol);
vkr_i32_t vkr_closesocket(vkr_socket_t fd);
vkr_i32_t vkr_bind(vkr_socket_t fd, const struct sockaddr* addr, vkr_socklen_t len);
vkr_i32_t vkr_listen(vkr_socket_t fd, vkr_i32_t backlog);
vkr_i32_t vkr_connect(vkr_socket_t fd, const struct sockaddr* addr, vkr_socklen_t len);
/* On entry *len holds the room at addr, and on return the size of the peer address. */
vkr_socket_t vkr_accept(vkr_socket_t fd, struct sockaddr* addr, vkr_socklen_t* len);
/* May accept fewer than len bytes on a stream, so callers must loop over the rest. */
vkr_i64_t vkr_send(vkr_socket_t fd, const void* buf, vkr_size_t len, vkr_i32_t flags);
vkr_i64_t vkr_sendto(vkr_socket_t fd, const void* buf, vkr_size_t len, vkr_i32_t flags, const struct sockaddr* to,
                     vkr_socklen_t tolen);
/* A result of 0 on a stream means the peer has closed its side. */
vkr_i64_t vkr_recv(vkr_socket_t fd, void* buf, vkr_size_t len, vkr_i32_t flags);
vkr_i32_t vkr_recvfrom(vkr_socket_t fd, void* buf, vkr_u32_t len, vkr_i32_t flags, struct sockaddr* from,
                       vkr_socklen_t* fromlen);
vkr_i32_t vkr_getsockopt(vkr_socket_t fd, vkr_i32_t level, vkr_i32_t name, void* value, vkr_socklen_t* len);
vkr_i32_t vkr_setsockopt(vkr_socket_t fd, vkr_i32_t level, vkr_i32_t name, const void* value, vkr_socklen_t len);
vkr_i32_t vkr_getpeername(vkr_socket_t fd, struct sockaddr* addr, vkr_socklen_t* len);
vkr_i32_t vkr_getsockname(vkr_socket_t fd, struct sockaddr* addr, vkr_socklen_t* len);
/* nfds is the highest descriptor plus one. The sets are overwritten, and Linux also changes tv, so
   refill them before each call. */
vkr_i32_t vkr_select(vkr_i32_t nfds, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* tv);
const vkr_i8_t* vkr_ntop(vkr_i32_t af, const void* src, vkr_i8_t* dst, vkr_socklen_t size);
/* Returns 1 on success, 0 for text that is no address and -1 for an unknown family. */
vkr_i32_t vkr_pton(vkr_i32_t af, const vkr_i8_t* src, void* dst);
vkr_i32_t vkr_setnonblocking(vkr_socket_t fd);
vkr_i32_t vkr_setblocking(vkr_socket_t fd);
vkr_i32_t vkr_closeonexec(vkr_socket_t fd);
vkr_i32_t vkr_socketpair(vkr_i32_t domain, vkr_i32_t type, vkr_i32_t protocol, vkr_socket_t fds[2]);

VKR_END_DECLS

#endif
