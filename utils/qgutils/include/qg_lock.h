// Locks shared by every deliverable: an optional name for the logging scope
// guards, a recursive mutex and a one-byte spin lock.
#ifndef QG_LOCK_H
#define QG_LOCK_H

#include <qg_export.h>

#include <pthread.h>

#include <atomic>

class QG_EXPORT qg_lock {
public:
    qg_lock();
    virtual ~qg_lock();
    virtual int TryLock() = 0;
    virtual int UnLock() = 0;
    virtual int Lock() = 0;

    // Copies at most 47 characters of name when it is not null; answers the name.
    const char* Name(const char* name);
    // True when the lock has a name; only named locks are logged by the guards.
    bool Named() const;

    qg_lock(const qg_lock&) = delete;
    qg_lock& operator=(const qg_lock&) = delete;

protected:
    char m_szName[48];
};

// The general-purpose mutex: the holder may lock it again.
class QG_EXPORT CMyMutex : public qg_lock {
public:
    CMyMutex();
    ~CMyMutex() override;
    int TryLock() override;  // 1 when acquired, else 0
    int UnLock() override;   // 1
    int Lock() override;     // 1

private:
    pthread_mutex_t m_mutex;
};

// Busy-wait lock on one byte for sections of a few instructions. Not
// recursive: a holder that locks again spins for ever.
class QG_EXPORT qg_criticalsection : public qg_lock {
public:
    qg_criticalsection();
    int TryLock() override;  // does not look at the lock; 0
    int UnLock() override;   // 1
    int Lock() override;     // 1

private:
    std::atomic<unsigned char> m_flag;
};

#endif
