/* The select backend, which every base uses. Its descriptor sets are sized
 * to the highest descriptor and handled with the layer's own bit operations. */
#include "event/vkr_event_internal.h"
#include "pal/vkr_fdset.h"
#include "pal/vkr_mem.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

/* Also clears up after a failed open, when the output sets and either input set can still be NULL.
   The caller resets base->p_evbase itself. */
static void vkr_event_select_free(vkr_event_selectop* sop)
{
    vkr_free(sop->p_readset_in);
    vkr_free(sop->p_writeset_in);
    vkr_free(sop->p_readset_out);
    vkr_free(sop->p_writeset_out);
    vkr_free(sop->p_exset_out);
    vkr_free(sop);
}

/* Builds the state with two zeroed 8-byte input sets, enough for descriptors 0 to 63. The output
   sets get their memory on the first dispatch, which resize_out_sets = 1 asks for. The signal part
   opens last, and its failure undoes the rest. */
static void* vkr_event_select_open(vkr_event_base_t* base)
{
    vkr_event_selectop* sop = vkr_calloc(1, sizeof(*sop));
    if (sop == NULL) {
        return NULL;
    }
    sop->event_fdsz = 8;
    sop->p_readset_in = vkr_calloc(1, 8);
    sop->p_writeset_in = vkr_calloc(1, 8);
    sop->resize_out_sets = 1;
    if (sop->p_readset_in == NULL || sop->p_writeset_in == NULL) {
        vkr_event_select_free(sop);
        return NULL;
    }
    base->p_evbase = sop;
    if (vkr_event_signal_open(base) != 0) {
        base->p_evbase = NULL;
        vkr_event_select_free(sop);
        return NULL;
    }
    return sop;
}

/* Grows only the input sets and flags the output sets for later, because another thread may be
   inside select() on those with the base unlocked. Each new pointer is stored at once, as the old
   block may be gone. event_fdsz changes only after both have grown, so after a failure it still
   holds a size that both sets have. */
static vkr_i32_t vkr_event_select_resize(vkr_event_selectop* sop, vkr_i32_t fdsz)
{
    void* rd = vkr_realloc(sop->p_readset_in, (vkr_u32_t)fdsz);
    void* wr;
    if (rd == NULL) {
        return -1;
    }
    sop->p_readset_in = rd;
    wr = vkr_realloc(sop->p_writeset_in, (vkr_u32_t)fdsz);
    if (wr == NULL) {
        return -1;
    }
    sop->p_writeset_in = wr;
    /* The added tail holds garbage, and a stray bit there would make select() watch a descriptor
       nobody added. */
    memset((char*)rd + sop->event_fdsz, 0, (size_t)(fdsz - sop->event_fdsz));
    memset((char*)wr + sop->event_fdsz, 0, (size_t)(fdsz - sop->event_fdsz));
    sop->event_fdsz = fdsz;
    sop->resize_out_sets = 1;
    return 0;
}

static vkr_i32_t vkr_event_select_add(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t old, vkr_i16_t kinds, void* area)
{
    vkr_event_selectop* sop = base->p_evbase;
    if (kinds & VKR_EV_SIGNAL) {
        return -1;
    }
    if (fd < 0 || sop == NULL) {
        return -1;
    }
    if (sop->event_maxfd < fd) {
        vkr_i32_t fdsz = sop->event_fdsz < 8 ? 8 : sop->event_fdsz;
        /* Bytes needed in whole 64-bit words: fd 130 gives (130 / 64 + 1) * 8 = 24, and doubling
           from 8 then settles on 32. */
        vkr_i32_t need = (fd / 64 + 1) * 8;
        while (fdsz < need) {
            fdsz *= 2;
        }
        if (fdsz != sop->event_fdsz && vkr_event_select_resize(sop, fdsz) != 0) {
            return -1;
        }
        sop->event_maxfd = fd;
    }
    if (kinds & VKR_EV_READ) {
        vkr_fdset_set(sop->p_readset_in, fd);
    }
    if (kinds & VKR_EV_WRITE) {
        vkr_fdset_set(sop->p_writeset_in, fd);
    }
    return 0;
}

