/* The event library's state, the registry of named bases, base
 * construction and destruction, and the cross-thread wake-up. */
#include "event/vkr_event_internal.h"
#include "pal/vkr_mem.h"
#include "pal/vkr_time.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Includes the terminating zero. The suffixes "select" and "signal" have six letters each, so the
   longest base name accepted is 73 characters. */
#define VKR_EVENT_IO_NAME_MAX 80

typedef struct vkr_event_var {
    vkr_i32_t base_count;
} vkr_event_var;

typedef struct event_base_var {
    vkr_hash_t* p_types;
    /* Stays NULL until vkr_event_base_factory_get is first called. */
    vkr_factory_t* p_factory;
    const vkr_factory_ops_t* p_factory_ops;
} event_base_var;

/* Read when a base is built, so a change affects later bases and leaves existing ones with or
   without a lock as they were. */
static vkr_bool_t vkr_event_threads_on;
/* Doubles as the "library is initialised" mark: vkr_event_init_ex, vkr_event_new_base and others
   test it for NULL. */
static vkr_event_var* p_vkr_event_var;
static event_base_var* p_event_base_var;

static const vkr_factory_ops_t vkr_event_base_factory_ops = {
    vkr_event_base_new,
    vkr_event_base_delete,
    vkr_event_base_print,
};

void vkr_event_use_threads(vkr_bool_t on)
{
    vkr_event_threads_on = on;
}

vkr_bool_t vkr_event_is_using_threads(void)
{
    return vkr_event_threads_on;
}

vkr_i32_t vkr_event_base_init(void)
{
    if (p_event_base_var != NULL) {
        return 0;
    }
    p_event_base_var = vkr_calloc(1, sizeof(*p_event_base_var));
    if (p_event_base_var == NULL) {
        return -1;
    }
    p_event_base_var->p_types = vkr_hash_new(20, NULL);
    p_event_base_var->p_factory_ops = &vkr_event_base_factory_ops;
    if (p_event_base_var->p_types == NULL) {
        /* The half-built record goes through the normal teardown, which also resets the pointer,
           so a later init starts afresh. */
        vkr_event_base_final();
        return -1;
    }
    return 0;
}

void vkr_event_base_final(void)
{
    if (p_event_base_var == NULL) {
        return;
    }
    vkr_factory_delete(p_event_base_var->p_factory);
    vkr_hash_delete(p_event_base_var->p_types);
    vkr_free(p_event_base_var);
    p_event_base_var = NULL;
}

/* Builds the factory on first use and returns NULL before vkr_event_base_init. If building it
   fails, the pointer stays NULL and the next call tries again. */
vkr_factory_t* vkr_event_base_factory_get(void)
{
    if (p_event_base_var == NULL) {
        return NULL;
    }
    if (p_event_base_var->p_factory == NULL) {
        p_event_base_var->p_factory = vkr_factory_new("vkr_event_base_factory", p_event_base_var->p_factory_ops);
    }
    return p_event_base_var->p_factory;
}

/* Creates the base if the name is unknown, unlike vkr_event_base_get_only; vkr_event_new_base
   depends on that difference. */
vkr_event_base_t* vkr_event_base_get(const vkr_i8_t* name)
{
    return vkr_factory_product_get(vkr_event_base_factory_get(), name);
}

vkr_event_base_t* vkr_event_base_get_only(const vkr_i8_t* name)
{
    return vkr_factory_product_get_only(vkr_event_base_factory_get(), name);
}

/* Stops at the first failure and leaves the parts already started in place; vkr_event_init_ex
   undoes them with vkr_event_core_final. */
vkr_i32_t vkr_event_core_init(void)
{
    if (vkr_event_io_init() != 0 || vkr_event_base_init() != 0 || vkr_event_signal_init() != 0) {
        return -1;
    }
    return 0;
}

void vkr_event_core_final(void)
{
    /* Bases go first: the factory's delete hook is vkr_event_base_delete, which still needs the io
       factory and the signal code. */
    vkr_event_base_final();
    vkr_event_io_final();
    vkr_event_signal_final();
}

vkr_i32_t vkr_event_init_ex(vkr_bool_t use_threads)
{
    if (p_vkr_event_var != NULL) {
        return 0;
    }
    p_vkr_event_var = vkr_calloc(1, sizeof(*p_vkr_event_var));
    if (p_vkr_event_var == NULL) {
        vke_log_error("memory calloc failed");
        return -1;
    }
    vkr_event_use_threads(use_threads);
    if (vkr_event_core_init() != 0) {
        vkr_event_core_final();
        vkr_free(p_vkr_event_var);
        p_vkr_event_var = NULL;
        return -1;
    }
    return 0;
}

