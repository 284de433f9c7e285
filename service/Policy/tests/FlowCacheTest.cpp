// The bounded cache of answers per flow: which fields make a flow, that it
// stays within its capacity under a flood of new flows, and that entries it
// drops (evicted, erased, cleared) let go of what they held.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "FlowCache.h"
#include "Policy/tests/PolicyTestKit.h"

using namespace policytest;

namespace flowcachetest {

_stAppNetAddr FlowNumber(uint32_t n, uint16_t port = 80)
{
    uint32_t a = htonl(0x0A000000u + n);
    return _stAppNetAddr(&a, 4, port, 6, 1);
}

// Each row files a base flow with 1 and a second flow with 2. If both are the same flow, the
// second Put overwrites the first, so the base answers 2 and the size is 1; otherwise the base
// keeps 1 and the size is 2.
TEST(FlowCacheTest, FlowsDifferByDestinationPortProtocolPathAndFamily)
{
    const _stAppNetAddr base = Flow("10.0.0.1", 80, 6, 1);
    struct Row {
        const char* name;
        _stAppNetAddr other;
        bool sameFlow;
    };
    const Row rows[] = {
        {"another port", Flow("10.0.0.1", 81, 6, 1), false},
        {"another protocol", Flow("10.0.0.1", 80, 17, 1), false},
        {"another asking path", Flow("10.0.0.1", 80, 6, 3), false},
        {"another address", Flow("10.0.0.2", 80, 6, 1), false},
        // 0a00:0001:: starts with the bytes of 10.0.0.1.
        {"IPv6 sharing the IPv4 bytes", Flow("a00:1::", 80, 6, 1), false},
        {"another source", Flow("10.0.0.1", 80, 6, 1, "192.0.2.9", 4000), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new cache for each row, so the size counts only that row's two flows.
        CFlowCache<int> cache(64);
        cache.Put(base, 1);
        cache.Put(row.other, 2);
        ASSERT_NE(cache.Find(base), nullptr);
        EXPECT_EQ(*cache.Find(base), row.sameFlow ? 2 : 1);
        EXPECT_EQ(cache.Size(), row.sameFlow ? 1u : 2u);
    }

    // IPv6 destinations by all sixteen bytes.
    CFlowCache<int> v6(64);
    // The two addresses differ in their last byte alone, so a key made from fewer bytes would
    // wrongly find the second one.
    v6.Put(Flow("2001:db8::1", 443, 6, 1), 1);
    EXPECT_EQ(v6.Find(Flow("2001:db8::2", 443, 6, 1)), nullptr);
    EXPECT_NE(v6.Find(Flow("2001:db8::1", 443, 6, 1)), nullptr);
}

// 5000 flows go through 64 places. The bound is checked after every Put, not just at the end, so a
// passing overshoot would fail too.
TEST(FlowCacheTest, AFloodOfNewFlowsStaysWithinTheCapacity)
{
    CFlowCache<uint32_t> cache(64);
    EXPECT_EQ(cache.Capacity(), 64u);
    for (uint32_t n = 0; n < 5000; n++) {
        cache.Put(FlowNumber(n), n);
        // The newest flow is always there, with its own value.
        const uint32_t* v = cache.Find(FlowNumber(n));
        ASSERT_NE(v, nullptr) << n;
        ASSERT_EQ(*v, n);
        ASSERT_LE(cache.Size(), cache.Capacity());
    }
    // The count agrees with what answers.
    size_t present = 0;
    for (uint32_t n = 0; n < 5000; n++) {
        const uint32_t* v = cache.Find(FlowNumber(n));
        if (v == nullptr) continue;
        EXPECT_EQ(*v, n);
        present++;
    }
    EXPECT_EQ(present, cache.Size());
    EXPECT_EQ(present, cache.Capacity()) << "a flood fills every set";
}

// The use count shows whether the cache still holds the value: 2 while it is filed (the local
// pointer and the cache's copy), 1 once it is dropped. An entry merely marked as gone would keep
// the count at 2.
TEST(FlowCacheTest, DroppedEntriesLetGoOfTheirValues)
{
    auto held = std::make_shared<int>(7);
    struct Row {
        const char* name;
        void (*drop)(CFlowCache<std::shared_ptr<int>>&);
    };
    const Row rows[] = {
        {"erased", [](CFlowCache<std::shared_ptr<int>>& c) { c.Erase(FlowNumber(1)); }},
        {"erased by value", [](CFlowCache<std::shared_ptr<int>>& c) {
             // The pointer is tested before it is read, so an empty one does not match and is not
             // dereferenced.
             c.EraseIf([](const std::shared_ptr<int>& v) { return v && *v == 7; });
         }},
        {"cleared", [](CFlowCache<std::shared_ptr<int>>& c) { c.Clear(); }},
        {"evicted by new flows", [](CFlowCache<std::shared_ptr<int>>& c) {
             // 300 new flows against 16 places push flow 1 out without naming it.
             for (uint32_t n = 100; n < 400; n++) c.Put(FlowNumber(n), std::make_shared<int>(0));
         }},
        {"replaced", [](CFlowCache<std::shared_ptr<int>>& c) { c.Put(FlowNumber(1), std::make_shared<int>(0)); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CFlowCache<std::shared_ptr<int>> cache(16);
        cache.Put(FlowNumber(1), held);
        cache.Put(FlowNumber(2), std::make_shared<int>(8));
        EXPECT_EQ(held.use_count(), 2);
        row.drop(cache);
        EXPECT_EQ(held.use_count(), 1);
        // After a replacement the flow is still found, but with the new pointer; after the other
        // drops it is absent. Both are accepted, the old value is not.
        EXPECT_TRUE(cache.Find(FlowNumber(1)) == nullptr || *cache.Find(FlowNumber(1)) != held);
    }
}

// The capacity is far above the 100 flows, and the size check after filling makes sure that no
// eviction has removed one before EraseIf runs.
TEST(FlowCacheTest, EraseIfKeepsTheOthers)
{
    CFlowCache<uint32_t> cache(1024);
    for (uint32_t n = 0; n < 100; n++) cache.Put(FlowNumber(n, 443), n);
    ASSERT_EQ(cache.Size(), 100u);
    // The values equal the flow numbers, so this removes the 50 odd flows and the loop below can
    // tell from n which should remain.
    cache.EraseIf([](uint32_t v) { return v % 2 == 1; });
    EXPECT_EQ(cache.Size(), 50u);
    for (uint32_t n = 0; n < 100; n++) {
        const uint32_t* v = cache.Find(FlowNumber(n, 443));
        if (n % 2) {
            EXPECT_EQ(v, nullptr) << n;
        } else {
            ASSERT_NE(v, nullptr) << n;
            EXPECT_EQ(*v, n);
        }
    }
    cache.Erase(FlowNumber(0, 443));
    cache.Erase(FlowNumber(1, 443));  // already gone: nothing changes
    // 50 less flow 0; flow 1 was odd and went with EraseIf, so its second removal must not lower
    // the count.
    EXPECT_EQ(cache.Size(), 49u);
    // Freed slots take new flows.
    cache.Put(FlowNumber(1, 443), 1);
    EXPECT_EQ(cache.Size(), 50u);
}

}  // namespace flowcachetest
