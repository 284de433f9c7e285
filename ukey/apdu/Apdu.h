// Assembles one command APDU in a fixed buffer and sends it.
#ifndef UKEY_APDU_H
#define UKEY_APDU_H

#include <stdint.h>
#include <string.h>

#include "TvnApdu.h"

namespace ukey {

class CApdu {
public:
    CApdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2)
    {
        Byte(cla).Byte(ins).Byte(p1).Byte(p2);
    }
    ~CApdu() { explicit_bzero(m_buf, m_len); }
    CApdu(const CApdu&) = delete;
    CApdu& operator=(const CApdu&) = delete;

    CApdu& Byte(unsigned v);
    // Two bytes, high first.
    CApdu& Word(unsigned v);
    CApdu& Bytes(const unsigned char* p, int n);
    // The bytes last one first (RSA fields travel little-endian).
    CApdu& Reversed(const unsigned char* p, int n);
    // Extended Lc: 00 high low.
    CApdu& ExtLc(unsigned n) { return Byte(0).Word(n); }

    // The exchange result; -1 without sending when the command overflowed.
    int Send(usb_key_handle* h, unsigned char* reply, unsigned char* sw) const;
    // For builders whose reply the caller does not need.
    int Send(usb_key_handle* h, unsigned char* sw) const;

private:
    static constexpr int kRoom = TVN_FRAME_SIZE + 64;
    unsigned char m_buf[kRoom];
    int m_len = 0;
    bool m_overflow = false;
};

// Reverses a reply in place when the exchange returned data.
int ReverseReply(int result, unsigned char* reply);

// Exchange succeeded with 9000.
bool Ok(int result, const unsigned char* sw);
inline unsigned StatusOf(const unsigned char* sw)
{
    return sw[1] * 256u + sw[0];
}

}  // namespace ukey

#endif
