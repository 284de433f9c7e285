/* Handing jobs on: to the worker pool at once, or through the notify queue to
 * the time-out loop, which arms a one-shot timer per delayed job. */
#include "app_ike/context/ike_process.h"

#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"

#include <errno.h>
#include <string.h>
#include <time.h>

/* Back-off while the time-out pair is full. */
#define IKE_PROCESS_RETRY_NS (50 * 1000 * 1000L)

static void ike_process_sleep_retry(void)
{
    struct timespec ts = {0, IKE_PROCESS_RETRY_NS};
    nanosleep(&ts, NULL);
}

/* The remainder by 2^32 - 1 folds the upper half of a 64-bit address into the lower one instead of
   cutting it off: 0x100000005 becomes 6. */
static vkr_u32_t ike_process_job_ptr_hash(const void* p_key)
{
    return (vkr_u32_t)((uintptr_t)p_key % 4294967295UL);
}

/* Identity alone decides, so two jobs whose addresses hash alike remain separate entries. */
static vkr_i32_t ike_process_job_ptr_compare(const void* a, const void* b)
{
    return a == b ? 0 : 1;
}

/* Only hashing and comparing are supplied. Whoever removes an entry has to release the job and the
   event itself. */
static const vkr_hash_ops_t s_timeout_job_map_ops = {ike_process_job_ptr_hash, ike_process_job_ptr_compare, NULL,
                                                     NULL, NULL, NULL};

vkr_result_t ike_process_timeout_job_map_init(ike_process_t* p)
{
    p->p_timeout_job_map = vkr_hash_new(IKE_PROCESS_TIMEOUT_MAP_BUCKETS, &s_timeout_job_map_ops);
    return p->p_timeout_job_map == NULL ? -1 : 0;
}

/* Pending delayed jobs are deleted unrun, with their events. */
void ike_process_timeout_job_map_final(ike_process_t* p)
{
    if (p->p_timeout_job_map == NULL) {
        return;
    }
    vkr_hash_iter_t* p_it;
    /* Starts again from the beginning each round because the current iterator has just been
       deleted. Key and data are copied out before that. */
    while ((p_it = vkr_hash_begin(p->p_timeout_job_map)) != vkr_hash_end(p->p_timeout_job_map) && p_it != NULL) {
        ike_job_t* p_job = p_it->p_key;
        vkr_event_t* p_event = p_it->p_data;
        vkr_hash_iter_del(p_it);
        if (p_event != NULL) {
            vkr_event_del(p_event);
            vkr_event_delete(p_event);
        }
        ike_job_delete(p_job);
    }
    vkr_hash_delete(p->p_timeout_job_map);
    p->p_timeout_job_map = NULL;
}

/* On -1 nothing was stored and the caller still holds both the job and the event. A job can have
   only one entry. */
vkr_result_t ike_process_timeout_job_map_add(ike_job_t* p_job, vkr_event_t* p_event)
{
    ike_process_t* p = ike_process_get();
    if (p == NULL || p->p_timeout_job_map == NULL) {
        return -1;
    }
    /* Checked first so that a second event never displaces the recorded one, which is still armed
       and has no other owner. */
    if (vkr_hash_lookup(p->p_timeout_job_map, p_job) != NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "ike_process_timeout_job_map_add timeout job duplicate!");
        return -1;
    }
    if (vkr_hash_add(p->p_timeout_job_map, p_job, p_event) == NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "ike_process_timeout_job_map_add timeout job error!");
        return -1;
    }
    return 0;
}

/* Ownership of the event passes to the caller, who has to remove it from its base and delete it. */
vkr_event_t* ike_process_timeout_job_map_del(ike_job_t* p_job)
{
    ike_process_t* p = ike_process_get();
    vkr_hash_iter_t* p_it = (p == NULL || p->p_timeout_job_map == NULL) ? NULL
                                                                         : vkr_hash_lookup(p->p_timeout_job_map, p_job);
    if (p_it == NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "ike_process_timeout_job_map_del timeout job not exists!");
        return NULL;
    }
    vkr_event_t* p_event = p_it->p_data;
    vkr_hash_iter_del(p_it);
    return p_event;
}

