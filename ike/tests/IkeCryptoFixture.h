// A loaded crypto factory with a file trace, and the openssl tool as the
// independent reference for known answers.
#ifndef IKE_TESTS_IKE_CRYPTO_FIXTURE_H
#define IKE_TESTS_IKE_CRYPTO_FIXTURE_H

#include "app_ike/crypto/crypto.h"

#include "EngineTool.h"
#include "IkeTraceFixture.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

inline std::string ToHex(const void* p, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; i++) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

inline std::string ToHex(const Bytes& b)
{
    return ToHex(b.data(), b.size());
}

inline std::string ToHex(chunk_t c)
{
    return ToHex(c.p_data, c.len);
}

inline Bytes Pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = static_cast<unsigned char>(seed * 31 + i * 7 + (i >> 3));
    }
    return b;
}

inline chunk_t Chunk(Bytes& b)
{
    chunk_t c = {b.empty() ? nullptr : b.data(), static_cast<vkr_u32_t>(b.size())};
    return c;
}

// Lower-case hex digits of the first hex run of at least `min` digits in the text.
inline std::string HexRun(const std::string& text, size_t min = 16)
{
    // Found by position and copied once (a string grown a character at a
    // time and returned draws a false -Warray-bounds from gcc 12 at -O3).
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && isxdigit(static_cast<unsigned char>(text[i]))) continue;
        if (i - start >= min) {
            std::string run = text.substr(start, i - start);
            for (char& ch : run) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            return run;
        }
        start = i + 1;
    }
    return std::string();
}

class IkeCryptoFixture : public IkeTraceFixture {
protected:
    void SetUp() override
    {
        IkeTraceFixture::SetUp();
        ike_debug_set_debug_align(0);
        m_trace = UseFile();
        ASSERT_EQ(0, crypto_init());
        ASSERT_TRUE(crypto_load_plugins());
    }

    void TearDown() override
    {
        crypto_final();
        IkeTraceFixture::TearDown();
    }

    std::string Trace() const { return Read(m_trace); }

    // Writes the bytes to a file in the case's folder and returns its path.
    std::string Input(const Bytes& data, const std::string& name = "in.bin")
    {
        std::string path = m_dir + "/" + name;
        qgtest::WriteFile(path, std::string(data.begin(), data.end()));
        return path;
    }

    std::string Openssl(const std::string& args) { return qgtest::RunOpensslTool(args, ""); }

    std::string m_trace;
};

#endif
