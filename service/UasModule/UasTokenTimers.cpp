/*
 * Maps timer keys to live sessions, with one lock for the table and one per entry that makes
 * Unregister wait for a running tick.
 */
#include "UasTokenTimers.h"

#include <map>
#include <memory>
#include <mutex>

#include "UasAuthServer.h"

namespace uastimers {
namespace {

struct STimerEntry {
    UasAuthServer* session;
    // Held while a tick runs.
    std::shared_ptr<std::mutex> running;
};

std::mutex g_entriesLock;
std::map<uintptr_t, STimerEntry> g_entries;
// Starts at 1, which leaves 0 free to mean no timer in the session.
uintptr_t g_nextKey = 1;

}  // namespace

uintptr_t Register(UasAuthServer* session)
{
    std::lock_guard<std::mutex> g(g_entriesLock);
    uintptr_t key = g_nextKey++;
    g_entries[key] = STimerEntry{session, std::make_shared<std::mutex>()};
    return key;
}

void Unregister(uintptr_t key)
{
    std::shared_ptr<std::mutex> running;
    {
        std::lock_guard<std::mutex> g(g_entriesLock);
        auto it = g_entries.find(key);
        if (it == g_entries.end()) return;
        running = it->second.running;
        g_entries.erase(it);
    }
    std::lock_guard<std::mutex> wait(*running);
}

void RunTick(uintptr_t key)
{
    UasAuthServer* session;
    std::shared_ptr<std::mutex> running;
    {
        std::lock_guard<std::mutex> g(g_entriesLock);
        auto it = g_entries.find(key);
        if (it == g_entries.end()) return;
        session = it->second.session;
        running = it->second.running;
        // Locked while the table is still held: otherwise Unregister could slip in between and
        // return, and the tick would use a freed session.
        running->lock();
    }
    session->CheckToken();
    running->unlock();
}

}  // namespace uastimers
