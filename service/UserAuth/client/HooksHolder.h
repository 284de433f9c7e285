// A record of hooks that start-up fills in once and other threads read: set
// and read under one lock, each reader working on its own copy, so a hook
// set again while a thread runs the old one does not pull it away. A member
// of the record never filled in stays empty; its reader answers as if the
// part behind it were not there.
#ifndef USERAUTH_HOOKSHOLDER_H
#define USERAUTH_HOOKSHOLDER_H

#include <mutex>
#include <utility>

template <class THooks>
class CHooksHolder {
public:
    void Set(THooks hooks)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_hooks = std::move(hooks);
    }
    THooks Get() const
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_hooks;
    }

private:
    mutable std::mutex m_lock;
    THooks m_hooks;
};

#endif
