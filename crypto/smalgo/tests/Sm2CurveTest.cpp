/*
 * Checks the curve layer of the SM2 library through its C interface: parameter slots, group
 * set-up, the on-curve test and scalar multiplication, then key generation, signing and encryption
 * built on them. Real curves are compared with OpenSSL, and toy curves small enough to enumerate
 * with plain affine arithmetic. Parameters, coordinates and private keys travel as 32-byte
 * big-endian fields, and a group must be initialised from its parameters before any key or point
 * call uses it. The last two tests look at process-wide behaviour: use during exit, and the rand()
 * sequence.
 */
#include "Sm2Fixture.h"

#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <cstdlib>
#include <unistd.h>

using namespace sm2fixture;
using namespace testbytes;

namespace {

const char* kP = "fffffffeffffffffffffffffffffffffffffffff00000000ffffffffffffffff";
const char* kN = "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123";

// Copies the field, so that comparisons look at contents and not at pointers; the caller must pass
// at least 32 readable bytes.
Bytes Param(const unsigned char* field) { return Bytes(field, field + 32); }

// p - y
Bytes Negate(const Bytes& y, const Bytes& p)
{
    // Schoolbook subtraction from the last, least significant byte up. A byte pair 0x00 - 0x01
    // gives d = -1, so 255 is stored and 1 is borrowed from the next byte. The final borrow is
    // dropped, so y must not exceed p; y = 0 would return p itself, not 0.
    Bytes r(32);
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        int d = p[i] - y[i] - borrow;
        borrow = d < 0;
        r[i] = (unsigned char)(d + (borrow ? 256 : 0));
    }
    return r;
}

// Reads a curve out of OpenSSL into the library's parameter layout, so that groups can be built
// for curves the library has no slot for.
SM13_ECCParameter_st NamedCurveParameters(int nid)
{
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
    EC_GROUP_get_curve(g, p, a, b, nullptr);
    // The generator here and the order below are borrowed from the group: they must be read before
    // EC_GROUP_free and must not be freed themselves.
    EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, nullptr);
    SM13_ECCParameter_st param;
    // Padding to 32 bytes keeps shorter numbers right-aligned: the 28-byte values of secp224r1 get
    // four leading zero bytes.
    BN_bn2binpad(p, param.p, 32);
    BN_bn2binpad(a, param.a, 32);
    BN_bn2binpad(b, param.b, 32);
    BN_bn2binpad(x, param.Gx, 32);
    BN_bn2binpad(y, param.Gy, 32);
    BN_bn2binpad(EC_GROUP_get0_order(g), param.Gn, 32);
    BN_free(p);
    BN_free(a);
    BN_free(b);
    BN_free(x);
    BN_free(y);
    EC_GROUP_free(g);
    return param;
}

}  // namespace

TEST(Sm2Curve, CurveIdsAndCustomSlots)
{
    StandardCurve std;
    EXPECT_EQ(ToHex(Param(std.param.p)), kP);
    EXPECT_EQ(ToHex(Param(std.param.Gn)), kN);
    // Id 6 names the standard curve; 0 and 99 must fall back to the same parameters and still
    // report success.
    for (int id : {0, 6, 99}) {
        SM13_ECCParameter_st p;
        EXPECT_EQ(SM2_Get_Paramter(&p, id), 0);
        EXPECT_EQ(memcmp(&p, &std.param, sizeof(p)), 0) << id;
    }
    SM13_ECCParameter_st custom;
    // Slot 7 is shared by the whole process and reads as zeros only until it is set, so this check
    // has to come before the successful set below.
    SM2_Get_Paramter(&custom, 7);
    EXPECT_EQ(Bytes((unsigned char*)&custom, (unsigned char*)&custom + sizeof(custom)), Bytes(sizeof(custom), 0));

    unsigned char v[6][32];
    // Each input is filled with its own number, so a mix-up of arguments shows: p must come back
    // as 1s, Gy as 5s and Gn as 6s.
    for (int i = 0; i < 6; ++i) memset(v[i], i + 1, 32);
    // One null argument refuses the whole set. That p still reads as zeros afterwards shows the
    // refusal comes before p is stored.
    EXPECT_EQ(SM2_Set_Custom_Paramter(v[0], v[1], v[2], v[3], nullptr, v[5]), -1);
    SM2_Get_Paramter(&custom, 7);
    EXPECT_EQ(Param(custom.p), Bytes(32, 0));
    EXPECT_EQ(SM2_Set_Custom_Paramter(v[0], v[1], v[2], v[3], v[4], v[5]), 0);
    SM2_Get_Paramter(&custom, 7);
    EXPECT_EQ(Param(custom.p), Bytes(32, 1));
    EXPECT_EQ(Param(custom.Gy), Bytes(32, 5));
    EXPECT_EQ(Param(custom.Gn), Bytes(32, 6));
}

