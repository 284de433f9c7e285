/* The epoll backend: registered and complete, chosen by no base. Interest
 * changes are batched in the change list and applied at the next wait. */
#include "event/vkr_event_internal.h"
#include "pal/vkr_mem.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

/* Starting size of the result array; the dispatch doubles it after a full round, 32 to 64 and so
   on up to 4096. */
#define VKR_EPOLL_INITIAL_NEVENT 32
#define VKR_EPOLL_MAX_NEVENT 4096
#define VKR_EPOLL_MAX_TIMEOUT_MSEC 2100000 /* older kernels refused longer waits */

typedef struct vkr_event_evepoll {
    vkr_event_t* p_evread;
    vkr_event_t* p_evwrite;
} vkr_event_evepoll;

typedef struct vkr_event_epollop {
    vkr_event_evepoll* p_fds;
    vkr_i32_t nfds;
    struct epoll_event* p_events;
    /* Capacity of p_events, not the number of events last returned; epoll_wait gets it as its
       limit. */
    vkr_i32_t nevents;
    vkr_i32_t epfd;
} vkr_event_epollop;

static void* vkr_event_epoll_open(vkr_event_base_t* base)
{
    vkr_event_epollop* epollop;
    /* Current kernels ignore the size, but it must be greater than zero. */
    int epfd = epoll_create(32000);
    if (epfd == -1) {
        /* ENOSYS only says that the kernel has no epoll, so it is not logged. */
        if (errno != ENOSYS) {
            vke_log_warn("epoll_create");
        }
        return NULL;
    }
    vkr_closeonexec(epfd);
    epollop = vkr_calloc(1, sizeof(*epollop));
    if (epollop == NULL) {
        close(epfd);
        return NULL;
    }
    epollop->epfd = epfd;
    epollop->p_events = vkr_calloc(VKR_EPOLL_INITIAL_NEVENT, sizeof(struct epoll_event));
    if (epollop->p_events == NULL) {
        vkr_free(epollop);
        close(epfd);
        return NULL;
    }
    epollop->nevents = VKR_EPOLL_INITIAL_NEVENT;
    /* Flags of 0 select the change list. The direct variant stays only if the ignore-environment
       flag is set and the change-list flag is not. */
    if ((base->flags & VKR_EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST) != 0 ||
        (base->flags & VKR_EVENT_BASE_FLAG_IGNORE_ENV) == 0) {
        vkr_event_base_set_iotype(base, &vkr_event_epoll_changelist_type);
    }
    /* Set before vkr_event_signal_open, which is given only the base, and reset if that fails so
       the base does not point to freed memory. */
    base->p_evbase = epollop;
    if (vkr_event_signal_open(base) != 0) {
        base->p_evbase = NULL;
        vkr_free(epollop->p_events);
        vkr_free(epollop);
        close(epfd);
        return NULL;
    }
    return epollop;
}

static const char* vkr_epoll_op_name(int op)
{
    return op == EPOLL_CTL_ADD ? "ADD" : op == EPOLL_CTL_DEL ? "DEL" : op == EPOLL_CTL_MOD ? "MOD" : "???";
}

static const char* vkr_epoll_change_name(vkr_u8_t change)
{
    static const char* const names[] = {"none", "add", "del", "???"};
    /* The mask drops higher bits such as VKR_EV_ET and keeps the index within the four names. */
    return names[change & 3];
}

/* epoll holds one registration per descriptor for both directions, so the read and write changes
   are merged into a single call that states the whole interest wanted afterwards. The operation is
   chosen from old_events, which may be out of date; the retries below deal with that. */
