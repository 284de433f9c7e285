// The connection's pool of random bytes: every byte is given out once, a
// take that does not fit what is left draws a fresh pool, oversize takes fail.
#include <gtest/gtest.h>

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
            if (size >= 16)
                EXPECT_TRUE(seen.insert(chunk).second) << "round " << round << " size " << size;
            EXPECT_NE(chunk, std::string(size, '\0'));
        }
    }
    uint8_t big[CRandomPool::kPoolSize + 1];
    EXPECT_FALSE(pool.Take(big, sizeof(big)));
    EXPECT_TRUE(pool.Take(big, CRandomPool::kPoolSize));
}
