// Fixtures of the IPSec module tests: IPSec gateway sessions with an
// address record, and security policies as the IKE library hands them.
#ifndef IPSECMODULE_TESTS_IPSECTESTKIT_H
#define IPSECMODULE_TESTS_IPSECTESTKIT_H

#include "IkeEspTypes.h"

#include <string>
#include <vector>

class IPSecAuthServer;

namespace ipsectest {

extern const char kGateway[];
extern const char kLocal[];

// An IPSec session of a configured gateway whose current address is addr,
// with an address record (mode configuration 1 or manual 0) for the local
// address and mask given.
IPSecAuthServer* MakeSession(const char* id, const char* addr, int modeConf, const char* local = kLocal,
                             const char* localMask = "255.255.255.0");
// Withdraws the sessions' tunnel policies and empties the gateway list.
void DropSessions(const std::vector<IPSecAuthServer*>& sessions);

// A protecting ESP tunnel policy from the local address to dstTs/mask;
// gateway is the tunnel's far end (dst outbound, src inbound).
IPSecEspSpPtr MakeSp(uint32_t id, int direction, const char* dstTs, int mask, uint32_t reqid,
                     const char* gateway = kGateway);

}  // namespace ipsectest

#endif
