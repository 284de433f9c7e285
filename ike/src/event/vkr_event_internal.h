/* The event library's inner records: bases, maps, change list, heap,
 * backend types and the signal machinery. Not exported. */
#ifndef VKR_EVENT_INTERNAL_H
#define VKR_EVENT_INTERNAL_H

#include "event/vkr_event.h"
#include "pal/vkr_factory.h"
#include "pal/vkr_lock.h"
#include "pal/vkr_socket.h"
#include "pal/vkr_thread.h"

#include <signal.h>

/* Lays out the records that the event library's sources share and declares the calls between them.
   A vkr_event_base ties them together: it has the priority lists, the timeout heap, the maps from
   descriptor or signal number to events, and the backend instance that does the waiting. Adding an
   event reaches the backend through a map, while a dispatch goes through the instance's table of
   functions. Counters, lists and maps are plain shared state guarded by the base lock; fields
   marked for atomic access are also touched by other threads. */
VKR_BEGIN_DECLS

TAILQ_HEAD(vkr_event_list, vkr_event);

/* Sizes the sigevents array, so a signal number used as its index must lie between 0 and 64. */
#define VKR_NSIG 65
/* No heap slot can have this index: event_count has 32 bits, so the highest possible index is
   0xFFFFFFFE. */
#define VKR_MIN_HEAP_NONE 0xFFFFFFFFu

/* Base configuration flags; every base is created with 0. */
enum vkr_event_base_config_flag {
    /* The values are separate bits, so several fit in the one flags field of a base: 8 and 16
       together give 24. */
    VKR_EVENT_BASE_FLAG_NOLOCK = 1,
    VKR_EVENT_BASE_FLAG_IGNORE_ENV = 2,
    VKR_EVENT_BASE_FLAG_STARTUP_IOCP = 4,
    VKR_EVENT_BASE_FLAG_NO_CACHE_TIME = 8,
    VKR_EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST = 16
};

/* Separate bits again, so that a backend can state several features in one number: 1 and 2 give 3. */
enum vkr_event_method_feature {
    VKR_EVENT_FEATURE_ET = 1,
    VKR_EVENT_FEATURE_O1 = 2,
    VKR_EVENT_FEATURE_FDS = 4
};

/* Both bits fit the one-byte change fields of vkr_event_change, which has one such field for
   reading and one for writing. */
#define VKR_EVENT_CHANGE_ADD 0x01
#define VKR_EVENT_CHANGE_DEL 0x02

/* Timeout min-heap. */
typedef struct vkr_event_min_heap {
    /* The heap stores pointers and not copies, so an event must be erased from it before the
       event's memory goes away. */
    vkr_event_t** p_event;
    vkr_u32_t event_count;
    /* Allocated slots, of which event_count are in use. An add reserves the extra slot early so
       that the later push finds room. */
    vkr_u32_t event_capacity;
} vkr_event_min_heap_t;

/* Descriptor or signal map: entries indexed by number. */
typedef struct event_signal_map {
    /* The same struct serves both maps, and nothing in it tells whether an entry is an evmap_io or
       an evmap_signal. Each map must therefore be handled only by its own set of functions. */
    void** entries;
    /* Bounds the index: descriptor 40 can be looked up only when this is at least 41. */
    vkr_i32_t nentries;
} event_signal_map;

/* Events on the same descriptor share one entry, so two readers of one socket sit in one list. The
   two counters have 16 bits and would wrap after 65535. */
typedef struct evmap_io {
    struct vkr_event_list events;
    vkr_u16_t nread;
    vkr_u16_t nwrite;
} evmap_io;

/* A signal has no read or write direction, so the list is all that an entry needs. */
typedef struct evmap_signal {
    struct vkr_event_list events;
} evmap_signal;

/* One pending change for one descriptor. Reading and writing are tracked apart, so that a change
   to one leaves the other as it is. */
