// The SM2 device engine as the engine utility loads it (its error header and
// the service's error table cannot share a unit).
#include "DeviceEngine.h"

#include <UtilityFixture.h>

namespace devengine {

int LoadSm2()
{
    ENGINE_INFO info = skftest::Sm2EngineInfo();
    return CEngineTcUtility::Instance()->LoadEngine(&info, false);
}

void Release() { CEngineTcUtility::Instance()->Release(); }

}  // namespace devengine
