/*
 * Creates POSIX threads, each with a heap record, and keeps the records in a list so that a
 * running thread can find its own. vkr_thread_init must come first for that lookup to work;
 * without it threads still start but are not registered. List additions, removals and walks happen
 * under one mutex. A record lives from vkr_thread_new until a successful join or detach, or a
 * delete, after which the handle must not be used. Requested priorities are clamped to the
 * SCHED_RR range.
 */
#include "pal/vkr_thread.h"

#include "pal/vkr_debug.h"
#include "pal/vkr_list.h"
#include "pal/vkr_lock.h"
#include "pal/vkr_mem.h"

#include <sched.h>

static vkr_list_t* p_thread_list;
static vkr_mutex_t* p_thread_list_mutex;

/* True when the registry can be used; reports the missing part otherwise. */
static int vkr_thread_registry_ok(const char* opname)
{
    if (p_thread_list == NULL) {
        VKR_ASSERT_NOT_NULL(p_thread_list, opname);
        return 0;
    }
    if (p_thread_list_mutex == NULL) {
        VKR_ASSERT_NOT_NULL(p_thread_list_mutex, opname);
        return 0;
    }
    return 1;
}

/* Creates only what is missing, so calling it again is harmless and can complete an attempt that
   failed halfway. */
vkr_i32_t vkr_thread_init(void)
{
    if (p_thread_list_mutex == NULL) {
        p_thread_list_mutex = vkr_mutex_new();
    }
    if (p_thread_list == NULL) {
        p_thread_list = vkr_list_new(0);
    }
    return (p_thread_list != NULL && p_thread_list_mutex != NULL) ? 0 : -1;
}

/* Takes no lock, so no other thread may be using the registry by now. Resetting both pointers lets
   vkr_thread_init build it anew. */
vkr_i32_t vkr_thread_final(void)
{
    vkr_list_delete(p_thread_list);
    p_thread_list = NULL;
    vkr_mutex_delete(p_thread_list_mutex);
    p_thread_list_mutex = NULL;
    return 0;
}

static vkr_i32_t vkr_clamp_priority(vkr_i32_t priority)
{
    vkr_i32_t max = vkr_thread_get_prioritymax();
    vkr_i32_t min = vkr_thread_get_prioritymin();
    return priority > max ? max : (priority < min ? min : priority);
}

static void vkr_thread_record_free(vkr_thread_t* thread)
{
    vkr_free(thread->p_name);
    vkr_free(thread);
}

/* Returns the record of the started thread, or NULL if nothing was started. The record must be
   given up through join, detach or delete. */
vkr_thread_t* vkr_thread_new(const vkr_i8_t* name, vkr_i32_t priority, vkr_i32_t stackSize, VKR_THREAD_FUNC func,
                             void* arg)
{
    vkr_thread_t* thread;
    struct sched_param param;
    int registered = vkr_thread_registry_ok(__func__);
    int rc;
    thread = vkr_calloc(1, sizeof(*thread));
    /* Either condition may bring us here; vkr_free accepts the NULL of a failed allocation. */
    if (thread == NULL || func == NULL) {
        vkr_free(thread);
        return NULL;
    }
    thread->priority = vkr_clamp_priority(priority);
    if (thread->priority != priority) {
        vkr_debug_dbg("priority change to %d,%d,%d\n", thread->priority, vkr_thread_get_prioritymax(),
                      vkr_thread_get_prioritymin());
    }
    thread->p_name = vkr_strdup(name);
    thread->stackSize = stackSize;
    thread->func = func;
    thread->p_arg = arg;
    if (pthread_attr_init(&thread->tcb) != 0) {
        vkr_thread_record_free(thread);
        return NULL;
    }
    /* The policy is recorded; scheduling itself stays inherited from the creator. */
    pthread_attr_setschedpolicy(&thread->tcb, SCHED_RR);
    param.sched_priority = thread->priority;
    pthread_attr_setschedparam(&thread->tcb, &param);
    /* Zero or a negative size keeps the system's default stack. */
    if (stackSize > 0) {
        pthread_attr_setstacksize(&thread->tcb, (size_t)stackSize);
    }
    /* Registered before the thread can look itself up. */
    if (registered) {
        vkr_mutex_take(p_thread_list_mutex, -1);
    }
    /* The mutex is held across creation and append, so a new thread that calls vkr_thread_self at
       once waits until its threadId is stored and its record is listed. */
    rc = pthread_create(&thread->threadId, &thread->tcb, func, arg);
    pthread_attr_destroy(&thread->tcb);
    if (rc == 0 && registered) {
        vkr_list_append(p_thread_list, thread); /* when memory is short it runs unregistered */
    }
    if (registered) {
        vkr_mutex_give(p_thread_list_mutex);
    }
    if (rc != 0) {
        vkr_thread_record_free(thread);
        return NULL;
    }
    return thread;
}

/* Unlinks the record under the mutex before freeing it, so a concurrent vkr_thread_self cannot
   come across freed memory. */
static void vkr_thread_forget(vkr_thread_t* thread, const char* opname)
{
    if (vkr_thread_registry_ok(opname)) {
        vkr_mutex_take(p_thread_list_mutex, -1);
        vkr_list_del(p_thread_list, thread);
        vkr_mutex_give(p_thread_list_mutex);
    }
    vkr_thread_record_free(thread);
}