typedef struct vkr_event_change {
    vkr_u32_t fd;
    vkr_i16_t old_events;
    vkr_u8_t read_change;
    vkr_u8_t write_change;
} vkr_event_change_t;

typedef struct event_changelist {
    vkr_event_change_t* p_changes;
    /* Entries in use, never more than the changes_size entries allocated. */
    vkr_i32_t n_changes;
    vkr_i32_t changes_size;
} event_changelist;

typedef struct event_changelist_fdinfo {
    /* Position in the change list plus one, so that zeroed memory means no entry: position 0 is
       stored as 1, position 3 as 4. */
    vkr_i32_t idxplus1;
} event_changelist_fdinfo;

/* A way of waiting for descriptors (or the signal type). */
typedef struct vkr_event_io_type {
    /* Key of the type in the registry, so registering another type of the same name concerns the
       same entry. */
    const vkr_i8_t* p_name;
    /* Returns the backend's state, which the instance keeps in p_fd. NULL means that opening
       failed. */
    void* (*p_open)(vkr_event_base_t* base);
    vkr_i32_t (*p_add)(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t old, vkr_i16_t kinds, void* area);
    vkr_i32_t (*p_del)(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t old, vkr_i16_t kinds, void* area);
    /* A NULL tv means waiting without a limit. */
    vkr_i32_t (*p_dispatch)(vkr_event_base_t* base, const vkr_timeval_t* tv);
    /* May be NULL. It runs while the instance still holds its state, which is cleared only
       afterwards. */
    void (*p_close)(vkr_event_base_t* base);
    vkr_i32_t need_reinit;
    vkr_i32_t features;
    vkr_u32_t fdinfo_len;
} vkr_event_io_type_t;

/* A base's instance of a backend type, kept in a registry by name. */
typedef struct vkr_event_io {
    /* The instance's own copy of the name, freed together with it. */
    vkr_i8_t* p_name;
    /* Borrowed: deleting the instance does not free the type. */
    const vkr_event_io_type_t* p_type;
    /* Goes from 0 to 1 on a successful open. Add, delete and dispatch return -1 while it is 0. */
    vkr_i32_t app_isopen;
    /* The state pointer returned by p_open, not a descriptor number. */
    void* p_fd;
} vkr_event_io_t;

typedef struct vkr_event_signal_info {
    /* Embedded in the base, so it must not be passed to vkr_event_delete, which would free memory
       in the middle of another block. */
    vkr_event_t signal;
    vkr_socket_t signal_sockpair[2];
    vkr_i32_t signal_added;
    vkr_i32_t n_signals_added;
    /* One list head for each signal number. A zeroed TAILQ head is not an empty list, because
       inserting at the tail writes through its last pointer, so each head needs TAILQ_INIT first. */
    struct vkr_event_list sigevents[VKR_NSIG];
    struct sigaction** sh_old;
    /* Number of slots in sh_old, and so the bound for an index into it. */
    vkr_i32_t sh_old_max;
} vkr_event_signal_info;

typedef struct deferred_cb {
    TAILQ_ENTRY(deferred_cb) cb_next;
    vkr_u32_t queued : 1;
    /* Receives its own record as well as arg, so one function can serve several records. */
    void (*cb)(struct deferred_cb* cb, void* arg);
    void* arg;
} deferred_cb;

typedef struct deferred_cb_queue {
    void* lock;
    vkr_i32_t active_count;
    void (*notify_fn)(struct deferred_cb_queue* queue, void* arg);
    void* notify_arg;
    TAILQ_HEAD(deferred_cb_list, deferred_cb) deferred_cb_list;
} deferred_cb_queue;

