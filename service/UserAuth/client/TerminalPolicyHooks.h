// What the client service's parts read of the terminal configuration a
// gateway sends (the policy stores), and the one value they reset there.
// Start-up fills them in (Runtime/SessionWiring.cpp); a hook not filled in
// answers as a terminal that has received no configuration: no idle
// time-out, no re-login count, nothing demanded.
#ifndef USERAUTH_TERMINALPOLICYHOOKS_H
#define USERAUTH_TERMINALPOLICYHOOKS_H

#include <functional>

#include "HooksHolder.h"

struct CTerminalPolicyHooks {
    // The idle time-out: whether it is on, and its length in seconds.
    std::function<bool(int& seconds)> idleTimeout;
    // The failed re-logins after which the automatic re-login slows down.
    std::function<int()> reconnectTimes;
    // Forgets the work mode the configuration demanded.
    std::function<void()> clearDemandedWorkMode;
};

// The process-wide hooks.
CHooksHolder<CTerminalPolicyHooks>& TerminalPolicyHooks();

// The readings through the hooks, with their answers when a hook is missing.
bool TerminalIdleTimeout(int& seconds);
int TerminalReconnectTimes();
void ClearDemandedWorkMode();

#endif
