// Output of a shell command of a test's set-up or checks (ip, ping), with
// its error output.
#ifndef QG_TESTING_SHELL_H
#define QG_TESTING_SHELL_H

#include <cstdio>
#include <string>

namespace qg_testing {

inline std::string ShellOutput(const std::string& cmd)
{
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    pclose(p);
    return out;
}

}  // namespace qg_testing

#endif