vkr_i32_t vkr_event_init(void)
{
    return vkr_event_init_ex(VKR_TRUE);
}

void vkr_event_final(void)
{
    if (p_vkr_event_var == NULL || p_vkr_event_var->base_count >= 2) {
        return;
    }
    vkr_event_core_final();
    vkr_free(p_vkr_event_var);
    p_vkr_event_var = NULL;
}

vkr_event_base_t* vkr_event_new_base(const vkr_i8_t* name)
{
    vkr_event_base_t* base;
    /* The lookup that does not create comes first, so a duplicate name is refused instead of
       handing the same base to a second owner. */
    if (p_vkr_event_var == NULL || name == NULL || vkr_event_base_get_only(name) != NULL) {
        return NULL;
    }
    base = vkr_event_base_get(name);
    if (base != NULL) {
        /* Counted only after success, to balance the decrement in vkr_event_delete_base. */
        p_vkr_event_var->base_count++;
    }
    return base;
}

void vkr_event_delete_base(const vkr_i8_t* name)
{
    /* Looks the name up without creating it; otherwise an unknown name would be built just to be
       destroyed. */
    if (p_vkr_event_var == NULL || vkr_event_base_get_only(name) == NULL) {
        return;
    }
    vkr_factory_product_destroy(vkr_event_base_factory_get(), name);
    p_vkr_event_var->base_count--;
}

const vkr_i8_t* vkr_event_get_basename(const vkr_event_base_t* base)
{
    return base != NULL ? base->p_name : NULL;
}

/* Replaces the active queues with n empty ones. The old array is freed without moving its events,
   so no event may be active when this is called. The new array is complete before the old one
   goes, so a failed allocation leaves the base unchanged. */
static vkr_i32_t vkr_event_base_alloc_queues(vkr_event_base_t* base, vkr_i32_t n)
{
    vkr_i32_t i;
    struct vkr_event_list* queues = vkr_calloc((vkr_u32_t)n, sizeof(struct vkr_event_list));
    if (queues == NULL) {
        vke_log_error("%s: calloc", __func__);
        return -1;
    }
    for (i = 0; i < n; i++) {
        TAILQ_INIT(&queues[i]);
    }
    vkr_free(base->p_activequeues);
    base->p_activequeues = queues;
    base->nactivequeues = n;
    return 0;
}

/* Backend instance "<base name><suffix>" of the given type. */
static vkr_event_io_t* vkr_event_base_instance(const vkr_i8_t* name, const char* suffix, const char* type)
{
    char io_name[VKR_EVENT_IO_NAME_MAX];
    vkr_event_io_t* io;
    /* snprintf returns the length it wanted to write, so a value at or above the buffer size means
       the name was cut. A cut name could match another base's instance and is refused. The cast
       turns a negative error into a huge value, which this test catches too. */
    if ((size_t)snprintf(io_name, sizeof(io_name), "%s%s", name, suffix) >= sizeof(io_name)) {
        return NULL;
    }
    io = vkr_event_io_get(io_name);
    if (io != NULL) {
        vkr_event_io_set_type(io, vkr_event_io_type_get(type));
    }
    return io;
}

/* Builds a base in stages and hands any partly built one to vkr_event_base_delete, so each stage
   must leave its fields in a state which that function can tell apart. A base named "x" gets the
   backend instances "xselect" and "xsignal". */
