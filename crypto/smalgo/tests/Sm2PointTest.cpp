/*
 * Checks scalar multiplication and key exchange on the SM2 curve against the same results computed
 * with OpenSSL. Points travel as 64-byte X || Y strings: OpenSslMul and PeerShared produce them,
 * PointOf turns them into library keys, and PublicBytes turns library results back for comparison
 * as hex. PeerShared plays the second party of the exchange, so a match shows that both sides
 * reach one point. The refusal tests expect 0 for scalars that lead to infinity, points off the
 * curve, null pointers and a peer key that cancels against the temporary one.
 */
#include "Sm2Fixture.h"

#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <random>

using namespace sm2fixture;
using namespace testbytes;

namespace {

// The order n of the base point: n * P is the point at infinity, which has no X and Y to return.
const char* kN = "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123";

// xy must hold 64 bytes, X first, both coordinates big-endian.
SM13_ECC_PUBLIC_KEY PointOf(const Bytes& xy)
{
    SM13_ECC_PUBLIC_KEY p;
    memcpy(p.Qx, xy.data(), 32);
    memcpy(p.Qy, xy.data() + 32, 32);
    return p;
}

// n + delta as 32 bytes (delta small, may be negative).
Bytes NearOrder(int delta)
{
    BIGNUM* n = nullptr;
    BN_hex2bn(&n, kN);
    // The word functions take unsigned amounts, so the sign of delta picks the call: -16 subtracts
    // 16.
    if (delta >= 0)
        BN_add_word(n, (BN_ULONG)delta);
    else
        BN_sub_word(n, (BN_ULONG)-delta);
    Bytes b(32);
    BN_bn2binpad(n, b.data(), 32);
    BN_free(n);
    return b;
}

// Scalars are big-endian, so the value goes into the last byte: Small(5) is 31 zero bytes and then
// 05.
Bytes Small(unsigned char v)
{
    Bytes b(32, 0);
    b[31] = v;
    return b;
}

// Owns one BIGNUM until the end of the scope. Hand the raw p to OpenSSL and do not copy the
// struct: a copy would hold the same pointer and free it again.
struct SBn {
    BIGNUM* p;
    explicit SBn(const unsigned char* be, size_t n = 32) : p(BN_bin2bn(be, (int)n, nullptr)) {}
    SBn() : p(BN_new()) {}
    ~SBn() { BN_free(p); }
};

// x_hat(x) = 2^127 + (x mod 2^127)
void XHat(BIGNUM* out, const unsigned char* x)
{
    BN_bin2bn(x, 32, out);
    // Keeps bits 0 to 126, then bit 127 is set, so the result lies in [2^127, 2^128): x = 5 gives
    // 2^127 + 5.
    BN_mask_bits(out, 127);
    BN_set_bit(out, 127);
}

// The other side of the exchange, on OpenSSL's arithmetic: with its key d and
// temporary r, V = (d + x_hat(r G) r) (P_peer + x_hat(R_peer) R_peer).
Bytes PeerShared(const Bytes& d, const Bytes& r, const SM13_ECC_PUBLIC_KEY& peerKey,
                 const SM13_ECC_PUBLIC_KEY& peerTemp)
{
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_new();
    Bytes ownTemp = OpenSslMul(NID_sm2, r.data());
    SBn bd(d.data()), br(r.data()), xr, xp, t, px(peerKey.Qx), py(peerKey.Qy), rx(peerTemp.Qx), ry(peerTemp.Qy);
    XHat(xr.p, ownTemp.data());
    XHat(xp.p, peerTemp.Qx);
    // Belongs to the group: it must not be freed, and is valid only until g is.
    const BIGNUM* n = EC_GROUP_get0_order(g);
    // t = x_hat(r G) * r + d mod n, the scalar part of V.
    BN_mod_mul(t.p, xr.p, br.p, n, ctx);
    BN_mod_add(t.p, t.p, bd.p, n, ctx);
    EC_POINT *p = EC_POINT_new(g), *rp = EC_POINT_new(g), *v = EC_POINT_new(g);
    EC_POINT_set_affine_coordinates(g, p, px.p, py.p, ctx);
    EC_POINT_set_affine_coordinates(g, rp, rx.p, ry.p, ctx);
    // The null generator scalar leaves just x_hat(R_peer) * R_peer; the peer key is added next,
    // and the sum is then multiplied by t in place.
    EC_POINT_mul(g, v, nullptr, rp, xp.p, ctx);
    EC_POINT_add(g, v, v, p, ctx);
    EC_POINT_mul(g, v, nullptr, v, t.p, ctx);
    Bytes xy(64);
    SBn x, y;
    EC_POINT_get_affine_coordinates(g, v, x.p, y.p, ctx);
    BN_bn2binpad(x.p, xy.data(), 32);
    BN_bn2binpad(y.p, xy.data() + 32, 32);
    EC_POINT_free(p);
    EC_POINT_free(rp);
    EC_POINT_free(v);
    BN_CTX_free(ctx);
    EC_GROUP_free(g);
    return xy;
}

}  // namespace

