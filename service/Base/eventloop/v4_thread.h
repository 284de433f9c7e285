// Plain threads of the service, counted process-wide for the log.
#ifndef V4_THREAD_H
#define V4_THREAD_H

#include <atomic>

extern std::atomic<int> thread_count;

// Starts routine(arg) on a new thread, detached unless joinable. Answers the
// thread's id, or 0 when it could not be started.
unsigned long v4_create_thread(void* (*routine)(void*), void* arg, bool joinable);

// Last step of a body started by v4_create_thread; answers the body's result.
void* v4_thread_end(int);

void v4_thread_join(unsigned long id);

// Kernel id of the calling thread.
int v4_curent_thread_id();

#endif
