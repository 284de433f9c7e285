// Whole record batches on their way from the device's reader to the send
// loop: the reader parses, rewrites and gathers packets into batches of one
// channel, and the send loop only seals and sends them. A bounded first-in
// first-out queue; each batch keeps its channel, so order per channel holds.
#ifndef IPPROXY_TUNNELRECORDQUEUE_H
#define IPPROXY_TUNNELRECORDQUEUE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "TunnelRecordBatch.h"

class CTunnelRecordQueue {
public:
    using Batch = std::unique_ptr<CTunnelRecordBatch>;

    explicit CTunnelRecordQueue(size_t depth) : m_depth(depth) {}
    CTunnelRecordQueue(const CTunnelRecordQueue&) = delete;
    CTunnelRecordQueue& operator=(const CTunnelRecordQueue&) = delete;

    // An empty batch, reused when one was handed back.
    Batch Take();
    // Queues a non-empty batch. Its records join the last queued batch when
    // that one is of the same channel and has room (records that wait
    // together leave together); otherwise the batch waits for room while the
    // queue holds its depth, until abandon (may be empty) answers true, which
    // is asked at each wake and at least every few hundred milliseconds.
    // false: not queued, the caller drops it.
    bool Push(Batch batch, const std::function<bool()>& abandon);
    // The oldest batch, waiting up to ms for one; null when none came or a
    // wake ended the wait.
    Batch Pop(unsigned ms);
    // Clears the batch (it lets go of its channel) and keeps it for reuse.
    void Recycle(Batch batch);
    // Ends the waits in progress and the next one of each side.
    void Wake();
    // Drops the queued batches.
    void Clear();
    size_t Queued();
    // Records queued since the queue was made.
    uint64_t RecordsQueued() const;

private:
    const size_t m_depth;
    mutable std::mutex m_lock;
    std::condition_variable m_dataCv;
    std::condition_variable m_roomCv;
    bool m_dataWake = false;
    bool m_roomWake = false;
    std::deque<Batch> m_queue;
    std::vector<Batch> m_free;
    uint64_t m_records = 0;
};

#endif
