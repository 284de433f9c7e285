// Thread locking for OpenSSL. OpenSSL 3 locks itself and ignores these
// callbacks; the functions stay for the libraries that call the set-up.
#ifndef SSL_THREAD_LOCK_H
#define SSL_THREAD_LOCK_H

#include <pthread.h>

extern pthread_mutex_t* lock_cs;
extern long* lock_count;

void CRYPTO_thread_setup();
void thread_cleanup();
void pthreads_locking_callback(int mode, int type, const char* file, int line);
unsigned long pthreads_thread_id();
// Number of lock slots made by the set-up (0 before it).
int ssl_thread_lock_count();

#endif