struct vkr_event_base {
    vkr_i8_t* p_name;
    vkr_event_io_t* p_io;
    void* p_evbase;
    /* Sum of queue memberships of events that are not internal; an event on two queues counts
       twice. */
    vkr_i32_t event_count;
    /* Counts internal events too, so it can exceed event_count: one active internal event alone
       gives 1 here and 0 there. */
    vkr_i32_t event_count_active;
    vkr_i32_t event_gotterm;
    vkr_i32_t event_break; /* also set from other threads: atomic access */
    vkr_i32_t running_loop; /* read by other threads: atomic access */
    /* Array of nactivequeues lists indexed by an event's pri. */
    struct vkr_event_list* p_activequeues;
    vkr_i32_t nactivequeues;
    vkr_event_io_t* p_sig_io;
    vkr_event_signal_info sig;
    /* Events registered for a descriptor or signal. A pure timer is found only in the heap. */
    struct vkr_event_list eventqueue;
    vkr_timeval_t event_tv;
    vkr_event_min_heap_t* p_timeheap;
    vkr_timeval_t tv_cache;
    vkr_thread_id_t th_owner_id; /* read by other threads: atomic access */
    /* NULL without threads, which turns the lock macros into no-ops. */
    vkr_mutex_t* p_thread_base_lock;
    deferred_cb_queue defer_queue;
    event_signal_map io_map;
    /* Indexed by signal number, which a signal event carries in its fd field. */
    event_signal_map sigmap;
    event_changelist changelist;
    vkr_i32_t flags;
    vkr_i32_t is_notify_pending; /* atomic access */
    vkr_socket_t notify_fd[2];
    /* Embedded like the signal event, so its memory belongs to the base. */
    vkr_event_t th_notify;
    vkr_i32_t (*th_notify_fn)(vkr_event_base_t* base);
};

typedef struct vkr_event_base_once_data {
    /* Being the first member, it has the same address as the whole record. */
    vkr_event_t ev;
    vkr_event_callback_fn cb;
    void* arg;
} vkr_event_base_once_t;

/* Base lock, present only when the library runs with threads. */
#define VKR_EVBASE_LOCK(base) \
    do { \
        if ((base)->p_thread_base_lock != NULL) vkr_mutex_take((base)->p_thread_base_lock, -1); \
    } while (0)
/* Tests the pointer anew, so the lock must not be created or dropped between the two macros: that
   would give back a mutex never taken or leave one held. The argument is evaluated twice and
   should have no side effects. */
#define VKR_EVBASE_UNLOCK(base) \
    do { \
        if ((base)->p_thread_base_lock != NULL) vkr_mutex_give((base)->p_thread_base_lock); \
    } while (0)

/* Library and bases. */
vkr_i32_t vkr_event_core_init(void);
void vkr_event_core_final(void);
vkr_i32_t vkr_event_base_init(void);
void vkr_event_base_final(void);
vkr_factory_t* vkr_event_base_factory_get(void);
vkr_event_base_t* vkr_event_base_get(const vkr_i8_t* name);
/* Can return NULL, which binding an event turns into -1. */
vkr_event_base_t* vkr_event_base_get_only(const vkr_i8_t* name);
void* vkr_event_base_new(const vkr_i8_t* name);
void vkr_event_base_delete(void* base);
void vkr_event_base_print(void* base, FILE* stream);
void vkr_event_use_threads(vkr_bool_t on);
vkr_bool_t vkr_event_is_using_threads(void);
vkr_bool_t vkr_event_haveevents(const vkr_event_base_t* base);
/* Supplies the current time from which an add computes the absolute deadline. */
void vkr_event_base_get_cachetime(const vkr_event_base_t* base, vkr_timeval_t* tv);
const vkr_event_io_type_t* vkr_event_base_get_iotype(const vkr_event_base_t* base);
const vkr_event_io_type_t* vkr_event_base_set_iotype(vkr_event_base_t* base, const vkr_event_io_type_t* type);
const vkr_event_io_type_t* vkr_event_base_get_sigtype(const vkr_event_base_t* base);
const vkr_event_io_type_t* vkr_event_base_set_sigtype(vkr_event_base_t* base, const vkr_event_io_type_t* type);
vkr_i32_t vkr_event_base_thread_make_notifiable(vkr_event_base_t* base);
vkr_i32_t vkr_event_base_thread_notify(vkr_event_base_t* base);
vkr_i32_t vkr_event_base_loop(vkr_event_base_t* base, vkr_i32_t flags);
vkr_i32_t vkr_event_base_loopexit(vkr_event_base_t* base, const vkr_timeval_t* tv);
vkr_i32_t vkr_event_base_once(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t kinds, vkr_event_callback_fn cb,
                              void* arg, const vkr_timeval_t* tv);
