/*
 * Decides whether a socket address points back at this machine. The address is sorted by family,
 * tested against fixed local ranges, and compared with the live interface list only if no range
 * matches. Input that cannot be judged, such as a null pointer, another family or an unreadable
 * list, counts as local.
 */
#include "LocalDestination.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace {

// Interfaces looked at, at most: a bound on what the kernel's list may hold.
const int kMaxInterfaces = 4096;

bool IsLocalRange4(uint32_t hostOrder)
{
    const uint32_t a = hostOrder;
    return (a >> 24) == 0 ||           // 0.0.0.0/8: "this host"
           (a >> 24) == 127 ||         // loopback
           (a >> 16) == 0xA9FE;        // 169.254.0.0/16: link-local
}

bool IsLocalRange6(const in6_addr& a)
{
    static const unsigned char zero[12] = {0};
    if (memcmp(a.s6_addr, zero, 12) == 0) return true;  // ::, ::1 and the IPv4-compatible block
    // The mask keeps the top two bits of the second byte: febf:: gives 0xBF & 0xC0 = 0x80 and
    // matches, fec0:: gives 0xC0 and does not.
    return a.s6_addr[0] == 0xFE && (a.s6_addr[1] & 0xC0) == 0x80;  // fe80::/10
}

bool IsMapped4(const in6_addr& a, uint32_t* v4)
{
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (memcmp(a.s6_addr, prefix, 12) != 0) return false;
    memcpy(v4, a.s6_addr + 12, 4);
    return true;
}

// One of this host's interface addresses; an unreadable list counts as a match.
bool IsInterfaceAddress(int family, const void* addr)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return true;
    bool found = false;
    int n = 0;
    for (ifaddrs* i = list; i != nullptr && !found && n < kMaxInterfaces; i = i->ifa_next, ++n) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family) continue;
        if (family == AF_INET)
            found = memcmp(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, addr, 4) == 0;
        else
            found = memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, addr, 16) == 0;
    }
    freeifaddrs(list);
    return found;
}

bool IsOnThisHost4(uint32_t networkOrder)
{
    // The range test shifts a host-order number, while the interface test compares raw bytes and
    // so takes the value in network order.
    return IsLocalRange4(ntohl(networkOrder)) || IsInterfaceAddress(AF_INET, &networkOrder);
}

}  // namespace

bool IsOnThisHost(const sockaddr* addr)
{
    if (addr == nullptr) return true;
    if (addr->sa_family == AF_INET) return IsOnThisHost4(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr);
    if (addr->sa_family != AF_INET6) return true;
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    uint32_t v4 = 0;
    if (IsMapped4(a, &v4)) return IsOnThisHost4(v4);
    return IsLocalRange6(a) || IsInterfaceAddress(AF_INET6, &a);
}
