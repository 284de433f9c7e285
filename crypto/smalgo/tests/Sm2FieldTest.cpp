// The SM2 prime's own field arithmetic, in its portable form, the form this
// machine builds and the one the curve code runs on (assembly on x86-64, the
// built form elsewhere), against OpenSSL's big numbers, on edge values and
// random ones.
#include <EcField.h>
#include <EcLookup.h>
#include <EcOps.h>
#include <Sm2Field.h>

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <random>
#include <vector>

using namespace smalgo;

namespace {

const char* kP = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF";

struct Bn {
    BIGNUM* b = BN_new();
    ~Bn() { BN_free(b); }
    Bn() = default;
    Bn(const Bn&) = delete;
    Bn& operator=(const Bn&) = delete;
};

void ToBn(BIGNUM* r, const Fe& a)
{
    unsigned char be[32];
    FeToBytes(be, a);
    BN_bin2bn(be, 32, r);
}

Fe FromBn(const BIGNUM* a)
{
    unsigned char be[32];
    BN_bn2binpad(a, be, 32);
    Fe r;
    FeFromBytes(r, be);
    return r;
}

// What each operation must give, from OpenSSL (Montgomery factor R = 2^256).
struct Reference {
    Bn p, rInv, two;
    BN_CTX* ctx = BN_CTX_new();
    Reference()
    {
        BN_hex2bn(&p.b, kP);
        Bn r;
        BN_set_bit(r.b, 256);
        BN_mod_inverse(rInv.b, r.b, p.b, ctx);
        BN_set_word(two.b, 2);
    }
    ~Reference() { BN_CTX_free(ctx); }

    Fe Mont(const Fe& a, const Fe& b)
    {
        Bn x, y, t;
        ToBn(x.b, a);
        ToBn(y.b, b);
        BN_mod_mul(t.b, x.b, y.b, p.b, ctx);
        BN_mod_mul(t.b, t.b, rInv.b, p.b, ctx);
        return FromBn(t.b);
    }
    Fe Add(const Fe& a, const Fe& b, bool subtract)
    {
        Bn x, y, t;
        ToBn(x.b, a);
        ToBn(y.b, b);
        if (subtract)
            BN_mod_sub(t.b, x.b, y.b, p.b, ctx);
        else
            BN_mod_add(t.b, x.b, y.b, p.b, ctx);
        return FromBn(t.b);
    }
    Fe Half(const Fe& a)
    {
        Bn x, inv2, t;
        ToBn(x.b, a);
        BN_mod_inverse(inv2.b, two.b, p.b, ctx);
        BN_mod_mul(t.b, x.b, inv2.b, p.b, ctx);
        return FromBn(t.b);
    }
    // Montgomery form of the inverse: (a / R)^-1 R = R^2 / a
    Fe Inv(const Fe& a)
    {
        Bn x, t;
        ToBn(x.b, a);
        if (BN_is_zero(x.b)) return Fe{{0, 0, 0, 0}};
        BN_mod_inverse(t.b, x.b, p.b, ctx);
        Bn r2;
        BN_set_bit(r2.b, 512);
        BN_mod_mul(t.b, t.b, r2.b, p.b, ctx);
        return FromBn(t.b);
    }
};

std::vector<Fe> Values()
{
    const u64 m = ~(u64)0;
    // all below p
    std::vector<Fe> v = {
        {{0, 0, 0, 0}},
        {{1, 0, 0, 0}},
        {{2, 0, 0, 0}},
        {{kSm2P[0] - 1, kSm2P[1], kSm2P[2], kSm2P[3]}},  // p - 1
        {{kSm2P[0] - 2, kSm2P[1], kSm2P[2], kSm2P[3]}},  // p - 2
        {{m, m >> 1 | (1ull << 63) >> 1, m, kSm2P[3] >> 1}},
        {{0, 0, 0, 1ull << 63}},
        {{m, m, m, 0}},
        {{0, 0, 0, 0xFFFFFFFE00000000ull}},
        {{0, 0xFFFFFFFF00000000ull, 0, 0}},
        {{m, 0, m, 0}},
    };
    std::mt19937_64 rng(23);
    for (int i = 0; i < 300; ++i) {
        Fe r = {{rng(), rng(), rng(), rng()}};
        if (!LessThan(r, Fe{{kSm2P[0], kSm2P[1], kSm2P[2], kSm2P[3]}})) r.v[3] &= 0x7FFFFFFFFFFFFFFFull;
        v.push_back(r);
    }
    return v;
}

template <class F>
void CheckField(const char* name)
{
    SCOPED_TRACE(name);
    Reference ref;
    std::vector<Fe> v = Values();
    int bad = 0;
    for (size_t i = 0; i < v.size() && bad < 5; ++i) {
        int failures = 0;
        const Fe& a = v[i];
        const Fe& b = v[(i * 7 + 3) % v.size()];
        Fe r;
        F::Mul(r, a, b);
        failures += !Equal(r, ref.Mont(a, b));
        F::Sqr(r, a);
        failures += !Equal(r, ref.Mont(a, a));
        F::Add(r, a, b);
        failures += !Equal(r, ref.Add(a, b, false));
        F::Sub(r, a, b);
        failures += !Equal(r, ref.Add(a, b, true));
        F::Neg(r, a);
        failures += !Equal(r, ref.Add(Fe{{0, 0, 0, 0}}, a, true));
        F::Half(r, a);
        failures += !Equal(r, ref.Half(a));
        F::Triple(r, a);
        failures += !Equal(r, ref.Add(ref.Add(a, a, false), a, false));
        if (i % 10 == 0 || i < 11) {
            F::Inv(r, a);
            failures += !Equal(r, ref.Inv(a));
        }
        EXPECT_EQ(failures, 0) << "value " << i;
        bad += failures != 0;
    }
}

}  // namespace

