// The TUN device of a handle: creation, options, packets and removal.
#include <TvnLog.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "VnicHandle.h"

namespace {

const char kDnsOption[] = "dhcp-option\tDNS ";
const char kMtuOption[] = "tun-mtu ";
const int kMinMtu = 68;
const int kMaxMtu = 65535;

VnicHandle* Of(HANDLE handle) { return static_cast<VnicHandle*>(handle); }

int CreateTun(VnicHandle* h)
{
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        TvnWriteLog(V4LOG_ERROR, "vnic: open /dev/net/tun failed: %s", strerror(errno));
        return -1;
    }
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(ifr.ifr_name, IFNAMSIZ, "%.15s", h->cfg.pszDev[0] != '\0' ? h->cfg.pszDev : "tun%d");
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        TvnWriteLog(V4LOG_ERROR, "vnic: TUNSETIFF %s failed: %s", ifr.ifr_name, strerror(errno));
        close(fd);
        return -1;
    }
    snprintf(h->ifname, sizeof(h->ifname), "%s", ifr.ifr_name);
    h->ifindex = if_nametoindex(h->ifname);
    h->fd = fd;
    return 0;
}

}  // namespace

int lib_vnic_Init(HANDLE* handle, _VNIC vnic)
{
    if (handle == nullptr) return -1;
    auto* h = new (std::nothrow) VnicHandle();
    if (h == nullptr) return -1;
    h->cfg = vnic;
    // The record's texts are not trusted to be terminated.
    h->cfg.pszIfconfigLocal[sizeof(h->cfg.pszIfconfigLocal) - 1] = '\0';
    h->cfg.pszIfconfigRemoteMask[sizeof(h->cfg.pszIfconfigRemoteMask) - 1] = '\0';
    h->cfg.pszDefaultGateway[sizeof(h->cfg.pszDefaultGateway) - 1] = '\0';
    h->cfg.pszDev[sizeof(h->cfg.pszDev) - 1] = '\0';
    *handle = h;
    return 0;
}

int lib_vnic_set_option(HANDLE handle, const char* text)
{
    VnicHandle* h = Of(handle);
    if (h == nullptr || text == nullptr) return -1;
    if (strncmp(text, kDnsOption, sizeof(kDnsOption) - 1) == 0) {
        h->dns = text + sizeof(kDnsOption) - 1;
        return 0;
    }
    if (strncmp(text, kMtuOption, sizeof(kMtuOption) - 1) == 0) {
        char* end = nullptr;
        long mtu = strtol(text + sizeof(kMtuOption) - 1, &end, 10);
        if (end == text + sizeof(kMtuOption) - 1 || *end != '\0' || mtu < kMinMtu || mtu > kMaxMtu) return -1;
        h->mtu = static_cast<int>(mtu);
        return 0;
    }
    return -1;
}

int lib_vnic_open(HANDLE handle)
{
    VnicHandle* h = Of(handle);
    if (h == nullptr) return -1;
    if (h->fd >= 0) return 0;
    if (CreateTun(h) != 0) return -1;
    int ret = VnicSetAddress(h->ifindex, h->cfg.pszIfconfigLocal, h->cfg.pszIfconfigRemoteMask);
    if (ret == 0) ret = VnicSetLink(h->ifindex, h->mtu);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "vnic: %s address %s mask %s mtu %d refused: %s", h->ifname,
                    h->cfg.pszIfconfigLocal, h->cfg.pszIfconfigRemoteMask, h->mtu, strerror(-ret));
        lib_vnic_close(h);
        return -1;
    }
    if (!h->dns.empty() && !VnicHandDns(h->ifname, h->dns.c_str())) {
        TvnWriteLog(V4LOG_INFO, "vnic: %s DNS %s kept, no resolver took it", h->ifname, h->dns.c_str());
    }
    TvnWriteLog(V4LOG_INFO, "vnic: %s up, index %u address %s", h->ifname, h->ifindex.load(),
                h->cfg.pszIfconfigLocal);
    return 0;
}

int lib_vnic_read(HANDLE handle, char* out, size_t maxLen, int* count)
{
    VnicHandle* h = Of(handle);
    int fd = h != nullptr ? h->fd.load() : -1;
    if (fd < 0 || out == nullptr) {
        errno = EBADF;
        return -1;
    }
    ssize_t n = read(fd, out, maxLen);
    if (count != nullptr) *count = static_cast<int>(n);
    return static_cast<int>(n);
}

int lib_vnic_write(HANDLE handle, const char* in, size_t len)
{
    VnicHandle* h = Of(handle);
    int fd = h != nullptr ? h->fd.load() : -1;
    if (fd < 0 || in == nullptr) {
        errno = EBADF;
        return -1;
    }
    return static_cast<int>(write(fd, in, len));
}

int lib_vnic_fd(HANDLE handle)
{
    VnicHandle* h = Of(handle);
    int fd = h != nullptr ? h->fd.load() : -1;
    return fd < 0 ? 0 : fd;
}

unsigned int lib_vnic_ifindex(HANDLE handle)
{
    VnicHandle* h = Of(handle);
    return h != nullptr && h->fd >= 0 ? h->ifindex.load() : 0;
}

int lib_vnic_close(HANDLE handle)
{
    VnicHandle* h = Of(handle);
    if (h == nullptr) return -1;
    int fd = h->fd.exchange(-1);
    // The kernel removes the interface, its address and its routes with the
    // last descriptor.
    if (fd >= 0) close(fd);
    h->ifindex = 0;
    VnicForgetRoutes(h);
    return 0;
}

int lib_vnic_final(HANDLE handle)
{
    VnicHandle* h = Of(handle);
    if (h == nullptr) return -1;
    lib_vnic_close(h);
    delete h;
    return 0;
}
