// The openssl tool loads the built engine through its dynamic loader.
#include <EngineTool.h>

#include <gtest/gtest.h>
#include "qg_testing/TestPaths.h"

namespace {

TEST(SoftEngineTool, OpensslListsTheEngine)
{
    std::string out = qgtest::TestEngineWithTool(QG_SOFT_ENGINE_PATH, "tvn_softengine", QG_TOOL_PRELOAD);
    EXPECT_NE(std::string::npos, out.find("(tvn_softengine) tvn_softengine")) << out;
    EXPECT_NE(std::string::npos, out.find("[ available ]")) << out;
    EXPECT_NE(std::string::npos, out.find("[rsaEncryption]")) << out;
}

}  // namespace
