// The TUN device of a handle: creation, options, packets and removal.
#include <TvnLog.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "VnicHandle.h"

namespace {

// Both prefixes end in their separating space, so the value starts at sizeof - 1, the length
// without the terminating zero.
const char kDnsOption[] = "dhcp-option\tDNS ";
const char kMtuOption[] = "tun-mtu ";
const int kMinMtu = 68;
const int kMaxMtu = 65535;
// What the kernel may leave undone in frames it hands over: checksums and the cutting of TCP
// segments for IPv4 and IPv6. The cutter finishes both on the read side.
const unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
// The parts of one frame written with a header: a 64 KiB packet of segments
// of the smallest MSS the tunnel carries has fewer.
const int kMaxFrameParts = 128;
// lib_vnic_write_gso puts the caller's struct in front of the frame as it is, so it must have no
// padding: two bytes and four shorts make 10.
static_assert(sizeof(_VNIC_GSO) == CVnicFrameCutter::kHeaderLen, "the kernel's virtio_net_hdr");
// Frames one read may drop as malformed before it answers that nothing waits.
const int kMaxDroppedFrames = 64;

// A null handle stays null, so callers test the result before they use it.
VnicHandle* Of(HANDLE handle) { return static_cast<VnicHandle*>(handle); }

// Fills in everything that belongs to the open device and stores fd last, because the other
// functions take fd >= 0 as the sign that a device is open.
int CreateTun(VnicHandle* h)
{
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        TvnWriteLog(V4LOG_ERROR, "vnic: open /dev/net/tun failed: %s", strerror(errno));
        return -1;
    }
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (h->offload ? IFF_VNET_HDR : 0);
    // At most 15 characters leave room for the zero in IFNAMSIZ. "tun%d" is passed as an argument,
    // so the %d reaches the kernel unchanged and the kernel puts a number there.
    snprintf(ifr.ifr_name, IFNAMSIZ, "%.15s", h->cfg.pszDev[0] != '\0' ? h->cfg.pszDev : "tun%d");
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        TvnWriteLog(V4LOG_ERROR, "vnic: TUNSETIFF %s failed: %s", ifr.ifr_name, strerror(errno));
        close(fd);
        return -1;
    }
    // Without the offloads the frames still carry their header, each with
    // one finished packet.
    if (h->offload && ioctl(fd, TUNSETOFFLOAD, kOffloads) < 0) {
        TvnWriteLog(V4LOG_INFO, "vnic: %s takes no offloads: %s", ifr.ifr_name, strerror(errno));
    }
    // Follows the flag given to TUNSETIFF, not the outcome of TUNSETOFFLOAD: the header is there
    // in both cases and must be read and written.
    h->vnetHdr = h->offload;
    h->cutter.Clear();
    // TUNSETIFF wrote the name really given into ifr, for example tun0 for "tun%d".
    snprintf(h->ifname, sizeof(h->ifname), "%s", ifr.ifr_name);
    h->ifindex = if_nametoindex(h->ifname);
    h->fd = fd;
    return 0;
}

// The next packet of a frame read before, or of a frame read now; a frame
// the cutter refuses, or a packet larger than maxLen, is dropped as the
// kernel drops what a device cannot send.
ssize_t ReadCut(VnicHandle* h, int fd, uint8_t* out, size_t maxLen)
{
    // Only dropped frames and packets count towards the limit. A frame that loads well returns to
    // the top, where its first packet is taken.
    for (int dropped = 0; dropped < kMaxDroppedFrames;) {
        // Held packets go first, since the next read overwrites the buffer they are cut from.
        if (h->cutter.Held() > 0) {
            int n = h->cutter.Next(out, maxLen);
            if (n > 0) return n;
            ++dropped;
            TvnWriteLog(V4LOG_ERROR, "vnic: %s packet larger than %zu bytes dropped", h->ifname, maxLen);
            continue;
        }
        ssize_t n = read(fd, h->cutter.Buffer(), h->cutter.Capacity());
        if (n <= 0) return n;
        if (h->cutter.Load(static_cast<size_t>(n)) != 0) {
            ++dropped;
            TvnWriteLog(V4LOG_ERROR, "vnic: %s malformed frame of %zd bytes dropped", h->ifname, n);
        }
    }
    // After 64 drops the caller is told that nothing waits, so a run of bad frames cannot keep it
    // in this loop.
    errno = EAGAIN;
    return -1;
}

}  // namespace

int lib_vnic_Init(HANDLE* handle, _VNIC vnic)
{
    if (handle == nullptr) return -1;
    auto* h = new (std::nothrow) VnicHandle();
    if (h == nullptr) return -1;
    // Copies the whole record, so the texts terminated below are the handle's own and the caller's
    // stay as they are.
    h->cfg = vnic;
    // The record's texts are not trusted to be terminated.
    h->cfg.pszIfconfigLocal[sizeof(h->cfg.pszIfconfigLocal) - 1] = '\0';
    h->cfg.pszIfconfigRemoteMask[sizeof(h->cfg.pszIfconfigRemoteMask) - 1] = '\0';
    h->cfg.pszDefaultGateway[sizeof(h->cfg.pszDefaultGateway) - 1] = '\0';
    h->cfg.pszDev[sizeof(h->cfg.pszDev) - 1] = '\0';
    *handle = h;
    return 0;
}

