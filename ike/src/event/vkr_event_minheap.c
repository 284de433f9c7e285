/* Binary min-heap of events ordered by expiry time. */
#include "event/vkr_event_internal.h"
#include "pal/vkr_mem.h"

/* Keeps pending events in an array so that the earliest expiry is at index 0, where the loop reads
   it without a search. Each event stores its own index in min_heap_idx, which lets an erase find
   it directly; the two shift functions keep that index right as they move events. The heap holds
   pointers only, so events are neither copied nor freed here, and the time-out of a queued event
   must not be changed on its own. */
vkr_event_min_heap_t* vkr_event_min_heap_new(void)
{
    return vkr_calloc(1, sizeof(vkr_event_min_heap_t));
}

void vkr_event_min_heap_delete(vkr_event_min_heap_t* heap)
{
    if (heap != NULL) {
        vkr_free(heap->p_event);
        vkr_free(heap);
    }
}

/* Marks the event as being in no heap, which erase depends on to refuse an event that was not
   pushed. */
void vkr_event_min_heap_elem_init(vkr_event_t* ev)
{
    ev->min_heap_idx = VKR_MIN_HEAP_NONE;
}

/* Compares seconds first, then microseconds. Equal times give false, so equal events are not
   swapped. */
vkr_bool_t vkr_event_min_heap_elem_greater(const vkr_event_t* a, const vkr_event_t* b)
{
    if (a->timeout.tv_sec != b->timeout.tv_sec) {
        return a->timeout.tv_sec > b->timeout.tv_sec ? VKR_TRUE : VKR_FALSE;
    }
    return a->timeout.tv_usec > b->timeout.tv_usec ? VKR_TRUE : VKR_FALSE;
}

vkr_bool_t vkr_event_min_heap_empty(const vkr_event_min_heap_t* heap)
{
    return (heap == NULL || heap->event_count == 0) ? VKR_TRUE : VKR_FALSE;
}

vkr_u32_t vkr_event_min_heap_size(const vkr_event_min_heap_t* heap)
{
    return heap != NULL ? heap->event_count : 0;
}

vkr_event_t* vkr_event_min_heap_top(const vkr_event_min_heap_t* heap)
{
    return vkr_event_min_heap_empty(heap) ? NULL : heap->p_event[0];
}

vkr_i32_t vkr_event_min_heap_reserve(vkr_event_min_heap_t* heap, vkr_u32_t n)
{
    vkr_u32_t capacity;
    vkr_event_t** events;
    if (heap == NULL) {
        return -1;
    }
    if (heap->event_capacity >= n) {
        return 0;
    }
    capacity = heap->event_capacity != 0 ? heap->event_capacity * 2 : 8;
    /* Doubling may fall short of a large request: from 8, a need for 9 gives 16 but a need for 40
       gives exactly 40. */
    if (capacity < n) {
        capacity = n;
    }
    if (capacity > 0x1FFFFFFFu / sizeof(vkr_event_t*)) {
        return -1;
    }
    events = vkr_realloc(heap->p_event, capacity * (vkr_u32_t)sizeof(vkr_event_t*));
    if (events == NULL) {
        return -1;
    }
    heap->p_event = events;
    heap->event_capacity = capacity;
    return 0;
}

/* Moves later parents down into the hole and writes ev once at the end. The old content of the
   hole is not read, so it may be a fresh slot. */
void vkr_event_min_heap_shift_up(vkr_event_min_heap_t* heap, vkr_u32_t hole, vkr_event_t* ev)
{
    vkr_u32_t parent = hole > 0 ? (hole - 1) / 2 : 0;
    while (hole > 0 && vkr_event_min_heap_elem_greater(heap->p_event[parent], ev)) {
        heap->p_event[hole] = heap->p_event[parent];
        heap->p_event[hole]->min_heap_idx = hole;
        hole = parent;
        parent = hole > 0 ? (hole - 1) / 2 : 0;
    }
    heap->p_event[hole] = ev;
    ev->min_heap_idx = hole;
}

