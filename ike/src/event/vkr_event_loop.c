/* The loop of a base: wait, expire time-outs, run callbacks by priority. */
#include "event/vkr_event_internal.h"
#include "pal/vkr_mem.h"
#include "pal/vkr_time.h"

/* Drives one base until it is told to stop, fails or has nothing left to wait for. Each pass of
   vkr_event_base_loop corrects the time-outs after a clock step, picks a wait length, waits in the
   backend, moves expired events to the active queues and then runs one of those queues. The base
   lock is held throughout this code except around user callbacks. Two flags end the loop:
   event_gotterm is looked at between passes, event_break also after each callback. The name-based
   dispatch functions find a base and enter the same loop. */
static int vkr_timeval_before(const vkr_timeval_t* a, const vkr_timeval_t* b)
{
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_usec < b->tv_usec);
}

/* If the clock reads earlier than at the last pass, all time-outs are shifted back by the same
   step, so the remaining waits stay the same. With event_tv 100 s, now 90 s and a time-out at 105
   s, the offset is 10 s and the time-out becomes 95 s, still 5 s away. */
void vkr_event_base_timeout_correct(vkr_event_base_t* base)
{
    vkr_timeval_t now;
    vkr_event_base_get_cachetime(base, &now);
    if (vkr_timeval_before(&now, &base->event_tv)) {
        vkr_timeval_t off;
        vkr_timeval_sub(&base->event_tv, &now, &off);
        vkr_event_min_heap_timeout_adjust(base->p_timeheap, &off);
    }
    base->event_tv = now;
}

/* Yields the wait until the earliest time-out. An empty heap sets *tv_p to NULL, which means wait
   without limit, while an overdue event gives a zero wait instead of a negative one. */
void vkr_event_base_timeout_next(vkr_event_base_t* base, vkr_timeval_t* tv, vkr_timeval_t** tv_p)
{
    vkr_event_t* ev = vkr_event_min_heap_top(base->p_timeheap);
    vkr_timeval_t now;
    if (ev == NULL) {
        *tv_p = NULL;
        return;
    }
    vkr_event_base_get_cachetime(base, &now);
    if (!vkr_timeval_before(&now, &ev->timeout)) {
        vkr_timeval_clear(tv);
    } else {
        vkr_timeval_sub(&ev->timeout, &now, tv);
    }
    *tv_p = tv;
}

static void vkr_event_base_timeout_process(vkr_event_base_t* base)
{
    vkr_event_t* ev;
    vkr_timeval_t now;
    vkr_event_base_get_cachetime(base, &now);
    while ((ev = vkr_event_min_heap_top(base->p_timeheap)) != NULL) {
        if (vkr_timeval_before(&now, &ev->timeout)) {
            break;
        }
        /* The delete must come first: it takes the event off the top of the heap, and without that
           the loop would meet the same event again. */
        vkr_event_ev_del(ev);
        vkr_event_ev_active(ev, VKR_EV_TIMEOUT, 1);
    }
}

static int vkr_event_break_requested(vkr_event_base_t* base)
{
    return __atomic_load_n(&base->event_break, __ATOMIC_ACQUIRE) != 0;
}

/* Runs one queue's events; stops at a loop break. The queue is looked up
 * again after every callback: a callback may replace the queues. */
static void vkr_event_base_process_queue(vkr_event_base_t* base, vkr_i32_t pri)
{
    vkr_event_t* ev;
    while (pri < base->nactivequeues && (ev = TAILQ_FIRST(&base->p_activequeues[pri])) != NULL) {
        vkr_i16_t ncalls;
        /* A persistent event leaves just the active queue and stays registered; another event is
           deleted in full and must be added again to fire again. */
        if (ev->type & VKR_EV_PERSIST) {
            vkr_event_base_queue_remove(base, ev, VKR_EVENT_QUEUE_ACTIVE);
        } else {
            vkr_event_ev_del(ev);
        }
        ncalls = ev->ncalls;
        /* The counter lives on this stack frame and is published through the event, so the pointer
           must not outlive an early return that leaves calls unrun. */
        ev->p_pncalls = &ncalls;
        /* A persistent timer is re-armed before its callback runs, so a delete made inside the
           callback also cancels the next period. Signal events and zero periods are not re-armed. */
        if ((ev->type & VKR_EV_PERSIST) && !(ev->type & VKR_EV_SIGNAL) &&
            (ev->period.tv_sec != 0 || ev->period.tv_usec != 0)) {
            vkr_timeval_t period = ev->period;
            vkr_event_ev_add(ev, &period);
        }
        /* The callback may free ev: once the count is 0 it is not touched. */
        while (ncalls > 0) {
            vkr_event_callback_fn cb = ev->p_callback;
            vkr_i32_t fd = ev->fd;
            vkr_i16_t res = ev->res;
            void* arg = ev->p_arg;
            ncalls--;
            ev->ncalls = ncalls;
            /* Callback, descriptor, result and argument were copied under the lock; from here on
               the event may change or vanish. */
            VKR_EVBASE_UNLOCK(base);
            cb(fd, res, arg);
            VKR_EVBASE_LOCK(base);
            if (vkr_event_break_requested(base)) {
                if (ncalls > 0) { /* calls left unrun: forget the loop's counter */
                    ev->ncalls = 0;
                    ev->p_pncalls = NULL;
                }
                return;
            }
        }
    }
}

