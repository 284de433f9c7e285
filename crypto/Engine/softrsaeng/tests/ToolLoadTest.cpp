// The openssl tool loads the built engine through its dynamic loader.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(SoftEngineTool, OpensslListsTheEngine)
{
    std::string cmd = "LD_PRELOAD='" + std::string(QG_TOOL_PRELOAD) +
                      "' ASAN_OPTIONS=detect_leaks=0 openssl engine -t -c -pre SO_PATH:" QG_SOFT_ENGINE_PATH
                      " -pre ID:tvn_softengine -pre LOAD dynamic 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, f);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof(buf), f)) out += buf;
    pclose(f);
    EXPECT_NE(std::string::npos, out.find("(tvn_softengine) tvn_softengine")) << out;
    EXPECT_NE(std::string::npos, out.find("[ available ]")) << out;
    EXPECT_NE(std::string::npos, out.find("[rsaEncryption]")) << out;
}

}  // namespace
