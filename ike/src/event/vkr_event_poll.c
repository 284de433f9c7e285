/* The poll backend: registered and complete, chosen by no base. */
#include "event/vkr_event_internal.h"
#include "pal/vkr_mem.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

/* Waits for descriptors with poll, using a dense array of pollfd slots. The area behind each
   descriptor's map entry holds its slot number plus one, so add and delete reach the slot without
   a search and zero means no slot. Dispatch waits with the base lock released, then hands each
   ready descriptor to vkr_event_map_io_active, which queues the matching events. Open must come
   before the other operations, as they take their state from the base's p_evbase. */
typedef struct pollidx {
    vkr_i32_t idxplus1;
} pollidx;

/* event_count is the number of slots allocated and nfds the number in use. realloc_copy records
   that the main array has grown, so the copy must be enlarged before its next use. */
typedef struct vkr_event_pollop {
    vkr_i32_t event_count;
    vkr_i32_t nfds;
    vkr_i32_t realloc_copy;
    struct pollfd* p_event_set;
    struct pollfd* p_event_set_copy;
} vkr_event_pollop;

static void* vkr_event_poll_open(vkr_event_base_t* base)
{
    vkr_event_pollop* pop;
    /* The mere presence of the variable turns this backend off, even with an empty value. */
    if (getenv("EVENT_NOPOLL") != NULL) {
        return NULL;
    }
    pop = vkr_calloc(1, sizeof(*pop));
    if (pop == NULL) {
        return NULL;
    }
    /* The base gets the state before the signal set-up runs and loses it again on failure, so that
       it does not keep a pointer to freed memory. */
    base->p_evbase = pop;
    if (vkr_event_signal_open(base) != 0) {
        base->p_evbase = NULL;
        vkr_free(pop);
        return NULL;
    }
    return pop;
}

static vkr_i32_t vkr_event_poll_add(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t old, vkr_i16_t kinds, void* area)
{
    vkr_event_pollop* pop = base->p_evbase;
    pollidx* idx = area;
    struct pollfd* slot;
    if (kinds & VKR_EV_SIGNAL) {
        vke_log_error("signal event");
        return -1;
    }
    if (!(kinds & (VKR_EV_READ | VKR_EV_WRITE))) {
        return -1;
    }
    /* Grows while one slot is still spare: with 32 slots, the add that finds 31 in use doubles the
       array to 64. */
    if (pop->nfds + 1 >= pop->event_count) {
        vkr_i32_t count = pop->event_count < 32 ? 32 : pop->event_count * 2;
        struct pollfd* set = vkr_realloc(pop->p_event_set, (vkr_u32_t)count * (vkr_u32_t)sizeof(struct pollfd));
        if (set == NULL) {
            vke_log_error("vkr_realloc error");
            return -1;
        }
        pop->p_event_set = set;
        pop->event_count = count;
        pop->realloc_copy = 1;
    }
    /* A descriptor already in the array keeps its slot, and the new condition is merged into it;
       so read and write share one slot. */
    if (idx->idxplus1 == 0) {
        vkr_i32_t i = pop->nfds++;
        slot = &pop->p_event_set[i];
        slot->events = 0;
        slot->fd = fd;
        idx->idxplus1 = i + 1;
    } else {
        slot = &pop->p_event_set[idx->idxplus1 - 1];
    }
    slot->revents = 0;
    if (kinds & VKR_EV_WRITE) {
        slot->events |= POLLOUT;
    }
    if (kinds & VKR_EV_READ) {
        slot->events |= POLLIN;
    }
    return 0;
}

static vkr_i32_t vkr_event_poll_del(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t old, vkr_i16_t kinds, void* area)
{
    vkr_event_pollop* pop = base->p_evbase;
    pollidx* idx = area;
    struct pollfd* slot;
    vkr_i32_t i;
    if (kinds & VKR_EV_SIGNAL) {
        vke_log_error("not signal event");
        return -1;
    }
    if (!(kinds & (VKR_EV_READ | VKR_EV_WRITE)) || idx == NULL || idx->idxplus1 == 0) {
        return -1;
    }
    i = idx->idxplus1 - 1;
    slot = &pop->p_event_set[i];
    if (kinds & VKR_EV_READ) {
        slot->events &= ~POLLIN;
    }
    if (kinds & VKR_EV_WRITE) {
        slot->events &= ~POLLOUT;
    }
    /* The other direction is still watched, so the slot has to stay. */
    if (slot->events != 0) {
        return 0;
    }
    /* The slot is free: the last used slot moves into it. */
    idx->idxplus1 = 0;
    /* Keeps the used slots contiguous for poll. With 5 in use and slot 1 freed, slot 4 moves to 1
       and its owner's stored number goes from 5 to 2. */
    if (i != --pop->nfds) {
        pollidx* moved_idx;
        memcpy(slot, &pop->p_event_set[pop->nfds], sizeof(*slot));
        moved_idx = vkr_event_map_io_get_fdinfo(&base->io_map, slot->fd);
        if (moved_idx == NULL) {
            vke_log_error("p_pollidx");
        } else if (moved_idx->idxplus1 != pop->nfds + 1) {
            vke_log_error("p_pollidx->idxplus1");
        } else {
            moved_idx->idxplus1 = i + 1;
        }
    }
    return 0;
}

