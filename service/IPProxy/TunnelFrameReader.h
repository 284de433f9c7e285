// Takes the SSL tunnel's framed packets (a 2-byte length, least significant
// byte first, then the packet) off a non-blocking channel. A frame may be cut
// anywhere, across TLS records or across reads that would block: the part
// already read is kept until the rest arrives. It holds at most one frame.
#ifndef IPPROXY_TUNNELFRAMEREADER_H
#define IPPROXY_TUNNELFRAMEREADER_H

#include <functional>
#include <memory>

#include "ChannelBase.h"

class CTunnelFrameReader {
public:
    static const int kMaxPacket = 1500;
    enum { kFrameReady = 1, kNeedMore = 0, kHeadFailed = -3, kBadLength = -4, kBodyFailed = -6 };

    // kFrameReady with the packet in Packet(); kNeedMore when the channel has
    // nothing more for now; a failure leaves the stream out of step, and the
    // caller ends the tunnel. atRecordEnd (may be empty) is called when the
    // channel's record ends inside the frame, before the next one is read:
    // what the caller gathered from the record that ended need not wait.
    int Next(CChannelBase* ch, const std::function<void()>& atRecordEnd = nullptr);
    const char* Packet() const { return reinterpret_cast<const char*>(m_frame.get()) + 2; }
    int PacketLen() const { return m_frame ? m_frame[0] | (m_frame[1] << 8) : 0; }
    // Bytes of an unfinished frame held.
    int Held() const { return m_done ? 0 : m_have; }
    void Reset();

private:
    // Made by the first read: every configured gateway has a reader, and
    // few of them ever carry a tunnel.
    std::unique_ptr<unsigned char[]> m_frame;
    int m_have = 0;
    bool m_done = false;
};

#endif
