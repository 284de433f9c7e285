// Each engine library loaded, tested and unloaded by the openssl tool a
// hundred times in a row (ten under the sanitizers): what OpenSSL frees
// with the engine and what the engine frees itself must not overlap (a
// double free aborts on some runs only, as the heap's state decides).
#include <EngineTool.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include "qg_testing/TestPaths.h"

namespace {

const int kRuns = QG_RELOAD_RUNS;

struct ReloadCase {
    const char* path;
    const char* id;
};

void PrintTo(const ReloadCase& c, std::ostream* os)
{
    *os << c.id;
}

class EngineReload : public testing::TestWithParam<ReloadCase> {};

TEST_P(EngineReload, LoadsAndUnloadsRepeatedly)
{
    const ReloadCase& c = GetParam();
    for (int run = 0; run < kRuns; ++run) {
        int status = -1;
        std::string out =
            qgtest::RunOpensslTool(std::string("engine -t -c -pre SO_PATH:") + c.path + " -pre LOAD dynamic",
                                   QG_TOOL_PRELOAD, &status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << c.id << " run " << run << ": wait status " << status << "\n" << out;
        ASSERT_NE(std::string::npos, out.find(std::string("(") + c.id + ")")) << c.id << " run " << run << "\n" << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineReload,
                         testing::Values(ReloadCase{QG_SKF_ENGINE_PATH, "Tvn234SKFEngine"},
                                         ReloadCase{QG_RSA_ENGINE_PATH, "TvnRsaSKFEngine"},
                                         ReloadCase{QG_P11_ENGINE_PATH, "tvn_234sdengine"}),
                         [](const testing::TestParamInfo<ReloadCase>& info) { return std::string(info.param.id); });

}  // namespace
