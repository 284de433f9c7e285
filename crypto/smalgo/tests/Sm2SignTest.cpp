#include "Sm2Fixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

using namespace sm2fixture;
using namespace testbytes;

namespace {

const std::string kDefaultId = "1234567812345678";
const char* kN = "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123";

struct KeyPair {
    SM13_ECC_PUBLIC_KEY pub;
    SM13_ECC_PRIVATE_KEY pri;
};

KeyPair Generate(const StandardCurve& c)
{
    KeyPair k;
    SM2_ECC_GenerateKeyPair(&c.group, &k.pub, &k.pri);
    return k;
}

SM13_ECC_SIGNATURE Sign(const StandardCurve& c, const Bytes& e, const SM13_ECC_PRIVATE_KEY& pri)
{
    SM13_ECC_SIGNATURE sig;
    SM2_ECDSA_Signature(&c.group, e.data(), &pri, &sig);
    return sig;
}

// Verification result and what it printed. Verification with the key's
// precomputed table must say and print the same (keys off the curve have
// no table).
std::pair<int, std::string> Verify(const StandardCurve& c, const Bytes& e, const SM13_ECC_PUBLIC_KEY& pub,
                                   const SM13_ECC_SIGNATURE& sig)
{
    testing::internal::CaptureStdout();
    int r = SM2_ECDSA_Verification(&c.group, e.data(), &pub, &sig);
    fflush(stdout);
    std::pair<int, std::string> plain = {r, testing::internal::GetCapturedStdout()};
    SM2_KEY_TABLE* table = SM2_KEY_TABLE_New(&pub);
    if (table != nullptr) {
        testing::internal::CaptureStdout();
        int t = SM2_ECDSA_Verification_Table(table, e.data(), &sig);
        fflush(stdout);
        EXPECT_EQ(t, plain.first) << "with the key's table";
        EXPECT_EQ(testing::internal::GetCapturedStdout(), plain.second) << "with the key's table";
        SM2_KEY_TABLE_Free(table);
    }
    return plain;
}

void Set(unsigned char* field, const Bytes& value) { memcpy(field, value.data(), 32); }

}  // namespace

// Keys are made ahead in batches that grow from one: enough of them here to
// cross every batch size, each key different.
TEST(Sm2Sign, GeneratedKeysLieOnTheCurveAndMatchTheirScalar)
{
    StandardCurve c;
    std::set<Bytes> seen;
    for (int i = 0; i < 100; ++i) {
        KeyPair k = Generate(c);
        EXPECT_EQ(SM2_POINT_is_on_curve(&c.param, &k.pub), 1);
        EXPECT_EQ(PublicBytes(k.pub), OpenSslMul(NID_sm2, k.pri.Ka));
        Bytes d(k.pri.Ka, k.pri.Ka + 32);
        EXPECT_NE(d, Bytes(32, 0));
        EXPECT_LT(ToHex(d), std::string(kN));
        EXPECT_TRUE(seen.insert(d).second) << "key " << i << " given twice";
    }
}

TEST(Sm2Sign, SignaturesVerifyAndChangedInputsDoNot)
{
    StandardCurve c;
    KeyPair k = Generate(c);
    Bytes e = Digest(k.pub, c.param, {'a', 'b', 'c'});
    SM13_ECC_SIGNATURE sig = Sign(c, e, k.pri);
    EXPECT_EQ(Verify(c, e, k.pub, sig).first, 1);
    SM13_ECC_SIGNATURE again = Sign(c, e, k.pri);
    EXPECT_NE(memcmp(&sig, &again, sizeof(sig)), 0) << "a fresh k for every signature";

    Bytes badE = e;
    badE[5] ^= 0x10;
    SM13_ECC_SIGNATURE badR = sig, badS = sig;
    badR.r[31] ^= 1;
    badS.s[0] ^= 0x01;
    auto r1 = Verify(c, badE, k.pub, sig), r2 = Verify(c, e, k.pub, badR), r3 = Verify(c, e, k.pub, badS);
    EXPECT_EQ(r1.first, 0);
    EXPECT_EQ(r2.first, 0);
    EXPECT_EQ(r3.first, 0);
    EXPECT_EQ(r1.second.rfind("cmp different! ret= ", 0), 0u) << r1.second;
    EXPECT_EQ(r2.second.rfind("cmp different! ret= ", 0), 0u) << r2.second;
}

