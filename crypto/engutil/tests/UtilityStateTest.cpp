// Loading, resetting and releasing the engine through the utility.
#include "UtilityFixture.h"

#include <qg_testing/Sandbox.h>

#include <openssl/err.h>

namespace skftest {
namespace {

using UtilityStateTest = CUtilityTest;

// Drives one m_util through loads, releases and resets, checking the result code and the engine
// state after each step. The table's rows share that m_util and run in order: three refused loads
// leave nothing loaded, then the same good description is loaded twice, and the second load must
// keep the first one's ENGINE.
TEST_F(UtilityStateTest, LoadResults)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    ENGINE_INFO good = Sm2EngineInfo();
    ENGINE_INFO noFile = good;
    noFile.szEngineFile[0] = '\0';
    ENGINE_INFO missing = Sm2EngineInfo("/opt/velmar/lib/libnone.so");
    snprintf(missing.szEngineID, sizeof(missing.szEngineID), "NoSuchEngine");
    struct Case {
        const char* what;
        const ENGINE_INFO* info;
        int result;
        bool loaded;
    } cases[] = {
        {"null description", nullptr, -180, false},
        {"no engine file", &noFile, -180, false},
        {"library missing", &missing, -314, false},
        {"the SM2 engine", &good, 0, true},
        {"the same again", &good, 0, true},
    };
    // Emptied first so that the reason peeked at below comes from this loop's loads.
    ERR_clear_error();
    ENGINE* first = nullptr;
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, m_util->LoadEngine(c.info, false)) << c.what;
        EXPECT_EQ(c.loaded, m_util->IsLoadEngine()) << c.what;
        if (c.result == -314) {
            EXPECT_EQ(ENGUTIL_R_LOAD_ENGINE_FAIL, ERR_GET_REASON(ERR_peek_last_error())) << c.what;
        }
        // Taken at the first successful row, so the comparison after the loop shows that the
        // repeated load did not replace the engine.
        if (c.loaded && !first) first = m_util->GetEngine();
    }
    EXPECT_EQ(first, m_util->GetEngine());
    EXPECT_TRUE(m_util->IsSKFApiEngine());
    ERR_clear_error();
}

TEST_F(UtilityStateTest, ReleaseLeavesNoStaleEngine)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    EXPECT_FALSE(m_util->IsSKFApiEngine());
    ENGINE_INFO info = Sm2EngineInfo();
    ASSERT_EQ(0, m_util->LoadEngine(&info, false));
    EXPECT_EQ(0, m_util->Release());
    EXPECT_EQ(nullptr, m_util->GetEngine());
    EXPECT_FALSE(m_util->IsLoadEngine());
    // A later load really loads again instead of answering "loaded".
    ASSERT_EQ(0, m_util->LoadEngine(&info, false));
    EXPECT_NE(nullptr, m_util->GetEngine());
    // ENGINE_by_id returns a structural reference of its own, which ENGINE_free below gives back.
    ENGINE* known = ENGINE_by_id("Tvn234SKFEngine");
    EXPECT_EQ(m_util->GetEngine(), known);
    ENGINE_free(known);
}

TEST_F(UtilityStateTest, ResetReloadsAfterAFailedLoad)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    StartWithKey();
    EXPECT_EQ(0, m_util->ResetEngine());
    ENGINE_INFO noFile = Sm2EngineInfo();
    noFile.szEngineFile[0] = '\0';
    // The refused request also ends the loaded state that the reset above had left.
    EXPECT_EQ(-180, m_util->LoadEngine(&noFile, false));
    EXPECT_FALSE(m_util->IsLoadEngine());
    // The description kept from the last good request loads it again.
    EXPECT_EQ(0, m_util->ResetEngine());
    EXPECT_TRUE(m_util->IsLoadEngine());
    s_dev->RemoveDevice("KEY-1");
    // With the key removed, the kept description is not enough and the reset reports the missing
    // device.
    EXPECT_EQ(TSE_RESULT_NO_DEVICE, m_util->ResetEngine());
}

}  // namespace
}  // namespace skftest