/* The callback of a base-owned one-shot record (vkr_event_base_once_t). */
void vkr_event_base_once_cb(vkr_i32_t fd, vkr_i16_t what, void* arg);
vkr_i32_t vkr_event_base_priority_init(vkr_event_base_t* base, vkr_i32_t n);
vkr_i32_t vkr_event_base_renew(vkr_event_base_t* base);
void vkr_event_base_timeout_correct(vkr_event_base_t* base);
/* Sets *tv_p to NULL for no limit. */
void vkr_event_base_timeout_next(vkr_event_base_t* base, vkr_timeval_t* tv, vkr_timeval_t** tv_p);
/* Takes exactly one queue bit. A combination would match no case of the switch and link the event
   nowhere, though its flags would claim otherwise. */
void vkr_event_base_queue_insert(vkr_event_base_t* base, vkr_event_t* ev, vkr_i32_t queue);
void vkr_event_base_queue_remove(vkr_event_base_t* base, vkr_event_t* ev, vkr_i32_t queue);

/* Unlocked event operations behind the public ones. */
void vkr_event_ev_set(vkr_event_t* ev, vkr_i32_t fd, vkr_i16_t type, vkr_event_callback_fn cb, void* arg);
/* The caller holds the base lock; this and the next calls do not take it. */
vkr_i32_t vkr_event_ev_add(vkr_event_t* ev, const vkr_timeval_t* tv);
vkr_i32_t vkr_event_ev_del(vkr_event_t* ev);
void vkr_event_ev_active(vkr_event_t* ev, vkr_i16_t res, vkr_i16_t ncalls);
vkr_i32_t vkr_event_ev_pending(const vkr_event_t* ev, vkr_i16_t kinds, vkr_timeval_t* tv);
vkr_i32_t vkr_event_ev_priority_set(vkr_event_t* ev, vkr_i32_t pri);
vkr_i32_t vkr_event_ev_base_set(vkr_event_base_t* base, vkr_event_t* ev);
vkr_event_base_t* vkr_event_ev_base_get(const vkr_event_t* ev);
vkr_i32_t vkr_event_ev_init(void);
void vkr_event_ev_final(void);
vkr_i32_t vkr_event_log_init(void);
void vkr_event_log_final(void);

/* Maps and change list. */
void vkr_event_map_io_initmap(event_signal_map* map);
void vkr_event_map_signal_initmap(event_signal_map* map);
void vkr_event_map_io_clear(event_signal_map* map);
void vkr_event_map_signal_clear(event_signal_map* map);
vkr_i32_t vkr_event_map_make_space(event_signal_map* map, vkr_i32_t slot, vkr_i32_t msize);
void vkr_event_map_io_init(evmap_io* entry);
void vkr_event_map_signal_init(evmap_signal* entry);
/* Returns -1 on failure; the add treats other results as success. */
vkr_i32_t vkr_event_map_io_add(vkr_event_base_t* base, vkr_i32_t fd, vkr_event_t* ev);
vkr_i32_t vkr_event_map_io_del(vkr_event_base_t* base, vkr_i32_t fd, vkr_event_t* ev);
void vkr_event_map_io_active(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t kinds);
vkr_i32_t vkr_event_map_signal_add(vkr_event_base_t* base, vkr_i32_t sig, vkr_event_t* ev);
vkr_i32_t vkr_event_map_signal_del(vkr_event_base_t* base, vkr_i32_t sig, vkr_event_t* ev);
void vkr_event_map_signal_active(vkr_event_base_t* base, vkr_i32_t sig, vkr_i16_t ncalls);
void* vkr_event_map_io_get_fdinfo(event_signal_map* map, vkr_i32_t fd);
void vkr_event_changelist_init(event_changelist* list);
void vkr_event_changelist_freemem(event_changelist* list);
vkr_i32_t vkr_event_changelist_grow(event_changelist* list);
vkr_event_change_t* vkr_event_changelist_get_or_construct(event_changelist* list, vkr_i32_t fd, vkr_i16_t old_events,
                                                          event_changelist_fdinfo* area);
