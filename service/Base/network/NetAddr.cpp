/*
 * Converts IPv4 addresses between text and network-order integers and derives masks, subnets and
 * keys from them. Masks are worked out in host order, where the prefix bits are the high ones, and
 * are swapped with htonl() before they meet an address.
 */
#include "NetAddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// Mask of a prefix length in host order; lengths outside 0..32 are clamped.
unsigned int HostMask(int prefix)
{
    // Taken out first because a shift by 32 is undefined. Prefix 24 shifts by 8 and gives
    // 0xFFFFFF00.
    if (prefix <= 0) return 0;
    if (prefix >= 32) return 0xFFFFFFFFu;
    return 0xFFFFFFFFu << (32 - prefix);
}

int LeadingOnes(unsigned int hostMask)
{
    int n = 0;
    while (n < 32 && (hostMask & (0x80000000u >> n)) != 0) ++n;
    return n;
}

unsigned int HostMaskOfText(const char* mask) { return mask == nullptr ? 0xFFFFFFFFu : ntohl(inet_addr(mask)); }

}  // namespace

namespace qgnet {

std::string int2ip(unsigned int ip)
{
    char text[INET_ADDRSTRLEN] = {0};
    in_addr a{};
    a.s_addr = ip;
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

// Unreadable text gives INADDR_NONE as well, the same value as 255.255.255.255.
unsigned int ip2int(const char* text) { return text == nullptr ? INADDR_NONE : inet_addr(text); }

unsigned int ip2int(std::string text) { return inet_addr(text.c_str()); }

unsigned int GetSubnet(unsigned int ip, int prefix) { return ip & htonl(HostMask(prefix)); }

std::string GetSubnetStr(unsigned int ip, int prefix) { return int2ip(GetSubnet(ip, prefix)); }

std::string GetSubnetStr(std::string ip, int prefix) { return GetSubnetStr(ip2int(ip), prefix); }

std::string Ip2GwStr(std::string ip, int prefix)
{
    unsigned int net = ntohl(GetSubnet(ip2int(ip), prefix));
    net = (net & 0xFFFFFF00u) | ((net + 1) & 0xFFu);
    return int2ip(htonl(net));
}

std::string Ip2Key(unsigned int ip, unsigned int peer, int prefix)
{
    return int2ip(ip) + int2ip(GetSubnet(peer, prefix));
}

bool IsSameSubnet(const char* ip1, const char* ip2, const char* mask)
{
    if (mask == nullptr) return false;
    unsigned int m = htonl(HostMask(LeadingOnes(HostMaskOfText(mask))));
    return (ip2int(ip1) & m) == (ip2int(ip2) & m);
}

std::string Len2Mask(int prefix)
{
    if (prefix > 32) return "";
    return int2ip(htonl(HostMask(prefix)));
}

int Mask2Len(const char* mask) { return LeadingOnes(HostMaskOfText(mask)); }

int SubnetMaskLen(const char* mask)
{
    unsigned int m = HostMaskOfText(mask);
    if (m == 0) return 0;
    int zeros = 0;
    while ((m & (1u << zeros)) == 0) ++zeros;
    return 32 - zeros;
}

}  // namespace qgnet
