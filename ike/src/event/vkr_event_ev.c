/* Event records: setting, binding, adding, removing, activating. */
#include "event/vkr_event_internal.h"
#include "pal/vkr_mem.h"
#include "pal/vkr_time.h"

/* Moves event records between the queues of their base and keeps ev->flags in step, so that the
   flags tell which queues hold a record. A record is filled in, bound to a base, then added: its
   descriptor or signal goes into the base's map and its timeout into the heap. Activation puts it
   on the list for its priority, and deletion takes it off again. vkr_event_add and vkr_event_del
   hold the base lock around this work, while the vkr_event_ev_ functions take no lock themselves. */
vkr_i32_t vkr_event_ev_init(void)
{
    return 0;
}

void vkr_event_ev_final(void)
{
}

void vkr_event_base_queue_insert(vkr_event_base_t* base, vkr_event_t* ev, vkr_i32_t queue)
{
    /* The test comes before any change, because linking a record twice would break the list and
       count it twice. */
    if (ev->flags & queue) {
        if (queue & VKR_EVENT_QUEUE_ACTIVE) {
            return; /* already active: nothing to do */
        }
        vke_log_error("%s: %p(fd %d) already on queue %x", __func__, (void*)ev, ev->fd, queue);
        return;
    }
    /* event_count counts queue memberships, not events: a read event with a timeout adds 2, and 3
       once it is active as well. Internal records are left out. */
    if (!(ev->flags & VKR_EVENT_QUEUE_INTERNAL)) {
        base->event_count++;
    }
    ev->flags |= queue;
    switch (queue) {
    case VKR_EVENT_QUEUE_INSERTED:
        TAILQ_INSERT_TAIL(&base->eventqueue, ev, ev_next);
        break;
    case VKR_EVENT_QUEUE_ACTIVE:
        base->event_count_active++;
        /* ev->pri picks the list here and again on removal, so it must stay below nactivequeues
           and must not change in between. */
        TAILQ_INSERT_TAIL(&base->p_activequeues[ev->pri], ev, ev_active_next);
        break;
    case VKR_EVENT_QUEUE_TIMEOUT:
        vkr_event_min_heap_push(base->p_timeheap, ev); /* room was reserved by the add */
        break;
    default:
        vke_log_error("%s: unknown queue %x", __func__, queue);
    }
}

void vkr_event_base_queue_remove(vkr_event_base_t* base, vkr_event_t* ev, vkr_i32_t queue)
{
    if (!(ev->flags & queue)) {
        vke_log_error("%s: %p(fd %d) not on queue %x", __func__, (void*)ev, ev->fd, queue);
        return;
    }
    if (!(ev->flags & VKR_EVENT_QUEUE_INTERNAL)) {
        base->event_count--;
    }
    ev->flags &= ~queue;
    switch (queue) {
    case VKR_EVENT_QUEUE_INSERTED:
        TAILQ_REMOVE(&base->eventqueue, ev, ev_next);
        break;
    case VKR_EVENT_QUEUE_ACTIVE:
        base->event_count_active--;
        TAILQ_REMOVE(&base->p_activequeues[ev->pri], ev, ev_active_next);
        break;
    case VKR_EVENT_QUEUE_TIMEOUT:
        vkr_event_min_heap_erase(base->p_timeheap, ev);
        break;
    default:
        vke_log_error("%s: unknown queue %x", __func__, queue);
    }
}

/* Meant for a record that is on no queue: overwriting the flags of a queued one would lose track
   of its links. p_base and pri are left alone, so binding is a separate step. */
void vkr_event_ev_set(vkr_event_t* ev, vkr_i32_t fd, vkr_i16_t type, vkr_event_callback_fn cb, void* arg)
{
    ev->p_callback = cb;
    ev->p_arg = arg;
    ev->fd = fd;
    ev->type = type;
    ev->res = 0;
    ev->flags = VKR_EVENT_QUEUE_INIT;
    ev->ncalls = 0;
    ev->p_pncalls = NULL;
    vkr_event_min_heap_elem_init(ev);
}

/* The flags must equal the initial value exactly, so a record still on a queue cannot move to
   another base. The default priority is the middle list: 1 list gives 0, 3 give 1, 4 give 2. */
vkr_i32_t vkr_event_ev_base_set(vkr_event_base_t* base, vkr_event_t* ev)
{
    if (base == NULL || ev == NULL || ev->flags != VKR_EVENT_QUEUE_INIT) {
        return -1;
    }
    ev->p_base = base;
    ev->pri = base->nactivequeues / 2;
    return 0;
}

vkr_event_base_t* vkr_event_ev_base_get(const vkr_event_t* ev)
{
    return ev != NULL ? ev->p_base : NULL;
}

