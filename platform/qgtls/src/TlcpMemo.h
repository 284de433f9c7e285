// A small memory of recent results shared by a process's connections: a
// fixed ring under a lock, the oldest entry given up first. Entries keep
// what they refer to alive (their own copies or references).
#ifndef QGTLS_TLCPMEMO_H
#define QGTLS_TLCPMEMO_H

#include <array>
#include <cstddef>
#include <mutex>

namespace qgtls {

template <class TEntry, size_t N>
class CMemo {
public:
    /* Calls use on the first entry match accepts; false when none does. */
    template <class Match, class Use>
    bool Find(Match match, Use use) {
        std::lock_guard<std::mutex> guard(m_lock);
        for (TEntry& e : m_entries) {
            if (match(e)) {
                use(e);
                return true;
            }
        }
        return false;
    }
    /* Hands the oldest entry to fill, which replaces its content. */
    template <class Fill>
    void Add(Fill fill) {
        std::lock_guard<std::mutex> guard(m_lock);
        fill(m_entries[m_next]);
        m_next = (m_next + 1) % N;
    }

private:
    std::mutex m_lock;
    std::array<TEntry, N> m_entries;
    size_t m_next = 0;
};

} // namespace qgtls

#endif