/* Runs just the first non-empty queue, so a lower index means higher priority. Later queues wait
   for another pass, after new events have had a chance to arrive in the more urgent ones. */
static void vkr_event_base_process_active(vkr_event_base_t* base)
{
    vkr_i32_t i;
    for (i = 0; i < base->nactivequeues; i++) {
        if (!TAILQ_EMPTY(&base->p_activequeues[i])) {
            vkr_event_base_process_queue(base, i);
            return;
        }
    }
}

/* Returns 0 after a requested or flagged stop, 1 when no events are registered, and -1 without a
   backend, on a nested call or when the wait fails. */
vkr_i32_t vkr_event_base_loop(vkr_event_base_t* base, vkr_i32_t flags)
{
    vkr_timeval_t tv;
    vkr_timeval_t* tv_p;
    vkr_i32_t result = 0;
    if (base->p_io == NULL || base->p_io->p_type == NULL) {
        return -1;
    }
    VKR_EVBASE_LOCK(base);
    if (__atomic_load_n(&base->running_loop, __ATOMIC_ACQUIRE)) {
        vke_log_warn("%s: reentrant invocation.  Only one event_base_loop can run on each event_base at once.",
                     __func__);
        VKR_EVBASE_UNLOCK(base);
        return -1;
    }
    __atomic_store_n(&base->th_owner_id, pthread_self(), __ATOMIC_RELEASE);
    __atomic_store_n(&base->running_loop, 1, __ATOMIC_RELEASE);
    vkr_timeval_clear(&base->tv_cache);
    if (base->sig.n_signals_added != 0) {
        vkr_event_signal_set_base(base);
    }
    /* Stop requests left over from before this call are dropped, so the flags count only once the
       loop is running. */
    base->event_gotterm = 0;
    __atomic_store_n(&base->event_break, 0, __ATOMIC_RELEASE);
    for (;;) {
        if (base->event_gotterm) {
            base->event_gotterm = 0;
            break;
        }
        if (vkr_event_break_requested(base)) {
            __atomic_store_n(&base->event_break, 0, __ATOMIC_RELEASE);
            break;
        }
        vkr_event_base_timeout_correct(base);
        tv_p = &tv;
        /* With callbacks still queued the backend is polled without blocking, since a real wait
           would delay them. */
        if (base->event_count_active != 0 || (flags & VKR_EVENT_LOOP_NONBLOCK)) {
            vkr_timeval_clear(&tv);
        } else {
            vkr_event_base_timeout_next(base, &tv, &tv_p);
        }
        if (!vkr_event_haveevents(base)) {
            vke_log_debug("%s: no events registered.", __func__);
            result = 1;
            break;
        }
        vkr_event_base_get_cachetime(base, &base->event_tv);
        /* The cached time is emptied before blocking and refilled right after, so that expiry is
           judged by the time after the wait. */
        vkr_timeval_clear(&base->tv_cache);
        if (vkr_event_io_dispatch(base, tv_p) == -1) {
            result = -1;
            break;
        }
        vkr_time_gettimeofday(&base->tv_cache);
        vkr_event_base_timeout_process(base);
        if (base->event_count_active != 0) {
            vkr_event_base_process_active(base);
            /* The once flag ends the loop when the active queues are drained, which can take
               several passes if more than one priority has events. */
            if (base->event_count_active == 0 && (flags & VKR_EVENT_LOOP_ONCE)) {
                break;
            }
        } else if (flags & VKR_EVENT_LOOP_NONBLOCK) {
            break;
        }
    }
    vke_log_debug("%s: asked to terminate loop.", __func__);
    vkr_timeval_clear(&base->tv_cache);
    __atomic_store_n(&base->running_loop, 0, __ATOMIC_RELEASE);
    VKR_EVBASE_UNLOCK(base);
    return result;
}