vkr_i32_t vkr_event_ev_priority_set(vkr_event_t* ev, vkr_i32_t pri)
{
    /* An active record is refused because its removal finds the list through pri. */
    if (ev == NULL || ev->p_base == NULL || (ev->flags & VKR_EVENT_QUEUE_ACTIVE) || pri < 0 ||
        pri >= ev->p_base->nactivequeues) {
        return -1;
    }
    ev->pri = pri;
    return 0;
}

/* Stops the remaining callback calls the loop still owes this event. */
static void vkr_event_ev_stop_calls(vkr_event_t* ev)
{
    if (ev->ncalls != 0 && ev->p_pncalls != NULL) {
        *ev->p_pncalls = 0;
    }
}

vkr_i32_t vkr_event_ev_add(vkr_event_t* ev, const vkr_timeval_t* tv)
{
    vkr_event_base_t* base = ev->p_base;
    vkr_i32_t res = 0;
    if (base == NULL) {
        return -1;
    }
    if (ev->flags & ~VKR_EVENT_QUEUE_ALL) {
        vke_log_error("vkr_event_ev_add type %p", (void*)ev);
        return -1;
    }
    /* Room in the heap is secured before anything else changes, so a failure here leaves the
       record as it was. With 4 timeouts queued this asks for 5; a record already in the heap gives
       up its place first and needs no more room. */
    if (tv != NULL && !(ev->flags & VKR_EVENT_QUEUE_TIMEOUT)) {
        if (vkr_event_min_heap_reserve(base->p_timeheap, vkr_event_min_heap_size(base->p_timeheap) + 1) == -1) {
            vke_log_error("vkr_event_ev_add vkr_event_min_heap_reserve %d", -1);
            return -1;
        }
    }
    /* A record that is already inserted or active skips registration, so adding it again only
       renews its timeout. For a signal event, fd holds the signal number. */
    if ((ev->type & (VKR_EV_READ | VKR_EV_WRITE | VKR_EV_SIGNAL)) &&
        !(ev->flags & (VKR_EVENT_QUEUE_INSERTED | VKR_EVENT_QUEUE_ACTIVE))) {
        if (ev->type & (VKR_EV_READ | VKR_EV_WRITE)) {
            res = vkr_event_map_io_add(base, ev->fd, ev);
        } else {
            res = vkr_event_map_signal_add(base, ev->fd, ev);
        }
        if (res != -1) {
            vkr_event_base_queue_insert(base, ev, VKR_EVENT_QUEUE_INSERTED);
            res = 0;
        }
    }
    if (res != -1 && tv != NULL) {
        vkr_timeval_t now;
        /* The old entry must leave the heap before ev->timeout changes, since the heap is ordered
           by it. */
        if (ev->flags & VKR_EVENT_QUEUE_TIMEOUT) {
            vkr_event_base_queue_remove(base, ev, VKR_EVENT_QUEUE_TIMEOUT);
        }
        /* An activation that came from the previous timeout is withdrawn, because the new deadline
           replaces it. */
        if ((ev->flags & VKR_EVENT_QUEUE_ACTIVE) && (ev->res & VKR_EV_TIMEOUT)) {
            if (ev->type & VKR_EV_SIGNAL) {
                vkr_event_ev_stop_calls(ev);
            }
            vkr_event_base_queue_remove(base, ev, VKR_EVENT_QUEUE_ACTIVE);
        }
        vkr_event_base_get_cachetime(base, &now);
        ev->period = *tv;
        /* The heap holds absolute deadlines: at 10.7 s a tv of 0.5 s gives 11.2 s. The relative
           value stays in period. */
        vkr_timeval_add(&now, tv, &ev->timeout);
        vkr_event_base_queue_insert(base, ev, VKR_EVENT_QUEUE_TIMEOUT);
    }
    vkr_event_base_thread_notify(base);
    return res;
}

vkr_i32_t vkr_event_ev_del(vkr_event_t* ev)
{
    vkr_event_base_t* base = ev->p_base;
    vkr_i32_t res = 0;
    if (base == NULL || !(ev->flags & VKR_EVENT_QUEUE_ALL)) {
        return -1;
    }
    vkr_event_ev_stop_calls(ev);
    if (ev->flags & VKR_EVENT_QUEUE_TIMEOUT) {
        vkr_event_base_queue_remove(base, ev, VKR_EVENT_QUEUE_TIMEOUT);
    }
    if (ev->flags & VKR_EVENT_QUEUE_ACTIVE) {
        vkr_event_base_queue_remove(base, ev, VKR_EVENT_QUEUE_ACTIVE);
    }
    /* The type selects the same map as in the add. The record is off the queue even when the map
       then reports -1. */
    if (ev->flags & VKR_EVENT_QUEUE_INSERTED) {
        vkr_event_base_queue_remove(base, ev, VKR_EVENT_QUEUE_INSERTED);
        if (ev->type & (VKR_EV_READ | VKR_EV_WRITE)) {
            res = vkr_event_map_io_del(base, ev->fd, ev);
        } else {
            res = vkr_event_map_signal_del(base, ev->fd, ev);
        }
        res = res == -1 ? -1 : 0;
    }
    vkr_event_base_thread_notify(base);
    return res;
}

