/* Bit operations on descriptor sets of any size. glibc's FD_SET family
 * aborts under fortification for a descriptor of 1024 or more, and the
 * host service keeps enough sockets open for ours to land that high. */
#ifndef VKR_FDSET_H
#define VKR_FDSET_H

#include "pal/vkr_types.h"

typedef unsigned long vkr_fd_mask_t;

#define VKR_FD_MASK_BITS (8 * (int)sizeof(vkr_fd_mask_t))

static inline void vkr_fdset_set(void* set, int fd)
{
    ((vkr_fd_mask_t*)set)[fd / VKR_FD_MASK_BITS] |= 1UL << (fd % VKR_FD_MASK_BITS);
}

static inline void vkr_fdset_clr(void* set, int fd)
{
    ((vkr_fd_mask_t*)set)[fd / VKR_FD_MASK_BITS] &= ~(1UL << (fd % VKR_FD_MASK_BITS));
}

static inline int vkr_fdset_isset(const void* set, int fd)
{
    return (((const vkr_fd_mask_t*)set)[fd / VKR_FD_MASK_BITS] >> (fd % VKR_FD_MASK_BITS)) & 1UL;
}

#endif
