/*
 * Hands filled batches from producers to a consumer and takes the used ones back. A producer calls
 * Take, fills the batch and calls Push; the consumer calls Pop, uses the batch, then calls
 * Recycle. One mutex guards both lists, the counter and the wake flags, while two condition
 * variables keep waiting for data apart from waiting for room.
 */
#include "TunnelRecordQueue.h"

#include <chrono>

namespace {

// How long a producer waits for room before it asks again whether to go on.
const unsigned kRoomSliceMs = 200;
// Batches kept for reuse.
const size_t kKeptFree = 8;

}  // namespace

CTunnelRecordQueue::Batch CTunnelRecordQueue::Take()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_free.empty()) {
            Batch b = std::move(m_free.back());
            m_free.pop_back();
            return b;
        }
    }
    return Batch(new CTunnelRecordBatch());
}

bool CTunnelRecordQueue::Push(Batch batch, const std::function<bool()>& abandon)
{
    if (!batch || batch->Empty()) return false;
    std::unique_lock<std::mutex> g(m_lock);
    // Merging needs no notify: the queue was already non-empty, so Pop's condition already holds.
    // It adds no entry either, so it works at full depth too.
    if (!m_queue.empty() && m_queue.back()->AddAll(*batch)) {
        m_records += static_cast<uint64_t>(batch->Count());
        batch->Clear();
        if (m_free.size() < kKeptFree) m_free.push_back(std::move(batch));
        return true;
    }
    while (m_queue.size() >= m_depth) {
        // abandon runs with m_lock held, so it must not call back into this queue: the mutex isn't
        // recursive.
        if (abandon && abandon()) return false;
        m_roomCv.wait_for(g, std::chrono::milliseconds(kRoomSliceMs),
                          [this] { return m_queue.size() < m_depth || m_roomWake; });
        if (m_roomWake) {
            m_roomWake = false;
            if (abandon && abandon()) return false;
        }
    }
    m_records += static_cast<uint64_t>(batch->Count());
    m_queue.push_back(std::move(batch));
    g.unlock();
    m_dataCv.notify_one();
    return true;
}

CTunnelRecordQueue::Batch CTunnelRecordQueue::Pop(unsigned ms)
{
    std::unique_lock<std::mutex> g(m_lock);
    m_dataCv.wait_for(g, std::chrono::milliseconds(ms), [this] { return !m_queue.empty() || m_dataWake; });
    // A Wake that comes while nobody waits stays set until here, so the next Pop on an empty queue
    // returns null at once.
    m_dataWake = false;
    if (m_queue.empty()) return Batch();
    Batch b = std::move(m_queue.front());
    m_queue.pop_front();
    g.unlock();
    m_roomCv.notify_one();
    return b;
}

void CTunnelRecordQueue::Recycle(Batch batch)
{
    if (!batch) return;
    batch->Clear();
    std::lock_guard<std::mutex> g(m_lock);
    if (m_free.size() < kKeptFree) m_free.push_back(std::move(batch));
}

void CTunnelRecordQueue::Wake()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_dataWake = true;
        m_roomWake = true;
    }
    m_dataCv.notify_all();
    m_roomCv.notify_all();
}

void CTunnelRecordQueue::Clear()
{
    // Declared outside the locked block, so the dropped batches are destroyed, and their channels
    // let go, after the mutex is released.
    std::deque<Batch> dropped;
    {
        std::lock_guard<std::mutex> g(m_lock);
        dropped.swap(m_queue);
    }
    m_roomCv.notify_all();
}

size_t CTunnelRecordQueue::Queued()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_queue.size();
}

uint64_t CTunnelRecordQueue::RecordsQueued() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_records;
}
