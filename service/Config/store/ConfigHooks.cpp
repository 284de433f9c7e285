/*
 * Keeps one hooks object, built on the first call.
 */
#include "ConfigHooks.h"

CConfigHooks& ConfigHooks()
{
    static CConfigHooks hooks;
    return hooks;
}
