/*
 * Bounds blocking set-up reads by shutting their socket down at a deadline. Each CSetupTimeLimit
 * registers its descriptor with one shared watch, whose single background thread sleeps until the
 * nearest deadline. One mutex covers the table, the expired ids and the shutdown itself, so
 * removing an entry and expiring it cannot overlap.
 */
#include "SetupTimeLimit.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> g_tunnelReplyLimitMs{30000};
std::atomic<int> g_clientRequestLimitMs{5000};

// One thread for all the limits: most set-ups end long before theirs.
class CSetupWatch {
public:
    static CSetupWatch* Instance()
    {
        static CSetupWatch* self = new CSetupWatch();
        return self;
    }

    unsigned long Add(int fd, int ms)
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Ids start at 1, which leaves 0 free to mean that nothing is watched.
        unsigned long id = ++m_lastId;
        m_watched[id] = SWatch{Clock::now() + std::chrono::milliseconds(ms), fd};
        // The thread starts with the first limit and then runs for the life of the process.
        if (!m_running) {
            m_running = true;
            std::thread([this] { Run(); }).detach();
        }
        // The new deadline may be earlier than the one being waited for, so the thread has to
        // choose again.
        m_cv.notify_one();
        return id;
    }

    void Remove(unsigned long id)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_watched.erase(id);
        // An expired id is kept until its owner goes, so that Expired can still answer; erasing it
        // here stops the set from growing.
        m_expired.erase(id);
    }

    bool Expired(unsigned long id)
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_expired.count(id) != 0;
    }

private:
    struct SWatch {
        Clock::time_point deadline;
        int fd;
    };

    void Run()
    {
        std::unique_lock<std::mutex> g(m_lock);
        for (;;) {
            if (m_watched.empty()) {
                m_cv.wait(g);
                continue;
            }
            auto first = m_watched.begin();
            for (auto it = m_watched.begin(); it != m_watched.end(); ++it) {
                if (it->second.deadline < first->second.deadline) first = it;
            }
            const Clock::time_point deadline = first->second.deadline;  // the entry may go while we wait
            if (Clock::now() < deadline) {
                // The wait may end through a new entry, a spurious wake-up or the time itself, so
                // the nearest deadline is looked up afresh each time.
                m_cv.wait_until(g, deadline);
                continue;
            }
            // Under the lock: the owner cannot have closed the socket yet.
            shutdown(first->second.fd, SHUT_RDWR);
            m_expired.insert(first->first);
            m_watched.erase(first);
        }
    }

    std::mutex m_lock;
    std::condition_variable m_cv;
    std::map<unsigned long, SWatch> m_watched;
    std::set<unsigned long> m_expired;
    unsigned long m_lastId = 0;
    bool m_running = false;
};

}  // namespace

CSetupTimeLimit::CSetupTimeLimit(int fd, int ms)
{
    // A limit of zero or less becomes 1 ms, so it expires almost at once instead of meaning no
    // limit.
    if (fd >= 0) m_id = CSetupWatch::Instance()->Add(fd, ms > 0 ? ms : 1);
}

// Must run before the descriptor is closed; otherwise its number could be reused and the shutdown
// would hit another connection.
CSetupTimeLimit::~CSetupTimeLimit()
{
    if (m_id != 0) CSetupWatch::Instance()->Remove(m_id);
}

bool CSetupTimeLimit::Expired() const { return m_id != 0 && CSetupWatch::Instance()->Expired(m_id); }

int TunnelReplyLimitMs() { return g_tunnelReplyLimitMs.load(); }

void SetTunnelReplyLimitMs(int ms) { g_tunnelReplyLimitMs = ms; }

int ClientRequestLimitMs() { return g_clientRequestLimitMs.load(); }

void SetClientRequestLimitMs(int ms) { g_clientRequestLimitMs = ms; }