static vkr_i32_t vkr_event_poll_dispatch(vkr_event_base_t* base, const vkr_timeval_t* tv)
{
    vkr_event_pollop* pop = base->p_evbase;
    struct pollfd* set = pop->p_event_set;
    vkr_i32_t nfds = pop->nfds;
    vkr_i32_t msec = -1;
    vkr_i32_t res;
    vkr_i32_t i;
    vkr_i32_t start;
    /* With locking on, another thread may add or delete during the wait and move or reorder the
       main array, so poll works on a private copy. Without a lock the main array is used directly. */
    if (base->p_thread_base_lock != NULL && nfds > 0) {
        if (pop->realloc_copy) {
            struct pollfd* copy = vkr_realloc(pop->p_event_set_copy,
                                              (vkr_u32_t)pop->event_count * (vkr_u32_t)sizeof(struct pollfd));
            if (copy == NULL) {
                vke_log_error("vkr_realloc error");
                return -1;
            }
            pop->p_event_set_copy = copy;
            pop->realloc_copy = 0;
        }
        memcpy(pop->p_event_set_copy, pop->p_event_set, sizeof(struct pollfd) * (size_t)nfds);
        set = pop->p_event_set_copy;
    }
    if (tv != NULL) {
        /* Rounds up to whole milliseconds: 1500 us gives 2, and 1 us gives 1 instead of a zero
           wait that would spin until the timer is due. Long waits are capped, negative ones become
           0, and no time at all leaves -1, which blocks without limit. */
        vkr_i64_t ms = tv->tv_sec * 1000 + (tv->tv_usec + 999) / 1000;
        msec = ms > 0x7FFFFFFF ? 0x7FFFFFFF : (ms < 0 ? 0 : (vkr_i32_t)ms);
    }
    VKR_EVBASE_UNLOCK(base);
    res = poll(set, (nfds_t)nfds, msec);
    VKR_EVBASE_LOCK(base);
    if (res == -1) {
        if (errno != EINTR) {
            vke_log_warn("poll");
            return -1;
        }
        /* An interrupted wait counts as success without events, so the loop goes on to its timers
           and any signal work. */
        return 0;
    }
    /* Returning on nfds 0 also protects the remainder below from a zero divisor. */
    if (res == 0 || nfds == 0) {
        return 0;
    }
    /* A random starting point keeps low slots from always being reported first. With 4 slots and
       start 2 the order is 3, 0, 1, 2. */
    start = (vkr_i32_t)(random() % nfds);
    for (i = 0; i < nfds; i++) {
        vkr_i32_t j = start + 1 + i;
        vkr_i16_t kinds = 0;
        short what;
        if (j >= nfds) {
            j -= nfds;
        }
        what = set[j].revents;
        if (what == 0) {
            continue;
        }
        /* A hang-up or error is reported as both readable and writable, so that a waiter for
           either direction wakes and meets the condition in its own read or write. */
        if (what & (POLLHUP | POLLERR)) {
            what |= POLLIN | POLLOUT;
        }
        if (what & POLLIN) {
            kinds |= VKR_EV_READ;
        }
        if (what & POLLOUT) {
            kinds |= VKR_EV_WRITE;
        }
        if (kinds != 0) {
            vkr_event_map_io_active(base, set[j].fd, kinds);
        }
    }
    return 0;
}

/* Signal handling is closed while the state is still reachable through the base; then both arrays
   and the state are released. */
static void vkr_event_poll_close(vkr_event_base_t* base)
{
    vkr_event_pollop* pop = base->p_evbase;
    vkr_event_signal_close(base);
    if (pop != NULL) {
        vkr_free(pop->p_event_set);
        vkr_free(pop->p_event_set_copy);
        vkr_free(pop);
    }
    base->p_evbase = NULL;
}

/* The entries are positional and must follow the order of the type's fields. The final size tells
   the descriptor map how many bytes to reserve behind each entry for a pollidx. */
const vkr_event_io_type_t vkr_event_poll_type = {
    "poll",
    vkr_event_poll_open,
    vkr_event_poll_add,
    vkr_event_poll_del,
    vkr_event_poll_dispatch,
    vkr_event_poll_close,
    0,
    VKR_EVENT_FEATURE_FDS,
    sizeof(pollidx),
};
