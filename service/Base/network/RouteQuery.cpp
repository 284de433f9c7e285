// The gateway of the routing table and the interface holding an address.
#include "RouteApi.h"

#include <TvnLog.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>

#include <cstdio>
#include <cstring>

namespace {

const char* const kProcRoute = "/proc/net/route";

// Matches "tun" anywhere in the name, not just at its start.
bool IsTunnel(const char* iface) { return strstr(iface, "tun") != nullptr; }

void FillGateway(_st_NetcardAdapter* out, const char* gw)
{
    memset(out->szGw, 0, sizeof(out->szGw));
    snprintf(out->szGw, sizeof(out->szGw), "%s", gw);
    // The table lookup yields no interface index, so it is reset; address, mask and metric keep
    // the caller's values.
    out->ifindex = 0;
}

int GatewayInto(_st_NetcardAdapter* out)
{
    // sizeof does not evaluate its operand, so out may still be null here.
    char gw[sizeof(out->szGw)] = {0};  // a dotted IPv4 address
    if (out == nullptr || GetInterfaceGateWay(nullptr, gw, sizeof(gw)) != 0) return -1;
    FillGateway(out, gw);
    return 0;
}

}  // namespace

// A result of 0 means the table could be read, not that a gateway was found. Without a match out
// keeps its content, so callers should pass an emptied buffer and look at it.
int GetInterfaceGateWay(const char* name, char* out, size_t outlen)
{
    FILE* f = fopen(kProcRoute, "r");
    if (f == nullptr) return -1;
    bool anyInterface = name == nullptr || name[0] == '\0';
    char line[256];
    while (fgets(line, sizeof(line), f) != nullptr) {
        char iface[64] = {0};
        unsigned int dest = 0, gw = 0, flags = 0, mask = 0;
        // The heading line yields fewer than five values and is skipped by the same test.
        if (sscanf(line, "%63s %x %x %x %*x %*x %*x %x", iface, &dest, &gw, &flags, &mask) != 5) continue;
        // Tunnels are passed over only when no name is given; one asked for by name is still
        // found.
        if (anyInterface ? IsTunnel(iface) : strcmp(iface, name) != 0) continue;
        if ((flags & RTF_UP) == 0 || (flags & RTF_GATEWAY) == 0) continue;
        if (out != nullptr && outlen > 0) {
            // The kernel prints the network-order word as a number, so on a little-endian machine
            // the low byte is the first octet: 0101A8C0 becomes 192.168.1.1.
            snprintf(out, outlen, "%u.%u.%u.%u", gw & 0xFF, (gw >> 8) & 0xFF, (gw >> 16) & 0xFF, gw >> 24);
        }
        // The first match in table order wins; metrics are not compared.
        break;
    }
    fclose(f);
    return 0;
}

// This and the next lookup ignore the address and report the first gateway outside the tunnels.
int GetNextIpForwardHop(const char*, _st_NetcardAdapter* out) { return GatewayInto(out); }

int GetNetInterfaceByAddr(const char*, _st_NetcardAdapter* out) { return GatewayInto(out); }

int GetInterfaceIndex(const char* addr, int* index)
{
    if (addr == nullptr || index == nullptr) return -1;
    in_addr want{};
    if (inet_pton(AF_INET, addr, &want) != 1) return -1;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        TvnWriteLog(V4LOG_ERROR, "func:GetVnicIfindex getifaddrs failed");
        return -1;
    }
    int ret = -1;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs() lists interfaces without an address with a null ifa_addr.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if (reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr != want.s_addr) continue;
        unsigned int idx = if_nametoindex(i->ifa_name);
        // Zero is the failure value of if_nametoindex(), for example when the interface has just
        // gone; index is then left unwritten.
        if (idx != 0) {
            *index = static_cast<int>(idx);
            ret = 0;
        }
        break;
    }
    freeifaddrs(list);
    return ret;
}

namespace ipapi {

// True when the interface of that index holds the address.
bool IsInterfaceExist(int ifindex, const char* addr)
{
    int index = 0;
    return ifindex > 0 && GetInterfaceIndex(addr, &index) == 0 && index == ifindex;
}

}  // namespace ipapi
