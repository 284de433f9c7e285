// Chained hash tables, the string hashes and the factory registry.
#include "pal/vkr_factory.h"
#include "pal/vkr_hash.h"
#include "pal/vkr_mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Tests the chained hash table, the string hashes and a registry that builds named products on
// demand. The table tests follow entries through adding, growth, replacement, walking and
// deletion, with ops that decide whether keys and data are copied and freed. Callbacks report
// through global counters, which outlive a test, so tests that read a counter from zero reset it
// first. The hash functions are compared with formulas worked out again here, and the registry is
// driven through its construct, destroy and print callbacks.
std::string Key(int i)
{
    return "key" + std::to_string(i);
}

TEST(PalHash, GrowsFourfoldAtTheTwentySecondKeyOfTenBuckets)
{
    // A requested size of 0 selects the default of 10 buckets.
    vkr_hash_t* table = vkr_hash_new(0, nullptr);
    ASSERT_EQ(10u, vkr_hash_get_size(table));
    for (int i = 0; i < 21; ++i) {
        ASSERT_NE(nullptr, vkr_hash_add(table, Key(i).c_str(), nullptr));
    }
    EXPECT_EQ(10u, vkr_hash_get_size(table)) << "20 > 2 x 10 is false at the 21st key";
    // The load is tested before inserting: 21 stored keys > 2 x 10, so the table grows to 4 x 10 =
    // 40 buckets and then takes the 22nd key.
    vkr_hash_add(table, Key(21).c_str(), nullptr);
    EXPECT_EQ(40u, vkr_hash_get_size(table));
    EXPECT_EQ(22u, vkr_hash_get_nelem(table));
    for (int i = 0; i < 22; ++i) {
        vkr_hash_iter_t* e = vkr_hash_lookup(table, Key(i).c_str());
        ASSERT_NE(nullptr, e) << Key(i);
        // Both sides are reduced modulo the new bucket count, so bucket numbers are compared.
        EXPECT_EQ(e->hkey % 40, vkr_hash_hash_string(Key(i).c_str()) % 40) << "moved to its new bucket";
    }
    vkr_hash_delete(table);
}

TEST(PalHash, DefaultOpsCopyKeysAndReplaceData)
{
    vkr_hash_t* table = vkr_hash_new(5, nullptr);
    char key[] = "name";
    int a = 1, b = 2;
    vkr_hash_iter_t* first = vkr_hash_add(table, key, &a);
    ASSERT_NE(nullptr, first);
    EXPECT_NE(static_cast<void*>(key), first->p_key) << "the table keeps its own copy";
    // Overwrites the caller's array in place. Had the table kept that pointer, its stored key
    // would now read "nope" as well.
    strcpy(key, "nope");
    EXPECT_EQ(nullptr, vkr_hash_lookup(table, "nope"));
    vkr_hash_iter_t* second = vkr_hash_add(table, "name", &b);
    EXPECT_EQ(first, second);
    // Without ops the data pointer itself is stored, not a copy, so the caller must keep b alive.
    EXPECT_EQ(&b, second->p_data);
    EXPECT_EQ(1u, vkr_hash_get_nelem(table));
    vkr_hash_del(table, "name");
    EXPECT_EQ(0u, vkr_hash_get_nelem(table));
    // Deleting an absent key is harmless.
    vkr_hash_del(table, "absent");
    EXPECT_EQ(nullptr, vkr_hash_lookup(table, nullptr));
    EXPECT_EQ(nullptr, vkr_hash_lookadd(nullptr, "x"));
    vkr_hash_delete(table);
}

int g_freed;
void CountFree(void* p)
{
    ++g_freed;
    vkr_free(p);
}
// The copy comes from vkr_malloc because CountFree gives it back with vkr_free.
void* DupInt(const void* p)
{
    int* copy = static_cast<int*>(vkr_malloc(sizeof(int)));
    *copy = *static_cast<const int*>(p);
    return copy;
}

TEST(PalHash, OwnedDataIsFreedOnReplaceDeleteAndClear)
{
    // The last pair copies and frees data. The middle pair stays null; the keys in this test are
    // literals that outlive the table.
    static const vkr_hash_ops_t ops = {
        vkr_hash_hash_string, [](const void* a, const void* b) { return (vkr_i32_t)strcmp((const char*)a, (const char*)b); },
        nullptr,              nullptr,
        DupInt,               CountFree,
    };
    g_freed = 0;
    vkr_hash_t* table = vkr_hash_new(4, &ops);
    int v = 5;
    vkr_hash_add(table, "a", &v);
    vkr_hash_add(table, "a", &v);
    EXPECT_EQ(1, g_freed) << "replacing frees the old copy";
    vkr_hash_add(table, "b", &v);
    vkr_hash_add(table, "c", &v);
    vkr_hash_del(table, "b");
    EXPECT_EQ(2, g_freed);
    vkr_hash_clear(table);
    // Two frees so far, plus the copies under "a" and "c", make 4.
    EXPECT_EQ(4, g_freed);
    EXPECT_EQ(0u, vkr_hash_get_nelem(table));
    vkr_hash_delete(table);
}

