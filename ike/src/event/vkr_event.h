/* Event library: named event bases reached through a registry, and events
 * on descriptors, signals and time-outs. */
#ifndef VKR_EVENT_H
#define VKR_EVENT_H

#include "pal/vkr_types.h"

#include <sys/queue.h>

VKR_BEGIN_DECLS

typedef enum vkr_event_type {
    VKR_EVENT_TYPE_TIMEOUT = 0x01,
    VKR_EVENT_TYPE_READ = 0x02,
    VKR_EVENT_TYPE_WRITE = 0x04,
    VKR_EVENT_TYPE_SIGNAL = 0x08,
    VKR_EVENT_TYPE_PERSIST = 0x10,
    VKR_EVENT_TYPE_ET = 0x20
} vkr_event_type_e;

/* Carries the same bit values as vkr_event_type_e, so masks built from either set can be mixed; a
   change to one must be made in both. */
enum vkr_ev_type {
    VKR_EV_TIMEOUT = 0x01,
    VKR_EV_READ = 0x02,
    VKR_EV_WRITE = 0x04,
    VKR_EV_SIGNAL = 0x08,
    VKR_EV_PERSIST = 0x10,
    VKR_EV_ET = 0x20
};

/* These bits in vkr_event_t.flags record which lists hold the event. Code that links or unlinks an
   event by hand must keep the bit in step, as vkr_event_base_renew does. */
#define VKR_EVENT_QUEUE_TIMEOUT 0x01
#define VKR_EVENT_QUEUE_INSERTED 0x02
#define VKR_EVENT_QUEUE_ACTIVE 0x08
/* Marks an event that belongs to the base itself, such as its wake-up event; vkr_event_base_delete
   does not detach these as user events. */
#define VKR_EVENT_QUEUE_INTERNAL 0x10
#define VKR_EVENT_QUEUE_INIT 0x80
#define VKR_EVENT_QUEUE_ALL 0xF09F

#define VKR_EVENT_LOOP_ONCE 0x01
#define VKR_EVENT_LOOP_NONBLOCK 0x02

struct vkr_event_base;
typedef struct vkr_event_base vkr_event_base_t;

typedef void (*vkr_event_callback_fn)(vkr_i32_t fd, vkr_i16_t what, void* arg);

/* The list links are embedded, so an event must stay alive and at the same address while a base
   has it queued. */
typedef struct vkr_event {
    TAILQ_ENTRY(vkr_event) ev_next;
    /* A separate link from ev_next, because an event can be registered and waiting for its
       callback at the same time. */
    TAILQ_ENTRY(vkr_event) ev_active_next;
    /* The two halves share storage, so an event uses either the descriptor fields or the signal
       fields, not both. */
    union {
        struct {
            TAILQ_ENTRY(vkr_event) ev_io_next;
            vkr_timeval_t ev_timeout;
        } ev_io;
        struct {
            TAILQ_ENTRY(vkr_event) ev_signal_next;
            vkr_i16_t ev_ncalls;
            vkr_i16_t* ev_pncalls;
        } ev_signal;
    } _ev;
    vkr_u32_t min_heap_idx;
    /* Set to NULL when the base is deleted first, so the event outlives its base and can still be
       freed by its user. */
    vkr_event_base_t* p_base;
    vkr_i32_t fd;
    vkr_i16_t type;
    vkr_i16_t ncalls;
    vkr_i16_t* p_pncalls;
    vkr_timeval_t timeout;
    vkr_i32_t pri;
    vkr_event_callback_fn p_callback;
    void* p_arg;
    vkr_i16_t res;
    vkr_i32_t flags;
    vkr_timeval_t period;
} vkr_event_t;

/* Once the library is initialised, a further call returns 0 and ignores its use_threads value. */
vkr_i32_t vkr_event_init_ex(vkr_bool_t use_threads);
vkr_i32_t vkr_event_init(void);
void vkr_event_final(void);
/* Returns NULL if the name is already taken, so it cannot be used to look up an existing base. */
vkr_event_base_t* vkr_event_new_base(const vkr_i8_t* name);
void vkr_event_delete_base(const vkr_i8_t* name);
vkr_i32_t vkr_event_set_base_priorities(const vkr_i8_t* name, vkr_i32_t n);
vkr_i32_t vkr_event_dispatch(const vkr_i8_t* name);
vkr_i32_t vkr_event_dispatch_once(const vkr_i8_t* name);
vkr_i32_t vkr_event_dispatch_nonblock(const vkr_i8_t* name);
vkr_i32_t vkr_event_set_dispatch_time(const vkr_i8_t* name, const vkr_timeval_t* tv);
vkr_i32_t vkr_event_base_loopbreak(vkr_event_base_t* base);
const vkr_i8_t* vkr_event_get_basename(const vkr_event_base_t* base);

vkr_event_t* vkr_event_new(void);
void vkr_event_set(vkr_event_t* ev, vkr_i32_t fd, vkr_i16_t type, vkr_event_callback_fn cb, void* arg);
vkr_i32_t vkr_event_set_base(const vkr_i8_t* name, vkr_event_t* ev);
vkr_i32_t vkr_event_add(vkr_event_t* ev, const vkr_timeval_t* tv);
vkr_i32_t vkr_event_add_ex(const vkr_i8_t* name, vkr_event_t* ev, const vkr_timeval_t* tv);
vkr_i32_t vkr_event_del(vkr_event_t* ev);
void vkr_event_delete(vkr_event_t* ev);
vkr_i32_t vkr_event_set_priority(vkr_event_t* ev, vkr_i32_t pri);
vkr_i32_t vkr_event_pending(const vkr_event_t* ev, vkr_i16_t kinds, vkr_timeval_t* tv);

const vkr_i8_t* vkr_version_vkr_event_caption(void);
const vkr_i8_t* vkr_version_vkr_event_ver(void);
const vkr_i8_t* vkr_version_vkr_event_build_time(void);
const vkr_i8_t* vkr_version_vkr_event_memo(void);
void vkr_version_vkr_event_ver_show(void);

VKR_END_DECLS

#endif