TEST(Sm2Curve, GroupsOfTheSameParametersAreIdentical)
{
    StandardCurve a, b;
    // Comparing raw bytes also covers unused words and padding, so set-up must not leave anything
    // in the struct that depends on earlier stack contents.
    EXPECT_EQ(memcmp(&a.group, &b.group, sizeof(a.group)), 0);
    // The tops count 32-bit words in use: 256 / 32 = 8.
    EXPECT_EQ(a.group.field_top, 8u);
    EXPECT_EQ(a.group.order_top, 8u);
    EXPECT_EQ(a.group.generator.Z_is_one, 1);
    // n0 * p = -1 modulo 2^32
    EXPECT_EQ((uint32_t)(a.group.n0 * a.group.field.d[0]), 0xffffffffu);
}

TEST(Sm2Curve, PointsOnAndOffTheCurve)
{
    StandardCurve std;
    Bytes p = Param(std.param.p), gy = Param(std.param.Gy);
    Bytes gyPlus = gy;
    // Only y and p - y belong to a given x, so changing the lowest bit of Gy leaves the curve.
    gyPlus[31] ^= 1;
    // Negating y gives -G, which is on the curve. (0, 0) would need b = 0, and x = p is not a
    // reduced coordinate; both must give 0.
    struct Case {
        Bytes x, y;
        int on;
    } cases[] = {
        {Param(std.param.Gx), gy, 1},
        {Param(std.param.Gx), gyPlus, 0},
        {Param(std.param.Gx), Negate(gy, p), 1},
        {Bytes(32, 0), Bytes(32, 0), 0},
        {p, gy, 0},
    };
    for (const auto& c : cases) {
        SM13_ECC_PUBLIC_KEY q;
        memcpy(q.Qx, c.x.data(), 32);
        memcpy(q.Qy, c.y.data(), 32);
        EXPECT_EQ(SM2_POINT_is_on_curve(&std.param, &q), c.on) << ToHex(c.x) << " " << ToHex(c.y);
    }
}

