/*
 * Maps socket calls one to one onto the POSIX functions and leaves errno as the system set it.
 * Only a few routines add anything: the two blocking switches, the close-on-exec switch and the
 * socket pair, which changes the requested domain. No state is kept here, so the routines can be
 * called in any order the descriptors themselves allow.
 */
#include "pal/vkr_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* POSIX sockets need no process-wide start-up, so this and vkr_socket_final have nothing to do and
   report success. */
vkr_i32_t vkr_socket_init(void)
{
    return 0;
}

vkr_i32_t vkr_socket_final(void)
{
    return 0;
}

vkr_socket_t vkr_socket(vkr_i32_t domain, vkr_i32_t type, vkr_i32_t protocol)
{
    return socket(domain, type, protocol);
}

vkr_i32_t vkr_closesocket(vkr_socket_t fd)
{
    return close(fd);
}

vkr_i32_t vkr_bind(vkr_socket_t fd, const struct sockaddr* addr, vkr_socklen_t len)
{
    return bind(fd, addr, len);
}

vkr_i32_t vkr_listen(vkr_socket_t fd, vkr_i32_t backlog)
{
    return listen(fd, backlog);
}

vkr_i32_t vkr_connect(vkr_socket_t fd, const struct sockaddr* addr, vkr_socklen_t len)
{
    return connect(fd, addr, len);
}

vkr_socket_t vkr_accept(vkr_socket_t fd, struct sockaddr* addr, vkr_socklen_t* len)
{
    return accept(fd, addr, len);
}

vkr_i64_t vkr_send(vkr_socket_t fd, const void* buf, vkr_size_t len, vkr_i32_t flags)
{
    return send(fd, buf, len, flags);
}

vkr_i64_t vkr_sendto(vkr_socket_t fd, const void* buf, vkr_size_t len, vkr_i32_t flags, const struct sockaddr* to,
                     vkr_socklen_t tolen)
{
    return sendto(fd, buf, len, flags, to, tolen);
}

vkr_i64_t vkr_recv(vkr_socket_t fd, void* buf, vkr_size_t len, vkr_i32_t flags)
{
    return recv(fd, buf, len, flags);
}

/* The byte count is narrowed to 32 bits, unlike the 64-bit results of vkr_send and vkr_recv, so
   len must stay within the signed range for a count to remain distinct from the -1 of a failure. */
vkr_i32_t vkr_recvfrom(vkr_socket_t fd, void* buf, vkr_u32_t len, vkr_i32_t flags, struct sockaddr* from,
                       vkr_socklen_t* fromlen)
{
    return (vkr_i32_t)recvfrom(fd, buf, len, flags, from, fromlen);
}

vkr_i32_t vkr_getsockopt(vkr_socket_t fd, vkr_i32_t level, vkr_i32_t name, void* value, vkr_socklen_t* len)
{
    return getsockopt(fd, level, name, value, len);
}

vkr_i32_t vkr_setsockopt(vkr_socket_t fd, vkr_i32_t level, vkr_i32_t name, const void* value, vkr_socklen_t len)
{
    return setsockopt(fd, level, name, value, len);
}

vkr_i32_t vkr_getpeername(vkr_socket_t fd, struct sockaddr* addr, vkr_socklen_t* len)
{
    return getpeername(fd, addr, len);
}

vkr_i32_t vkr_getsockname(vkr_socket_t fd, struct sockaddr* addr, vkr_socklen_t* len)
{
    return getsockname(fd, addr, len);
}

vkr_i32_t vkr_select(vkr_i32_t nfds, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* tv)
{
    return select(nfds, rd, wr, ex, tv);
}

const vkr_i8_t* vkr_ntop(vkr_i32_t af, const void* src, vkr_i8_t* dst, vkr_socklen_t size)
{
    return inet_ntop(af, src, dst, size);
}

vkr_i32_t vkr_pton(vkr_i32_t af, const vkr_i8_t* src, void* dst)
{
    return inet_pton(af, src, dst);
}

/* FIONBIO sets just this one mode from the int it is pointed at, so no flags have to be read
   first. */
vkr_i32_t vkr_setnonblocking(vkr_socket_t fd)
{
    int on = 1;
    return ioctl(fd, FIONBIO, &on);
}

vkr_i32_t vkr_setblocking(vkr_socket_t fd)
{
    int off = 0;
    return ioctl(fd, FIONBIO, &off);
}

vkr_i32_t vkr_closeonexec(vkr_socket_t fd)
{
    /* The present descriptor flags are read first and FD_CLOEXEC is added to them; storing
       FD_CLOEXEC alone would clear whatever else was set. */
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        return -1;
    }
    return 0;
}

/* Wake-up pairs are asked for as Internet stream pairs; they stay local. */
vkr_i32_t vkr_socketpair(vkr_i32_t domain, vkr_i32_t type, vkr_i32_t protocol, vkr_socket_t fds[2])
{
    /* Linux does not create AF_INET pairs with socketpair, so that request becomes AF_UNIX; other
       domains go through unchanged. The protocol is not translated, so pass 0 rather than a TCP
       number. */
    if (domain == AF_INET) {
        domain = AF_UNIX;
    }
    return socketpair(domain, type, protocol, fds);
}
