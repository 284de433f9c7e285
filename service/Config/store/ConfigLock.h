// Scope guard over the support library's locks (Lock/UnLock).
#ifndef CONFIG_CONFIGLOCK_H
#define CONFIG_CONFIGLOCK_H

template <class TLock>
class CScopedLock {
public:
    explicit CScopedLock(TLock& lock) : m_lock(lock) { m_lock.Lock(); }
    ~CScopedLock() { m_lock.UnLock(); }
    CScopedLock(const CScopedLock&) = delete;
    CScopedLock& operator=(const CScopedLock&) = delete;

private:
    TLock& m_lock;
};

#endif