void* vkr_event_base_new(const vkr_i8_t* name)
{
    vkr_event_base_t* base;
    if (name == NULL || strlen(name) + strlen("select") >= VKR_EVENT_IO_NAME_MAX) {
        return NULL;
    }
    base = vkr_calloc(1, sizeof(*base));
    if (base == NULL) {
        vke_log_error("vkr_calloc error!");
        return NULL;
    }
    /* vkr_calloc leaves 0 here, which is a valid descriptor; without -1 a failed construction
       would make the teardown close descriptor 0. */
    base->notify_fd[0] = base->notify_fd[1] = -1;
    base->sig.signal_sockpair[0] = base->sig.signal_sockpair[1] = -1;
    base->p_name = vkr_strdup(name);
    vkr_time_gettimeofday(&base->event_tv);
    base->p_timeheap = vkr_event_min_heap_new();
    /* The lists and maps are set up before the first exit through vkr_event_base_delete, which
       walks and clears them. */
    TAILQ_INIT(&base->eventqueue);
    TAILQ_INIT(&base->defer_queue.deferred_cb_list);
    vkr_event_map_io_initmap(&base->io_map);
    vkr_event_map_signal_initmap(&base->sigmap);
    vkr_event_changelist_init(&base->changelist);
    if (base->p_name == NULL || base->p_timeheap == NULL) {
        vkr_event_base_delete(base);
        return NULL;
    }
    base->p_io = vkr_event_base_instance(name, "select", "select");
    if (base->p_io == NULL) {
        vke_log_error("vkr_event_io_get error!");
        vkr_event_base_delete(base);
        return NULL;
    }
    base->p_evbase = vkr_event_io_open(base);
    base->p_sig_io = vkr_event_base_instance(name, "signal", "signal");
    if (base->p_evbase == NULL || base->p_sig_io == NULL) {
        vke_log_error("vkr_event_io_get error!");
        vkr_event_base_delete(base);
        return NULL;
    }
    if (vkr_event_base_alloc_queues(base, 1) != 0) {
        vkr_event_base_delete(base);
        return NULL;
    }
    if (vkr_event_is_using_threads()) {
        base->p_thread_base_lock = vkr_mutex_new();
        if (base->p_thread_base_lock == NULL) {
            vkr_event_base_delete(base);
            return NULL;
        }
    }
    /* Left until the backend is open and the queues exist, because it adds an event to the base. */
    vkr_event_base_thread_make_notifiable(base);
    return base;
}

static void vkr_event_base_close_notify(vkr_event_base_t* base)
{
    int i;
    if (base->notify_fd[0] == -1) {
        return;
    }
    /* The event is removed while its descriptor is still open, so the backend does not keep
       watching a number the system may hand out again. */
    vkr_event_ev_del(&base->th_notify);
    for (i = 0; i < 2; i++) {
        close(base->notify_fd[i]);
        base->notify_fd[i] = -1;
    }
}

/* Takes a user event off the dying base; the user may still free it later. */
static void vkr_event_base_drop_event(vkr_event_t* ev)
{
    /* Must come before p_base is cleared: the call receives only the event and has to find the
       base through it. */
    vkr_event_ev_del(ev);
    ev->p_base = NULL;
    /* A one-shot record has no user holding it, and its callback is the only sign of it, so it is
       freed here. */
    if (ev->p_callback == vkr_event_base_once_cb) {
        vkr_free(ev->p_arg); /* the base's own one-shot record */
    }
}

/* Accepts a finished base as well as one abandoned midway through vkr_event_base_new. User events
   are detached, not freed, and the backends are closed before the instances that describe them are
   destroyed. */
void vkr_event_base_delete(void* p)
{
    vkr_event_base_t* base = p;
    vkr_event_t* ev;
    vkr_event_t* next;
    vkr_i32_t i;
    if (base == NULL) {
        return;
    }
    vkr_event_base_close_notify(base);
    for (ev = TAILQ_FIRST(&base->eventqueue); ev != NULL; ev = next) {
        /* Fetched before the drop, because dropping the event unlinks it. */
        next = TAILQ_NEXT(ev, ev_next);
        if (!(ev->flags & VKR_EVENT_QUEUE_INTERNAL)) {
            vkr_event_base_drop_event(ev);
        }
    }
    /* Pure timers sit only in the heap: they must not keep a dead base. */
    while ((ev = vkr_event_min_heap_top(base->p_timeheap)) != NULL) {
        /* The loop ends only because this removal takes the top entry off the heap. */
        vkr_event_base_drop_event(ev);
    }
    for (i = 0; i < base->nactivequeues; i++) {
        /* Catches events that are waiting for their callback but are no longer on eventqueue or in
           the heap. */
        for (ev = TAILQ_FIRST(&base->p_activequeues[i]); ev != NULL; ev = next) {
            next = TAILQ_NEXT(ev, ev_active_next);
            if (!(ev->flags & VKR_EVENT_QUEUE_INTERNAL)) {
                vkr_event_base_drop_event(ev);
            }
        }
    }
    if (base->p_io != NULL) {
        vkr_event_io_close(base);
        /* A close such as the epoll one sets p_evbase to NULL, so a pointer that survives
           vkr_event_io_close means the backend is still open. The direct close reads p_io, hence
           the instance is destroyed only afterwards. */
        if (base->p_evbase != NULL) { /* opened outside the instance count */
            base->p_io->p_type->p_close(base);
        }
        vkr_factory_product_destroy(vkr_event_io_factory_get(), base->p_io->p_name);
    } else if (base->sig.signal_sockpair[0] != -1) {
        /* Without a backend instance no backend close runs, and that is what otherwise releases
           the signal pair. */
        vkr_event_signal_close(base);
    }
    if (base->p_sig_io != NULL) {
        vkr_factory_product_destroy(vkr_event_io_factory_get(), base->p_sig_io->p_name);
    }
    vkr_free(base->p_activequeues);
    vkr_event_map_io_clear(&base->io_map);
    vkr_event_map_signal_clear(&base->sigmap);
    vkr_event_changelist_freemem(&base->changelist);
    if (base->p_thread_base_lock != NULL) {
        vkr_mutex_delete(base->p_thread_base_lock);
    }
    vkr_event_min_heap_delete(base->p_timeheap);
    vkr_free(base->p_name);
    vkr_free(base);
}