static vkr_i32_t vkr_epoll_apply_one_change(vkr_event_base_t* base, vkr_event_epollop* epollop,
                                            const vkr_event_change_t* ch)
{
    struct epoll_event epev;
    int op;
    uint32_t events = 0;
    if ((ch->read_change & VKR_EVENT_CHANGE_ADD) || (ch->write_change & VKR_EVENT_CHANGE_ADD)) {
        /* A direction that is not being changed has to be named again, or MOD would drop it. With
           old_events READ and a write add, events becomes EPOLLIN | EPOLLOUT and the operation is
           MOD. */
        if ((ch->read_change & VKR_EVENT_CHANGE_ADD) ||
            (!(ch->read_change & VKR_EVENT_CHANGE_DEL) && (ch->old_events & VKR_EV_READ))) {
            events |= EPOLLIN;
        }
        if ((ch->write_change & VKR_EVENT_CHANGE_ADD) ||
            (!(ch->write_change & VKR_EVENT_CHANGE_DEL) && (ch->old_events & VKR_EV_WRITE))) {
            events |= EPOLLOUT;
        }
        /* Edge triggering applies to the whole registration, so asking for it in one direction
           turns it on for both. */
        if ((ch->read_change & VKR_EV_ET) || (ch->write_change & VKR_EV_ET)) {
            events |= EPOLLET;
        }
        op = ch->old_events != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    } else if ((ch->read_change & VKR_EVENT_CHANGE_DEL) && (ch->write_change & VKR_EVENT_CHANGE_DEL)) {
        events = EPOLLIN | EPOLLOUT;
        op = EPOLL_CTL_DEL;
    } else if (ch->read_change & VKR_EVENT_CHANGE_DEL) {
        /* If write interest remains, the descriptor is modified to keep it; DEL would remove both
           directions. */
        if (ch->old_events & VKR_EV_WRITE) {
            events = EPOLLOUT;
            op = EPOLL_CTL_MOD;
        } else {
            events = EPOLLIN;
            op = EPOLL_CTL_DEL;
        }
    } else if (ch->write_change & VKR_EVENT_CHANGE_DEL) {
        if (ch->old_events & VKR_EV_READ) {
            events = EPOLLIN;
            op = EPOLL_CTL_MOD;
        } else {
            events = EPOLLOUT;
            op = EPOLL_CTL_DEL;
        }
    } else {
        return 0;
    }
    /* data is a union wider than fd, so the bytes that fd does not cover are cleared first. */
    memset(&epev, 0, sizeof(epev));
    epev.data.fd = (int)ch->fd;
    epev.events = events;
    if (epoll_ctl(epollop->epfd, op, (int)ch->fd, &epev) == 0) {
        vke_log_debug("Epoll %s(%d) on fd %d okay. [old events were %d; read change was %d; write change was %d]",
                      vkr_epoll_op_name(op), (int)events, (int)ch->fd, ch->old_events, ch->read_change,
                      ch->write_change);
        return 0;
    }
    /* Closing the last reference to a file drops its registration. If the number was then reused,
       old_events still shows interest the kernel no longer has, and ADD is the right call. */
    if (op == EPOLL_CTL_MOD && errno == ENOENT) {
        if (epoll_ctl(epollop->epfd, EPOLL_CTL_ADD, (int)ch->fd, &epev) == -1) {
            vke_log_warn("Epoll MOD(%d) on %d retried as ADD; that failed too", (int)events, (int)ch->fd);
            return -1;
        }
        vke_log_debug("Epoll MOD(%d) on %d retried as ADD; succeeded.", (int)events, (int)ch->fd);
        return 0;
    }
    /* The opposite mismatch: the kernel already has this descriptor although old_events was empty.
       MOD replaces its interest with the set wanted. */
    if (op == EPOLL_CTL_ADD && errno == EEXIST) {
        if (epoll_ctl(epollop->epfd, EPOLL_CTL_MOD, (int)ch->fd, &epev) == -1) {
            vke_log_warn("Epoll ADD(%d) on %d retried as MOD; that failed too", (int)events, (int)ch->fd);
            return -1;
        }
        vke_log_debug("Epoll ADD(%d) on %d retried as MOD; succeeded.", (int)events, (int)ch->fd);
        return 0;
    }
    /* A descriptor that is closed or not registered is already in the state DEL was meant to
       reach, so this counts as success. */
    if (op == EPOLL_CTL_DEL && (errno == ENOENT || errno == EBADF || errno == EPERM)) {
        vke_log_debug("Epoll DEL(%d) on fd %d gave %s: DEL was unnecessary.", (int)events, (int)ch->fd,
                      strerror(errno));
        return 0;
    }
    vke_log_warn("Epoll %s(%d) on fd %d failed.  Old events were %d; read change was %d (%s); write change was %d "
                 "(%s)",
                 vkr_epoll_op_name(op), (int)events, (int)ch->fd, ch->old_events, ch->read_change,
                 vkr_epoll_change_name(ch->read_change), ch->write_change, vkr_epoll_change_name(ch->write_change));
    return -1;
}

