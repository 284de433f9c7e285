// The virtual network interface library: one TUN device (IFF_TUN |
// IFF_NO_PI) per handle, configured through rtnetlink. Results are 0 or a
// negative value; read answers the byte count.
#ifndef PLATFORM_VNIC_H
#define PLATFORM_VNIC_H

#include <sys/uio.h>

#include <cstddef>

typedef void* HANDLE;

struct _VNIC {
    char pszType[4];                  // "tun"
    int nTopology;                    // 3: point to point over a subnet
    char pszIfconfigLocal[32];        // interface address
    char pszIfconfigRemoteMask[32];   // its mask
    char pszDefaultGateway[32];       // next hop of the routes added without one
    char pszDev[32];                  // device name; empty: the kernel picks "tun%d"
    char resv[3];
    char bDhcpStatus;
    int route_metric;
};

// Makes a handle for the record; the device opens with lib_vnic_open.
int lib_vnic_Init(HANDLE* handle, _VNIC vnic);
// "dhcp-option\tDNS <address>" or "tun-mtu <n>"; other texts: -1.
int lib_vnic_set_option(HANDLE handle, const char* text);
// Creates the device, sets address, MTU and DNS and brings it up: 0 or -1.
int lib_vnic_open(HANDLE handle);
// One packet: its length (also in *count) or -1 with errno.
int lib_vnic_read(HANDLE handle, char* out, size_t maxLen, int* count);
// Packets lib_vnic_read took from the device together with the last one
// and still holds: the descriptor shows no event for them. The reader's call.
int lib_vnic_held(HANDLE handle);
// The bytes written or -1 with errno.
int lib_vnic_write(HANDLE handle, const char* in, size_t len);

// What the kernel is to make of a frame written with lib_vnic_write_gso: the
// fields of its virtio_net_hdr, in the host's byte order.
struct _VNIC_GSO {
    unsigned char flags;         // 1: the transport checksum holds the pseudo-header's sum
    unsigned char gso_type;      // 0: one packet; 1: TCP segments over IPv4; 4: over IPv6
    unsigned short hdr_len;      // the network and transport headers' length
    unsigned short gso_size;     // payload bytes of every segment but the last
    unsigned short csum_start;   // where the summed bytes start
    unsigned short csum_offset;  // where the checksum lies from there
};
// 1 when the device takes frames with such a header (it was made with
// offloads), else 0.
int lib_vnic_takes_gso(HANDLE handle);
// One frame: hdr, then the count parts as one packet (count at most 128).
// The packet bytes written, or -1 with errno (EOPNOTSUPP: the device takes
// no header; EINVAL: the kernel refused the frame).
int lib_vnic_write_gso(HANDLE handle, const _VNIC_GSO* hdr, const struct iovec* parts, int count);
// The device descriptor; 0 when none is open.
int lib_vnic_fd(HANDLE handle);
// The interface index; 0 when none is open.
unsigned int lib_vnic_ifindex(HANDLE handle);
// Notes a route for owner ctx; lib_vnic_do_route applies the noted routes.
int lib_vnic_add_route_list(HANDLE handle, const char* dst, const char* gw, const char* mask, const char* metric,
                            void* ctx);
// 0, or the first kernel refusal; the routes that went in are filed.
int lib_vnic_do_route(HANDLE handle);
// Removes every route filed under ctx: 0 or the first kernel refusal.
int lib_vnic_delete_routes(HANDLE handle, void* ctx);
// Removes the device; the handle stays valid for lib_vnic_final.
int lib_vnic_close(HANDLE handle);
int lib_vnic_final(HANDLE handle);

#endif
