// Fixture base for tests that use the fixed configuration folder: they run
// in a private mount namespace with an empty tmpfs at the installation root.
#ifndef CONFIG_TESTS_CONFIGSANDBOX_H
#define CONFIG_TESTS_CONFIGSANDBOX_H

#include <gtest/gtest.h>
#include <qg_testing/Sandbox.h>

#include <string>

#include "ConfigHooks.h"
#include "TestFiles.h"

namespace cfgtest {

const char kEtc[] = "/opt/velmar/etc/";
const char kConfFile[] = "/opt/velmar/etc/qg_config.json";

inline std::string Etc(const std::string& name)
{
    return kEtc + name;
}

class ConfigSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        QG_REQUIRE_MOUNT_SANDBOX();
        // Nothing an earlier case left (a script that waits for its case,
        // say) is found by the next.
        ASSERT_EQ(0, RunShell("mkdir -p /opt/velmar/etc /opt/velmar/bin && rm -rf /opt/velmar/etc/* /opt/velmar/bin/*"));
        ConfigHooks() = CConfigHooks();
    }
    void TearDown() override { ConfigHooks() = CConfigHooks(); }
};

}  // namespace cfgtest

#endif