void vkr_event_base_print(void* p, FILE* stream)
{
    vkr_event_base_t* base = p;
    fprintf(stream, "{ name:'%s'}", base->p_name);
}

/* Writes one byte to the base's wake-up pair. */
static vkr_i32_t vkr_event_base_notify_default(vkr_event_base_t* base)
{
    char byte = 0;
    /* MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
       end the process. The value of the byte has no meaning. */
    return send(base->notify_fd[1], &byte, 1, MSG_NOSIGNAL) < 0 ? -1 : 0;
}

/* Empties the wake-up pair; at most one byte was in flight. */
static void vkr_event_base_notify_drain(vkr_i32_t fd, vkr_i16_t what, void* arg)
{
    vkr_event_base_t* base = arg;
    char buf[1024];
    /* Ends because the descriptor is non-blocking: once the pair is empty, recv returns -1 instead
       of stalling the loop. */
    while (recv(fd, buf, sizeof(buf), 0) > 0) {
    }
    VKR_EVBASE_LOCK(base);
    /* Cleared after the drain, not before. In the other order a thread could set the flag and
       write its byte in between, the drain would swallow that byte, and the flag would stay 1 with
       nothing left to read, so later wake-ups would be skipped. */
    __atomic_store_n(&base->is_notify_pending, 0, __ATOMIC_RELEASE);
    VKR_EVBASE_UNLOCK(base);
}

vkr_i32_t vkr_event_base_thread_make_notifiable(vkr_event_base_t* base)
{
    int i;
    /* An existing pair is kept; vkr_event_base_renew sets the descriptors to -1 to get a new one. */
    if (base->notify_fd[0] != -1) {
        return 0;
    }
    if (vkr_socketpair(AF_INET, SOCK_STREAM, 0, base->notify_fd) == -1) {
        vke_log_error("socketpair fail");
        base->notify_fd[0] = base->notify_fd[1] = -1;
        return -1;
    }
    for (i = 0; i < 2; i++) {
        vkr_closeonexec(base->notify_fd[i]);
        /* Both ends need this: the reader drains until the pair is empty, and a notifying thread
           must not block on a full buffer. */
        vkr_setnonblocking(base->notify_fd[i]);
    }
    base->th_notify_fn = vkr_event_base_notify_default;
    vkr_event_ev_set(&base->th_notify, base->notify_fd[0], VKR_EV_READ | VKR_EV_PERSIST, vkr_event_base_notify_drain,
                     base);
    vkr_event_ev_base_set(base, &base->th_notify);
    /* The event is embedded in the base, so the mark keeps vkr_event_base_delete from handling it
       as one that belongs to a user. */
    base->th_notify.flags |= VKR_EVENT_QUEUE_INTERNAL;
    vkr_event_ev_priority_set(&base->th_notify, 0);
    return vkr_event_ev_add(&base->th_notify, NULL);
}

vkr_i32_t vkr_event_base_thread_notify(vkr_event_base_t* base)
{
    /* No wake-up is needed if no loop is running, or if the caller is the loop's own thread and so
       is not blocked in the wait. */
    if (!__atomic_load_n(&base->running_loop, __ATOMIC_ACQUIRE) ||
        pthread_equal(__atomic_load_n(&base->th_owner_id, __ATOMIC_ACQUIRE), pthread_self())) {
        return 0;
    }
    /* The exchange lets only the first caller through. If three threads notify before the drain,
       one reads 0 and writes a byte, while the other two read 1 and return. */
    if (base->th_notify_fn == NULL || __atomic_exchange_n(&base->is_notify_pending, 1, __ATOMIC_ACQ_REL)) {
        return 0;
    }
    return base->th_notify_fn(base);
}

vkr_bool_t vkr_event_haveevents(const vkr_event_base_t* base)
{
    return base->event_count > 0 ? VKR_TRUE : VKR_FALSE;
}

void vkr_event_base_get_cachetime(const vkr_event_base_t* base, vkr_timeval_t* tv)
{
    /* A tv_sec of 0 means that no time is cached, and the clock is read instead. */
    if (base->tv_cache.tv_sec != 0) {
        *tv = base->tv_cache;
    } else {
        vkr_time_gettimeofday(tv);
    }
}

