// Base class of the service's long-running threads: Start() is the body.
#ifndef TVNTHREAD_H
#define TVNTHREAD_H

#include "ep_locks.h"

#include <pthread.h>

class TVNThread {
public:
    TVNThread();
    virtual ~TVNThread();
    TVNThread(const TVNThread&) = delete;
    TVNThread& operator=(const TVNThread&) = delete;

    virtual void Start() = 0;

    // Starts a joinable thread running Start(); 0, or the pthread error.
    int Run();
    void Join();
    void SetEnd();
    void SetRun();
    bool IsEnd();

private:
    static void* ThreadBody(void* self);

    CMyMutex m_myMutex;
    pthread_t _pt;
    pthread_mutex_t _lock;
    int _endflag;
    bool m_started;
};

#endif
