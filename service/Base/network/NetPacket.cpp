/*
 * Reads addresses, protocol and ports from a raw IPv4 packet or an Ethernet frame in three shared
 * steps: find the IP header, check that the fields lie inside the buffer, copy them out.
 * AnalyseNetData() leaves the ports in network order and reports failures as -1. ParseNetData()
 * converts the ports to host order and uses -2 for data that is not IPv4.
 */
#include "NetPacket.h"

#include "AppNetAddr.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

const int kEthernetHeader = 14;
const uint16_t kEtherTypeIPv4 = 0x0800;
const int kMinIpHeader = 20;
const uint8_t kTcp = 6;
const uint8_t kUdp = 17;

struct IpFields {
    uint8_t version;
    uint8_t proto;
    uint32_t sip;
    uint32_t dip;
    uint16_t sport;  // network order
    uint16_t dport;
};

// The IP header of the packet or frame; null for bad arguments or a frame
// that does not carry IPv4 (then *notIp is set).
const uint8_t* IpHeader(const char* pkt, int len, int mode, bool* notIp)
{
    *notIp = false;
    if (pkt == nullptr || len < 1 || (mode != NETDATA_MODE_IP && mode != NETDATA_MODE_ETHERNET)) return nullptr;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pkt);
    int offset = mode == NETDATA_MODE_IP ? 0 : kEthernetHeader;
    // Covers the fixed 20-byte header, so the later reads of protocol and addresses stay in
    // bounds; a frame needs at least 34 bytes.
    if (len < offset + kMinIpHeader) return nullptr;
    if (mode == NETDATA_MODE_IP) return p;
    uint16_t type = static_cast<uint16_t>((p[12] << 8) | p[13]);
    if (type != kEtherTypeIPv4) {
        *notIp = true;
        return nullptr;
    }
    return p + kEthernetHeader;
}

// Never read past the caller's buffer, whatever the header claims.
bool FieldsFit(const char* pkt, int len, const uint8_t* ip)
{
    // The low nibble counts 4-byte words, so 0x45 means 20 bytes and 0x46 means 24. A TCP frame
    // with a 20-byte header needs 14 + 20 + 4 = 38 bytes.
    int ihl = (ip[0] & 0x0F) * 4;
    int ports = (ip[9] == kTcp || ip[9] == kUdp) ? 4 : 0;
    return ihl >= kMinIpHeader && reinterpret_cast<const char*>(ip) - pkt + ihl + ports <= len;
}

IpFields ReadFields(const uint8_t* ip)
{
    // Ports stay zero for protocols other than TCP and UDP.
    IpFields f{};
    f.version = ip[0] >> 4;
    f.proto = ip[9];
    memcpy(&f.sip, ip + 12, 4);
    memcpy(&f.dip, ip + 16, 4);
    if (f.proto == kTcp || f.proto == kUdp) {
        const uint8_t* t = ip + (ip[0] & 0x0F) * 4;
        memcpy(&f.sport, t, 2);
        memcpy(&f.dport, t + 2, 2);
    }
    return f;
}

}  // namespace

int AnalyseNetData(char* pkt, int len, _NetDataInfo_st_* out, int mode)
{
    bool notIp = false;
    const uint8_t* ip = IpHeader(pkt, len, mode, &notIp);
    if (ip == nullptr || out == nullptr || !FieldsFit(pkt, len, ip)) return -1;
    IpFields f = ReadFields(ip);
    out->proto = f.proto;
    out->sip = f.sip;
    out->dip = f.dip;
    out->sport = f.sport;
    out->dport = f.dport;
    return 0;
}

int ParseNetData(char* pkt, int len, _stAppNetAddr* out, int mode)
{
    bool notIp = false;
    const uint8_t* ip = IpHeader(pkt, len, mode, &notIp);
    if (notIp && out != nullptr) return -2;
    if (ip == nullptr || out == nullptr) return -1;
    // Must precede FieldsFit(): an IPv6 packet's first byte, such as 0x60, would fail the length
    // check there and yield -1 instead of -2.
    if ((ip[0] >> 4) != 4) return -2;
    if (!FieldsFit(pkt, len, ip)) return -1;
    IpFields f = ReadFields(ip);
    // Only the IPv4 part of each union is written; addrtype_ and proxytype_ keep the caller's
    // values.
    memcpy(out->s.v4, &f.sip, 4);
    memcpy(out->u.v4, &f.dip, 4);
    out->proto_ = f.proto;
    if (f.proto == kTcp || f.proto == kUdp) {
        out->sport_ = ntohs(f.sport);
        out->port_ = ntohs(f.dport);
    } else {
        out->port_ = 0;
    }
    return 0;
}
