/*
 * Guards the records' remote networks with one process-wide mutex, built on first use.
 */
#include "IPSecRemoteNets.h"

namespace ipsecnets {

std::mutex& Lock()
{
    static std::mutex lock;
    return lock;
}

NetMap Copy(const IPSecConfInfo& conf)
{
    std::lock_guard<std::mutex> g(Lock());
    return conf.mapRemoteNet;
}

}  // namespace ipsecnets
