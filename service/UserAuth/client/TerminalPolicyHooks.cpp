/*
 * Holds one process-wide set of hooks and calls through a local copy of it, so the test for a hook
 * and its call see the same function.
 */
#include "TerminalPolicyHooks.h"

CHooksHolder<CTerminalPolicyHooks>& TerminalPolicyHooks()
{
    static CHooksHolder<CTerminalPolicyHooks> hooks;
    return hooks;
}

bool TerminalIdleTimeout(int& seconds)
{
    // Callers read 0 when no hook is there to write a length.
    seconds = 0;
    CTerminalPolicyHooks hooks = TerminalPolicyHooks().Get();
    return hooks.idleTimeout && hooks.idleTimeout(seconds);
}

int TerminalReconnectTimes()
{
    CTerminalPolicyHooks hooks = TerminalPolicyHooks().Get();
    return hooks.reconnectTimes ? hooks.reconnectTimes() : 0;
}

void ClearDemandedWorkMode()
{
    CTerminalPolicyHooks hooks = TerminalPolicyHooks().Get();
    if (hooks.clearDemandedWorkMode) hooks.clearDemandedWorkMode();
}
