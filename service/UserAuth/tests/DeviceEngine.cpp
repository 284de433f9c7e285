// The SM2 device engine as the engine utility loads it (its error header and
// the service's error table cannot share a unit).
#include "DeviceEngine.h"

#include <cstdio>
#include <cstring>

#include "EngineTcUtility.h"

namespace devengine {

int LoadSm2()
{
    ENGINE_INFO info;
    memset(&info, 0, sizeof(info));
    snprintf(info.szEngineShowName, sizeof(info.szEngineShowName), "SM2");
    snprintf(info.szEngineID, sizeof(info.szEngineID), "Tvn234SKFEngine");
    snprintf(info.szEngineFile, sizeof(info.szEngineFile), "%s", QG_SKF_ENGINE_PATH);
    snprintf(info.szAsym, sizeof(info.szAsym), "1.2.156.10197.1.301");
    snprintf(info.szDegest, sizeof(info.szDegest), "SM3");
    return CEngineTcUtility::Instance()->LoadEngine(&info, false);
}

void Release() { CEngineTcUtility::Instance()->Release(); }

}  // namespace devengine
