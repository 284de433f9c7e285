// Consecutive segments of one TCP send handed to the device in one frame,
// as a NIC's receive offload hands them to the stack: the receiver's work
// (checksum, acknowledgement, wake-up) is then done once for the run. Only
// what such an offload joins is joined: IPv4 without options or fragments,
// one flow, contiguous sequence numbers, equal acknowledgement, window and
// options, ACK alone (PSH on the last), right checksums, full segments but
// the last, at most 64 KB in all.
#ifndef IPPROXY_TCPSEGMENTRUN_H
#define IPPROXY_TCPSEGMENTRUN_H

#include <vnic.h>

#include <cstddef>
#include <cstdint>

class CTcpSegmentRun {
public:
    struct Packet {
        const uint8_t* data;
        size_t len;
        bool mayJoin;  // false: written alone whatever it carries
    };
    // The largest joined packet: the IPv4 total length's limit.
    static const size_t kMaxJoined = 65535;
    static const size_t kMaxRun = 64;
    // Room for the run's header: IPv4 without options and a TCP header
    // with the most options.
    static const size_t kMaxHead = 20 + 60;

    // How many packets from pkts[0] on one frame carries: 1 when the first
    // goes alone.
    static size_t Length(const Packet* pkts, size_t count);
    // Whether a run of n >= 2 (as Length answered) may take a further
    // segment: it is under both limits and its last segment is a full one
    // without PSH.
    static bool MayGrow(const Packet* run, size_t n);
    // For a run of n >= 2 (as Length answered): the frame's header, and into
    // head the first packet's headers made those of the whole run. The
    // bytes of head used; the payloads follow them unchanged.
    static size_t Head(const Packet* pkts, size_t n, _VNIC_GSO* hdr, uint8_t* head);
};

#endif
