// Runs the openssl tool (not built with the sanitizers: their runtime is
// preloaded for it, for the engine it loads) and returns what it printed.
#ifndef QG_TESTING_ENGINETOOL_H
#define QG_TESTING_ENGINETOOL_H

#include <cstdio>
#include <string>

namespace qgtest {

// `status` (when given) receives the wait status: a crash shows there.
inline std::string RunOpensslTool(const std::string& args, const std::string& preload, int* status = nullptr)
{
    std::string cmd = "LD_PRELOAD='" + preload + "' ASAN_OPTIONS=detect_leaks=0 openssl " + args + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    std::string out;
    if (!f) return out;
    char buf[512];
    while (fgets(buf, sizeof(buf), f)) out += buf;
    int rc = pclose(f);
    if (status) *status = rc;
    return out;
}

// "engine -t -c" of an engine library loaded by file and id.
inline std::string TestEngineWithTool(const std::string& soPath, const std::string& id, const std::string& preload)
{
    return RunOpensslTool("engine -t -c -pre SO_PATH:" + soPath + " -pre ID:" + id + " -pre LOAD dynamic", preload);
}

}  // namespace qgtest

#endif