vkr_i32_t vkr_event_changelist_add(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t old, vkr_i16_t kinds, void* area);
vkr_i32_t vkr_event_changelist_del(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t old, vkr_i16_t kinds, void* area);
void* vkr_event_change_get_fdinfo(vkr_event_base_t* base, const vkr_event_change_t* change);
void vkr_event_changelist_remove_all(event_changelist* list, vkr_event_base_t* base);

/* Timeout heap. */
vkr_event_min_heap_t* vkr_event_min_heap_new(void);
void vkr_event_min_heap_delete(vkr_event_min_heap_t* heap);
void vkr_event_min_heap_elem_init(vkr_event_t* ev);
vkr_bool_t vkr_event_min_heap_elem_greater(const vkr_event_t* a, const vkr_event_t* b);
vkr_bool_t vkr_event_min_heap_empty(const vkr_event_min_heap_t* heap);
vkr_u32_t vkr_event_min_heap_size(const vkr_event_min_heap_t* heap);
vkr_event_t* vkr_event_min_heap_top(const vkr_event_min_heap_t* heap);
/* n is the total number of slots wanted, not the number of extra ones: a heap of 4 passes 5 to
   make room for one more. */
vkr_i32_t vkr_event_min_heap_reserve(vkr_event_min_heap_t* heap, vkr_u32_t n);
vkr_i32_t vkr_event_min_heap_push(vkr_event_min_heap_t* heap, vkr_event_t* ev);
vkr_event_t* vkr_event_min_heap_pop(vkr_event_min_heap_t* heap);
vkr_i32_t vkr_event_min_heap_erase(vkr_event_min_heap_t* heap, vkr_event_t* ev);
void vkr_event_min_heap_shift_up(vkr_event_min_heap_t* heap, vkr_u32_t hole, vkr_event_t* ev);
void vkr_event_min_heap_shift_down(vkr_event_min_heap_t* heap, vkr_u32_t hole, vkr_event_t* ev);
/* Moving every deadline by the same offset keeps their order, so the heap stays valid without
   rebuilding. */
void vkr_event_min_heap_timeout_adjust(vkr_event_min_heap_t* heap, const vkr_timeval_t* off);

/* Backend types and instances. */
vkr_i32_t vkr_event_io_init(void);
void vkr_event_io_final(void);
vkr_hash_t* vkr_event_io_types(void);
const vkr_event_io_type_t* vkr_event_io_type_get(const vkr_i8_t* name);
/* Returns the type held under that name before, or NULL if there was none. */
const vkr_event_io_type_t* vkr_event_io_type_set(const vkr_event_io_type_t* type);
vkr_factory_t* vkr_event_io_factory_get(void);
vkr_event_io_t* vkr_event_io_get(const vkr_i8_t* name);
void* vkr_event_io_new(const vkr_i8_t* name);
void vkr_event_io_delete(void* io);
void vkr_event_io_print(void* io, FILE* stream);
const vkr_event_io_type_t* vkr_event_io_get_type(const vkr_event_io_t* io);
const vkr_event_io_type_t* vkr_event_io_set_type(vkr_event_io_t* io, const vkr_event_io_type_t* type);
const vkr_i8_t* vkr_event_io_get_basename(const vkr_event_io_t* io);
void* vkr_event_io_open(vkr_event_base_t* base);
vkr_i32_t vkr_event_io_add(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t old, vkr_i16_t kinds, void* area);
vkr_i32_t vkr_event_io_del(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t old, vkr_i16_t kinds, void* area);
vkr_i32_t vkr_event_io_dispatch(vkr_event_base_t* base, const vkr_timeval_t* tv);
void vkr_event_io_close(vkr_event_base_t* base);

