// The openssl tool loads the built engine through its dynamic loader.
#include "SkfEngineFixture.h"

#include <cstdio>
#include "qg_testing/TestPaths.h"

namespace skftest {
namespace {

// Returns the openssl tool's output with stderr merged in, so loader errors show up in a failed
// expectation. A failed popen gives an empty string, which neither search in the test can match.
std::string RunTool(const std::string& args)
{
    std::string cmd = "LD_PRELOAD='" + std::string(QG_TOOL_PRELOAD) +
                      "' ASAN_OPTIONS=detect_leaks=0 openssl " + args + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    std::string out;
    if (!f) return out;
    char buf[512];
    while (fgets(buf, sizeof(buf), f)) out += buf;
    pclose(f);
    return out;
}

TEST(SkfEngineTool, OpensslListsTheEngine)
{
    ASSERT_EQ(0, system((std::string("mkdir -p ") + kLibDir).c_str()));
    // The dynamic engine takes these -pre commands in order: path and ID must be set before LOAD
    // acts on them.
    std::string out = RunTool(std::string("engine -t -c -pre SO_PATH:") + QG_SKF_ENGINE_PATH +
                              " -pre ID:Tvn234SKFEngine -pre LOAD dynamic");
    EXPECT_NE(std::string::npos, out.find("(Tvn234SKFEngine) Tvn234SKFEngine")) << out;
    EXPECT_NE(std::string::npos, out.find("[ available ]")) << out;
}

}  // namespace
}  // namespace skftest
