/*
 * Holds the process-wide hooks in a function-local static, built at the first call, so code that
 * runs during static initialisation can use them too.
 */
#include "GatewayAddrHooks.h"

CHooksHolder<CGatewayAddrHooks>& GatewayAddrHooks()
{
    static CHooksHolder<CGatewayAddrHooks> hooks;
    return hooks;
}