// Only stores the value; lib_vnic_open applies it, so an option set on an open device has no
// effect until the device is opened again.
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
        // Refuses a missing number, trailing text and values out of range: "tun-mtu 1400" is
        // taken, "tun-mtu 1400x" is not. A number too large for long comes back as the largest
        // long and fails the upper bound.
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
    // Opening twice succeeds and leaves the running device as it is.
    if (h->fd >= 0) return 0;
    if (CreateTun(h) != 0) return -1;
    int ret = VnicSetAddress(h->ifindex, h->cfg.pszIfconfigLocal, h->cfg.pszIfconfigRemoteMask);
    if (ret == 0) ret = VnicSetLink(h->ifindex, h->mtu);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "vnic: %s address %s mask %s mtu %d refused: %s", h->ifname,
                    h->cfg.pszIfconfigLocal, h->cfg.pszIfconfigRemoteMask, h->mtu, strerror(-ret));
        // Takes the new device away again, so a failed open leaves no half configured interface
        // and can be repeated.
        lib_vnic_close(h);
        return -1;
    }
    // A DNS server that nobody takes is only logged; the interface is usable without it.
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
    // With the header on, one read from the device may yield several packets, which ReadCut hands
    // out one per call.
    ssize_t n = h->vnetHdr ? ReadCut(h, fd, reinterpret_cast<uint8_t*>(out), maxLen) : read(fd, out, maxLen);
    // On a failed read *count becomes -1 as well; with a bad handle or buffer it is left
    // untouched.
    if (count != nullptr) *count = static_cast<int>(n);
    return static_cast<int>(n);
}

// While this is above zero the reader should call lib_vnic_read again before it waits on the
// descriptor, which stays silent for these packets.
int lib_vnic_held(HANDLE handle)
{
    VnicHandle* h = Of(handle);
    return h != nullptr && h->vnetHdr ? h->cutter.Held() : 0;
}

int lib_vnic_write(HANDLE handle, const char* in, size_t len)
{
    VnicHandle* h = Of(handle);
    int fd = h != nullptr ? h->fd.load() : -1;
    if (fd < 0 || in == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (!h->vnetHdr) return static_cast<int>(write(fd, in, len));
    // A finished packet: a header of zeros asks nothing of the kernel.
    static const uint8_t kPlain[CVnicFrameCutter::kHeaderLen] = {0};
    // Header and packet go out in a single writev because the device takes each write as one
    // frame. The casts only satisfy iovec; writev does not change the bytes.
    iovec parts[2] = {{const_cast<uint8_t*>(kPlain), sizeof(kPlain)}, {const_cast<char*>(in), len}};
    ssize_t n = writev(fd, parts, 2);
    if (n < 0) return -1;
    // Callers count packet bytes only: for a packet of 1400 bytes writev answers 1410 and this
    // returns 1400.
    return n < static_cast<ssize_t>(sizeof(kPlain)) ? 0 : static_cast<int>(n - static_cast<ssize_t>(sizeof(kPlain)));
}

int lib_vnic_takes_gso(HANDLE handle)
{
    VnicHandle* h = Of(handle);
    return h != nullptr && h->fd >= 0 && h->vnetHdr ? 1 : 0;
}

int lib_vnic_write_gso(HANDLE handle, const _VNIC_GSO* hdr, const struct iovec* parts, int count)
{
    VnicHandle* h = Of(handle);
    int fd = h != nullptr ? h->fd.load() : -1;
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (hdr == nullptr || parts == nullptr || count < 1 || count > kMaxFrameParts) {
        errno = EINVAL;
        return -1;
    }
    if (!h->vnetHdr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    // One more than the allowed parts, for the header. The check of count above is what keeps the
    // copy below within the array.
    iovec frame[kMaxFrameParts + 1];
    frame[0] = {const_cast<_VNIC_GSO*>(hdr), sizeof(*hdr)};
    memcpy(frame + 1, parts, static_cast<size_t>(count) * sizeof(iovec));
    ssize_t n = writev(fd, frame, count + 1);
    if (n < 0) return -1;
    return n < static_cast<ssize_t>(sizeof(*hdr)) ? 0 : static_cast<int>(n - static_cast<ssize_t>(sizeof(*hdr)));
}

int lib_vnic_fd(HANDLE handle)
{
    VnicHandle* h = Of(handle);
    int fd = h != nullptr ? h->fd.load() : -1;
    // Inside, -1 means closed; callers of the library get 0 instead.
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
    // The exchange hands the descriptor to one caller only, so a repeated or simultaneous close
    // cannot close a number that has since been reused.
    int fd = h->fd.exchange(-1);
    // The kernel removes the interface, its address and its routes with the
    // last descriptor.
    if (fd >= 0) close(fd);
    h->ifindex = 0;
    h->cutter.Clear();
    VnicForgetRoutes(h);
    return 0;
}

// Closes the device if it is still open and frees the handle, so no other call may be using the
// handle or use it afterwards.
int lib_vnic_final(HANDLE handle)
{
    VnicHandle* h = Of(handle);
    if (h == nullptr) return -1;
    lib_vnic_close(h);
    delete h;
    return 0;
}
