// The engine utility over the hub, the SM2 SKF engine and the software
// device; the utility loads the engine itself.
#ifndef QG_ENGUTIL_TEST_FIXTURE_H
#define QG_ENGUTIL_TEST_FIXTURE_H

#include "SkfEngineFixture.h"

#include <engutil/EngineTcUtility.h>
#include "qg_testing/TestPaths.h"

namespace skftest {

ENGINE_INFO Sm2EngineInfo(const char* file = QG_SKF_ENGINE_PATH);

class CUtilityTest : public CEngineTest {
protected:
    CEngineTcUtility* m_util = CEngineTcUtility::Instance();

    // An empty device and the engine not loaded by the fixture.
    void SetUp() override;
    void TearDown() override;
    // KEY-1/APP/CONT with PIN "12345678", five tries; the utility loaded.
    void StartWithKey();
};

}  // namespace skftest

#endif