/* Work without a delay goes straight to the pool. Delayed work is queued and announced with one
   byte, so that the timer is created on the time-out loop's own thread. On -1 the job was not
   taken. */
vkr_result_t ike_process_dispatch_job(ike_job_t* p_job, vkr_timeval_t* p_tv)
{
    ike_process_t* p = ike_process_get();
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "ike_process_dispatch_job job: %p timeout: %d", (void*)p_job,
              p_tv == NULL ? 0 : (vkr_i32_t)p_tv->tv_sec);
    if (p == NULL || p_job == NULL) {
        return -1;
    }
    /* A zero time-out counts as no delay, so zero seconds also means the pool at once. */
    if (p_tv == NULL || (p_tv->tv_sec == 0 && p_tv->tv_usec == 0)) {
        return ike_worker_pool_queue_job(p->p_pool, p_job);
    }
    ike_notify_item_t* p_item = ike_notify_item_new(p_job, p_tv);
    if (p_item == NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "ike_notify_item_new error");
        return -1;
    }
    for (;;) {
        /* Push and send happen under one lock, which keeps one byte per queued item. The loop may
           read the byte early, but it must wait for this mutex before it can pop. */
        vkr_mutex_take(p->p_nq_mutex, -1);
        if (ike_notify_queue_push(p->p_notify_queue, p_item) != 0) {
            IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "ike_notify_queue_push error");
            vkr_mutex_give(p->p_nq_mutex);
            ike_notify_item_delete(p_item);
            return -1;
        }
        vkr_u8_t cmd = IKE_PROCESS_CMD_JOB;
        vkr_i64_t sent = vkr_send(p->timeout_notify_pair[1], &cmd, 1, MSG_NOSIGNAL);
        if (sent == 1) {
            vkr_mutex_give(p->p_nq_mutex);
            return 0;
        }
        /* Saved at once, because the calls that follow may change errno before it is tested. */
        vkr_i32_t err = errno;
        (void)ike_notify_queue_reverse_push(p->p_notify_queue);
        /* The item was still the last one, as no one else could push meanwhile, so the undo
           removed exactly ours. The lock is released before sleeping so the loop can pop items and
           empty the pair. */
        vkr_mutex_give(p->p_nq_mutex);
        if (err != EAGAIN && err != EWOULDBLOCK) {
            IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "vkr_send error: %s", strerror(err));
            /* Frees the item alone; the job goes back to the caller with the -1. */
            ike_notify_item_delete(p_item);
            return -1;
        }
        ike_process_sleep_retry();
    }
}

vkr_result_t ike_process_dispatch_timeout_job(ike_job_t* p_job, vkr_i32_t seconds)
{
    vkr_timeval_t tv = {seconds, 0};
    return ike_process_dispatch_job(p_job, &tv);
}

/* A delayed job is due: it leaves the map and goes to the pool. */
static void ike_process_timeout_job_handler(vkr_i32_t fd, vkr_i16_t what, void* p_arg)
{
    ike_job_t* p_job = p_arg;
    (void)fd;
    (void)what;
    /* The entry leaves the map before the pool gets the job. The map is keyed by address, and once
       a worker has the job it may be freed and its address used again. */
    vkr_event_t* p_event = ike_process_timeout_job_map_del(p_job);
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "timeout_event_handler: event: %p job: %p", (void*)p_event, (void*)p_job);
    if (p_event != NULL) {
        vkr_event_del(p_event);
        vkr_event_delete(p_event);
    }
    /* No caller is left to take a refused job back, so it is deleted here. */
    if (ike_process_dispatch_job(p_job, NULL) != 0) {
        ike_job_delete(p_job);
    }
}

/* Command 1: the head of the notify queue gets its timer. False when the
 * queue was unexpectedly empty. */
