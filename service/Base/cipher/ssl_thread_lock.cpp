/*
 * Gives OpenSSL an array of mutexes and the callbacks that lock them by slot number. Set-up must
 * come before the callbacks are of use, and clean-up undoes it; neither takes a lock itself, so
 * each belongs where no other thread is using OpenSSL.
 */
#include "ssl_thread_lock.h"

#include <openssl/crypto.h>

pthread_mutex_t* lock_cs = nullptr;
long* lock_count = nullptr;

namespace {
int g_locks = 0;
}

void CRYPTO_thread_setup()
{
    if (lock_cs) return;
    int n = CRYPTO_num_locks();
    // OPENSSL_malloc(0) returns null, which would look like a failed allocation below.
    if (n < 1) n = 1;
    lock_cs = static_cast<pthread_mutex_t*>(OPENSSL_malloc(n * sizeof(pthread_mutex_t)));
    lock_count = static_cast<long*>(OPENSSL_malloc(n * sizeof(long)));
    if (!lock_cs || !lock_count) {
        // Either pointer may be null here; OPENSSL_free accepts that.
        OPENSSL_free(lock_cs);
        OPENSSL_free(lock_count);
        lock_cs = nullptr;
        lock_count = nullptr;
        return;
    }
    for (int i = 0; i < n; ++i) {
        lock_count[i] = 0;
        pthread_mutex_init(&lock_cs[i], nullptr);
    }
    g_locks = n;
    // Registered last, when each slot is ready to be locked.
    CRYPTO_set_id_callback(pthreads_thread_id);
    CRYPTO_set_locking_callback(pthreads_locking_callback);
}

void thread_cleanup()
{
    if (!lock_cs) return;
    CRYPTO_set_locking_callback(nullptr);
    for (int i = 0; i < g_locks; ++i) pthread_mutex_destroy(&lock_cs[i]);
    OPENSSL_free(lock_cs);
    OPENSSL_free(lock_count);
    lock_cs = nullptr;
    lock_count = nullptr;
    g_locks = 0;
}

void pthreads_locking_callback(int mode, int type, const char*, int)
{
    if (!lock_cs || type < 0 || type >= g_locks) return;
    if (mode & CRYPTO_LOCK) {
        pthread_mutex_lock(&lock_cs[type]);
        // Counted while the slot is held, so the increment needs no atomic; unlocking doesn't
        // lower it.
        ++lock_count[type];
    } else {
        pthread_mutex_unlock(&lock_cs[type]);
    }
}

unsigned long pthreads_thread_id()
{
    return static_cast<unsigned long>(pthread_self());
}

int ssl_thread_lock_count()
{
    return g_locks;
}