static vkr_i32_t vkr_event_epoll_add(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t old, vkr_i16_t kinds, void* area)
{
    vkr_event_change_t ch;
    /* The edge-trigger bit travels in the same byte as the add bit; vkr_epoll_apply_one_change
       reads both from there. */
    vkr_u8_t bits = (vkr_u8_t)(VKR_EVENT_CHANGE_ADD | (kinds & VKR_EV_ET));
    ch.fd = (vkr_u32_t)fd;
    ch.old_events = old;
    ch.read_change = (kinds & VKR_EV_READ) ? bits : 0;
    ch.write_change = (kinds & VKR_EV_WRITE) ? bits : 0;
    vke_log_debug("vkr_event_epoll_add fd %d", fd);
    return vkr_epoll_apply_one_change(base, base->p_evbase, &ch);
}

static vkr_i32_t vkr_event_epoll_del(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t old, vkr_i16_t kinds, void* area)
{
    vkr_event_change_t ch;
    ch.fd = (vkr_u32_t)fd;
    ch.old_events = old;
    ch.read_change = (kinds & VKR_EV_READ) ? VKR_EVENT_CHANGE_DEL : 0;
    ch.write_change = (kinds & VKR_EV_WRITE) ? VKR_EVENT_CHANGE_DEL : 0;
    return vkr_epoll_apply_one_change(base, base->p_evbase, &ch);
}

/* Rounds up to whole milliseconds, because rounding down would wake the loop before the timer is
   due and make it spin. 1 s and 1 us give 1000 + (1 + 999) / 1000 = 1001. NULL gives -1, which
   waits without limit, and a zero time gives 0, which only polls. */
vkr_i32_t vkr_event_epoll_timeout_ms(const vkr_timeval_t* tv)
{
    vkr_i64_t ms;
    if (tv == NULL) {
        return -1;
    }
    /* Tested before the multiplication, so tv_sec * 1000 stays within 32 bits for the seconds let
       through. */
    if (tv->tv_usec > 1000000 || tv->tv_sec >= 2147483) {
        return VKR_EPOLL_MAX_TIMEOUT_MSEC;
    }
    ms = tv->tv_sec * 1000 + (tv->tv_usec + 999) / 1000;
    if (ms < 0 || ms > VKR_EPOLL_MAX_TIMEOUT_MSEC) {
        ms = VKR_EPOLL_MAX_TIMEOUT_MSEC;
    }
    return (vkr_i32_t)ms;
}

/* Must be entered with the base lock held, and returns with it held. The lock is released only
   around epoll_wait, so that other threads can change events while this one sleeps. */
