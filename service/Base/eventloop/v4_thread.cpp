/*
 * Starts and ends pthreads and keeps a process-wide count of them. The count stays right only when
 * a started routine finishes through v4_thread_end.
 */
#include "v4_thread.h"

#include <TvnLog.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

std::atomic<int> thread_count{0};

unsigned long v4_create_thread(void* (*routine)(void*), void* arg, bool joinable)
{
    // Counted before the start, since a short routine may reach v4_thread_end before
    // pthread_create returns here.
    ++thread_count;
    pthread_t tid;
    if (pthread_create(&tid, nullptr, routine, arg) != 0) {
        --thread_count;
        TvnWriteLog(V4LOG_ERROR, "v4_create_thread failed, total thread %d", thread_count.load());
        return 0;
    }
    if (!joinable) pthread_detach(tid);
    return static_cast<unsigned long>(tid);
}

void* v4_thread_end(int)
{
    int left = --thread_count;
    TvnWriteLog(V4LOG_DEBUG, "-----------end thread  total thread %d---------------------", left);
    return nullptr;
}

void v4_thread_join(unsigned long id)
{
    // Only for threads created joinable; a detached id must not be joined.
    pthread_join(static_cast<pthread_t>(id), nullptr);
}

int v4_curent_thread_id()
{
    // Asked on every add of an event: the id is fetched once per thread.
    static thread_local int id = static_cast<int>(syscall(SYS_gettid));
    return id;
}
