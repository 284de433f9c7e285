// The policy index's per-mask table against a std::map holding the same
// entries: through growth, erasure and keys filed again, every key answers
// as the map does (its head and value kept, erased and never filed keys
// absent, whatever the presence bits say).
#include <gtest/gtest.h>
#include <stdint.h>

#include <map>
#include <string>
#include <utility>

#include "FlatU32Map.h"

namespace flatu32maptest {

struct Head {
    uint16_t lo = 0, hi = 0;
};
using Table = CFlatU32Map<std::string, Head>;
using Model = std::map<uint32_t, std::pair<Head, std::string>>;

// Keys as the index files them: networks in network byte order, so that
// most of a key's low bytes are zero.
uint32_t KeyOf(uint32_t n) { return __builtin_bswap32(n << 8); }

void File(Table& t, Model& m, uint32_t n)
{
    size_t at = t.Get(KeyOf(n));
    Head h{(uint16_t)n, (uint16_t)(n * 7)};
    t.HeadAt(at) = h;
    t.ValueAt(at) = "v" + std::to_string(n);
    m[KeyOf(n)] = {h, t.ValueAt(at)};
}

void ExpectSame(const Table& t, const Model& m, uint32_t upTo, const char* when)
{
    SCOPED_TRACE(when);
    ASSERT_EQ(t.Live(), m.size());
    for (uint32_t n = 0; n < upTo; n++) {
        auto want = m.find(KeyOf(n));
        size_t at = t.Find(KeyOf(n));
        if (want == m.end()) {
            ASSERT_EQ(at, Table::kNone) << n;
            continue;
        }
        ASSERT_NE(at, Table::kNone) << n;
        EXPECT_EQ(t.HeadAt(at).lo, want->second.first.lo) << n;
        EXPECT_EQ(t.HeadAt(at).hi, want->second.first.hi) << n;
        EXPECT_EQ(t.ValueAt(at), want->second.second) << n;
    }
}

TEST(FlatU32MapTest, AnswersAsAnOrderedMapThroughGrowthAndErasure)
{
    Table t;
    Model m;
    const uint32_t kFiled = 3000, kAsked = 4000;
    // Many growths from the first table of 16 slots; keys never filed
    // (kFiled and up) are asked for too.
    for (uint32_t n = 0; n < kFiled; n++) File(t, m, n);
    ExpectSame(t, m, kAsked, "filed");

    // Erased keys keep their slot and presence bit until the table grows.
    for (uint32_t n = 0; n < kFiled; n += 3) {
        t.Erase(KeyOf(n));
        m.erase(KeyOf(n));
    }
    t.Erase(KeyOf(kAsked + 1));  // never filed: nothing happens
    ExpectSame(t, m, kAsked, "every third erased");

    // Filed again: an erased key comes back with what is filed now, not
    // with its old head or value.
    for (uint32_t n = 0; n < 300; n += 3) {
        size_t at = t.Get(KeyOf(n));
        EXPECT_EQ(t.HeadAt(at).lo, 0) << n;
        EXPECT_EQ(t.ValueAt(at), "") << n;
        File(t, m, n);
    }
    ExpectSame(t, m, kAsked, "some filed again");

    // Growth past the erased slots drops them and rebuilds the bits.
    for (uint32_t n = kFiled; n < 3 * kFiled; n++) File(t, m, n);
    ExpectSame(t, m, 4 * kFiled, "grown");
}

}  // namespace flatu32maptest
