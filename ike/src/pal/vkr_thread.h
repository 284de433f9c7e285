/* Registry of the threads the library starts. */
#ifndef VKR_THREAD_H
#define VKR_THREAD_H

#include "pal/vkr_types.h"

#include <pthread.h>

/* Gives the prototypes C linkage, so that C++ callers link against the same symbols. */
VKR_BEGIN_DECLS

typedef pthread_t vkr_thread_id_t;
/* Has the shape pthread_create expects of a start routine. */
typedef void* (*VKR_THREAD_FUNC)(void* arg);

/* Keeps what a thread runs (func with p_arg) beside its start settings and its id. */
typedef struct vkr_thread {
    /* Holds pthread creation attributes, whatever the field name suggests. */
    pthread_attr_t tcb;
    /* A pthread_t is opaque, so compare ids with pthread_equal rather than with ==. */
    vkr_thread_id_t threadId;
    vkr_i8_t* p_name;
    vkr_i32_t priority;
    vkr_i32_t stackSize;
    VKR_THREAD_FUNC func;
    void* p_arg;
} vkr_thread_t;

vkr_i32_t vkr_thread_init(void);
vkr_i32_t vkr_thread_final(void);
vkr_thread_t* vkr_thread_new(const vkr_i8_t* name, vkr_i32_t priority, vkr_i32_t stackSize, VKR_THREAD_FUNC func,
                             void* arg);
vkr_i32_t vkr_thread_join(vkr_thread_t* thread, void** retval);
/* A pthread is either joined or detached; once detached it can't be joined. */
vkr_i32_t vkr_thread_detach(vkr_thread_t* thread);
void vkr_thread_delete(vkr_thread_t* thread);
/* Yields the bare pthread id, whereas vkr_thread_self yields a record. */
vkr_thread_id_t vkr_thread_selfid(void);
vkr_thread_t* vkr_thread_self(void);
const vkr_i8_t* vkr_thread_name(const vkr_thread_t* thread);
vkr_i32_t vkr_thread_suspend(vkr_thread_t* thread);
vkr_i32_t vkr_thread_resume(vkr_thread_t* thread);
vkr_i32_t vkr_thread_get_priorityhighest(void);
vkr_i32_t vkr_thread_get_prioritylowest(void);
vkr_i32_t vkr_thread_get_prioritymax(void);
vkr_i32_t vkr_thread_get_prioritymin(void);
vkr_i32_t vkr_thread_get_prioritynormal(void);
vkr_i32_t vkr_thread_get_priorityhigher(void);
vkr_i32_t vkr_thread_get_prioritylower(void);
vkr_i32_t vkr_thread_priority_get(const vkr_thread_t* thread);
vkr_i32_t vkr_thread_priority_set(vkr_thread_t* thread, vkr_i32_t priority);

VKR_END_DECLS

#endif
