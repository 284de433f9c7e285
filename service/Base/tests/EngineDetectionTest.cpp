// SKF-module auto-detection over the real chain: each module is tried by
// resetting the engine onto it, against the software device.
#include "EngineManagement.h"
#include "UtilityFixture.h"

#include <QGConfig.h>

#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>

#include <string>
#include <vector>

namespace {

struct ModuleSpec {
    const char* id;
    const char* lib;
    const char* app;
    const char* cont;
};

// Builds a configuration with one engine and the given modules, in the order given, which is also
// the order detection tries them in. Values go in without escaping, so a quote or backslash in a
// ModuleSpec would break the JSON.
std::string Conf(const std::vector<ModuleSpec>& modules, const char* selected)
{
    std::string list;
    for (const auto& m : modules) {
        if (!list.empty()) list += ",";
        list += std::string(R"({"ModuleID":")") + m.id + R"(","SkfLib":")" + m.lib + R"(","AppName":")" + m.app +
                R"(","ContainerName":")" + m.cont + R"("})";
    }
    return std::string(R"({"defaultSelect":"Tvn234SKFEngine","engineList":[{"EngineID":"Tvn234SKFEngine"}],)") +
           R"("skfModuleConf":{"defaultSelect":")" + selected + R"(","skfModuleList":[)" + list + "]}}";
}

// Reads the shared configuration store, not the manager, so the tests can check that the two
// agree.
QG_SKFModuleInfo Stored()
{
    QG_SKFModuleInfo info;
    GetSkfEngineConfInfo(&info);
    return info;
}

// Counts attempts by the log line written for each module tried. The capture must therefore exist
// before detection starts, and a changed log text would turn the count into 0.
int Tries(const qg_testing::CLogCapture& log)
{
    int n = 0;
    for (const auto& l : log.Lines())
        if (l.second.find("AutoDetectSKFMiddleware  try to detect skf module info") != std::string::npos) ++n;
    return n;
}

class EngineDetectionTest : public skftest::CUtilityTest {
protected:
    CEngineManagement m_mgmt;
    std::vector<std::string> m_saved;

    // The modules configured and the first selected; the engine loaded with it.
    int Configure(const std::vector<ModuleSpec>& modules, const char* selected)
    {
        m_mgmt.SetEngineInfo(std::make_shared<_st_qg_engne_info>(skftest::Sm2EngineInfo()));
        // The second action receives the id of a module to be saved; recording it shows whether
        // detection asked for a save, and for which module.
        m_mgmt.SetConfigActions([] {}, [this](const std::string& id) { m_saved.push_back(id); });
        neb::CJsonObject conf;
        EXPECT_TRUE(conf.Parse(Conf(modules, selected)));
        EXPECT_EQ(0, m_mgmt.ParseEngineConf(conf, false));
        ENGINE_INFO info = skftest::Sm2EngineInfo();
        // Returns the load result, not the parse result. The first test ignores it because its
        // selected library is missing.
        return m_util->LoadEngine(&info, false);
    }
};

TEST_F(EngineDetectionTest, TheFirstModuleThatSeesTheKeyIsSelectedAndSaved)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    AddContainer("KEY-1", "APP", "CONT");
    // The selected module's library is not installed: no key in sight.
    Configure({{"m1", "libabsent.so", "", ""}, {"m2", "libsoftskf.so", "APP", "CONT"}, {"m3", "libsoftskf.so", "APP", "CONT"}},
              "m1");
    ASSERT_EQ(0, m_util->CheckKeyExist());
    qg_testing::CLogCapture log;
    EXPECT_EQ(0, m_mgmt.AutoDetectSKFMiddleware());
    // m1 fails for want of its library and m2 finds the key, which makes two attempts.
    EXPECT_EQ(2, Tries(log));  // m3 is never tried
    EXPECT_STREQ("m2", m_mgmt.GetSKFModule()->strModuleID);
    EXPECT_STREQ("m2", Stored().strModuleID);
    EXPECT_EQ(std::vector<std::string>{"m2"}, m_saved);
    EXPECT_EQ(1, m_util->CheckKeyExist());

    // A key in sight: nothing to detect.
    log.Clear();
    // Returns 0 as well, so only the missing log line tells this early return from a successful
    // detection.
    EXPECT_EQ(0, m_mgmt.AutoDetectSKFMiddleware());
    EXPECT_FALSE(log.Contains("AutoDetectSKFMiddleware begin!"));
}

TEST_F(EngineDetectionTest, AFailedDetectionLeavesThePreviousSettingsInForce)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    AddContainer("KEY-1", "APP", "CONT");
    ASSERT_EQ(0, Configure({{"m1", "libsoftskf.so", "APP", "CONT"},
                            {"m2", "libsoftskf.so", "OTHER", "C2"},
                            {"m3", "libabsent.so", "", ""}},
                           "m1"));
    // With the device gone no module can see a key, so detection has to go through all three and
    // fail.
    ASSERT_EQ(0, s_dev->RemoveDevice("KEY-1"));
    ASSERT_EQ(0, m_util->CheckKeyExist());

    qg_testing::CLogCapture log;
    EXPECT_NE(0, m_mgmt.AutoDetectSKFMiddleware());
    EXPECT_EQ(3, Tries(log));
    EXPECT_TRUE(m_saved.empty());
    // Neither the store nor the engine keeps the last module tried (whose
    // library is missing): the key comes back and the engine sees it.
    EXPECT_STREQ("m1", m_mgmt.GetSKFModule()->strModuleID);
    EXPECT_STREQ("m1", Stored().strModuleID);
    EXPECT_STREQ("libsoftskf.so", Stored().strSKFFileName);
    // Plugs the key back in under the same names, so the settings of m1 fit again.
    AddContainer("KEY-1", "APP", "CONT");
    EXPECT_EQ(1, m_util->CheckKeyExist());
    // The check above tested the engine as detection left it. Resetting and logging in also tests
    // the settings a reset works from: with libabsent.so still in force the login could not
    // succeed.
    EXPECT_EQ(0, m_util->ResetEngine());
    EXPECT_EQ(0, m_util->Login("12345678", 8));
}

TEST_F(EngineDetectionTest, NoSkfEngineNoDetection)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    auto other = std::make_shared<_st_qg_engne_info>(skftest::Sm2EngineInfo());
    // Everything but the engine id stays as in the fixture, so the id alone makes detection answer
    // -1 before trying a module.
    snprintf(other->szEngineID, sizeof(other->szEngineID), "TvnP11Engine");
    m_mgmt.SetEngineInfo(other);
    qg_testing::CLogCapture log;
    EXPECT_EQ(-1, m_mgmt.AutoDetectSKFMiddleware());
    EXPECT_EQ(0, Tries(log));
}

}  // namespace
