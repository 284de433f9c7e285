/*
 * Runs Start() on a joinable pthread and offers an end flag that the body must check through
 * IsEnd(), since SetEnd() does not interrupt it. The object must outlive its thread, so Join()
 * comes before destruction.
 */
#include "TVNThread.h"

#include "LockGuard.h"
#include "v4_thread.h"

#include <TvnLog.h>

TVNThread::TVNThread() : _pt(), _endflag(0), m_started(false)
{
    pthread_mutex_init(&_lock, nullptr);
}

TVNThread::~TVNThread()
{
    pthread_mutex_destroy(&_lock);
}

void* TVNThread::ThreadBody(void* self)
{
    int count = ++thread_count;
    TvnWriteLog(V4LOG_INFO, "-----------create thread  total thread %d---------------------", count);
    static_cast<TVNThread*>(self)->Start();
    return v4_thread_end(0);
}

int TVNThread::Run()
{
    int rc = pthread_create(&_pt, nullptr, &TVNThread::ThreadBody, this);
    // Set only on success, so Join() does nothing after a failed start.
    m_started = (rc == 0);
    return rc;
}

void TVNThread::Join()
{
    if (m_started) {
        pthread_join(_pt, nullptr);
        m_started = false;
    }
}

void TVNThread::SetEnd()
{
    V4Lock_Guard guard(m_myMutex);
    _endflag = 1;
}

void TVNThread::SetRun()
{
    V4Lock_Guard guard(m_myMutex);
    _endflag = 0;
}

bool TVNThread::IsEnd()
{
    V4Lock_Guard guard(m_myMutex);
    return _endflag == 1;
}
