// Reference lines from the Python scripts beside these tests, and small
// conversions the IKE tests share.
#ifndef IKE_TESTS_IKE_REFERENCE_H
#define IKE_TESTS_IKE_REFERENCE_H

#include <arpa/inet.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>
#include "qg_testing/TestPaths.h"

namespace iketest {

// Output lines of a reference script run with Debian's Python; empty on failure.
inline std::vector<std::string> ReferenceLines(const std::string& script, const std::string& args)
{
    std::vector<std::string> lines;
    std::string cmd = std::string(QG_PYTHON) + " " + IKE_TESTS_DIR + "/" + script + " " + args;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        return lines;
    }
    std::string line;
    int c;
    while ((c = fgetc(pipe)) != EOF) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    if (pclose(pipe) != 0) {
        lines.clear();
    }
    return lines;
}

inline std::vector<std::string> Fields(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string f;
    while (in >> f) {
        out.push_back(f);
    }
    return out;
}

inline std::string Unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string Hex(const void* data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::string out;
    for (size_t i = 0; i < len; i++) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// Raw network-order bytes of an address text; the family follows from a ':'.
inline std::string RawAddress(const std::string& text, int* family = nullptr)
{
    unsigned char buf[16];
    int af = text.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (inet_pton(af, text.c_str(), buf) != 1) {
        return std::string();
    }
    if (family != nullptr) {
        *family = af;
    }
    return std::string(reinterpret_cast<char*>(buf), af == AF_INET ? 4 : 16);
}

}  // namespace iketest

#endif