// d * G from private scalars given as words, against OpenSSL's multiplication.
TEST(Sm2Curve, ScalarMultiplesOfTheBasePointMatchOpenSsl)
{
    StandardCurve std;
    std::mt19937 rng(23);
    std::vector<Bytes> scalars;
    // around the window edges of both the 5-bit and the 7-bit recodings
    for (const char* hex : {"01", "02", "03", "0f", "10", "11", "1f", "20", "21", "3f", "40", "41", "7f", "80", "81",
                            "4000", "7fff", "0100000000"})
        scalars.push_back(Hex(std::string(64 - strlen(hex), '0') + hex));
    Bytes n = Hex(kN);
    Bytes nMinus1 = n, nMinus2 = n;
    // The last byte of n is 0x23, so taking away 1 or 2 needs no borrow from the byte before it.
    nMinus1[31] -= 1;
    nMinus2[31] -= 2;
    scalars.push_back(nMinus1);
    scalars.push_back(nMinus2);
    scalars.push_back(Hex("8000000000000000000000000000000000000000000000000000000000000000"));
    scalars.push_back(Hex("5555555555555555555555555555555555555555555555555555555555555555"));
    for (int i = 0; i < 10; ++i) scalars.push_back(Random(rng, 32));
    for (const Bytes& k : scalars) {
        // The words must start at zero because the loop ORs bytes in. Word 0 is the least
        // significant: i = 0 puts k[31] in bits 0-7 of d[0], and i = 5 puts k[26] in bits 8-15 of
        // d[1].
        SM13_BIGNUM words = {};
        for (int i = 0; i < 32; ++i) words.d[i / 4] |= (uint32_t)k[31 - i] << (8 * (i % 4));
        SM13_ECC_PUBLIC_KEY q;
        SM2_CalcPubKeyByPriKey(&q, &words);
        EXPECT_EQ(PublicBytes(q), OpenSslMul(NID_sm2, k.data())) << ToHex(k);
    }
    // 1 * G is G, (n - 1) * G is -G
    SM13_BIGNUM one = {};
    one.d[0] = 1;
    SM13_ECC_PUBLIC_KEY q;
    SM2_CalcPubKeyByPriKey(&q, &one);
    EXPECT_EQ(Param(q.Qx), Param(std.param.Gx));
    EXPECT_EQ(Param(q.Qy), Param(std.param.Gy));
}

// Curves other than the standard one take the general path (no base table;
// a != -3 for secp256k1; a field of seven words for secp224r1).
TEST(Sm2Curve, OtherCurvesGiveKeysSignaturesAndCiphertextsThatWork)
{
    for (int nid : {NID_X9_62_prime256v1, NID_secp256k1, NID_secp224r1}) {
        SM13_ECCParameter_st param = NamedCurveParameters(nid);
        SM13_EC_GROUP group;
        SM2_ECC_InitParameter(&param, &group);
        SM13_ECC_PUBLIC_KEY pub;
        SM13_ECC_PRIVATE_KEY pri;
        SM2_ECC_GenerateKeyPair(&group, &pub, &pri);
        EXPECT_EQ(PublicBytes(pub), OpenSslMul(nid, pri.Ka)) << nid;
        // 224 / 32 = 7 words for secp224r1, 8 for the 256-bit fields.
        EXPECT_EQ(group.field_top, nid == NID_secp224r1 ? 7u : 8u);
        EXPECT_EQ(SM2_POINT_is_on_curve(&param, &pub), 1);

        Bytes e(32, 0x42);
        SM13_ECC_SIGNATURE sig;
        SM2_ECDSA_Signature(&group, e.data(), &pri, &sig);
        EXPECT_EQ(SM2_ECDSA_Verification(&group, e.data(), &pub, &sig), 1) << nid;
        e[0] ^= 1;
        // Swallows whatever the refused verification prints. GoogleTest allows one stdout capture
        // at a time, so it must be ended before the next curve starts another.
        testing::internal::CaptureStdout();
        EXPECT_EQ(SM2_ECDSA_Verification(&group, e.data(), &pub, &sig), 0) << nid;
        testing::internal::GetCapturedStdout();

        Bytes msg = {'h', 'e', 'l', 'l', 'o'};
        // 100 bytes of header precede the encrypted message: 64 for the point, 32 for the check
        // value and 4 for the length.
        Bytes blob(100 + msg.size()), out(msg.size());
        auto* b = reinterpret_cast<SM13_ECC_CIPHER_BLOB*>(blob.data());
        SM2_ECES_Encryption(&group, msg.data(), (int)msg.size(), &pub, b);
        EXPECT_EQ(SM2_ECES_Decryption(&group, b, &pri, out.data()), 1) << nid;
        EXPECT_EQ(out, msg);
    }
}

