/*
 * Keeps notify items in a doubly linked list whose links live in the items themselves, so an item
 * can be in one queue at a time. Items enter at the tail and normally leave at the head, first in,
 * first out; a second removal takes the newest one back. Head, tail and count change together in
 * each operation, and no lock is taken here.
 */
#include "app_ike/context/ike_notify_queue.h"

#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"

#include <stddef.h>

/* Zeroed memory is already a valid empty queue. */
ike_notify_queue_t* ike_notify_queue_new(void)
{
    return vkr_calloc(1, sizeof(ike_notify_queue_t));
}

/* Frees the queue alone; items still linked are not released. */
void ike_notify_queue_delete(ike_notify_queue_t* p_queue)
{
    vkr_free(p_queue);
}

vkr_result_t ike_notify_queue_push(ike_notify_queue_t* p_queue, ike_notify_item_t* p_item)
{
    if (p_queue == NULL || p_item == NULL) {
        IKE_TRACE(MODULE_MGR, LEVEL_ERROR, "ike_notify_queue_push NULL");
        return -1;
    }
    /* Old links are overwritten, so the item must not be in a queue. */
    p_item->p_next = NULL;
    p_item->p_prev = p_queue->p_tail;
    if (p_queue->p_tail != NULL) {
        p_queue->p_tail->p_next = p_item;
    } else {
        p_queue->p_head = p_item;
    }
    p_queue->p_tail = p_item;
    p_queue->count++;
    IKE_TRACE(MODULE_MGR, LEVEL_DEBUG, "ike_notify_queue_push: %d", p_queue->count);
    return 0;
}

/* Despite its name this removes: it unlinks the newest item and returns it to the caller. */
ike_notify_item_t* ike_notify_queue_reverse_push(ike_notify_queue_t* p_queue)
{
    ike_notify_item_t* p_item;
    if (p_queue == NULL || p_queue->p_tail == NULL) {
        IKE_TRACE(MODULE_MGR, LEVEL_ERROR, "ike_notify_queue_reverse_push NULL");
        return NULL;
    }
    p_item = p_queue->p_tail;
    p_queue->p_tail = p_item->p_prev;
    if (p_queue->p_tail != NULL) {
        p_queue->p_tail->p_next = NULL;
    } else {
        p_queue->p_head = NULL;
    }
    p_item->p_next = p_item->p_prev = NULL;
    p_queue->count--;
    IKE_TRACE(MODULE_MGR, LEVEL_DEBUG, "ike_notify_queue_reverse_push: %d", p_queue->count);
    return p_item;
}

ike_notify_item_t* ike_notify_queue_pop(ike_notify_queue_t* p_queue)
{
    ike_notify_item_t* p_item;
    if (p_queue == NULL) {
        IKE_TRACE(MODULE_MGR, LEVEL_ERROR, "ike_notify_queue_pop NULL");
        return NULL;
    }
    p_item = p_queue->p_head;
    if (p_item == NULL) {
        /* An empty queue is normal here, so it is not traced as an error. */
        return NULL;
    }
    p_queue->p_head = p_item->p_next;
    if (p_queue->p_head != NULL) {
        p_queue->p_head->p_prev = NULL;
    } else {
        p_queue->p_tail = NULL;
    }
    p_item->p_next = p_item->p_prev = NULL;
    p_queue->count--;
    IKE_TRACE(MODULE_MGR, LEVEL_DEBUG, "ike_notify_queue_pop: %d", p_queue->count);
    return p_item;
}

ike_notify_item_t* ike_notify_item_new(ike_job_t* p_job, vkr_timeval_t* p_tv)
{
    ike_notify_item_t* p_item;
    if (p_job == NULL || p_tv == NULL) {
        return NULL;
    }
    p_item = vkr_calloc(1, sizeof(*p_item));
    if (p_item == NULL) {
        return NULL;
    }
    /* The job is kept by pointer, the time is copied. */
    p_item->p_job = p_job;
    p_item->tv = *p_tv;
    return p_item;
}

vkr_result_t ike_notify_item_delete(ike_notify_item_t* p_item)
{
    if (p_item == NULL) {
        return -1;
    }
    /* The job is left alone. */
    vkr_free(p_item);
    return 0;
}