static vkr_i32_t vkr_event_select_del(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t old, vkr_i16_t kinds, void* area)
{
    vkr_event_selectop* sop = base->p_evbase;
    /* A descriptor above event_maxfd was never added and its bit may lie outside the sets.
       event_maxfd is not lowered on removal. */
    if ((kinds & VKR_EV_SIGNAL) || sop == NULL || fd < 0 || fd > sop->event_maxfd) {
        return 0;
    }
    if (kinds & VKR_EV_READ) {
        vkr_fdset_clr(sop->p_readset_in, fd);
    }
    if (kinds & VKR_EV_WRITE) {
        vkr_fdset_clr(sop->p_writeset_in, fd);
    }
    return 0;
}

/* Works on copies of the input sets, since select() overwrites what it is given. Called with the
   base locked; the lock is dropped only for the wait, so that other threads can add and remove
   events meanwhile. */
static vkr_i32_t vkr_event_select_dispatch(vkr_event_base_t* base, const vkr_timeval_t* tv)
{
    vkr_event_selectop* sop = base->p_evbase;
    struct timeval wait;
    vkr_i32_t nfds;
    vkr_i32_t res;
    vkr_i32_t i;
    vkr_i32_t start;
    if (sop->resize_out_sets) {
        void* rd = vkr_realloc(sop->p_readset_out, (vkr_u32_t)sop->event_fdsz);
        void* wr;
        if (rd == NULL) {
            return -1;
        }
        sop->p_readset_out = rd;
        wr = vkr_realloc(sop->p_writeset_out, (vkr_u32_t)sop->event_fdsz);
        if (wr == NULL) {
            return -1;
        }
        sop->p_writeset_out = wr;
        sop->resize_out_sets = 0;
    }
    memcpy(sop->p_readset_out, sop->p_readset_in, (size_t)sop->event_fdsz);
    memcpy(sop->p_writeset_out, sop->p_writeset_in, (size_t)sop->event_fdsz);
    /* Kept in a local because event_maxfd can grow while the base is unlocked, whereas the output
       sets keep the size they had before the wait. */
    nfds = sop->event_maxfd + 1;
    if (tv != NULL) {
        wait.tv_sec = (time_t)tv->tv_sec;
        wait.tv_usec = (suseconds_t)tv->tv_usec;
    }
    VKR_EVBASE_UNLOCK(base);
    res = select(nfds, (fd_set*)sop->p_readset_out, (fd_set*)sop->p_writeset_out, NULL, tv != NULL ? &wait : NULL);
    VKR_EVBASE_LOCK(base);
    if (res == -1) {
        /* An interrupting signal is no failure: the loop just goes round again. */
        if (errno != EINTR) {
            vke_log_warn("select return %x", res);
            return -1;
        }
        return 0;
    }
    vke_log_debug("select reports %d", res);
    if (res == 0) {
        return 0;
    }
    /* A random start, so that no descriptor is always served last. */
    start = (vkr_i32_t)(random() % nfds);
    for (i = 0; i < nfds; i++) {
        /* With nfds 5 and start 3 the order is 4, 0, 1, 2, 3. The sum stays below 2 * nfds, so one
           subtraction is enough to wrap it. */
        vkr_i32_t fd = start + 1 + i;
        vkr_i16_t kinds = 0;
        if (fd >= nfds) {
            fd -= nfds;
        }
        if (vkr_fdset_isset(sop->p_readset_out, fd)) {
            kinds |= VKR_EV_READ;
        }
        if (vkr_fdset_isset(sop->p_writeset_out, fd)) {
            kinds |= VKR_EV_WRITE;
        }
        if (kinds != 0) {
            vkr_event_map_io_active(base, fd, kinds);
        }
    }
    return 0;
}

/* The signal part closes first, while p_evbase still points to live sets. */
static void vkr_event_select_close(vkr_event_base_t* base)
{
    vkr_event_selectop* sop = base->p_evbase;
    vkr_event_signal_close(base);
    if (sop != NULL) {
        vkr_event_select_free(sop);
    }
    base->p_evbase = NULL;
}

const vkr_event_io_type_t vkr_event_select_type = {
    "select",
    vkr_event_select_open,
    vkr_event_select_add,
    vkr_event_select_del,
    vkr_event_select_dispatch,
    vkr_event_select_close,
    0,
    VKR_EVENT_FEATURE_FDS,
    0,
};