TEST(Sm2Point, MultiplesAgreeWithOpenSsl)
{
    StandardCurve curve;
    std::mt19937 rng(7);
    osslref::CSm2Key key;
    SM13_ECC_PUBLIC_KEY p = key.Public();
    // scalars at the edges of the order, beyond it, with 5-bit windows at
    // the last table entry (digit 16, all of them or one), at zero below a
    // non-zero top, and random ones
    std::vector<Bytes> scalars = {Small(1), Small(2), Small(3), Small(16), Small(17), Small(31), Small(32),
                                  NearOrder(-1), NearOrder(-16), NearOrder(1), NearOrder(2), Bytes(32, 0xFF),
                                  Hex("8421084210842108421084210842108421084210842108421084210842108421"),
                                  Hex("4000000000000000000000000000000000000000000000000000000000000010"),
                                  Hex("8000000000000000000000000000000000000000000000000000000000000000")};
    for (int i = 0; i < 8; ++i) scalars.push_back(Random(rng, 32));
    for (const Bytes& k : scalars) {
        SCOPED_TRACE(ToHex(k));
        SM13_ECC_PUBLIC_KEY out;
        ASSERT_EQ(SM2_POINT_Mul(&curve.group, &p, k.data(), &out), 1);
        // Scalars above the order must work too and wrap around: n + 1 has to give P itself, and n
        // + 2 has to give 2P.
        EXPECT_EQ(ToHex(PublicBytes(out)), ToHex(OpenSslMul(NID_sm2, k.data(), p.Qx, p.Qy)));
        ASSERT_EQ(SM2_POINT_MulBase(&curve.group, k.data(), &out), 1);
        EXPECT_EQ(ToHex(PublicBytes(out)), ToHex(OpenSslMul(NID_sm2, k.data())));
    }
}

TEST(Sm2Point, InfinityAndBadPointsAreRefused)
{
    StandardCurve curve;
    osslref::CSm2Key key;
    SM13_ECC_PUBLIC_KEY p = key.Public(), out;
    // Zero and n both lead to infinity, so both calls must report failure.
    for (const Bytes& k : {Bytes(32, 0), NearOrder(0)}) {
        EXPECT_EQ(SM2_POINT_Mul(&curve.group, &p, k.data(), &out), 0);
        EXPECT_EQ(SM2_POINT_MulBase(&curve.group, k.data(), &out), 0);
    }
    SM13_ECC_PUBLIC_KEY off = p;
    // For one X only Y and its negative fit the curve, so changing the low bit of Y moves the
    // point off it.
    off.Qy[31] ^= 1;
    EXPECT_EQ(SM2_POINT_Mul(&curve.group, &off, Small(5).data(), &out), 0);
    // The point and the scalar 5 are good here, which leaves the null group as the only reason to
    // refuse.
    EXPECT_EQ(SM2_POINT_Mul(nullptr, &p, Small(5).data(), &out), 0);
    EXPECT_EQ(SM2_POINT_MulBase(&curve.group, nullptr, &out), 0);
}

TEST(Sm2Point, KeyExchangeMeetsOpenSslPeer)
{
    StandardCurve curve;
    std::mt19937 rng(11);
    osslref::CSm2Key own, peer;
    SM13_ECC_PRIVATE_KEY d = own.Private();
    SM13_ECC_PUBLIC_KEY ownKey = own.Public(), peerKey = peer.Public();
    SM13_ECC_PRIVATE_KEY peerPrivate = peer.Private();
    Bytes peerD(peerPrivate.d, peerPrivate.d + 32);
    Bytes lastShared;
    // Built once from the peer's long-term key and used in every round; only the temporary keys
    // change.
    SM2_KEY_TABLE* table = SM2_KEY_TABLE_New(&peerKey);
    ASSERT_NE(table, nullptr);
    for (int i = 0; i < 4; ++i) {
        Bytes r = Random(rng, 31);
        // A leading 01 before 31 random bytes puts r between 2^248 and 2^249, so it is neither
        // zero nor above the order.
        r.insert(r.begin(), 0x01);  // below n
        SM13_ECC_PUBLIC_KEY peerTemp = PointOf(OpenSslMul(NID_sm2, r.data())), ownTemp, shared;
        ASSERT_EQ(SM2_KeyExchange_Agree(&curve.group, &d, &peerKey, &peerTemp, &ownTemp, &shared), 1);
        // both sides reach the same point; a fresh temporary key each time
        EXPECT_EQ(ToHex(PublicBytes(shared)), ToHex(PeerShared(peerD, r, ownKey, ownTemp)));
        // lastShared is empty in the first round, so this comparison starts to matter in the
        // second.
        EXPECT_NE(ToHex(PublicBytes(shared)), ToHex(lastShared));
        lastShared = PublicBytes(shared);
        // the same with the peer key's precomputed table
        ASSERT_EQ(SM2_KeyExchange_Agree_Table(&d, table, &peerTemp, &ownTemp, &shared), 1);
        // The table call has overwritten ownTemp with its own temporary key, so the expected point
        // must be computed again from the new one.
        EXPECT_EQ(ToHex(PublicBytes(shared)), ToHex(PeerShared(peerD, r, ownKey, ownTemp)));
    }
    SM2_KEY_TABLE_Free(table);
}

