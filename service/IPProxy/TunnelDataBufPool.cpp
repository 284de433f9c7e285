/*
 * Carries packet buffers from a producer to a consumer and recycles them. A buffer leaves
 * AcqurieBuf, enters the queue through PushBuf or PushBufQuiet, comes out by PopBuf or PopBufs,
 * and returns through FreeBuf or FreeBufs, which keep it for reuse or delete it. The queue's limit
 * is checked when a buffer is acquired, not when one is pushed. The queue and the free list each
 * have their own mutex, and no method holds both at once.
 */
#include "TunnelDataBufPool.h"

#include <chrono>

namespace {

const size_t kDefaultCache = 20;

}  // namespace

TunnelDataBufPool::TunnelDataBufPool() : TunnelDataBufPool(kDefaultCache, QG_SECBUF_CAPACITY) {}

TunnelDataBufPool::TunnelDataBufPool(size_t nPoolSize, size_t) : mBufCacheSize(nPoolSize)
{
    for (size_t i = 0; i < nPoolSize; ++i) {
        _QGSecBuf* b = _QGSecBuf::Make();
        // A buffer that could not be made is left out, so the pool may start short; AcqurieBuf
        // makes more when the free list is empty.
        if (b) m_BufFreeQueue.push(b);
    }
}

TunnelDataBufPool::~TunnelDataBufPool() { Clean(); }

int TunnelDataBufPool::AcqurieBuf(_QGSecBuf** buf, bool)
{
    if (buf == nullptr) return -1;
    if (IsFull()) return -2;
    _QGSecBuf* b = nullptr;
    {
        std::lock_guard<std::mutex> g(m_BufFreeMutex);
        if (!m_BufFreeQueue.empty()) {
            b = m_BufFreeQueue.front();
            m_BufFreeQueue.pop();
        }
    }
    if (b == nullptr) b = _QGSecBuf::Make();
    *buf = b;
    if (b == nullptr) return -3;
    // Only type is reset here: a recycled buffer still has the len and bytes of its last use.
    b->type = 0;
    return 0;
}

int TunnelDataBufPool::PopBuf(_QGSecBuf** buf, bool bEmptyWait)
{
    if (buf == nullptr) return -1;
    bool roomMade = false;
    {
        std::unique_lock<std::mutex> g(m_BufQueueMutex);
        if (m_BufQueue.empty() && bEmptyWait) {
            m_ProductNotify.wait_for(g, std::chrono::seconds(1), [this] { return !m_BufQueue.empty(); });
        }
        *buf = PopLocked(&roomMade);
    }
    if (roomMade) m_RoomNotify.notify_all();
    return *buf != nullptr ? 0 : -1;
}

size_t TunnelDataBufPool::PopBufs(std::vector<_QGSecBuf*>* out, size_t max)
{
    if (out == nullptr) return 0;
    bool roomMade = false;
    size_t taken = 0;
    {
        std::lock_guard<std::mutex> g(m_BufQueueMutex);
        for (; taken < max; ++taken) {
            _QGSecBuf* b = PopLocked(&roomMade);
            if (b == nullptr) break;
            out->push_back(b);
        }
    }
    if (roomMade) m_RoomNotify.notify_all();
    return taken;
}

_QGSecBuf* TunnelDataBufPool::PopLocked(bool* roomMade)
{
    if (m_BufQueue.empty()) return nullptr;
    _QGSecBuf* b = m_BufQueue.front();
    m_BufQueue.pop();
    m_queued = m_BufQueue.size();
    // Pops go one at a time, so a draining queue meets this size exactly and PopBufs cannot step
    // over it. With a cache size of 20 the queue counts as full from 41 buffers, and the pop that
    // leaves 20 reports room; later pops down to 0 stay silent.
    if (m_BufQueue.size() == mBufCacheSize) *roomMade = true;
    return b;
}

int TunnelDataBufPool::PushBuf(_QGSecBuf* buf)
{
    if (buf == nullptr) return 0;
    PushBufQuiet(buf);
    WakeConsumer();
    return 0;
}

