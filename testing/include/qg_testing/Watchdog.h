// Runs an action once a time is up, unless disarmed first. A test of a
// time-out bounds its own wait with it: a broken time-out then fails in
// seconds with a message naming what did not end, instead of hanging until
// the test runner's limit.
#ifndef QG_TESTING_WATCHDOG_H
#define QG_TESTING_WATCHDOG_H

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "qg_testing/TimeFactor.h"

namespace qg_testing {

class CWatchdog {
public:
    /* ms stretches with the test time factor. */
    CWatchdog(int ms, std::function<void()> onExpiry)
        : m_onExpiry(std::move(onExpiry)), m_thread([this, ms = Scaled(ms)] {
              std::unique_lock<std::mutex> lock(m_lock);
              if (!m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_disarmed; })) {
                  m_fired = true;
                  m_onExpiry();
              }
          })
    {
    }
    ~CWatchdog() { Disarm(); }
    CWatchdog(const CWatchdog&) = delete;
    CWatchdog& operator=(const CWatchdog&) = delete;

    /* True when the time had run out. */
    bool Disarm()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_disarmed = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_fired;
    }

private:
    std::function<void()> m_onExpiry;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_disarmed = false;
    bool m_fired = false;
    std::thread m_thread; /* last: starts once the rest is made */
};

/* For a wait nothing else can end: the test program fails with a message. */
inline std::function<void()> FailAndExit(const std::string& what, int ms)
{
    return [what, ms] {
        fprintf(stderr, "%s did not end within %d ms\n", what.c_str(), Scaled(ms));
        fflush(stderr);
        _exit(1);
    };
}

}  // namespace qg_testing

#endif