static vkr_bool_t ike_process_arm_next_job(ike_process_t* p)
{
    vkr_mutex_take(p->p_nq_mutex, -1);
    ike_notify_item_t* p_item = ike_notify_queue_pop(p->p_notify_queue);
    if (p_item == NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_WARN,
                  "ike_process_timeout_notify_event_handler ike_notify_queue_pop NULL head: %p tail: %p count: %d",
                  (void*)p->p_notify_queue->p_head, (void*)p->p_notify_queue->p_tail, p->p_notify_queue->count);
        vkr_mutex_give(p->p_nq_mutex);
        return VKR_FALSE;
    }
    /* Once popped, the item belongs to this thread alone, so the timer is set up without blocking
       producers. */
    vkr_mutex_give(p->p_nq_mutex);
    vkr_event_t* p_event = vkr_event_new();
    if (p_event == NULL) {
        /* no timer can be armed: the job is dropped rather than leaked */
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "ike_process_add_event error");
        ike_job_delete(p_item->p_job);
        ike_notify_item_delete(p_item);
        return VKR_TRUE;
    }
    /* No descriptor and no persist flag: the timer fires once, with the job itself as the
       argument. */
    vkr_event_set(p_event, -1, VKR_EV_TIMEOUT, ike_process_timeout_job_handler, p_item->p_job);
    if (ike_process_add_timeout_event(p_event, &p_item->tv) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "ike_process_add_event error");
    }
    /* Looked up beforehand because the add returns -1 both for a duplicate and for a failed
       insertion. Only in the second case may the job be deleted; a duplicate is still referenced
       by its first timer. */
    vkr_bool_t pending = vkr_hash_lookup(p->p_timeout_job_map, p_item->p_job) != NULL;
    if (ike_process_timeout_job_map_add(p_item->p_job, p_event) != 0) {
        /* an untracked timer would outlive shut-down; a job already pending
         * keeps its first timer */
        vkr_event_del(p_event);
        vkr_event_delete(p_event);
        if (!pending) {
            ike_job_delete(p_item->p_job);
        }
    }
    ike_notify_item_delete(p_item);
    return VKR_TRUE;
}

/* Removing the event first replaces any earlier time-out. A null time-out leaves the event waiting
   for bytes only, which ends the series of throttle passes. */
void ike_process_rearm_timeout_notify(ike_process_t* p, vkr_timeval_t* p_tv)
{
    ike_process_del_timeout_event(p->p_timeout_notify_event);
    ike_process_add_timeout_event(p->p_timeout_notify_event, p_tv);
}

void ike_process_timeout_notify_event_handler(vkr_i32_t fd, vkr_i16_t what, void* p_arg)
{
    ike_process_t* p = p_arg;
    /* One wake-up can report both an expired time-out and readable data, so the two bits are
       tested separately and the throttle pass runs first. */
    if (what & VKR_EV_TIMEOUT) {
        ike_process_acquire_pass(p);
    }
    if (!(what & VKR_EV_READ)) {
        return;
    }
    vkr_u8_t cmd = 0;
    /* Reads until the pair is empty. A quit command does not stop the draining: jobs announced
       behind it still get timers, and the map's tear-down deletes whatever has not fired. */
    while (ike_process_read_cmd(fd, &cmd, __func__)) {
        switch (cmd) {
        case IKE_PROCESS_CMD_JOB:
            if (!ike_process_arm_next_job(p)) {
                return;
            }
            break;
        case IKE_PROCESS_CMD_ACQUIRE: {
            /* Waits 20 ms before the first pass so that acquire jobs arriving close together are
               handled as one batch. */
            vkr_timeval_t soon = {0, 20000};
            IKE_TRACE(MODULE_CTX, LEVEL_INFO, "ike_process_add_timeout_event");
            ike_process_rearm_timeout_notify(p, &soon);
            break;
        }
        case IKE_PROCESS_CMD_GRACEFUL_QUIT:
            /* Stored before the loop is broken, so the flag is already set when this thread ends. */
            __atomic_store_n(&p->graceful, VKR_TRUE, __ATOMIC_RELAXED);
            vkr_event_base_loopbreak(p->p_timeout_base);
            break;
        case IKE_PROCESS_CMD_QUIT:
            vkr_event_base_loopbreak(p->p_timeout_base);
            break;
        default:
            IKE_TRACE(MODULE_CTX, LEVEL_WARN, "ike_process_timeout_notify_event_handler unknown command: %d", cmd);
            break;
        }
    }
}
