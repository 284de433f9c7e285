/*
 * Two locks and a small name store. CMyMutex wraps a recursive pthread mutex, which its holder may
 * lock again if it unlocks as often; qg_criticalsection spins on an atomic flag and suits short
 * sections only.
 */
#include "qg_lock.h"

#include <cstring>

qg_lock::qg_lock()
{
    memset(m_szName, 0, sizeof(m_szName));
}

qg_lock::~qg_lock() = default;

const char* qg_lock::Name(const char* name)
{
    // Null leaves the stored name alone and just reads it; a longer name is cut to fit.
    if (name != nullptr) {
        strncpy(m_szName, name, sizeof(m_szName) - 1);
        m_szName[sizeof(m_szName) - 1] = '\0';
    }
    return m_szName;
}

bool qg_lock::Named() const
{
    return m_szName[0] != '\0';
}

CMyMutex::CMyMutex()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

CMyMutex::~CMyMutex()
{
    pthread_mutex_destroy(&m_mutex);
}

int CMyMutex::TryLock()
{
    return pthread_mutex_trylock(&m_mutex) == 0 ? 1 : 0;
}

int CMyMutex::UnLock()
{
    pthread_mutex_unlock(&m_mutex);
    return 1;
}

int CMyMutex::Lock()
{
    pthread_mutex_lock(&m_mutex);
    return 1;
}

qg_criticalsection::qg_criticalsection() : m_flag(0) {}

int qg_criticalsection::TryLock()
{
    return 0;
}

int qg_criticalsection::UnLock()
{
    m_flag.store(0, std::memory_order_seq_cst);
    return 1;
}

int qg_criticalsection::Lock()
{
    // The thread whose exchange returns 0 owns the lock. The owner must not call Lock again, since
    // it would spin on its own flag.
    while (m_flag.exchange(1, std::memory_order_seq_cst) != 0) {
    }
    return 1;
}