// Passed as the user pointer, since a plain function callback has no other way to reach the table
// and the record. A multiset keeps duplicates, so a second visit to a key would show.
struct ForeachState {
    vkr_hash_t* table;
    std::multiset<std::string> seen;
};

vkr_u32_t DeleteWhileVisiting(void* key, void* data, void* user)
{
    auto* s = static_cast<ForeachState*>(user);
    // Copy the key before deleting: it points at the table's own copy, which goes away with the
    // entry.
    s->seen.insert(static_cast<char*>(key));
    vkr_hash_del(s->table, key);
    // Zero lets the walk go on.
    return 0;
}

TEST(PalHash, ForeachMayDeleteTheVisitedEntry)
{
    vkr_hash_t* table = vkr_hash_new(3, nullptr);  // small: long chains
    for (int i = 0; i < 30; ++i) {
        vkr_hash_add(table, Key(i).c_str(), nullptr);
    }
    ForeachState s{table, {}};
    vkr_hash_foreach(table, &DeleteWhileVisiting, &s);
    EXPECT_EQ(30u, s.seen.size());
    EXPECT_EQ(30u, std::set<std::string>(s.seen.begin(), s.seen.end()).size()) << "each visited once";
    EXPECT_EQ(0u, vkr_hash_get_nelem(table));
    vkr_hash_delete(table);
}

TEST(PalHash, IterationForwardAndBackwardAcrossBuckets)
{
    // Keys chosen by bucket: with 10 buckets, "a" (97) is bucket 7, "b" 8, "d" 0, "e" 1.
    vkr_hash_t* table = vkr_hash_new(10, nullptr);
    for (const char* k : {"d", "n", "e", "a"}) {  // "n" (110) shares bucket 0 with "d"
        vkr_hash_add(table, k, nullptr);
    }
    std::vector<std::string> forward;
    for (vkr_hash_iter_t* e = vkr_hash_begin(table); e != vkr_hash_end(table); e = vkr_hash_iter_next(e)) {
        forward.push_back(static_cast<char*>(e->p_key));
    }
    // New entries go to the front of their chain, so "n" (110) comes before "d" (100) in bucket 0;
    // buckets 1 and 7 follow.
    EXPECT_EQ((std::vector<std::string>{"n", "d", "e", "a"}), forward) << "buckets by index, newest first";
    vkr_hash_iter_t* e_entry = vkr_hash_lookup(table, "e");
    // Stepping back from the first entry of bucket 1 has to cross into the previous used bucket
    // and find the end of its chain.
    vkr_hash_iter_t* prev = vkr_hash_iter_prev(e_entry);
    ASSERT_NE(nullptr, prev);
    EXPECT_STREQ("d", static_cast<char*>(prev->p_key)) << "the last entry of bucket 0";
    EXPECT_EQ(nullptr, vkr_hash_iter_prev(vkr_hash_begin(table)));
    vkr_hash_delete(table);
}

TEST(PalHash, StringHashesFollowTheirFormulas)
{
    // The last byte is above 0x7F, so a hash that read signed characters would add -60 instead of
    // 196 and fail.
    const char* text = "IKE\xC4";
    const unsigned char* u = reinterpret_cast<const unsigned char*>(text);
    // Unsigned 32-bit arithmetic wraps, as the formulas need. The values set here are the seeds; a
    // is the one multiplier that changes after each character.
    uint32_t h31 = 0, sdbm = 0, bkdr = 0, djb = 5381, rs = 0, a = 63689, js = 1315423911u;
    for (int i = 0; i < 4; ++i) {
        h31 = h31 * 31 + u[i];
        sdbm = u[i] + (sdbm << 6) + (sdbm << 16) - sdbm;
        bkdr = bkdr * 131 + u[i];
        djb = djb * 33 + u[i];
        rs = rs * a + u[i];
        a *= 378551;
        js ^= (js << 5) + u[i] + (js >> 2);
    }
    EXPECT_EQ(h31, vkr_hash_hash_string(text));
    // This hash and the four below drop the top bit, while the first one keeps all 32.
    EXPECT_EQ(sdbm & 0x7FFFFFFF, vkr_sdbm_hash_string(text));
    EXPECT_EQ(bkdr & 0x7FFFFFFF, vkr_bkdr_hash_string(text));
    EXPECT_EQ(djb & 0x7FFFFFFF, vkr_djb_hash_string(text));
    EXPECT_EQ(rs & 0x7FFFFFFF, vkr_rs_hash_string(text));
    EXPECT_EQ(js & 0x7FFFFFFF, vkr_js_hash_string(text));
    // The shifting hashes differ once the high nibble fills: nine characters do it.
    const char* longer = "abcdefghi";
    EXPECT_LE(vkr_pjw_hash_string(longer), 0x0FFFFFFFu);
    EXPECT_LE(vkr_elf_hash_string(longer), 0x0FFFFFFFu);
    EXPECT_EQ(0u, vkr_ap_hash_string(""));
    // 'a' gives 0x61. The odd step then takes ~(0x30800 ^ 0x62 ^ 0x3) = 0xFFFCF79E, and XOR with
    // 0x61 gives 0xFFFCF7FF; without the top bit that is 0x7FFCF7FF.
    EXPECT_EQ(0x7FFCF7FFu, vkr_ap_hash_string("ab")) << "even step, then the complemented odd step";
}

