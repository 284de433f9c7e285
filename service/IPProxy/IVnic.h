// The virtual interface device as the tunnel manager drives it.
#ifndef IPPROXY_IVNIC_H
#define IPPROXY_IVNIC_H

#include <cstddef>
#include <list>

#include "RouteApi.h"
#include "VnicInfo.h"
#include "vnic.h"

typedef VirtualNetInterfaceCardInfo VNICINFO;

class IVnic {
public:
    // The largest packet the tunnel carries (the gateway's records and the
    // inbound frames hold no more).
    static const int kMaxPacket = 1500;
    // Read's answer for a packet larger than kMaxPacket: it is gone from the
    // device, and the next one can be read.
    static const int kPacketTooLarge = -3;

    virtual ~IVnic() {}
    virtual int Init(VNICINFO* pInfo) = 0;
    virtual void AddRoute(const char*, const char*, const char*, void*) {}
    virtual int DeleteRoute(void*) { return 0; }
    virtual void AddRouteList(std::list<_st_TvnRouteInfo>&, void*) {}
    virtual int DeleteRouteList(std::list<_st_TvnRouteInfo>&, void*) { return 0; }
    virtual int Read(char* out, size_t maxLen) = 0;
    // Packets read from the device with the last one and not yet taken: the
    // descriptor shows no event for them. The reader's call.
    virtual int HeldPackets() { return 0; }
    virtual int Write(const char* in, size_t inlen) = 0;
    // Whether WriteGso takes frames: the device then takes a run of TCP
    // segments as one packet for the stack to receive.
    virtual bool TakesGso() { return false; }
    // One frame of count parts under hdr: the packet bytes written, or what
    // Write answers on failure.
    virtual int WriteGso(const _VNIC_GSO&, const struct iovec*, int) { return -1; }
    virtual bool Opened() = 0;
    virtual int Error() = 0;
    virtual int Close() = 0;
    virtual int GetTunFd() = 0;
    virtual int SetBlockFlag(bool) { return 0; }
};

#endif