TEST(Sm2Field, PortableFormMatchesOpenSsl) { CheckField<Sm2FieldT<PortableCarry>>("portable"); }

TEST(Sm2Field, BuiltFormMatchesOpenSsl) { CheckField<Sm2Field>("built"); }

TEST(Sm2Field, CurveFormMatchesOpenSsl) { CheckField<Sm2FastField>("curve"); }

#if defined(__x86_64__)
TEST(Sm2Field, AdxFormMatchesOpenSsl)
{
    if (!HasAdx()) GTEST_SKIP() << "this processor lacks BMI2/ADX";
    CheckField<Sm2FieldAdx>("adx");
}
#endif

// The generic modular halving the doubling of other a = -3 curves uses.
TEST(Sm2Field, GenericHalvingMatchesOpenSsl)
{
    Reference ref;
    Mod M;
    ModInit(M, Fe{{kSm2P[0], kSm2P[1], kSm2P[2], kSm2P[3]}});
    for (const Fe& a : Values()) {
        Fe r;
        ModHalf(r, a, M);
        ASSERT_TRUE(Equal(r, ref.Half(a)));
    }
}

// Powers of two modulo the moduli curves are set up with, whose top bit may
// sit in any limb, across the point where reduction starts.
TEST(Sm2Field, PowersOfTwoMatchOpenSsl)
{
    const char* moduli[] = {
        kP,
        "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123",  // SM2 order
        "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED",  // top bit clear
        "1000000000000000000000000000000000000000000000000000000001",        // top bit in limb 3, low
        "400000000000000000000000000000000000000000000B",                    // top bit in limb 2
        "1FFFFFFFFFFFFFFF",                                                  // one limb
        "3",
        "1",
    };
    BN_CTX* ctx = BN_CTX_new();
    for (const char* hex : moduli) {
        Bn m;
        BN_hex2bn(&m.b, hex);
        Mod M;
        ModInit(M, FromBn(m.b));
        const int bits = BN_num_bits(m.b);
        for (int k : {0, 1, bits - 2, bits - 1, bits, bits + 1, 255, 256, 257, 512}) {
            if (k < 0) continue;
            Bn want;
            BN_set_bit(want.b, k);
            BN_mod(want.b, want.b, m.b, ctx);
            Fe got;
            Pow2Mod(got, k, M);
            EXPECT_TRUE(Equal(got, FromBn(want.b))) << "2^" << k << " mod " << hex;
        }
        Bn r;
        BN_set_bit(r.b, 256);
        BN_mod(r.b, r.b, m.b, ctx);
        EXPECT_TRUE(Equal(M.one, FromBn(r.b))) << "R mod " << hex;
    }
    BN_CTX_free(ctx);
}

