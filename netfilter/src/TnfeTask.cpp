#include "TnfeTask.h"

#include <pthread.h>
#include <signal.h>

// The thread starts with every signal blocked: the host process decides
// which of its threads take signals, and may block them only after ours
// exist.
int CTask::Start()
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &CTask::_Svc_, this);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

void* CTask::_Svc_(void* self)
{
    static_cast<CTask*>(self)->Svc();
    return nullptr;
}
