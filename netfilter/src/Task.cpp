/*
 * Runs an object's Svc() on a detached thread: nothing can join it, so the object must stay alive
 * while Svc() uses it.
 */
#include "Task.h"

#include <pthread.h>

int CTask::Start()
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &CTask::_Svc_, this);
    pthread_attr_destroy(&attr);
    return rc;
}

void* CTask::_Svc_(void* self)
{
    static_cast<CTask*>(self)->Svc();
    return nullptr;
}
