/*
 * Keeps a locked queue of pooled buffers and, separately, a private copy of raw bytes. A pushed
 * buffer belongs to the queue until PopBuf hands it to the caller, who gives it back with FreeBuf;
 * Clean and the destructor return what is left to the pool.
 */
#include "ep_message_block.h"

#include "LockGuard.h"

#include <TvnLog.h>

#include <cstring>
#include <new>

// The limit only drives Fulled: with 4 buffers queued it reports true, yet PushBuf would still
// take a fifth. Producers must ask first.
EP_Message_Block::EP_Message_Block() : mBufCacheMaxSize(4) {}

// Buffers still queued go back to the pool rather than being lost.
EP_Message_Block::~EP_Message_Block()
{
    while (!m_BufQueue.empty()) {
        QGSecBufPool::Inst()->ReleaseBuf(m_BufQueue.front());
        m_BufQueue.pop();
    }
}

int EP_Message_Block::PushBuf(_QGSecBuf* b)
{
    if (!b) return 0;
    QG_Lock_Guard<qg_criticalsection> guard(m_BufQueueMutex);
    m_BufQueue.push(b);
    return 0;
}

bool EP_Message_Block::Fulled()
{
    QG_Lock_Guard<qg_criticalsection> guard(m_BufQueueMutex);
    return m_BufQueue.size() >= mBufCacheMaxSize;
}

bool EP_Message_Block::Empty()
{
    QG_Lock_Guard<qg_criticalsection> guard(m_BufQueueMutex);
    return m_BufQueue.empty();
}

// The buffer stays queued, so another thread may take it before a following Pop; PopBuf does both
// steps under one lock.
int EP_Message_Block::Front(_QGSecBuf** out)
{
    QG_Lock_Guard<qg_criticalsection> guard(m_BufQueueMutex);
    if (m_BufQueue.empty()) {
        if (out) *out = nullptr;
        return -1;
    }
    if (out) *out = m_BufQueue.front();
    return 0;
}

// Does not release the buffer: fetch it with Front first, or it is lost to the pool.
int EP_Message_Block::Pop()
{
    QG_Lock_Guard<qg_criticalsection> guard(m_BufQueueMutex);
    if (m_BufQueue.empty()) return -1;
    m_BufQueue.pop();
    return 0;
}

int EP_Message_Block::PopBuf(_QGSecBuf** out)
{
    QG_Lock_Guard<qg_criticalsection> guard(m_BufQueueMutex);
    if (m_BufQueue.empty()) {
        if (out) *out = nullptr;
        return -1;
    }
    if (out) *out = m_BufQueue.front();
    m_BufQueue.pop();
    return 0;
}

int EP_Message_Block::FreeBuf(_QGSecBuf* b)
{
    return QGSecBufPool::Inst()->ReleaseBuf(b);
}

int EP_Message_Block::Clean()
{
    int left;
    {
        QG_Lock_Guard<qg_criticalsection> guard(m_BufQueueMutex);
        while (!m_BufQueue.empty()) {
            _QGSecBuf* b = m_BufQueue.front();
            m_BufQueue.pop();
            if (b) QGSecBufPool::Inst()->ReleaseBuf(b);
        }
        left = static_cast<int>(m_BufQueue.size());
    }
    TvnWriteLog(V4LOG_INFO, "EP_Message_Block clean called,  count:%d", left);
    return 0;
}

// Null data, a size of 0 or less, or a failed allocation leaves buf null and buflen 0, so check
// buflen before reading.
EP_Data_Block::EP_Data_Block(const char* data, int size) : buf(nullptr), buflen(0)
{
    if (!data || size <= 0) return;
    buf = new (std::nothrow) char[size];
    if (!buf) return;
    memcpy(buf, data, size);
    buflen = size;
}

EP_Data_Block::~EP_Data_Block()
{
    delete[] buf;
}
