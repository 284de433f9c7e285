/*
 * Changes and reads reference counts under one mutex shared by every counter. The counters live
 * with their owners, who pass a pointer and act on the returned value. Callers must not touch a
 * counter directly once threads run.
 */
#include "base/atomics.h"

#include "pal/vkr_lock.h"

/* Until start-up creates it, start-up is still single-threaded and counts
 * change without locking. */
static vkr_mutex_t* s_p_ref_mutex = NULL;

/* Calling it again keeps the existing mutex. */
vkr_i32_t atomics_init(void)
{
    if (s_p_ref_mutex == NULL) {
        s_p_ref_mutex = vkr_mutex_new();
        if (s_p_ref_mutex == NULL) {
            return -1;
        }
    }
    return 0;
}

vkr_i32_t atomics_final(void)
{
    if (s_p_ref_mutex != NULL) {
        vkr_mutex_delete(s_p_ref_mutex);
        s_p_ref_mutex = NULL;
    }
    return 0;
}

static void reference_lock(void)
{
    if (s_p_ref_mutex != NULL) {
        vkr_mutex_take(s_p_ref_mutex, -1);
    }
}

static void reference_unlock(void)
{
    if (s_p_ref_mutex != NULL) {
        vkr_mutex_give(s_p_ref_mutex);
    }
}

vkr_u32_t reference_get(vkr_u32_t* p_ref)
{
    vkr_u32_t value;
    reference_lock();
    value = ++*p_ref;
    reference_unlock();
    return value;
}

/* The caller must hold a reference: dropping from 0 wraps to 4294967295, and reference_put would
   not report the end. */
vkr_u32_t reference_drop(vkr_u32_t* p_ref)
{
    vkr_u32_t value;
    reference_lock();
    value = --*p_ref;
    reference_unlock();
    return value;
}

vkr_bool_t reference_put(vkr_u32_t* p_ref)
{
    return reference_drop(p_ref) == 0 ? VKR_TRUE : VKR_FALSE;
}

/* Test and increment share one lock, so racing callers cannot pass the limit: with limit 5, a
   count of 4 becomes 5 and the next call is refused. Limit 0 means unlimited. */
vkr_bool_t reference_get_below(vkr_u32_t* p_ref, vkr_u32_t limit)
{
    vkr_bool_t taken = VKR_FALSE;
    reference_lock();
    if (limit == 0 || *p_ref < limit) {
        (*p_ref)++;
        taken = VKR_TRUE;
    }
    reference_unlock();
    return taken;
}

/* A snapshot; the count may change as soon as the lock is released. */
vkr_u32_t reference_cur(vkr_u32_t* p_ref)
{
    vkr_u32_t value;
    reference_lock();
    value = *p_ref;
    reference_unlock();
    return value;
}