const vkr_event_io_type_t* vkr_event_base_get_iotype(const vkr_event_base_t* base)
{
    return vkr_event_io_get_type(base->p_io);
}

/* The epoll backend calls this while it opens, to switch the instance to its change-list variant. */
const vkr_event_io_type_t* vkr_event_base_set_iotype(vkr_event_base_t* base, const vkr_event_io_type_t* type)
{
    return vkr_event_io_set_type(base->p_io, type);
}

const vkr_event_io_type_t* vkr_event_base_get_sigtype(const vkr_event_base_t* base)
{
    return vkr_event_io_get_type(base->p_sig_io);
}

const vkr_event_io_type_t* vkr_event_base_set_sigtype(vkr_event_base_t* base, const vkr_event_io_type_t* type)
{
    return vkr_event_io_set_type(base->p_sig_io, type);
}

vkr_i32_t vkr_event_base_priority_init(vkr_event_base_t* base, vkr_i32_t n)
{
    /* Active events are linked into the array that is about to be freed, so the number of
       priorities cannot change while there are any. */
    if (n < 1 || n > 255 || base->event_count_active > 0) {
        return -1;
    }
    if (n == base->nactivequeues) {
        return 0;
    }
    return vkr_event_base_alloc_queues(base, n);
}

vkr_i32_t vkr_event_set_base_priorities(const vkr_i8_t* name, vkr_i32_t n)
{
    vkr_event_base_t* base = vkr_event_base_get_only(name);
    vkr_i32_t res;
    if (base == NULL) {
        return -1;
    }
    /* Held over both the check for active events and the swap, so that no event becomes active in
       between under the same lock. */
    VKR_EVBASE_LOCK(base);
    res = vkr_event_base_priority_init(base, n);
    VKR_EVBASE_UNLOCK(base);
    return res;
}

vkr_i32_t vkr_event_base_renew(vkr_event_base_t* base)
{
    vkr_event_t* ev;
    vkr_i32_t res = 0;
    int had_notify;
    VKR_EVBASE_LOCK(base);
    if (base->p_io->p_type->need_reinit) {
        VKR_EVBASE_UNLOCK(base);
        return 0;
    }
    had_notify = base->notify_fd[0] != -1;
    if (had_notify) {
        /* The wake-up event is unlinked by hand and its flags are cleared. If it stayed on
           eventqueue, the loop below would register it again with a descriptor that has been
           closed. */
        if (base->th_notify.flags & VKR_EVENT_QUEUE_ACTIVE) {
            vkr_event_base_queue_remove(base, &base->th_notify, VKR_EVENT_QUEUE_ACTIVE);
        }
        if (base->th_notify.flags & VKR_EVENT_QUEUE_INSERTED) {
            TAILQ_REMOVE(&base->eventqueue, &base->th_notify, ev_next);
            base->th_notify.flags &= ~VKR_EVENT_QUEUE_INSERTED;
        }
        close(base->notify_fd[0]);
        close(base->notify_fd[1]);
        /* Makes vkr_event_base_thread_make_notifiable build a new pair instead of returning early. */
        base->notify_fd[0] = base->notify_fd[1] = -1;
    }
    vkr_event_io_close(base);
    base->p_evbase = vkr_event_io_open(base);
    if (base->p_evbase == NULL) {
        vke_log_error("%s: could not reinitialize event mechanism", base->p_name);
        VKR_EVBASE_UNLOCK(base);
        return -1;
    }
    /* The maps and the change list describe what the closed backend was watching. They are emptied
       so that the loop below registers each event with the new one. */
    vkr_event_map_io_clear(&base->io_map);
    vkr_event_map_signal_clear(&base->sigmap);
    vkr_event_changelist_freemem(&base->changelist);
    TAILQ_FOREACH(ev, &base->eventqueue, ev_next)
    {
        /* Pure timers match neither branch; they live in the heap, which this function does not
           touch. A failed add sets the result to -1, but the remaining events are still
           registered. */
        if (ev->type & (VKR_EV_READ | VKR_EV_WRITE)) {
            if (vkr_event_map_io_add(base, ev->fd, ev) == -1) {
                res = -1;
            }
        } else if (ev->type & VKR_EV_SIGNAL) {
            if (vkr_event_map_signal_add(base, ev->fd, ev) == -1) {
                res = -1;
            }
        }
    }
    if (had_notify && res == 0) {
        res = vkr_event_base_thread_make_notifiable(base);
    }
    VKR_EVBASE_UNLOCK(base);
    return res;
}