void vkr_event_base_once_cb(vkr_i32_t fd, vkr_i16_t what, void* arg)
{
    vkr_event_base_once_t* once = arg;
    once->cb(fd, what, once->arg);
    vkr_free(once);
}

/* Wraps the callback in a heap block that also holds the event. The block is freed by
   vkr_event_base_once_cb after the callback, or here if the add fails. */
vkr_i32_t vkr_event_base_once(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t kinds, vkr_event_callback_fn cb,
                              void* arg, const vkr_timeval_t* tv)
{
    vkr_event_base_once_t* once;
    vkr_timeval_t zero = {0, 0};
    vkr_i32_t res;
    if (base == NULL || cb == NULL || kinds == VKR_EV_SIGNAL) {
        return -1;
    }
    if (kinds != VKR_EV_TIMEOUT && !(kinds & (VKR_EV_READ | VKR_EV_WRITE))) {
        return -1;
    }
    once = vkr_calloc(1, sizeof(*once));
    if (once == NULL) {
        return -1;
    }
    once->cb = cb;
    once->arg = arg;
    if (kinds == VKR_EV_TIMEOUT) {
        vkr_event_ev_set(&once->ev, -1, 0, vkr_event_base_once_cb, once);
        /* A pure timer without a time gets a zero time-out and so is due at once. */
        if (tv == NULL) {
            tv = &zero;
        }
    } else {
        /* The mask drops the persist flag; the block is freed after the first call, so the event
           must not stay registered. */
        vkr_event_ev_set(&once->ev, fd, (vkr_i16_t)(kinds & (VKR_EV_READ | VKR_EV_WRITE)), vkr_event_base_once_cb,
                         once);
    }
    vkr_event_ev_base_set(base, &once->ev);
    res = vkr_event_ev_add(&once->ev, tv);
    if (res != 0) {
        vkr_free(once);
    }
    return res;
}

static void vkr_event_loopexit_cb(vkr_i32_t fd, vkr_i16_t what, void* arg)
{
    vkr_event_base_t* base = arg;
    base->event_gotterm = 1;
}

/* Schedules the stop as a one-shot timer. The queue being run is finished before the flag is seen,
   unlike with a loop break. */
vkr_i32_t vkr_event_base_loopexit(vkr_event_base_t* base, const vkr_timeval_t* tv)
{
    return vkr_event_base_once(base, -1, VKR_EV_TIMEOUT, vkr_event_loopexit_cb, base, tv);
}

vkr_i32_t vkr_event_base_loopbreak(vkr_event_base_t* base)
{
    if (base == NULL) {
        return -1;
    }
    VKR_EVBASE_LOCK(base);
    /* The flag is set before the wake-up, so the woken loop finds it. */
    __atomic_store_n(&base->event_break, 1, __ATOMIC_RELEASE);
    vkr_event_base_thread_notify(base);
    VKR_EVBASE_UNLOCK(base);
    return 0;
}

static vkr_i32_t vkr_event_dispatch_flags(const vkr_i8_t* name, vkr_i32_t flags)
{
    vkr_event_base_t* base = vkr_event_base_get_only(name);
    return base != NULL ? vkr_event_base_loop(base, flags) : -1;
}

vkr_i32_t vkr_event_dispatch(const vkr_i8_t* name)
{
    return vkr_event_dispatch_flags(name, 0);
}

vkr_i32_t vkr_event_dispatch_once(const vkr_i8_t* name)
{
    return vkr_event_dispatch_flags(name, VKR_EVENT_LOOP_ONCE);
}

vkr_i32_t vkr_event_dispatch_nonblock(const vkr_i8_t* name)
{
    return vkr_event_dispatch_flags(name, VKR_EVENT_LOOP_NONBLOCK);
}

vkr_i32_t vkr_event_set_dispatch_time(const vkr_i8_t* name, const vkr_timeval_t* tv)
{
    vkr_event_base_t* base = vkr_event_base_get_only(name);
    vkr_i32_t res;
    if (base == NULL) {
        return -1;
    }
    VKR_EVBASE_LOCK(base);
    res = vkr_event_base_loopexit(base, tv);
    VKR_EVBASE_UNLOCK(base);
    return res;
}
