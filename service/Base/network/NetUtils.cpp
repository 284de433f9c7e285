#include "NetUtils.h"

#include <TcpUtils.h>
#include <TvnLog.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

// Mask of a prefix length in host order; lengths outside 0..32 are clamped.
unsigned int HostMask(int prefix)
{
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

unsigned int HostMaskOfText(const char* mask)
{
    return mask == nullptr ? 0xFFFFFFFFu : ntohl(inet_addr(mask));
}

void RetryPause() { usleep(2000 * 1000); }

void AllowQuickRebind(int fd)
{
    // A restarted service must get its loopback ports back although
    // connections of the previous run are still in TIME_WAIT.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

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

int TVNListenPort(int port, int backlog, const char* addr, int tries)
{
    // The support library's listener (it also lets a restarted service
    // rebind its port while old connections are in TIME_WAIT).
    return tries < 1 ? -1 : ListenPort(port, backlog, addr, tries);
}

int TVNListenPort_IPV6(int port, int backlog, const char* addr, int tries)
{
    if (tries < 1 || port < 1) return -1;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    sa.sin6_addr = in6addr_any;
    if (addr != nullptr && inet_pton(AF_INET6, addr, &sa.sin6_addr) != 1) return -1;
    for (int i = 0; i < tries; ++i) {
        int fd = socket(AF_INET6, SOCK_STREAM, 0);
        if (fd < 0) {
            TvnWriteLog(V4LOG_ERROR, "socket create failed! addr=%s, port=%d\n", addr ? addr : "", port);
            return -1;
        }
        AllowQuickRebind(fd);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            close(fd);
            if (i + 1 < tries) RetryPause();
            continue;
        }
        if (listen(fd, backlog) != 0) {
            close(fd);
            continue;
        }
        return fd;
    }
    return -1;
}

int GetLocIp(char* out, int outlen, const char* peer)
{
    if (peer == nullptr) return -2;
    if (out == nullptr || outlen < 1) return -1;
    memset(out, 0, outlen);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(500);
    sa.sin_addr.s_addr = inet_addr(peer);
    int ret = -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        TvnWriteLog(V4LOG_ERROR, "IPSec GetLocIp() fail! connect %s fail!", peer);
    } else {
        sockaddr_in local{};
        socklen_t len = sizeof(local);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
            char text[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
            snprintf(out, static_cast<size_t>(outlen), "%s", text);
            ret = 0;
        }
    }
    close(fd);
    return ret;
}
