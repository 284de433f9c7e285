// Hex and random byte helpers of the tests.
#ifndef SMALGO_TESTS_TESTBYTES_H
#define SMALGO_TESTS_TESTBYTES_H

#include <random>
#include <string>
#include <vector>

namespace testbytes {

typedef std::vector<unsigned char> Bytes;

inline Bytes Hex(const std::string& hex)
{
    Bytes out;
    // Takes two digits at a time and drops an odd one at the end: "abc" gives the single byte
    // 0xab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((unsigned char)std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

inline std::string ToHex(const unsigned char* p, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // The high half comes first, so 0x3f becomes "3f" and Hex reads it back.
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

inline Bytes Random(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    // Uses the low byte of one generator step per byte, so changing a length also changes the
    // random values drawn after it.
    for (auto& c : b) c = (unsigned char)rng();
    return b;
}

}  // namespace testbytes

#endif