// One private key on the standard curve and on another in turn: what
// signing keeps per key must belong to the curve it was made for.
TEST(Sm2Curve, OneKeyOnTwoCurvesInTurnSignsOnEach)
{
    SM13_ECCParameter_st other = NamedCurveParameters(NID_X9_62_prime256v1), standard;
    SM2_Get_Paramter(&standard, 6);
    SM13_EC_GROUP groups[2];
    SM2_ECC_InitParameter(&standard, &groups[0]);
    SM2_ECC_InitParameter(&other, &groups[1]);
    const int nids[2] = {NID_sm2, NID_X9_62_prime256v1};
    SM13_ECC_PRIVATE_KEY pri;
    // 0x11 repeated is below the order of both curves, so the same bytes are a valid private key
    // on each.
    memset(pri.Ka, 0x11, 32);
    Bytes e(32, 0x5c);
    for (int round = 0; round < 4; ++round) {
        // The curves alternate 0, 1, 0, 1: rounds 2 and 3 return to a curve after the same key has
        // signed on the other, which is where data kept under the key alone would be picked up
        // wrongly.
        int i = round % 2;
        SM13_ECC_PUBLIC_KEY pub;
        // The public key comes from OpenSSL, so a signature made with the other curve's data
        // cannot verify by sharing the same mistake.
        Bytes xy = OpenSslMul(nids[i], pri.Ka);
        memcpy(pub.Qx, xy.data(), 32);
        memcpy(pub.Qy, xy.data() + 32, 32);
        SM13_ECC_SIGNATURE sig;
        SM2_ECDSA_Signature(&groups[i], e.data(), &pri, &sig);
        EXPECT_EQ(SM2_ECDSA_Verification(&groups[i], e.data(), &pub, &sig), 1) << "round " << round;
    }
}

namespace {

// A toy curve y^2 = x^3 + ax + b over GF(p) of prime order n, generated by
// (gx, gy), with its multiples d * G (d < n) by plain affine arithmetic;
// {-1, -1} marks infinity.
struct ToyCurve {
    // Group() stores each value in the last byte of a 32-byte field, so all six must lie in
    // 0..255; a negative a is given as its residue modulo p.
    int p, a, b, n, gx, gy;

    SM13_EC_GROUP Group() const
    {
        SM13_ECCParameter_st param = {};
        param.p[31] = (unsigned char)p;
        param.a[31] = (unsigned char)a;
        param.b[31] = (unsigned char)b;
        param.Gx[31] = (unsigned char)gx;
        param.Gy[31] = (unsigned char)gy;
        param.Gn[31] = (unsigned char)n;
        SM13_EC_GROUP group;
        SM2_ECC_InitParameter(&param, &group);
        return group;
    }

    std::vector<std::pair<int, int>> Multiples() const
    {
        // Tries every candidate, which is fine for such small p; 0 has no inverse and gives 0.
        auto inverse = [&](int v) {
            for (int i = 1; i < p; ++i)
                if (v * i % p == 1) return i;
            return 0;
        };
        std::vector<std::pair<int, int>> m(n);
        m[0] = {-1, -1};
        m[1] = {gx, gy};
        for (int d = 2; d < n; ++d) {
            int x1 = m[d - 1].first, y1 = m[d - 1].second;
            // Adds G to (d - 1)G. Equal x means doubling here, since -G = (n - 1)G is never the
            // left operand while d < n. On the curve of 29 points with G = (0, 2), d = 2 gives
            // lambda = 1 * inverse(4) = 6, x3 = 36 mod 23 = 13 and y3 = -80 mod 23 = 12.
            int lambda = x1 == gx ? (3 * gx * gx + a) * inverse(2 * gy % p) % p
                                  : ((gy - y1 + p) % p) * inverse((gx - x1 + p) % p) % p;
            // In C++ the remainder of a negative number is negative or zero, so a multiple of p is
            // added before the last reduction.
            int x3 = ((lambda * lambda - x1 - gx) % p + 2 * p) % p;
            m[d] = {x3, ((lambda * (x1 - x3) - y1) % p + p) % p};
        }
        return m;
    }
};

}  // namespace

