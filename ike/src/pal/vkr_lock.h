/* Mutexes, reader-writer locks and conditions. A take's waitms is 0 (try
 * once), -1 (no limit) or a time-out in milliseconds on the real-time clock. */
#ifndef VKR_LOCK_H
#define VKR_LOCK_H

#include "pal/vkr_types.h"

#include <pthread.h>

VKR_BEGIN_DECLS

typedef struct vkr_mutex_st {
    pthread_mutex_t mutex;
} vkr_mutex_t;

typedef struct vkr_rwlock_st {
    pthread_rwlock_t rwlock;
} vkr_rwlock_t;

typedef struct vkr_condition_st {
    pthread_cond_t cond;
} vkr_condition_t;

/* Absolute deadline now + waitms, the nanoseconds carried into the seconds. */
void vkr_lock_deadline(const struct timespec* now, vkr_i32_t waitms, struct timespec* deadline);

vkr_i32_t vkr_mutex_init(void);
vkr_i32_t vkr_mutex_final(void);
vkr_mutex_t* vkr_mutex_new(void);
vkr_i32_t vkr_mutex_delete(vkr_mutex_t* mutex);
vkr_i32_t vkr_mutex_take(vkr_mutex_t* mutex, vkr_i32_t waitms);
vkr_i32_t vkr_mutex_give(vkr_mutex_t* mutex);
vkr_i32_t vkr_mutex_object_init(vkr_mutex_t* mutex);
vkr_i32_t vkr_mutex_object_destroy(vkr_mutex_t* mutex);

vkr_rwlock_t* vkr_rwlock_new(void);
vkr_i32_t vkr_rwlock_delete(vkr_rwlock_t* lock);
vkr_i32_t vkr_rwlock_rdtake(vkr_rwlock_t* lock, vkr_i32_t waitms);
vkr_i32_t vkr_rwlock_wrtake(vkr_rwlock_t* lock, vkr_i32_t waitms);
vkr_i32_t vkr_rwlock_rdgive(vkr_rwlock_t* lock);
vkr_i32_t vkr_rwlock_wrgive(vkr_rwlock_t* lock);
vkr_i32_t vkr_rwlock_object_init(vkr_rwlock_t* lock);
vkr_i32_t vkr_rwlock_object_destroy(vkr_rwlock_t* lock);

vkr_i32_t vkr_cond_init(void);
vkr_i32_t vkr_cond_final(void);
vkr_condition_t* vkr_cond_new(void);
vkr_i32_t vkr_cond_delete(vkr_condition_t* cond);
vkr_i32_t vkr_cond_object_init(vkr_condition_t* cond);
vkr_i32_t vkr_cond_object_destroy(vkr_condition_t* cond);
vkr_i32_t vkr_cond_signal(vkr_condition_t* cond, vkr_bool_t broadcast);
/* 0 woken, 1 deadline passed, -1 error. */
vkr_i32_t vkr_cond_wait(vkr_condition_t* cond, vkr_mutex_t* mutex, vkr_i32_t waitms);

VKR_END_DECLS

#endif
