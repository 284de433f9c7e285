/*
 * Wraps pthread mutexes, read-write locks and condition variables behind calls that return 0 or
 * -1, with one convention for time-outs. Each kind has an init and destroy pair for storage the
 * caller provides, and a new and delete pair that also allocates. Relative waits in milliseconds
 * are turned into absolute deadlines by vkr_lock_deadline, since the pthread timed calls expect
 * those.
 */
#include "pal/vkr_lock.h"

#include "pal/vkr_debug.h"
#include "pal/vkr_mem.h"

#include <errno.h>
#include <time.h>

/* Adds milliseconds to a time and keeps tv_nsec within 0 to 999999999, as the timed calls require.
   From 10 s 700000000 ns, 1500 ms gives 11 s 1200000000 ns, carried to 12 s 200000000 ns. */
void vkr_lock_deadline(const struct timespec* now, vkr_i32_t waitms, struct timespec* deadline)
{
    deadline->tv_sec = now->tv_sec + waitms / 1000;
    deadline->tv_nsec = now->tv_nsec + (long)(waitms % 1000) * 1000000L;
    if (deadline->tv_nsec > 999999999L) {
        deadline->tv_sec += deadline->tv_nsec / 1000000000L;
        deadline->tv_nsec %= 1000000000L;
    } else if (deadline->tv_nsec < 0) { /* a negative time-out: already passed */
        /* Borrows a second: from 10 s 100000000 ns, -300 ms gives -200000000 ns, which becomes 9 s
           800000000 ns. */
        deadline->tv_sec -= 1;
        deadline->tv_nsec += 1000000000L;
    }
}

static int vkr_deadline_from_now(vkr_i32_t waitms, struct timespec* deadline)
{
    struct timespec now;
    /* The realtime clock is the one the timed calls measure against with default attributes.
       Setting the system clock during a wait therefore shortens or lengthens it. */
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return -1;
    }
    vkr_lock_deadline(&now, waitms, deadline);
    return 0;
}

/* There is no global state to prepare; each mutex is set up by vkr_mutex_object_init. */
vkr_i32_t vkr_mutex_init(void)
{
    return 0;
}

vkr_i32_t vkr_mutex_final(void)
{
    return 0;
}

vkr_i32_t vkr_mutex_object_init(vkr_mutex_t* mutex)
{
    if (mutex == NULL) {
        return -1;
    }
    /* Default attributes do not promise recursion, so a thread must not take a mutex it already
       holds. */
    return pthread_mutex_init(&mutex->mutex, NULL) == 0 ? 0 : -1;
}

vkr_i32_t vkr_mutex_object_destroy(vkr_mutex_t* mutex)
{
    if (mutex == NULL) {
        return -1;
    }
    return pthread_mutex_destroy(&mutex->mutex) == 0 ? 0 : -1;
}

vkr_mutex_t* vkr_mutex_new(void)
{
    vkr_mutex_t* mutex = vkr_calloc(1, sizeof(*mutex));
    if (mutex != NULL && vkr_mutex_object_init(mutex) != 0) {
        vkr_free(mutex);
        mutex = NULL;
    }
    return mutex;
}

/* If the destroy fails, the memory is kept and the mutex still belongs to the caller. Use it only
   for mutexes from vkr_mutex_new. */
vkr_i32_t vkr_mutex_delete(vkr_mutex_t* mutex)
{
    if (vkr_mutex_object_destroy(mutex) != 0) {
        return -1;
    }
    vkr_free(mutex);
    return 0;
}

/* A waitms of 0 tries once, -1 waits without limit, and other values set a deadline. A return of
   -1 does not tell a busy or timed-out mutex from an error. */
vkr_i32_t vkr_mutex_take(vkr_mutex_t* mutex, vkr_i32_t waitms)
{
    struct timespec deadline;
    if (mutex == NULL) {
        return -1;
    }
    if (waitms == 0) {
        return pthread_mutex_trylock(&mutex->mutex) == 0 ? 0 : -1;
    }
    if (waitms == -1) {
        return pthread_mutex_lock(&mutex->mutex) == 0 ? 0 : -1;
    }
    if (vkr_deadline_from_now(waitms, &deadline) != 0) {
        return -1;
    }
    /* A deadline already past, as from a waitms below -1, still succeeds if the mutex is free. */
    return pthread_mutex_timedlock(&mutex->mutex, &deadline) == 0 ? 0 : -1;
}

/* Must be called by the thread that took the mutex. */
vkr_i32_t vkr_mutex_give(vkr_mutex_t* mutex)
{
    if (mutex == NULL) {
        return -1;
    }
    return pthread_mutex_unlock(&mutex->mutex) == 0 ? 0 : -1;
}

vkr_i32_t vkr_rwlock_object_init(vkr_rwlock_t* lock)
{
    if (lock == NULL) {
        return -1;
    }
    return pthread_rwlock_init(&lock->rwlock, NULL) == 0 ? 0 : -1;
}

vkr_i32_t vkr_rwlock_object_destroy(vkr_rwlock_t* lock)
{
    if (lock == NULL) {
        return -1;
    }
    return pthread_rwlock_destroy(&lock->rwlock) == 0 ? 0 : -1;
}

vkr_rwlock_t* vkr_rwlock_new(void)
{
    vkr_rwlock_t* lock = vkr_calloc(1, sizeof(*lock));
    if (lock != NULL && vkr_rwlock_object_init(lock) != 0) {
        vkr_free(lock);
        lock = NULL;
    }
    return lock;
}