// A curve of 29 points over GF(23): private keys must cover exactly
// [1, n - 2], public keys are d * G by plain repeated addition, and the
// windowed multiplication meets equal and opposite points all the time.
TEST(Sm2Curve, SmallCurveKeysCoverTheScalarRangeAndStillSignAndDecrypt)
{
    const ToyCurve toy = {23, 1, 4, 29, 0, 2};
    const int n = toy.n;
    SM13_EC_GROUP group = toy.Group();
    std::vector<std::pair<int, int>> multiples = toy.Multiples();

    std::vector<int> seen(n, 0);
    for (int i = 0; i < 400; ++i) {
        SM13_ECC_PUBLIC_KEY pub;
        SM13_ECC_PRIVATE_KEY pri;
        SM2_ECC_GenerateKeyPair(&group, &pub, &pri);
        // These are assertions because d indexes both tables below, and its single byte is the
        // whole key only if the other 31 are zero.
        ASSERT_EQ(Bytes(pri.Ka, pri.Ka + 31), Bytes(31, 0));
        int d = pri.Ka[31];
        ASSERT_GE(d, 1);
        // SM2 signing divides by 1 + d, so d = n - 1 = 28 would mean inverting 29, which is 0
        // modulo n.
        ASSERT_LE(d, n - 2);
        ++seen[d];
        EXPECT_EQ(Bytes(pub.Qx, pub.Qx + 31), Bytes(31, 0));
        EXPECT_EQ(std::make_pair((int)pub.Qx[31], (int)pub.Qy[31]), multiples[d]) << d;

        Bytes e(32, 0);
        // Digests run from 0 to 199, so both zero and values well above the order 29 are signed.
        e[31] = (unsigned char)(i % 200);
        SM13_ECC_SIGNATURE sig;
        SM2_ECDSA_Signature(&group, e.data(), &pri, &sig);
        EXPECT_EQ(SM2_ECDSA_Verification(&group, e.data(), &pub, &sig), 1) << d;

        Bytes msg = {'t', 'o', 'y', (unsigned char)i}, blob(100 + msg.size()), out(msg.size());
        auto* bl = reinterpret_cast<SM13_ECC_CIPHER_BLOB*>(blob.data());
        SM2_ECES_Encryption(&group, msg.data(), (int)msg.size(), &pub, bl);
        EXPECT_EQ(SM2_ECES_Decryption(&group, bl, &pri, out.data()), 1) << d;
        EXPECT_EQ(out, msg);
    }
    // 400 draws over 27 keys average about 15 each; with uniform drawing, the chance that some key
    // is missed is below 1 in 100000.
    for (int d = 1; d <= n - 2; ++d) EXPECT_GT(seen[d], 0) << "private key " << d << " never drawn";
}

// Groups of at most 17 points: some multiple in the window table of G is
// infinity or -G (a table that cannot be made affine), on a curve with
// a = -3 and on others; every k from 0 to beyond 2n and the largest k.
TEST(Sm2Curve, MultiplesOnCurvesOfFewPointsMatchPlainArithmetic)
{
    // On the first curve a = 8 is -3 modulo 11.
    const ToyCurve toys[] = {{11, 8, 10, 7, 2, 1}, {11, 1, 6, 13, 2, 4}, {11, 2, 4, 17, 0, 2}};
    for (const ToyCurve& toy : toys) {
        SCOPED_TRACE("order " + std::to_string(toy.n));
        SM13_EC_GROUP group = toy.Group();
        std::vector<std::pair<int, int>> multiples = toy.Multiples();
        SM13_ECC_PUBLIC_KEY g = {};
        g.Qx[31] = (unsigned char)toy.gx;
        g.Qy[31] = (unsigned char)toy.gy;
        std::vector<Bytes> scalars = {Bytes(32, 0xFF)};
        // For n = 7 this runs from 0 to 15, so infinity is met at 0, 7 and 14, and the steps just
        // before and after it are covered too.
        for (int k = 0; k <= 2 * toy.n + 1; ++k) {
            scalars.push_back(Bytes(32, 0));
            scalars.back()[31] = (unsigned char)k;
        }
        for (const Bytes& k : scalars) {
            SCOPED_TRACE(ToHex(k));
            int r = 0;
            // Reduces the big-endian scalar byte by byte; r stays below n, so the int cannot
            // overflow. For n = 7 the all-0xFF scalar leaves r = 1, so its product must be G.
            for (unsigned char byte : k) r = (r * 256 + byte) % toy.n;
            const std::pair<int, int> want = multiples[r];
            // The same product is taken through the general routine, with G passed as a point, and
            // through the base-point routine.
            for (bool base : {false, true}) {
                SM13_ECC_PUBLIC_KEY out;
                int ok = base ? SM2_POINT_MulBase(&group, k.data(), &out) : SM2_POINT_Mul(&group, &g, k.data(), &out);
                // Infinity has no affine coordinates: both routines report it by returning 0, and
                // the output is then not looked at.
                ASSERT_EQ(ok, want.first < 0 ? 0 : 1) << "base " << base;
                if (want.first < 0) continue;
                EXPECT_EQ(Bytes(out.Qx, out.Qx + 31), Bytes(31, 0));
                EXPECT_EQ(std::make_pair((int)out.Qx[31], (int)out.Qy[31]), want) << "base " << base;
            }
        }
    }
}