namespace {

// The point formulas give the same points over the portable field as over
// the one the curve code runs on (which the curve tests check against
// OpenSSL): a walk from G through doublings, full and mixed additions, the
// infinity and the equal-point branches.
template <class A, class B>
void WalkBothForms()
{
    const u64 gx[4] = {0x715A4589334C74C7ull, 0x8FE30BBFF2660BE1ull, 0x5F9904466A39C994ull, 0x32C4AE2C1F198119ull};
    const u64 gy[4] = {0x02DF32E52139F0A0ull, 0xD0A9877CC62A4740ull, 0x59BDCEE36B692153ull, 0xBC3736A2F4F6779Cull};
    Curve c = {};
    ModInit(c.p, Fe{{kSm2P[0], kSm2P[1], kSm2P[2], kSm2P[3]}});
    c.aIsMinus3 = true;
    c.sm2Prime = true;
    Aff g;
    ToMont(g.x, Fe{{gx[0], gx[1], gx[2], gx[3]}}, c.p);
    ToMont(g.y, Fe{{gy[0], gy[1], gy[2], gy[3]}}, c.p);
    const Jac gj = {g.x, g.y, c.p.one}, inf = {c.p.one, c.p.one, Fe{{0, 0, 0, 0}}};
    A fa;
    B fb;
    Jac a = gj, b = gj;
    for (int i = 0; i < 40; ++i) {
        switch (i % 5) {
        case 0: DoubleT(a, a, c, fa); DoubleT(b, b, c, fb); break;
        case 1: AddAffineT(a, a, g, c, fa); AddAffineT(b, b, g, c, fb); break;
        case 2: AddT(a, a, gj, c, fa); AddT(b, b, gj, c, fb); break;
        case 3: AddT(a, a, inf, c, fa); AddT(b, b, inf, c, fb); break;
        default: AddT(a, a, a, c, fa); AddT(b, b, b, c, fb); break;
        }
        ASSERT_TRUE(Equal(a.X, b.X) && Equal(a.Y, b.Y) && Equal(a.Z, b.Z)) << "step " << i;
    }
}

}  // namespace

TEST(Sm2Field, PointFormulasAgreeAcrossForms)
{
    WalkBothForms<Sm2FieldT<PortableCarry>, Sm2FastField>();
#if defined(__x86_64__)
    if (HasAdx()) WalkBothForms<Sm2FieldT<PortableCarry>, Sm2FieldAdx>();
#endif
}

