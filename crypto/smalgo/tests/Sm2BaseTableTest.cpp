// The generator tables built into the library against the same tables
// computed now, the checked-in source against what the generator writes of
// them, and a few of their entries against OpenSSL's arithmetic.
#include "Ec.h"
#include "Sm2BaseTableSource.h"
#include "Sm2Curve.h"
#include "TestBytes.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "qg_testing/TestPaths.h"

using namespace smalgo;
using namespace testbytes;

namespace {

// Index of the first point where two tables differ, or -1.
int FirstDifference(const Aff* a, const Aff* b, int count)
{
    for (int i = 0; i < count; ++i)
        if (memcmp(&a[i], &b[i], sizeof(Aff)) != 0) return i;
    return -1;
}

// The C++ source the generator writes of these tables.
std::string GeneratedSource(const std::vector<Aff>& base, const std::vector<Aff>& odd)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (out == nullptr) return std::string();
    bool ok = WriteSm2BaseTableSource(out, base.data(), odd.data());
    fclose(out);
    std::string s = ok ? std::string(text, size) : std::string();
    free(text);
    return s;
}

std::string CheckedInSource()
{
    std::ifstream in(std::string(QG_SOURCE_DIR) + "/crypto/smalgo/src/Sm2BaseTableData.cpp", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The first line where two texts differ (1-based), or 0 when they are equal.
int FirstDifferentLine(const std::string& a, const std::string& b)
{
    if (a == b) return 0;
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return 1 + (int)std::count(a.begin(), a.begin() + (long)i, '\n');
}

// Plain big-endian coordinates of a Montgomery-form table point.
std::string PlainHex(const Aff& p, const Curve& c)
{
    Fe x, y;
    FromMont(x, p.x, c.p);
    FromMont(y, p.y, c.p);
    unsigned char out[64];
    FeToBytes(out, x);
    FeToBytes(out + 32, y);
    return ToHex(out, sizeof(out));
}

// k * G by OpenSSL, as big-endian x || y.
std::string OpensslMultiple(const BIGNUM* k)
{
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT* r = EC_POINT_new(g);
    BIGNUM *x = BN_new(), *y = BN_new();
    EC_POINT_mul(g, r, k, nullptr, nullptr, nullptr);
    EC_POINT_get_affine_coordinates(g, r, x, y, nullptr);
    unsigned char out[64];
    BN_bn2binpad(x, out, 32);
    BN_bn2binpad(y, out + 32, 32);
    BN_free(x);
    BN_free(y);
    EC_POINT_free(r);
    EC_GROUP_free(g);
    return ToHex(out, sizeof(out));
}

}  // namespace

// Computed by the curve's own field and by the generic one: the built-in
// data must not depend on which arithmetic the computing machine had, and
// the checked-in source must be the generator's text of it (else: build the
// target smalgo_regenerate_base_table).
TEST(Sm2BaseTable, EqualsTheTablesComputedAtRunTime)
{
    const std::string checkedIn = CheckedInSource();
    ASSERT_FALSE(checkedIn.empty());
    const Curve& builtIn = Sm2StandardCurve();
    ASSERT_NE(builtIn.baseTable, nullptr);
    ASSERT_NE(builtIn.oddTable, nullptr);
    struct Case {
        const char* field;
        bool sm2Prime;
    } cases[] = {{"SM2 field", true}, {"generic field", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.field);
        Curve c;
        CurveOfParameters(StandardParameters(), c);
        ASSERT_TRUE(c.sm2Prime);
        c.sm2Prime = k.sm2Prime;
        std::vector<Aff> base(kBaseWindows * kBaseEntries), odd(kOddEntries);
        BuildBaseTable(base.data(), c);
        BuildOddTable(odd.data(), c);
        EXPECT_EQ(FirstDifference(builtIn.baseTable, base.data(), (int)base.size()), -1);
        EXPECT_EQ(FirstDifference(builtIn.oddTable, odd.data(), (int)odd.size()), -1);
        EXPECT_EQ(FirstDifferentLine(GeneratedSource(base, odd), checkedIn), 0);
    }
}

// Entry [64 i + j] is (j + 1) * 2^(7 i) * G; odd entry j is (2 j + 1) * G.
TEST(Sm2BaseTable, EntriesAreTheMultiplesOpensslComputes)
{
    const Curve& c = Sm2StandardCurve();
    struct Case {
        int window, entry;  // window -1: the odd multiples
    } cases[] = {{0, 0}, {0, kBaseEntries - 1}, {1, 0}, {18, 37}, {kBaseWindows - 1, 0},
                 {kBaseWindows - 1, kBaseEntries - 1}, {-1, 0}, {-1, 1}, {-1, kOddEntries - 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "window " << k.window << " entry " << k.entry);
        BIGNUM* m = BN_new();
        const Aff* point;
        if (k.window < 0) {
            BN_set_word(m, 2 * k.entry + 1);
            point = &c.oddTable[k.entry];
        } else {
            BN_set_word(m, k.entry + 1);
            BN_lshift(m, m, kBaseBits * k.window);
            point = &c.baseTable[kBaseEntries * k.window + k.entry];
        }
        EXPECT_EQ(PlainHex(*point, c), OpensslMultiple(m));
        BN_free(m);
    }
}

// A process's first multiples of G go without the base table (bringing it in
// costs more than it saves on one or two), the later ones through it: every
// one is OpenSSL's k * G. No other test here multiplies G on the built-in
// curve, so the first pass takes the path without the table.
TEST(Sm2BaseTable, MultiplesOfGAreTheSameWithoutAndThroughTheTable)
{
    const Curve& c = Sm2StandardCurve();
    const char* scalars[] = {
        "0000000000000000000000000000000000000000000000000000000000000001",
        "0000000000000000000000000000000000000000000000000000000000000002",
        "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122",  // n - 1
        "8000000000000000000000000000000000000000000000000000000000000000",
        "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8",
    };
    for (int pass = 0; pass < 3; ++pass) {
        for (const char* hex : scalars) {
            SCOPED_TRACE(testing::Message() << "pass " << pass << " k " << hex);
            Bytes k = Hex(hex);
            Fe scalar;
            FeFromBytes(scalar, k.data());
            Jac r;
            ScalarMulBase(r, scalar, c);
            Fe x, y;
            ASSERT_TRUE(ToAffine(x, y, r, c));
            unsigned char out[64];
            FeToBytes(out, x);
            FeToBytes(out + 32, y);
            BIGNUM* m = BN_bin2bn(k.data(), (int)k.size(), nullptr);
            EXPECT_EQ(ToHex(out, sizeof(out)), OpensslMultiple(m));
            BN_free(m);
        }
    }
}

// Many multiples of G at once (key pairs and signing nonces are made so):
// every lane is OpenSSL's k * G, below the lane count where the additions
// turn affine, at it, and at the most lanes, on the SM2 field and on the
// generic one. The edge scalars sit in every batch: 1, 2, n - 2, n - 1,
// n + 1 (its last window's addition wraps round the group order), 2^255.
TEST(Sm2BaseTable, BatchesOfMultiplesOfGAreOpensslsMultiples)
{
    const char* edges[] = {
        "0000000000000000000000000000000000000000000000000000000000000001",
        "0000000000000000000000000000000000000000000000000000000000000002",
        "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54121",  // n - 2
        "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122",  // n - 1
        "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54124",  // n + 1
        "8000000000000000000000000000000000000000000000000000000000000000",
    };
    const int kEdges = (int)(sizeof(edges) / sizeof(edges[0]));
    srand(89);
    for (bool sm2Prime : {true, false}) {
        Curve c = Sm2StandardCurve();
        c.sm2Prime = sm2Prime;
        for (int lanes : {kEdges, kAffineMinLanes, 37, kAffineLanes}) {
            SCOPED_TRACE(testing::Message() << (sm2Prime ? "SM2 field, " : "generic field, ") << lanes << " lanes");
            std::vector<Bytes> k;
            for (int j = 0; j < lanes; ++j) {
                if (j < kEdges) {
                    k.push_back(Hex(edges[j]));
                    continue;
                }
                Bytes b(32);
                for (auto& v : b) v = (unsigned char)rand();
                b[0] &= 0x7F;
                k.push_back(b);
            }
            std::vector<Fe> scalars(k.size());
            for (size_t j = 0; j < k.size(); ++j) FeFromBytes(scalars[j], k[j].data());
            std::vector<Aff> out(k.size());
            ASSERT_TRUE(ScalarMulBaseBatch(out.data(), scalars.data(), lanes, c));
            for (int j = 0; j < lanes; ++j) {
                SCOPED_TRACE(testing::Message() << "lane " << j);
                unsigned char xy[64];
                FeToBytes(xy, out[j].x);
                FeToBytes(xy + 32, out[j].y);
                BIGNUM* m = BN_bin2bn(k[j].data(), 32, nullptr);
                EXPECT_EQ(ToHex(xy, sizeof(xy)), OpensslMultiple(m));
                BN_free(m);
            }
        }
    }
}

// A lane whose multiple is the point at infinity (0, or n, whose last
// addition meets its own negative) fails the whole batch, whatever the
// number of lanes.
TEST(Sm2BaseTable, BatchWithAMultipleAtInfinityFails)
{
    const Curve& c = Sm2StandardCurve();
    const char* infinite[] = {"0000000000000000000000000000000000000000000000000000000000000000",
                              "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123"};
    for (const char* hex : infinite) {
        for (int lanes : {1, kAffineMinLanes, kAffineLanes}) {
            SCOPED_TRACE(testing::Message() << hex << ", " << lanes << " lanes");
            std::vector<Fe> scalars((size_t)lanes, Fe{{7, 0, 0, 0}});
            FeFromBytes(scalars[(size_t)lanes / 2], Hex(hex).data());
            std::vector<Aff> out((size_t)lanes);
            EXPECT_FALSE(ScalarMulBaseBatch(out.data(), scalars.data(), lanes, c));
        }
    }
}
