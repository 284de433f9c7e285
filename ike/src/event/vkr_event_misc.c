/* The event module's discarding log, its version block and the deferred
 * callback queue that nothing schedules into. */
#include "event/vkr_event_internal.h"

#include <stdio.h>

/* Supplies log functions that drop their message, functions that return or print the module's
   version texts, and a queue of deferred callbacks. A callback is initialised first, then
   scheduled, which links it and notifies the queue's owner, and it can be cancelled while still
   queued. Running the queued callbacks is not done here. */
#define VKE_LOG_DISCARD(name) \
    vkr_i32_t name(const char* fmt, ...) \
    { \
        (void)fmt; \
        return 0; \
    }

/* The arguments of a log call are still evaluated by the caller, so their cost and side effects
   remain though nothing is printed. */
VKE_LOG_DISCARD(vke_log_fatal)
VKE_LOG_DISCARD(vke_log_alert)
VKE_LOG_DISCARD(vke_log_crit)
VKE_LOG_DISCARD(vke_log_error)
VKE_LOG_DISCARD(vke_log_warn)
VKE_LOG_DISCARD(vke_log_notice)
VKE_LOG_DISCARD(vke_log_info)
VKE_LOG_DISCARD(vke_log_debug)
VKE_LOG_DISCARD(vke_log_trace)
VKE_LOG_DISCARD(vke_log_data)

vkr_i32_t vke_log_level_set(vkr_i32_t level)
{
    return 0;
}

vkr_i32_t vkr_event_log_init(void)
{
    return 0;
}

void vkr_event_log_final(void)
{
}

/* The texts are GBK-encoded, as the module has always printed them. */
const vkr_i8_t* vkr_version_vkr_event_caption(void)
{
    return "VKR\xCA\xC2\xBC\xFE\xC4\xA3\xBF\xE9";
}

const vkr_i8_t* vkr_version_vkr_event_ver(void)
{
    return "v0.1.0.3";
}

const vkr_i8_t* vkr_version_vkr_event_build_time(void)
{
    /* The compiler fills in the time at which this source was compiled, so rebuilding other
       sources alone does not change it. */
    return __DATE__ " " __TIME__;
}

const vkr_i8_t* vkr_version_vkr_event_memo(void)
{
    return "VKR\xCC\xE1\xB9\xA9\xB5\xC4\xCA\xC2\xBC\xFE\xB4\xA6\xC0\xED\xC4\xA3\xBF\xE9\xA1\xA3";
}

/* Prints directly to standard output, because the log functions above would discard the text. */
void vkr_version_vkr_event_ver_show(void)
{
    printf("  \xC4\xA3\xBF\xE9\xC3\xFB\xA3\xBA"
           "%s\r\n",
           vkr_version_vkr_event_caption());
    printf("  \xB0\xE6\xB1\xBE\xBA\xC5\xA3\xBA"
           "%s\r\n",
           vkr_version_vkr_event_ver());
    printf("\xB1\xE0\xD2\xEB\xCA\xB1\xBC\xE4\xA3\xBA"
           "%s\r\n",
           vkr_version_vkr_event_build_time());
    printf("\xB9\xA6\xC4\xDC\xCB\xB5\xC3\xF7\xA3\xBA"
           "%s\r\n",
           vkr_version_vkr_event_memo());
}

void vkr_event_deferred_cb_init(deferred_cb* cb, void (*fn)(deferred_cb*, void*), void* arg)
{
    /* The flag must be cleared before first use, since scheduling reads it; initialising a
       callback that is still queued would lose track of its link. */
    cb->queued = 0;
    cb->cb = fn;
    cb->arg = arg;
}

void vkr_event_deferred_cb_schedule(deferred_cb_queue* queue, deferred_cb* cb)
{
    /* Scheduling twice has no further effect: the callback is linked once, counted once and
       notified once. */
    if (queue == NULL || cb == NULL || cb->queued) {
        return;
    }
    cb->queued = 1;
    TAILQ_INSERT_TAIL(&queue->deferred_cb_list, cb, cb_next);
    queue->active_count++;
    /* The notification comes last, so its receiver finds the callback linked and counted. */
    if (queue->notify_fn != NULL) {
        queue->notify_fn(queue, queue->notify_arg);
    }
}

/* Does nothing unless the callback is queued. The queue passed must be the one it was scheduled
   on, or the wrong count would drop. */
void vkr_event_deferred_cb_cancel(deferred_cb_queue* queue, deferred_cb* cb)
{
    if (queue == NULL || cb == NULL || !cb->queued) {
        return;
    }
    TAILQ_REMOVE(&queue->deferred_cb_list, cb, cb_next);
    queue->active_count--;
    cb->queued = 0;
}

deferred_cb_queue* vkr_event_deferred_cb_queue_get(vkr_event_base_t* base)
{
    /* The queue is part of the base, so the pointer is valid as long as the base and must not be
       freed. */
    return base != NULL ? &base->defer_queue : NULL;
}