extern const vkr_event_io_type_t vkr_event_select_type;
extern const vkr_event_io_type_t vkr_event_poll_type;
extern const vkr_event_io_type_t vkr_event_epoll_type;
extern const vkr_event_io_type_t vkr_event_epoll_changelist_type;
extern const vkr_event_io_type_t vkr_event_signal_type;

/* State of the select backend: wanted sets and the sets handed to the wait,
 * event_fdsz bytes each, covering descriptors up to event_maxfd. */
typedef struct vkr_event_selectop {
    /* Highest descriptor covered, so the sets need one bit more than this number: 100 takes 101
       bits, which is at least 13 bytes. */
    vkr_i32_t event_maxfd;
    vkr_i32_t event_fdsz;
    vkr_i32_t resize_out_sets;
    /* select overwrites the sets it is given, so the wanted sets are kept apart from the output
       sets and survive each wait. */
    void* p_readset_in;
    void* p_writeset_in;
    void* p_readset_out;
    void* p_writeset_out;
    void* p_exset_out;
} vkr_event_selectop;

/* The wait of an epoll dispatch in milliseconds; -1 for no limit. */
vkr_i32_t vkr_event_epoll_timeout_ms(const vkr_timeval_t* tv);

/* Signals. */
vkr_i32_t vkr_event_signal_init(void);
void vkr_event_signal_final(void);
vkr_i32_t vkr_event_signal_open(vkr_event_base_t* base);
void vkr_event_signal_close(vkr_event_base_t* base);
vkr_i32_t vkr_event_signal_add(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t old, vkr_i16_t kinds, void* area);
vkr_i32_t vkr_event_signal_del(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t old, vkr_i16_t kinds, void* area);
vkr_i32_t vkr_event_signal_set_handler(vkr_event_base_t* base, vkr_i32_t sig, void (*handler)(int));
vkr_i32_t vkr_event_signal_restore_handler(vkr_event_base_t* base, vkr_i32_t sig);
void vkr_event_signal_handler(int sig);
/* Has the shape of an event callback, so it can be set on an event record directly. */
void vkr_event_signal_cb(vkr_i32_t fd, vkr_i16_t what, void* arg);
void vkr_event_signal_set_base(vkr_event_base_t* base);

/* Deferred callbacks (nothing schedules into them). */
void vkr_event_deferred_cb_init(deferred_cb* cb, void (*fn)(deferred_cb*, void*), void* arg);
void vkr_event_deferred_cb_schedule(deferred_cb_queue* queue, deferred_cb* cb);
void vkr_event_deferred_cb_cancel(deferred_cb_queue* queue, deferred_cb* cb);
deferred_cb_queue* vkr_event_deferred_cb_queue_get(vkr_event_base_t* base);

/* The module's log: every message is discarded. */
vkr_i32_t vke_log_fatal(const char* fmt, ...);
/* Arguments are still evaluated although the text is dropped, so they should not do needed work. */
vkr_i32_t vke_log_alert(const char* fmt, ...);
vkr_i32_t vke_log_crit(const char* fmt, ...);
vkr_i32_t vke_log_error(const char* fmt, ...);
vkr_i32_t vke_log_warn(const char* fmt, ...);
vkr_i32_t vke_log_notice(const char* fmt, ...);
vkr_i32_t vke_log_info(const char* fmt, ...);
vkr_i32_t vke_log_debug(const char* fmt, ...);
vkr_i32_t vke_log_trace(const char* fmt, ...);
vkr_i32_t vke_log_data(const char* fmt, ...);
vkr_i32_t vke_log_level_set(vkr_i32_t level);

VKR_END_DECLS

#endif
