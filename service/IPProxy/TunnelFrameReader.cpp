#include "TunnelFrameReader.h"

#include <cstring>

#include "v4_error.h"

int CTunnelFrameReader::Next(CChannelBase* ch, const std::function<void()>& atRecordEnd)
{
    if (!m_buf) m_buf.reset(new unsigned char[kBufferSize]());
    m_start = NextFrameAt();
    m_done = false;
    // Each pass hands out a frame, reads, or returns; a read that completes
    // no frame is followed by another only while the channel gives bytes,
    // and the buffer has room for any frame the reads complete.
    for (;;) {
        int have = m_end - m_start;
        if (have >= 2 && (PacketLen() < 1 || PacketLen() > kMaxPacket)) return kBadLength;
        if (WholeFrameAt(m_start)) {
            m_done = true;
            return kFrameReady;
        }
        if (m_start > 0) {
            memmove(m_buf.get(), m_buf.get() + m_start, static_cast<size_t>(have));
            m_start = 0;
            m_end = have;
        }
        // The record the last read ended leaves this frame unfinished.
        if (have > 0 && m_readSince && atRecordEnd && ch->Pending() == 0) {
            m_readSince = false;
            atRecordEnd();
        }
        int room = kBufferSize - m_end;
        int r = ch->ReadData(reinterpret_cast<char*>(m_buf.get()) + m_end, room);
        if (r <= 0) {
            if (ch->GetErrno() == V4_E_WOULD_BOLCK) return kNeedMore;
            return have < 2 ? kHeadFailed : kBodyFailed;
        }
        if (r > room) return have < 2 ? kHeadFailed : kBodyFailed;
        m_end += r;
        m_readSince = true;
    }
}

bool CTunnelFrameReader::FrameWaiting() const { return m_buf && WholeFrameAt(NextFrameAt()); }

void CTunnelFrameReader::Reset()
{
    m_start = m_end = 0;
    m_done = false;
    m_readSince = false;
}
