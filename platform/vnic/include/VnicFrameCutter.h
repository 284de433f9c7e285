// Frames read from a TUN device opened with IFF_VNET_HDR and TCP offloads:
// each starts with a virtio_net_hdr and may carry one TCP segment of up to
// 64 KiB that the kernel left for the device to cut, or a packet whose
// transport checksum the device is to finish. The cutter turns a frame into
// the packets the kernel itself would have sent through a device without
// offloads: the same headers, IPv4 identifiers, sequence numbers, flags and
// checksums. Used by the device's one reader only.
#ifndef PLATFORM_VNIC_FRAMECUTTER_H
#define PLATFORM_VNIC_FRAMECUTTER_H

#include <cstddef>
#include <cstdint>
#include <vector>

class CVnicFrameCutter {
public:
    // The virtio_net_hdr in front of every frame (no mergeable buffers).
    static const size_t kHeaderLen = 10;
    // The largest frame: the header and an IP packet of 64 KiB.
    static const size_t kMaxFrame = kHeaderLen + 65536;

    CVnicFrameCutter() : m_frame(kMaxFrame) {}

    // Where the next frame is read to, and its room.
    uint8_t* Buffer() { return m_frame.data(); }
    size_t Capacity() const { return m_frame.size(); }
    // Takes the len bytes read into Buffer(): 0, or -1 when the header asks
    // for what the device never offered or the packet does not bear it out
    // (the frame is dropped and nothing is held).
    int Load(size_t len);
    // The next packet into out: its length; 0 once the frame is used up; -1
    // when it does not fit in maxLen (it is dropped, the frame goes on).
    int Next(uint8_t* out, size_t maxLen);
    // Packets of the loaded frame not yet taken.
    int Held() const { return m_count - m_next; }
    void Clear() { m_next = m_count = 0; }

private:
    int CutSegment(int index, size_t chunk, uint8_t* out) const;

    std::vector<uint8_t> m_frame;
    size_t m_len = 0;
    bool m_v6 = false;
    bool m_segmented = false;
    bool m_needsSum = false;
    size_t m_sumStart = 0;  // where the summed bytes start
    size_t m_sumAt = 0;     // where the checksum goes
    size_t m_transport = 0;  // offset of the transport header in the packet
    size_t m_headers = 0;    // the network and TCP headers' length
    size_t m_mss = 0;
    int m_count = 0;
    int m_next = 0;
};

#endif
