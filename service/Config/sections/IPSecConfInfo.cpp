/*
 * Removes one remote network from mapRemoteNet by its key.
 */
#include "IPSecConfInfo.h"

#include <TvnLog.h>

void IPSecConfInfo::RemoveNetRule(std::string& name)
{
    auto it = mapRemoteNet.find(name);
    if (it == mapRemoteNet.end()) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr UpdateIPSecPolicy find remote net fail, name:%s", name.c_str());
        return;
    }
    // Must come before the erase, which destroys the entry it->second refers to.
    TvnWriteLog(V4LOG_DEBUG, "IkeMgr UpdateIPSecPolicy: delete remote subnet modeconf:%d, name:%s, subnet %s", nModeConf,
                name.c_str(), it->second.net.c_str());
    mapRemoteNet.erase(it);
}