TEST(Sm2Sign, OutOfRangeSignaturesAndKeysAreRefused)
{
    StandardCurve c;
    KeyPair k = Generate(c);
    Bytes e = Digest(k.pub, c.param, {'x'});
    SM13_ECC_SIGNATURE good = Sign(c, e, k.pri);
    Bytes n = Hex(kN), nPlus1 = n, zero(32, 0);
    nPlus1[31] += 1;
    // r + s = n
    Bytes r(good.r, good.r + 32), nMinusR(32);
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        int d = n[i] - r[i] - borrow;
        borrow = d < 0;
        nMinusR[i] = (unsigned char)(d + (borrow ? 256 : 0));
    }
    struct Case {
        const char* what;
        Bytes r, s;
        std::string printed;
    } cases[] = {
        {"r = n", n, Bytes(good.s, good.s + 32), "r>=n ret = 0\n"},
        {"r > n", nPlus1, Bytes(good.s, good.s + 32), "r>=n ret = 1\n"},
        {"s = n", r, n, "s>=n ret = 0\n"},
        {"s > n", r, nPlus1, "s>=n ret = 1\n"},
        {"r = 0", zero, Bytes(good.s, good.s + 32), ""},
        {"s = 0", r, zero, ""},
        {"r + s = n", r, nMinusR, ""},
    };
    for (const auto& cs : cases) {
        SM13_ECC_SIGNATURE sig;
        Set(sig.r, cs.r);
        Set(sig.s, cs.s);
        auto result = Verify(c, e, k.pub, sig);
        EXPECT_EQ(result.first, 0) << cs.what;
        EXPECT_EQ(result.second, cs.printed) << cs.what;
    }
    // a public key off the curve is refused, even with a signature that fits
    // it, and gets no table
    SM13_ECC_PUBLIC_KEY off = k.pub;
    off.Qy[31] ^= 1;
    EXPECT_EQ(Verify(c, e, off, good).first, 0);
    EXPECT_EQ(SM2_KEY_TABLE_New(&off), nullptr);
    EXPECT_EQ(SM2_KEY_TABLE_New(nullptr), nullptr);
    SM2_KEY_TABLE* table = SM2_KEY_TABLE_New(&k.pub);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(SM2_ECDSA_Verification_Table(table, nullptr, &good), 0);
    EXPECT_EQ(SM2_ECDSA_Verification_Table(table, e.data(), nullptr), 0);
    EXPECT_EQ(SM2_ECDSA_Verification_Table(nullptr, e.data(), &good), 0);
    SM2_KEY_TABLE_Free(table);
}

TEST(Sm2Sign, DigestsAboveTheOrderSignAndVerify)
{
    StandardCurve c;
    KeyPair k = Generate(c);
    Bytes e(32, 0xff);
    EXPECT_EQ(Verify(c, e, k.pub, Sign(c, e, k.pri)).first, 1);
}

// 1 + d is not invertible for d = n - 1: no signature, and no endless retry.
TEST(Sm2Sign, KeyWithoutInverseGivesARefusedSignature)
{
    StandardCurve c;
    SM13_ECC_PRIVATE_KEY pri;
    Bytes d = Hex(kN);
    d[31] -= 1;
    Set(pri.Ka, d);
    SM13_ECC_PUBLIC_KEY pub;
    memcpy(pub.Qx, OpenSslMul(NID_sm2, pri.Ka).data(), 32);
    memcpy(pub.Qy, OpenSslMul(NID_sm2, pri.Ka).data() + 32, 32);
    Bytes e(32, 3);
    SM13_ECC_SIGNATURE sig = Sign(c, e, pri);
    EXPECT_EQ(Bytes(sig.r, sig.r + 32), Bytes(32, 0));
    EXPECT_EQ(Verify(c, e, pub, sig).first, 0);
}

// The same key, identity and message on both sides.
TEST(Sm2Sign, SignaturesCrossWithOpenSslBothWays)
{
    StandardCurve c;
    std::mt19937 rng(29);
    for (int i = 0; i < 4; ++i) {
        KeyPair k = Generate(c);
        osslref::CSm2Key theirs(k.pri);
        Bytes msg = Random(rng, 1 + rng() % 300);
        Bytes e = Digest(k.pub, c.param, msg);
        EXPECT_TRUE(theirs.Verify(msg, kDefaultId, Sign(c, e, k.pri)));
        EXPECT_EQ(Verify(c, e, k.pub, theirs.Sign(msg, kDefaultId)).first, 1);
    }
    // and with a key OpenSSL made
    osslref::CSm2Key fresh;
    Bytes msg = {'m', 's', 'g'};
    SM13_ECC_PUBLIC_KEY pub = fresh.Public();
    EXPECT_EQ(Verify(c, Digest(pub, c.param, msg), pub, fresh.Sign(msg, kDefaultId)).first, 1);
}