vkr_i32_t vkr_rwlock_delete(vkr_rwlock_t* lock)
{
    if (vkr_rwlock_object_destroy(lock) != 0) {
        return -1;
    }
    vkr_free(lock);
    return 0;
}

/* Takes shared access, which several readers may hold at once; waitms works as in vkr_mutex_take. */
vkr_i32_t vkr_rwlock_rdtake(vkr_rwlock_t* lock, vkr_i32_t waitms)
{
    struct timespec deadline;
    if (lock == NULL) {
        return -1;
    }
    if (waitms == 0) {
        return pthread_rwlock_tryrdlock(&lock->rwlock) == 0 ? 0 : -1;
    }
    if (waitms == -1) {
        return pthread_rwlock_rdlock(&lock->rwlock) == 0 ? 0 : -1;
    }
    if (vkr_deadline_from_now(waitms, &deadline) != 0) {
        return -1;
    }
    return pthread_rwlock_timedrdlock(&lock->rwlock, &deadline) == 0 ? 0 : -1;
}

/* Takes exclusive access. A thread holding the read side must give it up first, as pthread locks
   cannot be upgraded. */
vkr_i32_t vkr_rwlock_wrtake(vkr_rwlock_t* lock, vkr_i32_t waitms)
{
    struct timespec deadline;
    if (lock == NULL) {
        return -1;
    }
    if (waitms == 0) {
        return pthread_rwlock_trywrlock(&lock->rwlock) == 0 ? 0 : -1;
    }
    if (waitms == -1) {
        return pthread_rwlock_wrlock(&lock->rwlock) == 0 ? 0 : -1;
    }
    if (vkr_deadline_from_now(waitms, &deadline) != 0) {
        return -1;
    }
    return pthread_rwlock_timedwrlock(&lock->rwlock, &deadline) == 0 ? 0 : -1;
}

vkr_i32_t vkr_rwlock_rdgive(vkr_rwlock_t* lock)
{
    if (lock == NULL) {
        return -1;
    }
    return pthread_rwlock_unlock(&lock->rwlock) == 0 ? 0 : -1;
}

vkr_i32_t vkr_rwlock_wrgive(vkr_rwlock_t* lock)
{
    /* Pthreads has a single unlock for both modes, so the two give calls are the same operation. */
    return vkr_rwlock_rdgive(lock);
}

vkr_i32_t vkr_cond_init(void)
{
    return 0;
}

vkr_i32_t vkr_cond_final(void)
{
    return 0;
}

vkr_i32_t vkr_cond_object_init(vkr_condition_t* cond)
{
    if (cond == NULL) {
        VKR_ASSERT_NOT_NULL(p_cond, __func__);
        /* Keeps NULL an ordinary failure should the assert macro return. */
        return -1;
    }
    return pthread_cond_init(&cond->cond, NULL) == 0 ? 0 : -1;
}

vkr_i32_t vkr_cond_object_destroy(vkr_condition_t* cond)
{
    if (cond == NULL) {
        VKR_ASSERT_NOT_NULL(p_cond, __func__);
        return -1;
    }
    return pthread_cond_destroy(&cond->cond) == 0 ? 0 : -1;
}

vkr_condition_t* vkr_cond_new(void)
{
    vkr_condition_t* cond = vkr_calloc(1, sizeof(*cond));
    if (cond != NULL && vkr_cond_object_init(cond) != 0) {
        vkr_free(cond);
        cond = NULL;
    }
    return cond;
}

/* No thread may still be waiting on the condition. */
vkr_i32_t vkr_cond_delete(vkr_condition_t* cond)
{
    if (vkr_cond_object_destroy(cond) != 0) {
        return -1;
    }
    vkr_free(cond);
    return 0;
}

/* Broadcast wakes every waiter, otherwise at least one. A signal with nobody waiting is not
   remembered, so the awaited state must be kept in data guarded by the mutex. */
vkr_i32_t vkr_cond_signal(vkr_condition_t* cond, vkr_bool_t broadcast)
{
    if (cond == NULL) {
        VKR_ASSERT_NOT_NULL(p_cond, __func__);
        return -1;
    }
    if (broadcast) {
        return pthread_cond_broadcast(&cond->cond) == 0 ? 0 : -1;
    }
    return pthread_cond_signal(&cond->cond) == 0 ? 0 : -1;
}

/* The caller must hold the mutex; it is released during the wait and held again on return, also
   after a time-out. Returns 0 when woken, 1 on time-out and -1 on error. Wake-ups can be spurious,
   so test the awaited state in a loop. */
vkr_i32_t vkr_cond_wait(vkr_condition_t* cond, vkr_mutex_t* mutex, vkr_i32_t waitms)
{
    struct timespec deadline;
    int rc;
    if (cond == NULL) {
        VKR_ASSERT_NOT_NULL(p_cond, __func__);
        return -1;
    }
    if (mutex == NULL) {
        VKR_ASSERT_NOT_NULL(p_lock, __func__);
        return -1;
    }
    if (waitms == -1) {
        return pthread_cond_wait(&cond->cond, &mutex->mutex) == 0 ? 0 : -1;
    }
    /* A waitms of 0 is no special case here: the deadline is the present moment, so the wait times
       out almost at once. */
    if (vkr_deadline_from_now(waitms, &deadline) != 0) {
        return -1;
    }
    rc = pthread_cond_timedwait(&cond->cond, &mutex->mutex, &deadline);
    if (rc == ETIMEDOUT) {
        return 1;
    }
    return rc == 0 ? 0 : -1;
}
