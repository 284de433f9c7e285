// What one library handle keeps: the record, the options, the open device
// and the routes noted and filed per owner.
#ifndef PLATFORM_VNIC_HANDLE_H
#define PLATFORM_VNIC_HANDLE_H

#include <net/if.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "RouteApi.h"
#include "VnicFrameCutter.h"
#include "vnic.h"

struct VnicRoute {
    _st_TvnRouteInfo route;
    void* owner;
};

struct VnicHandle {
    _VNIC cfg;
    std::string dns;
    int mtu = 0;
    std::atomic<int> fd{-1};
    std::atomic<unsigned int> ifindex{0};
    char ifname[IFNAMSIZ] = {0};
    // Internal: the device hands whole TCP sends of up to 64 KiB and leaves
    // checksums to finish, which the reader cuts into packets; one read then
    // takes what would have been dozens. Off: one packet a read.
    bool offload = true;
    // Frames carry a virtio_net_hdr (set when the device was made so).
    bool vnetHdr = false;
    // The reader's own: packets of the last frame read, not yet taken.
    CVnicFrameCutter cutter;
    // Guards the route lists: routes are added from other threads than reads.
    std::mutex routeLock;
    std::vector<VnicRoute> pending;
    std::map<void*, std::vector<_st_TvnRouteInfo>> filed;
};

// rtnetlink requests on the interface; 0 or -errno.
int VnicSetAddress(unsigned int ifindex, const char* ip, const char* mask);
int VnicSetLink(unsigned int ifindex, int mtu);
// Hands the DNS server of the interface to systemd-resolved; false when it
// could not (no resolvectl, or it refused).
bool VnicHandDns(const char* ifname, const char* dns);
// Forgets every filed route (the kernel dropped them with the device).
void VnicForgetRoutes(VnicHandle* h);

#endif
