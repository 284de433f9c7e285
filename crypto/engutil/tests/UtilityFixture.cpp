/*
 * Gives every test an empty software device, fresh settings and an unloaded engine, and puts the
 * utility away afterwards. SetUp runs first; StartWithKey then adds a container and loads the
 * engine.
 */
#include "UtilityFixture.h"

#include <unistd.h>

namespace skftest {

ENGINE_INFO Sm2EngineInfo(const char* file)
{
    ENGINE_INFO info;
    // Fields not set below stay empty strings or zero.
    memset(&info, 0, sizeof(info));
    snprintf(info.szEngineShowName, sizeof(info.szEngineShowName), "SM2");
    snprintf(info.szEngineID, sizeof(info.szEngineID), "Tvn234SKFEngine");
    snprintf(info.szEngineFile, sizeof(info.szEngineFile), "%s", file);
    snprintf(info.szAsym, sizeof(info.szAsym), "1.2.156.10197.1.301");
    snprintf(info.szDegest, sizeof(info.szDegest), "SM3");
    return info;
}

void CUtilityTest::SetUp()
{
    ASSERT_TRUE(s_dev && s_dev->m_handle);
    s_dev->Reset();
    unlink((std::string(kCfgDir) + "skfengine.conf").c_str());
    SetSkfSettings("libsoftskf.so");
}

void CUtilityTest::TearDown()
{
    // Logs out while the engine is still loaded, then releases it.
    m_util->Logout();
    m_util->Release();
}

void CUtilityTest::StartWithKey()
{
    AddContainer("KEY-1", "APP", "CONT", "Alpha CA", "12345678", 5);
    ENGINE_INFO info = Sm2EngineInfo();
    ASSERT_EQ(0, m_util->LoadEngine(&info, false));
}

}  // namespace skftest
