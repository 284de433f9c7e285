// A policy-manager entry for one outbound ESP security policy of an IPSec
// gateway: the traffic it covers goes to its own IPSec channel.
#ifndef IPSECMODULE_IPSECPOLICY_H
#define IPSECMODULE_IPSECPOLICY_H

#include "IPolicy.h"
#include "IkeEspTypes.h"

#include <string>

struct IPSecConfInfo;

class IPSecPolicy : public IPolicy {
public:
    IPSecPolicy() = default;
    ~IPSecPolicy() override;
    std::string tostring() const override;

    // Fills the entry from the policy and the gateway's current address
    // record, decides its flags and binds its channel; 0 when it may be
    // filed, -1 for an inbound policy or one unusable on this network (the
    // user has then been told why).
    int InitPolicy(IPSecEspSpPtr& policy, IPSecConfInfo* conf);

    bool bIsDefaultPolicy = false;
};

#endif
