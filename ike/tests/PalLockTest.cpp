// Lock operations that need no second thread.
#include "pal/vkr_lock.h"

#include <gtest/gtest.h>

namespace {

// Checks mutexes and read-write locks from a single thread, where a wait of 0 makes a busy lock
// fail at once instead of blocking. Each lock is given back before it is deleted, since a held
// mutex refuses deletion.
TEST(PalLocksAlone, DeleteRefusesAHeldLockAndKeepsIt)
{
    vkr_mutex_t* mutex = vkr_mutex_new();
    ASSERT_EQ(0, vkr_mutex_take(mutex, 0));
    EXPECT_EQ(-1, vkr_mutex_take(mutex, 0)) << "not recursive";
    EXPECT_EQ(-1, vkr_mutex_delete(mutex)) << "held: refused";
    EXPECT_EQ(0, vkr_mutex_give(mutex)) << "and still usable";
    EXPECT_EQ(0, vkr_mutex_delete(mutex));

    vkr_rwlock_t* rw = vkr_rwlock_new();
    ASSERT_EQ(0, vkr_rwlock_rdtake(rw, 0));
    ASSERT_EQ(0, vkr_rwlock_rdtake(rw, 0)) << "readers share";
    EXPECT_EQ(-1, vkr_rwlock_wrtake(rw, 0));
    vkr_rwlock_rdgive(rw);
    vkr_rwlock_rdgive(rw);
    // Succeeds only because both readers have given the lock back.
    EXPECT_EQ(0, vkr_rwlock_wrtake(rw, 10));
    vkr_rwlock_wrgive(rw);
    EXPECT_EQ(0, vkr_rwlock_delete(rw));

    vkr_mutex_t embedded;
    ASSERT_EQ(0, vkr_mutex_object_init(&embedded));
    EXPECT_EQ(0, vkr_mutex_object_destroy(&embedded));
    EXPECT_EQ(-1, vkr_mutex_object_init(nullptr));
    EXPECT_EQ(-1, vkr_rwlock_rdtake(nullptr, -1));
    EXPECT_EQ(-1, vkr_rwlock_delete(nullptr));
}

}  // namespace
