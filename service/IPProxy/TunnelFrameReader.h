// Takes the SSL tunnel's framed packets (a 2-byte length, least significant
// byte first, then the packet) off a non-blocking channel. A frame may be cut
// anywhere, across TLS records or across reads that would block: the part
// already read is kept until the rest arrives. A read takes as much as the
// channel gives, a record's worth, and the frames it completed are handed
// out from that one read: one call of the channel (and one hold of its
// lock, which the tunnel's sender shares) per record, not two per frame.
#ifndef IPPROXY_TUNNELFRAMEREADER_H
#define IPPROXY_TUNNELFRAMEREADER_H

#include <functional>
#include <memory>

#include "ChannelBase.h"

class CTunnelFrameReader {
public:
    static const int kMaxPacket = 1500;
    // A TLS record's largest plaintext and the frame a record may leave unfinished.
    static const int kBufferSize = 16384 + 2 + kMaxPacket;
    enum { kFrameReady = 1, kNeedMore = 0, kHeadFailed = -3, kBadLength = -4, kBodyFailed = -6 };

    // kFrameReady with the packet in Packet(); kNeedMore when the channel has
    // nothing more for now; a failure leaves the stream out of step, and the
    // caller ends the tunnel. atRecordEnd (may be empty) is called when the
    // channel's record ends inside the frame, before the next one is read:
    // what the caller gathered from the record that ended need not wait.
    int Next(CChannelBase* ch, const std::function<void()>& atRecordEnd = nullptr);
    const char* Packet() const { return reinterpret_cast<const char*>(m_buf.get()) + m_start + 2; }
    int PacketLen() const { return m_buf ? LengthAt(m_start) : 0; }
    // Whether a whole frame read before waits: the channel's socket shows no
    // event for it.
    bool FrameWaiting() const;
    // Bytes of frames not yet handed out.
    int Held() const { return m_end - NextFrameAt(); }
    void Reset();

private:
    int LengthAt(int at) const { return m_buf[at] | (m_buf[at + 1] << 8); }
    // Where the frame after the one handed out starts.
    int NextFrameAt() const { return m_done ? m_start + 2 + PacketLen() : m_start; }
    bool WholeFrameAt(int at) const { return m_end - at >= 2 && m_end - at >= 2 + LengthAt(at); }

    // Made by the first read: every configured gateway has a reader, and
    // few of them ever carry a tunnel.
    std::unique_ptr<unsigned char[]> m_buf;
    int m_start = 0;  // the frame handed out, or the next one
    int m_end = 0;
    bool m_done = false;       // the frame at m_start was handed out
    bool m_readSince = false;  // a read since the record's end was last looked for
};

#endif
