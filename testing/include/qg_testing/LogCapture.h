// Collects the lines written through TvnWriteLog while it is alive.
#ifndef QG_TESTING_LOGCAPTURE_H
#define QG_TESTING_LOGCAPTURE_H

#include <TvnLog.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qg_testing {

// Registers a static callback with the log's capture hook, passing its own address, and stores
// each level and message that arrives. A mutex covers the stored lines, so a test can query them
// while other threads log. Copying is deleted because the hook was given this object's address.
class CLogCapture {
public:
    explicit CLogCapture(int minLevel = V4LOG_TRACE)
    {
        V4LOG_SetLogLevel(minLevel);
        V4LOG_SetCapture(&CLogCapture::OnLine, this);
    }
    // Only the capture is undone; the level set by the constructor is not put back.
    ~CLogCapture() { V4LOG_SetCapture(nullptr, nullptr); }
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;

    // Returns a copy taken under the lock, so iterating it needs no locking.
    std::vector<std::pair<int, std::string>> Lines() const
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines;
    }

    // True when some captured message contains text (at level, if given).
    bool Contains(const std::string& text, int level = -1) const
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto& l : m_lines) {
            // The level must match exactly: a more severe line does not count.
            if ((level < 0 || l.first == level) && l.second.find(text) != std::string::npos) return true;
        }
        return false;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_lines.clear();
    }

private:
    static void OnLine(int level, const char* message, void* ctx)
    {
        auto* self = static_cast<CLogCapture*>(ctx);
        std::lock_guard<std::mutex> g(self->m_lock);
        self->m_lines.emplace_back(level, message);
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex m_lock;
    std::vector<std::pair<int, std::string>> m_lines;
};

}  // namespace qg_testing

#endif
