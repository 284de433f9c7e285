// What SM2 verification and decryption must refuse from outside before any
// arithmetic: a public key off the curve, a blob length beyond the limit.
#include "Sm2Fixture.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

using namespace sm2fixture;
using namespace testbytes;

namespace {

const char* kN = "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123";

Bytes ModN(const Bytes& a, const Bytes& b)
{
    BIGNUM *x = BN_bin2bn(a.data(), 32, nullptr), *y = BN_bin2bn(b.data(), 32, nullptr), *n = nullptr;
    BN_hex2bn(&n, kN);
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_add(x, x, y, n, ctx);
    Bytes out(32);
    BN_bn2binpad(x, out.data(), 32);
    BN_CTX_free(ctx);
    BN_free(x);
    BN_free(y);
    BN_free(n);
    return out;
}

}  // namespace

// Q = (1, 0) is off the curve, and has order 2 on the curve with another b
// (the point formulas never use b): t·Q vanishes for an even t = r + s. A
// signature made from s·G alone then verifies for Q unless the key is
// checked to lie on the curve.
TEST(Sm2InputGuards, VerificationRefusesAKeyOffTheCurveWithAForgedSignature)
{
    StandardCurve c;
    SM13_ECC_PUBLIC_KEY off{};
    off.Qx[31] = 1;
    ASSERT_EQ(0, SM2_POINT_is_on_curve(&c.param, &off));
    Bytes e(32, 0x5a);
    std::mt19937 rng(41);
    int forged = 0;
    for (int tries = 0; tries < 64 && forged < 3; ++tries) {
        Bytes s = Random(rng, 32);
        s[0] &= 0x7f;  // below n
        Bytes sG = OpenSslMul(NID_sm2, s.data());
        Bytes r = ModN(e, Bytes(sG.begin(), sG.begin() + 32));
        Bytes t = ModN(r, s);
        if (t[31] & 1) continue;
        SM13_ECC_SIGNATURE sig;
        memcpy(sig.r, r.data(), 32);
        memcpy(sig.s, s.data(), 32);
        EXPECT_EQ(0, SM2_ECDSA_Verification(&c.group, e.data(), &off, &sig));
        ++forged;
    }
    EXPECT_EQ(3, forged);
}

// The blob says how long it is; callers check that against what they
// received, and the library refuses lengths no caller can have meant
// before allocating or hashing them.
TEST(Sm2InputGuards, DecryptionRefusesLengthsBeyondTheLimitBeforeTouchingThem)
{
    StandardCurve c;
    SM13_ECC_PUBLIC_KEY pub;
    SM13_ECC_PRIVATE_KEY pri;
    SM2_ECC_GenerateKeyPair(&c.group, &pub, &pri);
    ASSERT_EQ(1u << 20, SM13_ECC_CIPHER_MAX_LEN);

    // The longest message allowed still round-trips.
    const size_t longest = 1u << 20;
    Bytes msg(longest, 0x42), blob(SM13_ECC_CIPHER_BLOB_HEADER + longest), out(longest);
    auto* b = reinterpret_cast<SM13_ECC_CIPHER_BLOB*>(blob.data());
    SM2_ECES_Encryption(&c.group, msg.data(), (int)msg.size(), &pub, b);
    ASSERT_EQ(1, SM2_ECES_Decryption(&c.group, b, &pri, out.data()));
    EXPECT_EQ(msg, out);

    // A 117-byte blob claiming more: refused, nothing read beyond it or written.
    for (uint32_t claimed : {(1u << 20) + 1, 1u << 24, 0x80000000u, 0xFFFFFFFFu}) {
        Bytes small(SM13_ECC_CIPHER_BLOB_HEADER + 17), dst(17, 0xEE);
        auto* sb = reinterpret_cast<SM13_ECC_CIPHER_BLOB*>(small.data());
        SM2_ECES_Encryption(&c.group, msg.data(), 17, &pub, sb);
        sb->L = claimed;
        EXPECT_EQ(0, SM2_ECES_Decryption(&c.group, sb, &pri, dst.data())) << claimed;
        EXPECT_EQ(Bytes(17, 0xEE), dst) << claimed;
    }
}
