/*
 * Provides the process-wide engine utility and answers each load request with an error code.
 */
#include "EngineTcUtility.h"

#include "EngineManagement.h"

#include <TvnLog.h>

CEngineTcUtility* CEngineTcUtility::Instance()
{
    static CEngineTcUtility* self = new CEngineTcUtility();
    return self;
}

int CEngineTcUtility::LoadEngine(const _st_qg_engne_info* engine, bool)
{
    // The pointer is tested before its fields are read. A missing file name or ID gives
    // V4_E_ENGINE_PARAM, a complete record V4_E_ENGINE_LOAD.
    if (engine == nullptr || engine->szEngineFile[0] == '\0' || engine->szEngineID[0] == '\0') {
        TvnWriteLog(V4LOG_ERROR, "CEngineTcUtility::LoadEngine szEngineFile or szEngineID is null");
        return V4_E_ENGINE_PARAM;
    }
    TvnWriteLog(V4LOG_ERROR, "CEngineTcUtility::LoadEngine no engine utility in this build, %s not loaded",
                engine->szEngineID);
    return V4_E_ENGINE_LOAD;
}
