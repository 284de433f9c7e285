// iperf3 and shell helpers of the benchmarks that measure a path through
// network namespaces.
#ifndef BENCH_BENCHIPERF_H
#define BENCH_BENCHIPERF_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qgbench {

// A command's standard output.
inline std::string Out(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline bool Run(const std::string& cmd)
{
    if (system(cmd.c_str()) == 0) return true;
    fprintf(stderr, "failed: %s\n", cmd.c_str());
    return false;
}

// A number after "key": in iperf3's JSON (the last one: the summary).
inline double JsonNumber(const std::string& json, const std::string& key)
{
    size_t at = json.rfind("\"" + key + "\":");
    return at == std::string::npos ? -1 : atof(json.c_str() + at + key.size() + 3);
}

// iperf3 TCP from here to host for seconds: bits per second, -1 on failure.
inline double IperfTcp(const char* host, int seconds)
{
    std::string cmd = std::string("timeout 30 iperf3 -J --connect-timeout 5000 -t ") + std::to_string(seconds) +
                      " -c " + host + " 2>/dev/null";
    std::string json = Out(cmd);
    if (json.find("\"error\"") != std::string::npos) {
        sleep(1);  // a server just started, or still ending the last test
        json = Out(cmd);
    }
    if (json.find("\"error\"") != std::string::npos || json.empty()) {
        fprintf(stderr, "iperf3 to %s: %s\n", host, json.empty() ? "no output" : json.substr(json.find("\"error\"")).c_str());
        return -1;
    }
    return JsonNumber(json, "bits_per_second");
}

}  // namespace qgbench

#endif
