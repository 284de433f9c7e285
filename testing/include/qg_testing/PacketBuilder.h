// Crafted IPv4 packets with right checksums for the tunnel tests.
#ifndef QG_TESTING_PACKETBUILDER_H
#define QG_TESTING_PACKETBUILDER_H

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include "qg_testing/TestPaths.h"

namespace tuntest {

struct Packet {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> rest;  // the later fragments' bytes of a first fragment
};

inline std::vector<uint8_t> Bytes(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string Hex(const std::vector<uint8_t>& b)
{
    std::string out;
    char two[3];
    for (uint8_t c : b) {
        snprintf(two, sizeof(two), "%02x", c);
        out += two;
    }
    return out;
}

// Runs an independent Python checker of testing/tunnel on a JSON file of
// cases written to dir: "" when every case passed, else what it printed.
inline std::string RunPacketChecker(const std::string& script, const std::string& dir, const std::string& json)
{
    std::string path = dir + script + ".json";
    std::ofstream(path) << json;
    std::string cmd = std::string(QG_PYTHON) + " " + QG_SOURCE_DIR + "/testing/tunnel/" + script + " " + path;
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "cannot run " + script;
    char line[512];
    while (fgets(line, sizeof(line), p) != nullptr) out += line;
    int status = pclose(p);
    return status == 0 ? std::string() : out;
}

inline uint16_t Checksum(const std::vector<uint8_t>& data, uint32_t sum = 0)
{
    for (size_t i = 0; i < data.size(); i += 2) sum += (data[i] << 8) | (i + 1 < data.size() ? data[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

inline void Put16(std::vector<uint8_t>& p, size_t at, uint16_t v)
{
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
}

// An IPv4 header with options and a right header checksum in front of l4;
// total is the length written into the header (0: the real one).
inline std::vector<uint8_t> Ip(const char* src, const char* dst, uint8_t proto, const std::vector<uint8_t>& l4,
                               uint16_t frag = 0, const std::vector<uint8_t>& options = {})
{
    // Sized once and then filled: gcc -O3 takes an insert after the first
    // bytes for a write past them.
    const size_t headerLen = 20 + options.size();
    std::vector<uint8_t> p(headerLen + l4.size(), 0);
    if (!options.empty()) memcpy(&p[20], options.data(), options.size());
    p[0] = static_cast<uint8_t>(0x40 | (headerLen / 4));
    Put16(p, 2, static_cast<uint16_t>(p.size()));
    Put16(p, 4, 0x1234);
    Put16(p, 6, frag);
    p[8] = 64;
    p[9] = proto;
    in_addr_t s = inet_addr(src), d = inet_addr(dst);
    memcpy(&p[12], &s, 4);
    memcpy(&p[16], &d, 4);
    Put16(p, 10, Checksum(std::vector<uint8_t>(p.begin(), p.begin() + static_cast<long>(headerLen))));
    if (!l4.empty()) memcpy(&p[headerLen], l4.data(), l4.size());
    return p;
}

// The transport checksum over the pseudo-header and the whole segment.
inline uint16_t L4Checksum(const char* src, const char* dst, uint8_t proto, const std::vector<uint8_t>& segment)
{
    std::vector<uint8_t> pseudo(12, 0);
    in_addr_t s = inet_addr(src), d = inet_addr(dst);
    memcpy(&pseudo[0], &s, 4);
    memcpy(&pseudo[4], &d, 4);
    pseudo[9] = proto;
    Put16(pseudo, 10, static_cast<uint16_t>(segment.size()));
    pseudo.insert(pseudo.end(), segment.begin(), segment.end());
    return Checksum(pseudo);
}

inline Packet Tcp(const char* src, const char* dst, uint8_t flags, const std::vector<uint8_t>& options,
                  const std::vector<uint8_t>& payload, const std::vector<uint8_t>& ipOptions = {})
{
    std::vector<uint8_t> t(20, 0);
    Put16(t, 0, 40000);
    Put16(t, 2, 443);
    Put16(t, 4, 0x0102);
    t.insert(t.end(), options.begin(), options.end());
    t[12] = static_cast<uint8_t>((t.size() / 4) << 4);
    t[13] = flags;
    Put16(t, 14, 64240);
    t.insert(t.end(), payload.begin(), payload.end());
    Put16(t, 16, L4Checksum(src, dst, 6, t));
    return Packet{Ip(src, dst, 6, t, 0, ipOptions), {}};
}

inline std::vector<uint8_t> UdpSegment(const char* src, const char* dst, const std::vector<uint8_t>& payload,
                                       bool withChecksum)
{
    std::vector<uint8_t> u(8, 0);
    Put16(u, 0, 5353);
    Put16(u, 2, 53);
    Put16(u, 4, static_cast<uint16_t>(8 + payload.size()));
    u.insert(u.end(), payload.begin(), payload.end());
    if (withChecksum) Put16(u, 6, L4Checksum(src, dst, 17, u));
    return u;
}

inline Packet Udp(const char* src, const char* dst, const std::vector<uint8_t>& payload)
{
    return Packet{Ip(src, dst, 17, UdpSegment(src, dst, payload, true)), {}};
}

// The first fragment: the UDP header and firstBytes of the payload.
inline Packet UdpFirstFragment(const char* src, const char* dst, const std::vector<uint8_t>& payload,
                               size_t firstBytes, bool withChecksum = true)
{
    std::vector<uint8_t> whole = UdpSegment(src, dst, payload, withChecksum);
    std::vector<uint8_t> head(whole.begin(), whole.begin() + 8 + firstBytes);
    std::vector<uint8_t> rest(whole.begin() + 8 + firstBytes, whole.end());
    return Packet{Ip(src, dst, 17, head, 0x2000), rest};
}

// A later fragment (offset 3 x 8 bytes) of a datagram of that protocol.
inline Packet LaterFragment(const char* src, const char* dst, uint8_t proto, const std::vector<uint8_t>& bytes)
{
    return Packet{Ip(src, dst, proto, bytes, 3), {}};
}

inline Packet Icmp(const char* src, const char* dst)
{
    std::vector<uint8_t> e = {8, 0, 0, 0, 0, 1, 0, 1, 'p', 'i', 'n', 'g'};
    Put16(e, 2, Checksum(e));
    return Packet{Ip(src, dst, 1, e), {}};
}

}  // namespace tuntest

#endif