namespace {

// Exit handlers registered before the library's first use run after its
// static objects are torn down; a signature checked there must still work.
void SignAtExit()
{
    StandardCurve c;
    SM13_ECC_PUBLIC_KEY pub;
    SM13_ECC_PRIVATE_KEY pri;
    SM2_ECC_GenerateKeyPair(&c.group, &pub, &pri);
    Bytes e(32, 9);
    SM13_ECC_SIGNATURE sig;
    SM2_ECDSA_Signature(&c.group, e.data(), &pri, &sig);
    // Ends the process at once with the verdict, replacing the status passed to exit() and
    // skipping any handlers still to run.
    _exit(SM2_ECDSA_Verification(&c.group, e.data(), &pub, &sig) == 1 ? 0 : 3);
}

}  // namespace

TEST(Sm2Curve, StandardCurveStaysUsableWhileTheProcessExits)
{
    // This style runs the test binary afresh for the child, so the library is unused there even if
    // earlier tests have already used it here.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Exit handlers run in reverse order of registration, so the atexit call must stay ahead of
    // the first StandardCurve. The exit(1) makes a handler that never ran count as a failure:
    // status 0 can only come from SignAtExit.
    EXPECT_EXIT(
        {
            atexit(SignAtExit);
            StandardCurve c;
            SM13_ECC_PUBLIC_KEY pub;
            SM13_ECC_PRIVATE_KEY pri;
            SM2_ECC_GenerateKeyPair(&c.group, &pub, &pri);
            exit(1);
        },
        testing::ExitedWithCode(0), "");
}

// Other components rely on the process's rand() sequence: the library neither
// reseeds nor draws from it.
TEST(Sm2Curve, LeavesTheProcessRandomSequenceAlone)
{
    srand(4242);
    int expected[3] = {rand(), rand(), rand()};
    // Rewinds to the same seed. One draw inside the library would shift the three values checked
    // at the end, and a reseed would replace them.
    srand(4242);
    StandardCurve std;
    SM13_ECC_PUBLIC_KEY pub;
    SM13_ECC_PRIVATE_KEY pri;
    SM2_ECC_GenerateKeyPair(&std.group, &pub, &pri);
    SM13_ECC_SIGNATURE sig;
    // e serves both as the digest and as the source of a ten-byte message, hence a blob of 100 +
    // 10 bytes.
    Bytes e(32, 1), blob(110);
    SM2_ECDSA_Signature(&std.group, e.data(), &pri, &sig);
    SM2_ECES_Encryption(&std.group, e.data(), 10, &pub, reinterpret_cast<SM13_ECC_CIPHER_BLOB*>(blob.data()));
    for (int v : expected) EXPECT_EQ(rand(), v);
}
