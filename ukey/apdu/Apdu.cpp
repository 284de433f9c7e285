/*
 * Builds a command piece by piece in a fixed buffer and hands it to TVN_Application_Manager. A
 * piece that does not fit sets a flag that stays set, and Send refuses to transmit once it is set,
 * so a chain of calls needs no checks in between. The two free functions work on the outcome: one
 * turns a returned reply round, the other judges result and status together.
 */
#include "Apdu.h"

#include "TvnAlgo.h"

namespace ukey {

CApdu& CApdu::Byte(unsigned v)
{
    if (m_len >= kRoom) m_overflow = true;
    else m_buf[m_len++] = static_cast<unsigned char>(v);
    return *this;
}

CApdu& CApdu::Word(unsigned v)
{
    return Byte(v >> 8 & 0xFF).Byte(v & 0xFF);
}

CApdu& CApdu::Bytes(const unsigned char* p, int n)
{
    if (n < 0 || (n > 0 && p == nullptr) || m_len + n > kRoom) {
        m_overflow = true;
        return *this;
    }
    if (n > 0) memcpy(m_buf + m_len, p, n);
    m_len += n;
    return *this;
}

CApdu& CApdu::Reversed(const unsigned char* p, int n)
{
    int start = m_len;
    Bytes(p, n);
    // After an overflow the n bytes may not have been stored, so there may be nothing of that
    // length to reverse at start.
    if (!m_overflow) reverse(m_buf + start, n);
    return *this;
}

int CApdu::Send(usb_key_handle* h, unsigned char* reply, unsigned char* sw) const
{
    if (m_overflow || m_len > 0xFFFF) return -1;
    return TVN_Application_Manager(h, static_cast<uint16_t>(m_len), m_buf, reply, sw);
}

int CApdu::Send(usb_key_handle* h, unsigned char* sw) const
{
    unsigned char local[TVN_REPLY_MAX];
    int rc = Send(h, local, sw);
    explicit_bzero(local, rc > 0 ? rc : 0);
    return rc;
}

int ReverseReply(int result, unsigned char* reply)
{
    if (result > 0 && result <= TVN_REPLY_MAX) reverse(reply, result);
    return result;
}

bool Ok(int result, const unsigned char* sw)
{
    return result >= 0 && StatusOf(sw) == TVN_SW_OK;
}

}  // namespace ukey
