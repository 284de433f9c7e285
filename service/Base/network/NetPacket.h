// Reads addresses, protocol and ports out of an IPv4 packet (mode 1) or an
// Ethernet frame carrying one (mode 2).
#ifndef BASE_NETPACKET_H
#define BASE_NETPACKET_H

#include <cstdint>

struct _stAppNetAddr;

struct _NetDataInfo_st_ {
    uint8_t proto;
    uint64_t sip;    // network order
    uint64_t dip;    // network order
    uint16_t sport;  // as in the packet (network order)
    uint16_t dport;
};

enum { NETDATA_MODE_IP = 1, NETDATA_MODE_ETHERNET = 2 };

int AnalyseNetData(char* pkt, int len, _NetDataInfo_st_* out, int mode);
int ParseNetData(char* pkt, int len, _stAppNetAddr* out, int mode);

#endif