static vkr_i32_t vkr_event_epoll_dispatch(vkr_event_base_t* base, const vkr_timeval_t* tv)
{
    vkr_event_epollop* epollop = base->p_evbase;
    vkr_i32_t timeout = vkr_event_epoll_timeout_ms(tv);
    vkr_i32_t res;
    vkr_i32_t i;
    for (i = 0; i < base->changelist.n_changes; i++) {
        vkr_epoll_apply_one_change(base, epollop, &base->changelist.p_changes[i]);
    }
    /* Done before the unlock: clearing the list after the wait would also discard changes that
       other threads queued in the meantime. */
    vkr_event_changelist_remove_all(&base->changelist, base);
    VKR_EVBASE_UNLOCK(base);
    res = epoll_wait(epollop->epfd, epollop->p_events, epollop->nevents, timeout);
    VKR_EVBASE_LOCK(base);
    if (res == -1) {
        /* A signal that interrupts the wait is not an error; the round ends with no events. */
        if (errno != EINTR) {
            vke_log_warn("epoll_wait");
            return -1;
        }
        return 0;
    }
    if (res > epollop->nevents) {
        vke_log_error("vkr_event_epoll_wait");
        return -1;
    }
    for (i = 0; i < res; i++) {
        uint32_t what = epollop->p_events[i].events;
        vkr_i16_t kinds = 0;
        /* A hang-up or error is reported in both directions, so that whichever event is registered
           gets its callback and meets the error when it reads or writes. */
        if (what & (EPOLLHUP | EPOLLERR)) {
            kinds = VKR_EV_READ | VKR_EV_WRITE;
        } else {
            if (what & EPOLLIN) {
                kinds |= VKR_EV_READ;
            }
            if (what & EPOLLOUT) {
                kinds |= VKR_EV_WRITE;
            }
        }
        if (kinds != 0) {
            vkr_event_map_io_active(base, epollop->p_events[i].data.fd, (vkr_i16_t)(kinds | VKR_EV_ET));
        }
    }
    /* A full array suggests that more events are waiting. The new pointer is kept apart until it
       is known to be valid, so if growing fails, the old array and its size stay in use. */
    if (res == epollop->nevents && epollop->nevents < VKR_EPOLL_MAX_NEVENT) {
        vkr_i32_t n = epollop->nevents * 2;
        struct epoll_event* grown =
            vkr_realloc(epollop->p_events, (vkr_u32_t)n * (vkr_u32_t)sizeof(struct epoll_event));
        if (grown != NULL) {
            epollop->p_events = grown;
            epollop->nevents = n;
        }
    }
    return 0;
}

static void vkr_event_epoll_close(vkr_event_base_t* base)
{
    vkr_event_epollop* epollop = base->p_evbase;
    /* The signal pair is closed while the epoll state still exists. */
    vkr_event_signal_close(base);
    if (epollop != NULL) {
        vkr_free(epollop->p_fds);
        vkr_free(epollop->p_events);
        if (epollop->epfd >= 0) {
            close(epollop->epfd);
        }
        vkr_free(epollop);
    }
    /* Tells vkr_event_base_delete that the backend is closed and needs no second close. */
    base->p_evbase = NULL;
}

/* Direct variant: each add or delete makes its epoll_ctl call at once, so it puts nothing in the
   change list that the dispatch applies. */
const vkr_event_io_type_t vkr_event_epoll_type = {
    "epoll",
    vkr_event_epoll_open,
    vkr_event_epoll_add,
    vkr_event_epoll_del,
    vkr_event_epoll_dispatch,
    vkr_event_epoll_close,
    1,
    VKR_EVENT_FEATURE_ET | VKR_EVENT_FEATURE_O1,
    0,
};

/* Shares open, dispatch and close with the direct variant, so the two can be swapped during open.
   Only add and delete differ: they go to the change list, whose per-descriptor record accounts for
   the size in the last field. */
const vkr_event_io_type_t vkr_event_epoll_changelist_type = {
    "epoll (with changelist)",
    vkr_event_epoll_open,
    vkr_event_changelist_add,
    vkr_event_changelist_del,
    vkr_event_epoll_dispatch,
    vkr_event_epoll_close,
    1,
    VKR_EVENT_FEATURE_ET | VKR_EVENT_FEATURE_O1,
    sizeof(event_changelist_fdinfo),
};
