/*
 * Packs records for one channel back to back in a fixed buffer: the first record binds the channel
 * and session, and later ones must match that channel until Clear.
 */
#include "TunnelRecordBatch.h"

#include <cstring>

bool CTunnelRecordBatch::Accepts(const CChannelBase* ch, int len) const
{
    // m_len stays within 0 to kCapacity, so the subtraction can't overflow: with 16000 bytes held,
    // 384 more fit and 385 don't.
    if (ch == nullptr || len <= 0 || len > kCapacity - m_len) return false;
    return m_count == 0 || m_channel.get() == ch;
}

bool CTunnelRecordBatch::Add(const CChannelBasePTR& ch, IAuthServer* ps, const char* record, int len)
{
    if (record == nullptr || !Accepts(ch.get(), len)) return false;
    if (m_count == 0) {
        m_channel = ch;
        m_session = CAuthServerRef(ps);
    }
    memcpy(m_data + m_len, record, static_cast<size_t>(len));
    m_len += len;
    ++m_count;
    return true;
}

bool CTunnelRecordBatch::AddAll(const CTunnelRecordBatch& other)
{
    // An empty batch refuses a merge, because the copy below doesn't take over a channel or
    // session.
    if (other.Empty() || m_count == 0 || !Accepts(other.m_channel.get(), other.m_len)) return false;
    memcpy(m_data + m_len, other.m_data, static_cast<size_t>(other.m_len));
    m_len += other.m_len;
    m_count += other.m_count;
    return true;
}

void CTunnelRecordBatch::Clear()
{
    m_len = 0;
    m_count = 0;
    m_channel.reset();
    m_session = CAuthServerRef();
}