vkr_i32_t vkr_thread_join(vkr_thread_t* thread, void** retval)
{
    if (thread == NULL) {
        return -1;
    }
    /* The wait happens without the list mutex; holding it would block forever if the target thread
       still had to call vkr_thread_self. On failure the record is kept and the handle stays valid. */
    if (pthread_join(thread->threadId, retval) != 0) {
        return -1;
    }
    vkr_thread_forget(thread, __func__);
    return 0;
}

/* The thread runs on, but its record is freed here, so afterwards vkr_thread_self returns NULL
   inside it. */
vkr_i32_t vkr_thread_detach(vkr_thread_t* thread)
{
    if (thread == NULL) {
        return -1;
    }
    if (pthread_detach(thread->threadId) != 0) {
        return -1;
    }
    vkr_thread_forget(thread, __func__);
    return 0;
}

void vkr_thread_delete(vkr_thread_t* thread)
{
    if (thread == NULL) {
        return;
    }
    /* Cancellation is deferred by default: the thread ends at its next cancellation point, and the
       join waits for that. */
    pthread_cancel(thread->threadId);
    pthread_join(thread->threadId, NULL);
    vkr_thread_forget(thread, __func__);
}

vkr_thread_id_t vkr_thread_selfid(void)
{
    return pthread_self();
}

/* Returns NULL for threads not started through vkr_thread_new, such as the main thread. A missing
   registry also gives NULL, without the report that vkr_thread_registry_ok makes. The record stays
   owned by the registry's users, so do not free it. */
vkr_thread_t* vkr_thread_self(void)
{
    vkr_thread_t* found = NULL;
    vkr_list_iter_t* node;
    pthread_t self = pthread_self();
    if (p_thread_list == NULL || p_thread_list_mutex == NULL) {
        return NULL;
    }
    vkr_mutex_take(p_thread_list_mutex, -1);
    for (node = vkr_list_begin(p_thread_list); node != NULL; node = vkr_list_iter_next(node)) {
        vkr_thread_t* thread = node->p_data;
        /* pthread_t is opaque, so identifiers are compared with pthread_equal rather than ==. */
        if (pthread_equal(thread->threadId, self)) {
            found = thread;
            break;
        }
    }
    vkr_mutex_give(p_thread_list_mutex);
    return found;
}

const vkr_i8_t* vkr_thread_name(const vkr_thread_t* thread)
{
    return thread != NULL ? thread->p_name : NULL;
}

/* Suspending and resuming are not offered, as POSIX threads have no such operation; both calls
   return -1. */
vkr_i32_t vkr_thread_suspend(vkr_thread_t* thread)
{
    return -1;
}

vkr_i32_t vkr_thread_resume(vkr_thread_t* thread)
{
    return -1;
}

vkr_i32_t vkr_thread_get_priorityhighest(void)
{
    return sched_get_priority_max(SCHED_RR);
}

vkr_i32_t vkr_thread_get_prioritylowest(void)
{
    return sched_get_priority_min(SCHED_RR);
}

/* Takes the larger of the two limits, so the clamp does not depend on which end the system numbers
   higher. */
vkr_i32_t vkr_thread_get_prioritymax(void)
{
    vkr_i32_t a = vkr_thread_get_priorityhighest();
    vkr_i32_t b = vkr_thread_get_prioritylowest();
    return a > b ? a : b;
}

vkr_i32_t vkr_thread_get_prioritymin(void)
{
    vkr_i32_t a = vkr_thread_get_priorityhighest();
    vkr_i32_t b = vkr_thread_get_prioritylowest();
    return a < b ? a : b;
}

vkr_i32_t vkr_thread_get_prioritynormal(void)
{
    return (vkr_thread_get_priorityhighest() + vkr_thread_get_prioritylowest()) / 2;
}

/* One fifth of the range below the top. With Linux's 1 to 99 this is 99 - 98 * 2 / 10 = 80, and
   vkr_thread_get_prioritylower gives 20. Multiplying first loses less to integer division. */
vkr_i32_t vkr_thread_get_priorityhigher(void)
{
    vkr_i32_t hi = vkr_thread_get_priorityhighest();
    vkr_i32_t lo = vkr_thread_get_prioritylowest();
    return hi - (hi - lo) * 2 / 10;
}

vkr_i32_t vkr_thread_get_prioritylower(void)
{
    vkr_i32_t hi = vkr_thread_get_priorityhighest();
    vkr_i32_t lo = vkr_thread_get_prioritylowest();
    return lo + (hi - lo) * 2 / 10;
}

/* Asks the system for the priority in force, which can differ from the recorded field because new
   threads inherit their scheduling. */
vkr_i32_t vkr_thread_priority_get(const vkr_thread_t* thread)
{
    struct sched_param param;
    int policy;
    if (thread == NULL || pthread_getschedparam(thread->threadId, &policy, &param) != 0) {
        return -1;
    }
    return param.sched_priority;
}

vkr_i32_t vkr_thread_priority_set(vkr_thread_t* thread, vkr_i32_t priority)
{
    struct sched_param param;
    int policy;
    vkr_i32_t clamped = vkr_clamp_priority(priority);
    if (thread == NULL) {
        return -1;
    }
    if (clamped != priority) {
        vkr_debug_dbg("priority change to %d", clamped);
    }
    /* Read first so that the policy in force is passed back unchanged and only the priority is
       altered. */
    if (pthread_getschedparam(thread->threadId, &policy, &param) != 0) {
        return -1;
    }
    param.sched_priority = clamped;
    if (pthread_setschedparam(thread->threadId, policy, &param) != 0) {
        return -1;
    }
    /* Recorded only once the system has accepted the change, so a failed call leaves the old
       value. */
    thread->priority = clamped;
    return 0;
}
