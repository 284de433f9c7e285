#include "TunnelFrameReader.h"

#include "v4_error.h"

int CTunnelFrameReader::Next(CChannelBase* ch, const std::function<void()>& atRecordEnd)
{
    if (m_done) Reset();
    if (!m_frame) m_frame.reset(new unsigned char[2 + kMaxPacket]());
    // Each pass either completes a part of the frame or returns: at most the
    // head and the body, plus one pass per short read.
    for (;;) {
        int want = m_have < 2 ? 2 - m_have : 2 + PacketLen() - m_have;
        int r = ch->ReadData(reinterpret_cast<char*>(m_frame.get()) + m_have, want);
        if (r <= 0) {
            if (ch->GetErrno() == V4_E_WOULD_BOLCK) return kNeedMore;
            return m_have < 2 ? kHeadFailed : kBodyFailed;
        }
        if (r > want) return m_have < 2 ? kHeadFailed : kBodyFailed;
        m_have += r;
        if (m_have == 2) {
            int len = PacketLen();
            if (len < 1 || len > kMaxPacket) return kBadLength;
        }
        if (m_have >= 2 && m_have == 2 + PacketLen()) {
            m_done = true;
            return kFrameReady;
        }
        // A read comes short only at the end of the channel's record.
        if (r < want && atRecordEnd && ch->Pending() == 0) atRecordEnd();
    }
}

void CTunnelFrameReader::Reset()
{
    m_have = 0;
    m_done = false;
}