// A product: its name pointer first, as the registry requires.
struct Product {
    char* p_name;
    int serial;
};
int g_constructed, g_destroyed;

void* NewProduct(const vkr_i8_t* name)
{
    // Stands in for a constructor that fails; it returns before the counter moves.
    if (strcmp(name, "refused") == 0) {
        return nullptr;
    }
    auto* p = static_cast<Product*>(vkr_calloc(1, sizeof(Product)));
    p->p_name = vkr_strdup(name);
    // The serial comes from the running count, so a rebuilt product can be told from the first
    // one.
    p->serial = ++g_constructed;
    return p;
}

void DeleteProduct(void* p)
{
    ++g_destroyed;
    // The name goes first, because its pointer is stored inside the product.
    vkr_free(static_cast<Product*>(p)->p_name);
    vkr_free(p);
}

void PrintProduct(void* p, FILE* stream)
{
    fprintf(stream, "<%s>", static_cast<Product*>(p)->p_name);
}

const vkr_factory_ops_t kOps = {NewProduct, DeleteProduct, PrintProduct};

TEST(PalFactory, GetConstructsOnceAndDestroyForgets)
{
    g_constructed = g_destroyed = 0;
    vkr_factory_t* f = vkr_factory_new("products", &kOps);
    ASSERT_NE(nullptr, f);
    auto* a = static_cast<Product*>(vkr_factory_product_get(f, "a"));
    EXPECT_EQ(a, vkr_factory_product_get(f, "a"));
    EXPECT_EQ(1, g_constructed);
    EXPECT_EQ(nullptr, vkr_factory_product_get_only(f, "b"));
    EXPECT_FALSE(vkr_factory_product_exist(f, "b"));
    EXPECT_EQ(1, g_constructed) << "looking does not construct";
    EXPECT_EQ(nullptr, vkr_factory_product_get(f, "refused"));
    // A failed construction leaves no entry behind.
    EXPECT_FALSE(vkr_factory_product_exist(f, "refused"));

    vkr_factory_product_destroy(f, "unknown");
    EXPECT_EQ(0, g_destroyed);
    vkr_factory_product_destroy(f, "a");
    EXPECT_EQ(1, g_destroyed);
    auto* again = static_cast<Product*>(vkr_factory_product_get(f, "a"));
    EXPECT_EQ(2, again->serial) << "a destroyed product is built anew";

    vkr_factory_product_get(f, "b");
    vkr_factory_product_get(f, "c");
    void* items[1] = {nullptr};
    // The result is the total number of products, 3, although the array has room for one and only
    // that many may be stored.
    EXPECT_EQ(3, vkr_factory_list(f, items, 1));
    EXPECT_NE(nullptr, items[0]);
    EXPECT_EQ(-1, vkr_factory_list(f, items, 0));
    EXPECT_EQ(-1, vkr_factory_list(f, nullptr, 1));

    char* text = nullptr;
    size_t len = 0;
    FILE* stream = open_memstream(&text, &len);
    vkr_factory_product_print(f, "b", stream);
    // The text and its length are sure to be up to date only after a flush or close, so close
    // before reading. The buffer comes from the C library and is released with free.
    fclose(stream);
    EXPECT_STREQ("<b>", text);
    free(text);

    vkr_factory_delete(f);
    // One destroyed by name earlier, plus a, b and c.
    EXPECT_EQ(4, g_destroyed) << "deleting the registry destroys the three products";
    EXPECT_EQ(nullptr, vkr_factory_new(nullptr, &kOps));
    EXPECT_EQ(nullptr, vkr_factory_new("x", nullptr));
}

TEST(PalFactory, RegistryWithoutDestructorLeavesProductsAlive)
{
    static const vkr_factory_ops_t noDelete = {NewProduct, nullptr, nullptr};
    g_destroyed = 0;
    vkr_factory_t* f = vkr_factory_new("keep", &noDelete);
    auto* p = static_cast<Product*>(vkr_factory_product_get(f, "kept"));
    vkr_factory_delete(f);
    EXPECT_EQ(0, g_destroyed);
    EXPECT_STREQ("kept", p->p_name) << "still alive after the registry went";
    // With no destructor in the ops, the product is left to the caller, who must release it.
    DeleteProduct(p);
}

}  // namespace