// Every form of the constant-time table read gives entry mag - 1 of a row,
// and zeros for 0, at every index: affine rows of the fixed-base table and
// Jacobian rows of the variable-base window table.
template <class Point>
void CheckTableReads(int count, std::mt19937_64& rng)
{
    const int kLimbs = sizeof(Point) / sizeof(u64);
    std::vector<Point> row(count);
    for (Point& p : row) {
        u64* limbs = reinterpret_cast<u64*>(&p);
        for (int i = 0; i < kLimbs; ++i) limbs[i] = rng();
    }
    const Point zero = {};
    for (unsigned mag = 0; mag <= (unsigned)count; ++mag) {
        const Point& want = mag == 0 ? zero : row[mag - 1];
        Point got;
        LookupPortable<kLimbs>(reinterpret_cast<u64*>(&got), reinterpret_cast<const u64*>(row.data()), count, mag);
        EXPECT_EQ(0, memcmp(&got, &want, sizeof(Point))) << "portable, " << kLimbs << " limbs, mag " << mag;
#if defined(__x86_64__)
        if (HasAvx2()) {
            LookupAvx2<kLimbs>(reinterpret_cast<u64*>(&got), reinterpret_cast<const u64*>(row.data()), count, mag);
            EXPECT_EQ(0, memcmp(&got, &want, sizeof(Point))) << "avx2, " << kLimbs << " limbs, mag " << mag;
        }
        if constexpr (kLimbs % 8 == 0) {
            if (HasAvx512()) {
                LookupAvx512<kLimbs>(reinterpret_cast<u64*>(&got), reinterpret_cast<const u64*>(row.data()), count,
                                     mag);
                EXPECT_EQ(0, memcmp(&got, &want, sizeof(Point))) << "avx512, " << kLimbs << " limbs, mag " << mag;
            }
        }
#endif
    }
}

TEST(Sm2Field, TableReadsPickTheEntryInEveryForm)
{
    std::mt19937_64 rng(5);
    CheckTableReads<Aff>(kBaseEntries, rng);
    CheckTableReads<Jac>(kWindowEntries, rng);
}

// The division-step inversion against OpenSSL, both the default steps and
// the portable ones, for the field prime, the group order and odd moduli of
// other sizes and shapes (near 2^256 and 2^255 from both sides, single
// words, tiny), on edge values and random ones (those sharing a factor with
// the modulus skipped).
TEST(Sm2Field, DivisionStepInverseMatchesOpenSsl)
{
    const char* moduli[] = {
        kP,
        "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123",
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF43",
        "8000000000000000000000000000000000000000000000000000000000000001",
        "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
        "10000000000000000000000000000000F",
        "FFFFFFFFFFFFFFC5",
        "D",
        "3",
    };
    struct Variant {
        const char* name;
        void (*inverse)(Fe&, const Fe&, const Fe&);
    };
    const Variant variants[] = {{"default", InverseModOdd}, {"portable", InverseModOddPortable}};
    std::mt19937_64 rng(41);
    BN_CTX* ctx = BN_CTX_new();
    for (const char* hex : moduli) {
        SCOPED_TRACE(hex);
        Bn m, x, want;
        BN_hex2bn(&m.b, hex);
        Fe mf = FromBn(m.b);
        // 0, 1, 2, m - 1, m - 2, (m + 1) / 2 (the inverse of 2), then random
        std::vector<Fe> values = {{{0, 0, 0, 0}}, {{1, 0, 0, 0}}, {{2, 0, 0, 0}}};
        BN_sub(x.b, m.b, BN_value_one());
        values.push_back(FromBn(x.b));
        BN_rshift1(want.b, x.b);
        BN_add(want.b, want.b, BN_value_one());
        values.push_back(FromBn(want.b));
        BN_sub(x.b, x.b, BN_value_one());
        values.push_back(FromBn(x.b));
        for (int i = 0; i < 200; ++i) {
            Fe r = {{rng(), rng(), rng(), rng()}};
            ToBn(x.b, r);
            BN_mod(x.b, x.b, m.b, ctx);
            values.push_back(FromBn(x.b));
        }
        for (size_t i = 0; i < values.size(); ++i) {
            const Fe& a = values[i];
            ToBn(x.b, a);
            if (BN_cmp(x.b, m.b) >= 0) continue;   // the small moduli
            bool zero = BN_is_zero(x.b);
            if (!zero && BN_mod_inverse(want.b, x.b, m.b, ctx) == nullptr) continue;
            for (const Variant& v : variants) {
                Fe got;
                v.inverse(got, a, mf);
                if (zero)
                    EXPECT_TRUE(IsZero(got)) << v.name << ", value " << i;
                else
                    EXPECT_TRUE(Equal(got, FromBn(want.b))) << v.name << ", value " << i;
            }
        }
    }
    BN_CTX_free(ctx);
}
