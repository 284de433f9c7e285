/*
 * Answers the totals request with two pairs of counters once the request's type has been checked.
 * The checks settle on one result first; a non-zero one is sent without a body and returned as
 * well.
 */
#include "UITrafficStatistics.h"

#include "AuthServiceState.h"
#include "v4_error.h"

#include <CJsonObject.hpp>

#include <cstdint>

namespace {

// The request {"type": "total_traffic_statistics"} is small: the longest
// accepted is one byte short of this.
const int kTrafficRequestRoom = 256;

}  // namespace

neb::CJsonObject TrafficCounters(uint64_t recv, uint64_t send)
{
    neb::CJsonObject o;
    o.Add("recv", static_cast<uint64>(recv));
    o.Add("send", static_cast<uint64>(send));
    return o;
}

int CUITrafficStatistics::DealUIRequest(const unsigned char* data, int len)
{
    int ret = 0;
    if (data == nullptr || len <= 0) {
        ret = V4_E_PARAMETER_INVALID;
    } else {
        neb::CJsonObject req;
        std::string type;
        // Text that decrypts but is not JSON passes this test as an empty object, and the missing
        // type then gives -2.
        if (ParseJsonRequest(data, len, kTrafficRequestRoom, req) != 0)
            ret = V4_E_INNER_DATA_ERROR;
        else if (!req.Get("type", type) || type != "total_traffic_statistics")
            ret = -2;
    }
    if (ret != 0) {
        BuildDataPack(GetFd(), GetCMD(), ret, nullptr, 0);
        return ret;
    }
    uint64_t tunnelSend = 0, tunnelRecv = 0, proxySend = 0, proxyRecv = 0;
    CAuthServiceState::Instance()->GetTunnelTraffic(tunnelSend, tunnelRecv);
    CAuthServiceState::Instance()->GetProxyTraffic(proxySend, proxyRecv);
    neb::CJsonObject reply;
    // The service state fills in the sent count first, while the helper takes the received count
    // first, so the arguments change places here.
    reply.Add("tunnel_traffic", TrafficCounters(tunnelRecv, tunnelSend));
    reply.Add("proxy_traffic", TrafficCounters(proxyRecv, proxySend));
    std::string text = reply.ToString();
    BuildDataPack(GetFd(), GetCMD(), 0, text.c_str(), static_cast<int>(text.size()));
    return 0;
}
