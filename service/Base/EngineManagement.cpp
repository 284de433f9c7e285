/*
 * Creates the single engine manager on first use and never destroys it.
 */
#include "EngineManagement.h"

CEngineManagement* CEngineManagement::Instance()
{
    static CEngineManagement* self = new CEngineManagement();
    return self;
}