// GM/T 0003.5 example on the recommended curve: key, Z value and signature.
TEST(Sm2Sign, StandardSampleSignatureVerifies)
{
    StandardCurve c;
    SM13_ECC_PUBLIC_KEY pub;
    Set(pub.Qx, Hex("09f9df311e5421a150dd7d161e4bc5c672179fad1833fc076bb08ff356f35020"));
    Set(pub.Qy, Hex("ccea490ce26775a52dc6ea718cc1aa600aed05fbf35e084a6632f6072da9ad13"));
    SM13_BIGNUM d = {};
    Bytes dBytes = Hex("3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8");
    for (int i = 0; i < 32; ++i) d.d[i / 4] |= (uint32_t)dBytes[31 - i] << (8 * (i % 4));
    SM13_ECC_PUBLIC_KEY derived;
    SM2_CalcPubKeyByPriKey(&derived, &d);
    EXPECT_EQ(PublicBytes(derived), PublicBytes(pub));

    const std::string text = "message digest";
    SM13_ECC_SIGNATURE sig;
    Set(sig.r, Hex("f5a03b0648d2c4630eeac513e1bb81a15944da3827d5b74143ac7eaceee720b3"));
    Set(sig.s, Hex("b1b6aa29df212fd8763182bc0d421ca1bb9038fd1f7f42d4840b69c485bbc1aa"));
    Bytes e = Digest(pub, c.param, Bytes(text.begin(), text.end()));
    EXPECT_EQ(Verify(c, e, pub, sig).first, 1);
}

TEST(Sm2Sign, DefaultIdentityDigestRefusesNullArguments)
{
    StandardCurve c;
    KeyPair k = Generate(c);
    unsigned char z[32];
    memset(z, 0xab, 32);
    EXPECT_EQ(SM3_algrithm_userid_hash(nullptr, &c.param, z), -1);
    EXPECT_EQ(SM3_algrithm_userid_hash(&k.pub, nullptr, z), -1);
    EXPECT_EQ(SM3_algrithm_userid_hash(&k.pub, &c.param, nullptr), -1);
    EXPECT_EQ(Bytes(z, z + 32), Bytes(32, 0xab));
    EXPECT_EQ(SM3_algrithm_userid_hash(&k.pub, &c.param, z), 0);
}

// Signers keep a per-thread inverse for a few keys: more keys than that in
// turn, each signature must still verify under its own key on both sides.
TEST(Sm2Sign, ManyKeysInTurnEachSignWithTheirOwnKey)
{
    StandardCurve c;
    std::vector<KeyPair> keys;
    for (int i = 0; i < 6; ++i) keys.push_back(Generate(c));
    Bytes msg = {'t', 'u', 'r', 'n'};
    for (int round = 0; round < 3; ++round) {
        for (const KeyPair& k : keys) {
            Bytes e = Digest(k.pub, c.param, msg);
            SM13_ECC_SIGNATURE sig = Sign(c, e, k.pri);
            osslref::CSm2Key theirs(k.pri);
            EXPECT_TRUE(theirs.Verify(msg, kDefaultId, sig));
            EXPECT_EQ(Verify(c, e, keys[0].pub, sig).first, &k == &keys[0] ? 1 : 0);
        }
    }
}

// Nonces are made ahead of use; a forked child must not reuse the ones its
// parent still holds, or two signatures would share k and give away d.
TEST(Sm2Sign, ForkedChildNeverSharesANonceWithItsParent)
{
    StandardCurve c;
    KeyPair k = Generate(c);
    Bytes e(32, 0x42);
    // the parent now holds nonces made ahead (batches grow from one, so the
    // second signature is the first to leave some)
    Sign(c, e, k.pri);
    Sign(c, e, k.pri);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        SM13_ECC_SIGNATURE sig = Sign(c, e, k.pri);
        bool ok = write(fds[1], &sig, sizeof(sig)) == (ssize_t)sizeof(sig);
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    SM13_ECC_SIGNATURE theirs;
    ssize_t got = read(fds[0], &theirs, sizeof(theirs));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(got, (ssize_t)sizeof(theirs));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    SM13_ECC_SIGNATURE ours = Sign(c, e, k.pri);
    EXPECT_EQ(Verify(c, e, k.pub, theirs).first, 1);
    EXPECT_EQ(Verify(c, e, k.pub, ours).first, 1);
    EXPECT_NE(Bytes(ours.r, ours.r + 32), Bytes(theirs.r, theirs.r + 32));
}

// Keys and random bytes are made ahead; a forked child must not take the
// ones its parent still holds, or both would make the same key, and what
// it makes must still be a key.
TEST(Sm2Sign, ForkedChildNeverSharesAKeyWithItsParent)
{
    StandardCurve c;
    // the parent now holds keys and random bytes made ahead (batches grow
    // from one, so the second key is the first to leave some)
    Generate(c);
    Generate(c);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        KeyPair k = Generate(c);
        bool ok = write(fds[1], &k, sizeof(k)) == (ssize_t)sizeof(k);
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    KeyPair theirs;
    ssize_t got = read(fds[0], &theirs, sizeof(theirs));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(got, (ssize_t)sizeof(theirs));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    KeyPair ours = Generate(c);
    const Bytes theirD(theirs.pri.Ka, theirs.pri.Ka + 32);
    EXPECT_NE(Bytes(ours.pri.Ka, ours.pri.Ka + 32), theirD);
    EXPECT_NE(theirD, Bytes(32, 0));
    EXPECT_EQ(PublicBytes(theirs.pub), OpenSslMul(NID_sm2, theirs.pri.Ka));
}