int TunnelDataBufPool::PushBufQuiet(_QGSecBuf* buf)
{
    if (buf == nullptr) return 0;
    std::lock_guard<std::mutex> g(m_BufQueueMutex);
    m_BufQueue.push(buf);
    m_queued = m_BufQueue.size();
    ++m_pushed;
    return 0;
}

void TunnelDataBufPool::WakeConsumer() { m_ProductNotify.notify_all(); }

int TunnelDataBufPool::FreeBuf(_QGSecBuf* buf)
{
    if (buf == nullptr) return 0;
    bool kept;
    {
        std::lock_guard<std::mutex> g(m_BufFreeMutex);
        kept = KeepFreeLocked(buf);
    }
    if (!kept) delete buf;
    return 0;
}

void TunnelDataBufPool::FreeBufs(std::vector<_QGSecBuf*>* bufs)
{
    if (bufs == nullptr) return;
    {
        std::lock_guard<std::mutex> g(m_BufFreeMutex);
        for (_QGSecBuf*& b : *bufs) {
            // A kept buffer now belongs to the free list, so its entry is nulled; otherwise the
            // loop below would delete it too.
            if (b != nullptr && KeepFreeLocked(b)) b = nullptr;
        }
    }
    // Those the list had no room for, freed outside the lock.
    for (_QGSecBuf* b : *bufs) delete b;
    bufs->clear();
}

bool TunnelDataBufPool::KeepFreeLocked(_QGSecBuf* buf)
{
    // The size is tested before the push: with a cache size of 20 a list of 40 still accepts one
    // more, so it holds at most 41. The caller has already ruled out null.
    if (buf->len > QG_SECBUF_CAPACITY || m_BufFreeQueue.size() > 2 * mBufCacheSize) return false;
    m_BufFreeQueue.push(buf);
    return true;
}

// The size tests read the length kept beside the queue, not the queue: the
// reader asks before every packet and would otherwise take the consumer's
// lock as often.
bool TunnelDataBufPool::IsFull() { return m_queued > 2 * mBufCacheSize; }

size_t TunnelDataBufPool::QueuedCount() { return m_queued; }

size_t TunnelDataBufPool::FreeCount()
{
    std::lock_guard<std::mutex> g(m_BufFreeMutex);
    return m_BufFreeQueue.size();
}

void TunnelDataBufPool::WaitDataArrive(unsigned sec)
{
    std::unique_lock<std::mutex> g(m_BufQueueMutex);
    m_ProductNotify.wait_for(g, std::chrono::seconds(sec), [this] { return !m_BufQueue.empty() || m_dataWake; });
    m_dataWake = false;
}

bool TunnelDataBufPool::WaitRoom(unsigned ms)
{
    std::unique_lock<std::mutex> g(m_BufQueueMutex);
    m_RoomNotify.wait_for(g, std::chrono::milliseconds(ms), [this] { return HalfDrainedLocked() || m_roomWake; });
    m_roomWake = false;
    // Room is judged by the full limit, not the half mark waited for: with a cache size of 20, a
    // timeout at 30 queued buffers still answers true, at 41 false.
    return !FullLocked();
}

void TunnelDataBufPool::ActiveWaitThread()
{
    {
        std::lock_guard<std::mutex> g(m_BufQueueMutex);
        m_dataWake = true;
        m_roomWake = true;
    }
    m_ProductNotify.notify_all();
    m_RoomNotify.notify_all();
}

void TunnelDataBufPool::BufQueueClean()
{
    std::lock_guard<std::mutex> g(m_BufQueueMutex);
    while (!m_BufQueue.empty()) {
        delete m_BufQueue.front();
        m_BufQueue.pop();
    }
    m_queued = 0;
    // An emptied queue meets WaitRoom's condition, and no pop reported the drain, so a waiting
    // producer is woken here.
    m_RoomNotify.notify_all();
}

void TunnelDataBufPool::BufFreeQueueClean()
{
    std::lock_guard<std::mutex> g(m_BufFreeMutex);
    while (!m_BufFreeQueue.empty()) {
        delete m_BufFreeQueue.front();
        m_BufFreeQueue.pop();
    }
}

void TunnelDataBufPool::Clean()
{
    // Reaches only buffers in the two queues; one acquired or popped and not yet handed back stays
    // with its holder.
    BufFreeQueueClean();
    BufQueueClean();
}
