// Manual IPSec settings shared with the IPSec gateway session.
#ifndef CONFIG_IPSECCONFINFO_H
#define CONFIG_IPSECCONFINFO_H

#include <map>
#include <string>

struct _st_IPSecRmoteNet {
    int state = 0;
    std::string net;
    std::string name;
};

struct IPSecConfInfo {
    int nModeConf = 1;
    bool bUpdate = false;
    std::string szDns;
    std::string svrid;
    std::string szVirtualIp;
    std::string szVirtualNet;
    std::string szVirtualMask;
    std::string szVirtualGW;
    std::string szLocalIp;
    std::string szLocalMask;
    std::string szLocalGw;
    int nLocalIfIndex = 0;
    std::string szRemoteIp;
    _st_IPSecRmoteNet stRemoteNet;
    std::map<std::string, _st_IPSecRmoteNet> mapRemoteNet;

    // Forgets the remote network of that name; an unknown name is only logged.
    void RemoveNetRule(std::string& name);
};

#endif
