// Routes through rtnetlink, the gateway of the routing table and the
// interface that holds an address.
#ifndef BASE_ROUTEAPI_H
#define BASE_ROUTEAPI_H

#include <linux/netlink.h>

#include <cstddef>
#include <list>
#include <vector>

struct _st_TvnRouteInfo {
    char szIP[24];
    char szMask[24];
    char szGw[24];
    unsigned int ifindex;
    unsigned int metric;  // not sent
};

struct _st_NetcardAdapter {
    char szIP[24];
    char szMask[24];
    char szGw[24];
    unsigned int ifindex;
    unsigned int metric;
};

struct _IPInfo {
    char szIP[24];
    char szMask[24];
};

namespace ipapi {

// 0 when the kernel accepted the route; -1 for a refused request (empty
// gateway, no socket, failed send), else the kernel's error as -errno.
int AddRoute(_st_TvnRouteInfo& route);
int DeleteRoute(_st_TvnRouteInfo& route);
int GetAllLocalIpAddrs(std::list<_IPInfo>& out);
bool IsInterfaceExist(int ifindex, const char* name);
int DeteleRoute(int ifindex);
int DeteleRoute(int ifindex, const char* addr);

}  // namespace ipapi

int AddRoute_NetLink(_st_TvnRouteInfo& route);
int DeleteRoute_NetLink(_st_TvnRouteInfo& route);

// True when every destination of the list is in the main IPv4 table.
bool IsAllRouteItemsExist(std::list<_st_TvnRouteInfo>& routes);
// Reads the whole reply of a dump request into buf; its length or -1.
int readNlSock(int fd, std::vector<char>& buf, unsigned seq, unsigned pid);
bool compareRoutes(nlmsghdr* msg, _st_TvnRouteInfo* route);
int addattr_l(nlmsghdr* msg, int maxlen, int type, const void* data, int len);

// The gateway of the first route of interface name (any interface but
// tunnels when name is null or empty) that goes through a gateway.
int GetInterfaceGateWay(const char* name, char* out, size_t outlen);
int GetNextIpForwardHop(const char* dest, _st_NetcardAdapter* out);
int GetNetInterfaceByAddr(const char* addr, _st_NetcardAdapter* out);
int GetInterfaceIndex(const char* addr, int* index);

bool IsServerAddrInLocalLan(const char* addr);
bool IsRouteItemExist(const char* addr);
int DeleteIpAddr(const char* addr);
int GetInterfaceMetric(int ifindex);
int SetInterfaceMetric(int ifindex, int metric);

#endif