void vkr_event_min_heap_shift_down(vkr_event_min_heap_t* heap, vkr_u32_t hole, vkr_event_t* ev)
{
    /* This is the right child, with the left one just before it: for hole 0 they are 2 and 1. */
    vkr_u32_t child = 2 * (hole + 1);
    while (child <= heap->event_count) {
        /* Chooses the earlier child, or the left one when the right would lie past the end. The
           count must therefore already exclude a removed element. */
        if (child == heap->event_count ||
            vkr_event_min_heap_elem_greater(heap->p_event[child], heap->p_event[child - 1])) {
            child--;
        }
        if (!vkr_event_min_heap_elem_greater(ev, heap->p_event[child])) {
            break;
        }
        heap->p_event[hole] = heap->p_event[child];
        heap->p_event[hole]->min_heap_idx = hole;
        hole = child;
        child = 2 * (hole + 1);
    }
    heap->p_event[hole] = ev;
    ev->min_heap_idx = hole;
}

vkr_i32_t vkr_event_min_heap_push(vkr_event_min_heap_t* heap, vkr_event_t* ev)
{
    if (vkr_event_min_heap_reserve(heap, heap->event_count + 1) != 0) {
        return -1;
    }
    vkr_event_min_heap_shift_up(heap, heap->event_count++, ev);
    return 0;
}

vkr_event_t* vkr_event_min_heap_pop(vkr_event_min_heap_t* heap)
{
    vkr_event_t* top;
    if (vkr_event_min_heap_empty(heap)) {
        return NULL;
    }
    top = heap->p_event[0];
    heap->event_count--;
    if (heap->event_count > 0) {
        /* The former last event, now just past the end, is put in at the root and sinks to its
           place. */
        vkr_event_min_heap_shift_down(heap, 0, heap->p_event[heap->event_count]);
    }
    top->min_heap_idx = VKR_MIN_HEAP_NONE;
    return top;
}

vkr_i32_t vkr_event_min_heap_erase(vkr_event_min_heap_t* heap, vkr_event_t* ev)
{
    vkr_u32_t i;
    vkr_event_t* last;
    if (heap == NULL || ev->min_heap_idx == VKR_MIN_HEAP_NONE || ev->min_heap_idx >= heap->event_count ||
        heap->p_event[ev->min_heap_idx] != ev) {
        return -1;
    }
    i = ev->min_heap_idx;
    last = heap->p_event[--heap->event_count];
    if (last != ev) {
        /* The last event can come from another branch and be earlier than the new parent. In the
           heap 1, 10, 2, 11, 12, 3, erasing 11 puts 3 under 10, so it must rise instead of sink. */
        if (i > 0 && vkr_event_min_heap_elem_greater(heap->p_event[(i - 1) / 2], last)) {
            vkr_event_min_heap_shift_up(heap, i, last);
        } else {
            vkr_event_min_heap_shift_down(heap, i, last);
        }
    }
    ev->min_heap_idx = VKR_MIN_HEAP_NONE;
    return 0;
}

/* Subtracts one offset from all time-outs, which keeps their order, so no event has to move. */
void vkr_event_min_heap_timeout_adjust(vkr_event_min_heap_t* heap, const vkr_timeval_t* off)
{
    vkr_u32_t i;
    for (i = 0; heap != NULL && i < heap->event_count; i++) {
        vkr_timeval_t* t = &heap->p_event[i]->timeout;
        t->tv_sec -= off->tv_sec;
        t->tv_usec -= off->tv_usec;
        /* Borrows a second: 5.200000 less 1.500000 first gives 4 s and -300000 us, then 3 s and
           700000 us. */
        if (t->tv_usec < 0) {
            t->tv_sec--;
            t->tv_usec += 1000000;
        }
    }
}
