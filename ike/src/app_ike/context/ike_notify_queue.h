/* First-in first-out list of delayed jobs handed to the time-out thread. It
 * has no lock of its own: its users hold the runtime's notify-queue mutex. */
#ifndef IKE_NOTIFY_QUEUE_H
#define IKE_NOTIFY_QUEUE_H

#include "app_ike/jobs/ike_job.h"
#include "pal/vkr_types.h"

VKR_BEGIN_DECLS

typedef struct ike_notify_item {
    struct ike_notify_item* p_next;
    struct ike_notify_item* p_prev;
    ike_job_t* p_job;
    vkr_timeval_t tv; /* relative time-out of the job */
} ike_notify_item_t;

typedef struct ike_notify_queue {
    ike_notify_item_t* p_head;
    ike_notify_item_t* p_tail;
    vkr_i32_t count;
} ike_notify_queue_t;

ike_notify_queue_t* ike_notify_queue_new(void);
/* Frees the record only; the items must have been taken out. */
void ike_notify_queue_delete(ike_notify_queue_t* p_queue);
vkr_result_t ike_notify_queue_push(ike_notify_queue_t* p_queue, ike_notify_item_t* p_item);
/* Takes back the last item pushed. */
ike_notify_item_t* ike_notify_queue_reverse_push(ike_notify_queue_t* p_queue);
ike_notify_item_t* ike_notify_queue_pop(ike_notify_queue_t* p_queue);

ike_notify_item_t* ike_notify_item_new(ike_job_t* p_job, vkr_timeval_t* p_tv);
/* Frees the item, never its job. */
vkr_result_t ike_notify_item_delete(ike_notify_item_t* p_item);

VKR_END_DECLS

#endif