TEST(Sm2Point, KeyExchangeRefusesBadInput)
{
    StandardCurve curve;
    osslref::CSm2Key own, peer;
    SM13_ECC_PRIVATE_KEY d = own.Private(), zero = {};
    SM13_ECC_PUBLIC_KEY peerKey = peer.Public(), peerTemp = PointOf(OpenSslMul(NID_sm2, Small(9).data()));
    SM13_ECC_PUBLIC_KEY offKey = peerKey, offTemp = peerTemp, ownTemp, shared;
    // Each bad input is used alone, with the other arguments good, so that one refusal cannot hide
    // another.
    offKey.Qx[0] ^= 0x40;
    offTemp.Qy[31] ^= 1;
    EXPECT_EQ(SM2_KeyExchange_Agree(&curve.group, &d, &offKey, &peerTemp, &ownTemp, &shared), 0);
    EXPECT_EQ(SM2_KeyExchange_Agree(&curve.group, &d, &peerKey, &offTemp, &ownTemp, &shared), 0);
    EXPECT_EQ(SM2_KeyExchange_Agree(&curve.group, &zero, &peerKey, &peerTemp, &ownTemp, &shared), 0);
    // The test never fills shared itself; the zeros show that a refused exchange leaves no point
    // in the output.
    EXPECT_EQ(ToHex(PublicBytes(shared)), std::string(128, '0'));
    // P + x_hat(R) R at infinity: R = G and P = -x_hat(G) G
    Bytes xhat(32, 0);
    BIGNUM* h = BN_new();
    XHat(h, curve.param.Gx);
    BIGNUM* n = nullptr;
    BN_hex2bn(&n, kN);
    // n - h stands for -h modulo n. It stays positive because h is below 2^128, far under n, so it
    // can be written as 32 unsigned bytes.
    BN_sub(h, n, h);
    BN_bn2binpad(h, xhat.data(), 32);
    BN_free(h);
    BN_free(n);
    SM13_ECC_PUBLIC_KEY g = PointOf(OpenSslMul(NID_sm2, Small(1).data()));
    SM13_ECC_PUBLIC_KEY cancel = PointOf(OpenSslMul(NID_sm2, xhat.data()));
    // cancel is (n - h) G and the temporary key is G, so the sum is (n - h) G + h G = n G,
    // infinity. Both points lie on the curve, so checking them one by one does not catch this
    // case.
    EXPECT_EQ(SM2_KeyExchange_Agree(&curve.group, &d, &cancel, &g, &ownTemp, &shared), 0);

    // the same refusals with the peer key's table (a key off the curve has none)
    EXPECT_EQ(SM2_KEY_TABLE_New(&offKey), nullptr);
    SM2_KEY_TABLE* table = SM2_KEY_TABLE_New(&peerKey);
    // The cancelling key is a proper curve point and so gets a table; its sum vanishes only
    // together with the temporary key g.
    SM2_KEY_TABLE* cancelTable = SM2_KEY_TABLE_New(&cancel);
    ASSERT_NE(table, nullptr);
    ASSERT_NE(cancelTable, nullptr);
    EXPECT_EQ(SM2_KeyExchange_Agree_Table(&d, table, &offTemp, &ownTemp, &shared), 0);
    EXPECT_EQ(SM2_KeyExchange_Agree_Table(&zero, table, &peerTemp, &ownTemp, &shared), 0);
    EXPECT_EQ(SM2_KeyExchange_Agree_Table(&d, cancelTable, &g, &ownTemp, &shared), 0);
    EXPECT_EQ(ToHex(PublicBytes(shared)), std::string(128, '0'));
    EXPECT_EQ(SM2_KeyExchange_Agree_Table(&d, nullptr, &peerTemp, &ownTemp, &shared), 0);
    EXPECT_EQ(SM2_KeyExchange_Agree_Table(nullptr, table, &peerTemp, &ownTemp, &shared), 0);
    SM2_KEY_TABLE_Free(table);
    SM2_KEY_TABLE_Free(cancelTable);
}
