// What the choice of a gateway record's address in use and its host routes
// need of the IPSec side and the tunnel manager. Start-up fills them in
// (Runtime/SessionWiring.cpp); a hook not filled in answers as a system
// without them: no local address known, no IKE answer, no default gateway.
#ifndef USERAUTH_GATEWAYADDRHOOKS_H
#define USERAUTH_GATEWAYADDRHOOKS_H

#include <functional>
#include <string>

#include "HooksHolder.h"
#include "RouteApi.h"

struct CGatewayAddrHooks {
    // The local address the system uses towards ip; empty when none.
    std::function<std::string(const char* ip)> localAddrTowards;
    // Asks the IKE port of the gateway at ip from local: 0 when it answers.
    std::function<int(const char* local, const char* ip)> detectIkeGateway;
    // The system's default gateway before the tunnel: false when none.
    std::function<bool(_st_NetcardAdapter& gateway)> systemDefaultGateway;
};

// The process-wide hooks.
CHooksHolder<CGatewayAddrHooks>& GatewayAddrHooks();

#endif
