// Routes through the device, noted per owner, applied together and removed
// per owner.
#include <TvnLog.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "NetAddr.h"
#include "VnicHandle.h"

namespace {

bool IsAddress(const char* text)
{
    in_addr a{};
    return text != nullptr && inet_pton(AF_INET, text, &a) == 1;
}

// A route without its own next hop goes through the interface's gateway,
// or the first host of the interface's subnet that is not the interface.
void NextHop(VnicHandle* h, const char* gw, char* out, size_t outLen)
{
    if (IsAddress(gw)) {
        snprintf(out, outLen, "%.23s", gw);
        return;
    }
    if (IsAddress(h->cfg.pszDefaultGateway)) {
        snprintf(out, outLen, "%.23s", h->cfg.pszDefaultGateway);
        return;
    }
    int prefix = qgnet::SubnetMaskLen(h->cfg.pszIfconfigRemoteMask);
    if (prefix <= 0 || prefix > 30) prefix = 24;
    unsigned int local = ntohl(inet_addr(h->cfg.pszIfconfigLocal));
    unsigned int net = local & (0xFFFFFFFFu << (32 - prefix));
    unsigned int hop = net + 1 == local ? net + 2 : net + 1;
    snprintf(out, outLen, "%s", qgnet::int2ip(htonl(hop)).c_str());
}

}  // namespace

int lib_vnic_add_route_list(HANDLE handle, const char* dst, const char* gw, const char* mask, const char*, void* ctx)
{
    auto* h = static_cast<VnicHandle*>(handle);
    if (h == nullptr || !IsAddress(dst) || !IsAddress(mask)) return -1;
    VnicRoute r;
    memset(&r.route, 0, sizeof(r.route));
    snprintf(r.route.szIP, sizeof(r.route.szIP), "%s", dst);
    snprintf(r.route.szMask, sizeof(r.route.szMask), "%s", mask);
    NextHop(h, gw, r.route.szGw, sizeof(r.route.szGw));
    r.owner = ctx;
    std::lock_guard<std::mutex> g(h->routeLock);
    h->pending.push_back(r);
    return 0;
}

int lib_vnic_do_route(HANDLE handle)
{
    auto* h = static_cast<VnicHandle*>(handle);
    if (h == nullptr) return -1;
    std::lock_guard<std::mutex> g(h->routeLock);
    unsigned int ifindex = h->ifindex;
    int first = 0;
    for (VnicRoute& r : h->pending) {
        r.route.ifindex = ifindex;
        int ret = ifindex == 0 ? -ENODEV : ipapi::AddRoute(r.route);
        // A route already there is not ours to remove later.
        if (ret == 0) h->filed[r.owner].push_back(r.route);
        if (ret != 0 && first == 0) first = ret;
    }
    h->pending.clear();
    return first;
}

int lib_vnic_delete_routes(HANDLE handle, void* ctx)
{
    auto* h = static_cast<VnicHandle*>(handle);
    if (h == nullptr) return -1;
    std::lock_guard<std::mutex> g(h->routeLock);
    auto it = h->filed.find(ctx);
    if (it == h->filed.end()) return 0;
    int first = 0;
    for (_st_TvnRouteInfo& r : it->second) {
        int ret = ipapi::DeleteRoute(r);
        // Gone already (the interface went down): nothing left to do.
        if (ret != 0 && ret != -ESRCH && first == 0) first = ret;
    }
    h->filed.erase(it);
    return first;
}

void VnicForgetRoutes(VnicHandle* h)
{
    std::lock_guard<std::mutex> g(h->routeLock);
    h->pending.clear();
    h->filed.clear();
}