/* A second activation before the record leaves the queue only merges its reason: READ followed by
   TIMEOUT leaves both bits in res, and the first ncalls stands. */
void vkr_event_ev_active(vkr_event_t* ev, vkr_i16_t res, vkr_i16_t ncalls)
{
    if (ev->flags & VKR_EVENT_QUEUE_ACTIVE) {
        ev->res |= res;
        return;
    }
    ev->res = res;
    ev->ncalls = ncalls;
    ev->p_pncalls = NULL;
    vkr_event_base_queue_insert(ev->p_base, ev, VKR_EVENT_QUEUE_ACTIVE);
}

vkr_i32_t vkr_event_ev_pending(const vkr_event_t* ev, vkr_i16_t kinds, vkr_timeval_t* tv)
{
    vkr_i32_t flags = 0;
    if (ev->flags & VKR_EVENT_QUEUE_INSERTED) {
        flags |= ev->type & (VKR_EV_READ | VKR_EV_WRITE | VKR_EV_SIGNAL);
    }
    if (ev->flags & VKR_EVENT_QUEUE_ACTIVE) {
        flags |= ev->res;
    }
    if (ev->flags & VKR_EVENT_QUEUE_TIMEOUT) {
        flags |= VKR_EV_TIMEOUT;
    }
    kinds &= VKR_EV_TIMEOUT | VKR_EV_READ | VKR_EV_WRITE | VKR_EV_SIGNAL;
    /* Written only if the caller asked about timeouts and one applies. The value is the absolute
       deadline, not the time left. */
    if (tv != NULL && (flags & kinds & VKR_EV_TIMEOUT)) {
        *tv = ev->timeout;
    }
    return flags & kinds;
}

vkr_event_t* vkr_event_new(void)
{
    return vkr_calloc(1, sizeof(vkr_event_t));
}

void vkr_event_set(vkr_event_t* ev, vkr_i32_t fd, vkr_i16_t type, vkr_event_callback_fn cb, void* arg)
{
    if (ev != NULL) {
        vkr_event_ev_set(ev, fd, type, cb, arg);
    }
}

vkr_i32_t vkr_event_set_base(const vkr_i8_t* name, vkr_event_t* ev)
{
    return vkr_event_ev_base_set(vkr_event_base_get_only(name), ev);
}

/* Adds or removes an event of a base under that base's lock. */
static vkr_i32_t vkr_event_locked_op(vkr_event_t* ev, vkr_bool_t add, const vkr_timeval_t* tv)
{
    vkr_event_base_t* base;
    vkr_i32_t res;
    if (ev == NULL || ev->p_base == NULL) {
        return -1;
    }
    /* The lock lives in the base, so the base pointer has to be read before locking. */
    base = ev->p_base;
    VKR_EVBASE_LOCK(base);
    res = add ? vkr_event_ev_add(ev, tv) : vkr_event_ev_del(ev);
    VKR_EVBASE_UNLOCK(base);
    return res;
}

vkr_i32_t vkr_event_add(vkr_event_t* ev, const vkr_timeval_t* tv)
{
    return vkr_event_locked_op(ev, VKR_TRUE, tv);
}

vkr_i32_t vkr_event_add_ex(const vkr_i8_t* name, vkr_event_t* ev, const vkr_timeval_t* tv)
{
    vkr_event_base_t* base;
    if (ev == NULL) {
        return -1;
    }
    base = name != NULL ? vkr_event_base_get_only(name) : NULL;
    if (base == NULL) {
        return 0;
    }
    /* Only a record on no queue is bound here; a queued one keeps its base. Rebinding also resets
       the priority to the middle list. */
    if (ev->flags == VKR_EVENT_QUEUE_INIT) {
        vkr_event_ev_base_set(base, ev);
    }
    vkr_event_locked_op(ev, VKR_TRUE, tv);
    return 0;
}

vkr_i32_t vkr_event_del(vkr_event_t* ev)
{
    return vkr_event_locked_op(ev, VKR_FALSE, NULL);
}

void vkr_event_delete(vkr_event_t* ev)
{
    if (ev == NULL) {
        return;
    }
    /* The queues link through the record itself, so it has to leave them before its memory is
       freed. */
    if (ev->p_base != NULL) {
        vkr_event_ev_del(ev);
    }
    vkr_free(ev);
}

vkr_i32_t vkr_event_set_priority(vkr_event_t* ev, vkr_i32_t pri)
{
    return vkr_event_ev_priority_set(ev, pri);
}

vkr_i32_t vkr_event_pending(const vkr_event_t* ev, vkr_i16_t kinds, vkr_timeval_t* tv)
{
    return ev != NULL ? vkr_event_ev_pending(ev, kinds, tv) : 0;
}
