// The process lock: a mutex between threads, an advisory lock on a file in
// the runtime folder between processes.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include "KeyLock.h"
#include "TvnSupport.h"
#include "UkeySettings.h"

namespace {

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
int g_fd = -1;

}  // namespace

namespace ukey {

bool TryLockThreads()
{
    return pthread_mutex_trylock(&g_mutex) == 0;
}

void UnlockThreads()
{
    pthread_mutex_unlock(&g_mutex);
}

}  // namespace ukey

extern "C" {

QG_EXPORT void looplook(void)
{
    pthread_mutex_lock(&g_mutex);
    g_fd = ukey::OpenRuntimeFile("tvnhc", O_RDONLY | O_CREAT);
    if (g_fd >= 0)
        while (flock(g_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
}

QG_EXPORT void poolunlock(void)
{
    if (g_fd != -1) {
        flock(g_fd, LOCK_UN);
        close(g_fd);
        g_fd = -1;
    }
    pthread_mutex_unlock(&g_mutex);
}

}  // extern "C"
