// The connection's pool of random bytes: every byte is given out once, a
// take that does not fit what is left draws a fresh pool, oversize takes fail.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <set>
#include <string>

#include "TlcpRecord.h"

using namespace qgtls;

TEST(TlcpRandomPoolTest, BytesAreGivenOutOnceAcrossRefills) {
    CRandomPool pool;
    std::set<std::string> seen;
    // Uneven sizes, so that takes straddle the end of a pool.
    const size_t sizes[] = {32, 16, 16, 48, 7, 16, 100, 16, 30};
    for (int round = 0; round < 40; ++round) {
        for (size_t size : sizes) {
            uint8_t out[CRandomPool::kPoolSize];
            ASSERT_TRUE(pool.Take(out, size));
            std::string chunk(reinterpret_cast<char*>(out), size);
            if (size >= 16) {
                EXPECT_TRUE(seen.insert(chunk).second) << "round " << round << " size " << size;
            }
            EXPECT_NE(chunk, std::string(size, '\0'));
        }
    }
    uint8_t big[CRandomPool::kPoolSize + 1];
    EXPECT_FALSE(pool.Take(big, sizeof(big)));
    EXPECT_TRUE(pool.Take(big, CRandomPool::kPoolSize));
}

namespace {

int g_libcryptoDraws = 0;

int CountedBytes(unsigned char* buf, int num) {
    ++g_libcryptoDraws;
    return RAND_OpenSSL()->bytes(buf, num);
}

int Status() { return 1; }

} // namespace

// The pool draws from the kernel: libcrypto's generator, whose set-up costs
// the first handshake of a process more than a warm handshake, stays unused.
TEST(TlcpRandomPoolTest, DrawsWithoutLibcryptosGenerator) {
    RAND_METHOD counting = {nullptr, CountedBytes, nullptr, nullptr, CountedBytes, Status};
    ASSERT_EQ(RAND_set_rand_method(&counting), 1);
    g_libcryptoDraws = 0;
    bool taken = true;
    {
        CRandomPool pool;
        uint8_t out[48];
        for (int i = 0; i < 20; ++i)
            taken = taken && pool.Take(out, sizeof(out));
    }
    RAND_set_rand_method(nullptr);
    EXPECT_TRUE(taken);
    EXPECT_EQ(g_libcryptoDraws, 0);
}
