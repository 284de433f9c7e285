// Keys met again get precomputed multiples: the first use has none, later
// uses share one, and signature checks and pre-master encryption say the
// same with and without it.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstring>

#include "TlcpCrypto.h"
#include "TlcpKeyTables.h"

using namespace qgtls;

namespace {

EVP_PKEY* NewSm2Key() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1)
        EVP_PKEY_generate(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

Bytes OpenSslDecrypt(EVP_PKEY* key, const Bytes& der) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(der.size());
    size_t n = out.size();
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_decrypt(ctx, out.data(), &n, der.data(), der.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? n : 0);
    return out;
}

} // namespace

TEST(TlcpKeyTable, MadeOnTheSecondUseAndSharedAfter) {
    EVP_PKEY* key = NewSm2Key();
    uint8_t point[65];
    ASSERT_TRUE(Sm2PublicPoint(key, point));
    EXPECT_EQ(KeyTableFor(point), nullptr) << "a key met once gets no table";
    KeyTable second = KeyTableFor(point);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(KeyTableFor(point), second);

    uint8_t off[65], compressed[65];
    std::memcpy(off, point, 65);
    off[64] ^= 1;
    std::memcpy(compressed, point, 65);
    compressed[0] = 0x02;
    for (int use = 0; use < 3; ++use) {
        EXPECT_EQ(KeyTableFor(off), nullptr) << "a point off the curve, use " << use;
        EXPECT_EQ(KeyTableFor(compressed), nullptr) << "not an uncompressed point, use " << use;
    }
    EVP_PKEY_free(key);
}

TEST(TlcpKeyTable, ChecksAndEncryptionAgreeWithAndWithoutTheTable) {
    EVP_PKEY* key = NewSm2Key();
    uint8_t point[65];
    ASSERT_TRUE(Sm2PublicPoint(key, point));
    const Bytes message = {'s', 'e', 'r', 'v', 'e', 'r', ' ', 'p', 'a', 'r', 'a', 'm', 's'};
    Bytes other = message;
    other[0] ^= 1;
    Bytes sig;
    ASSERT_TRUE(Sm2Sign(key, point, message.data(), message.size(), &sig));
    const Bytes preMaster(48, 0x5a);
    // the first round has no table yet, the later ones use it
    for (int use = 0; use < 3; ++use) {
        SCOPED_TRACE(use);
        EXPECT_TRUE(Sm2Verify(point, message.data(), message.size(), sig.data(), sig.size()));
        EXPECT_FALSE(Sm2Verify(point, other.data(), other.size(), sig.data(), sig.size()));
        Bytes der;
        ASSERT_TRUE(Sm2Encrypt(point, preMaster.data(), preMaster.size(), &der));
        EXPECT_EQ(OpenSslDecrypt(key, der), preMaster);
    }
    EXPECT_NE(KeyTableFor(point), nullptr);
    EVP_PKEY_free(key);
}

// Z values are remembered per key: every call, first or later, gives the
// key's own Z (checked against libsmalgo's computation of it).
TEST(TlcpKeyTable, RememberedIdentityDigestsBelongToTheirKey) {
    SM13_ECCParameter param;
    SM2_Get_Paramter(&param, 0);
    EVP_PKEY* keys[] = {NewSm2Key(), NewSm2Key()};
    for (int round = 0; round < 2; ++round) {
        for (EVP_PKEY* key : keys) {
            uint8_t point[65], z[32], want[32];
            ASSERT_TRUE(Sm2PublicPoint(key, point));
            SM13_ECC_PUBLIC_KEY pub;
            std::memcpy(pub.Qx, point + 1, 32);
            std::memcpy(pub.Qy, point + 33, 32);
            ASSERT_EQ(SM3_algrithm_userid_hash(&pub, &param, want), 0);
            ASSERT_TRUE(Sm2DefaultZ(point, z));
            EXPECT_EQ(0, std::memcmp(z, want, 32)) << "round " << round;
        }
    }
    for (EVP_PKEY* key : keys)
        EVP_PKEY_free(key);
}

namespace {

// DER INTEGER of a 32-byte unsigned value, minimal unless padded is asked.
Bytes DerInteger(const uint8_t* value, bool extraZero) {
    size_t skip = 0;
    while (skip < 31 && value[skip] == 0)
        ++skip;
    Bytes content(value + skip, value + 32);
    if (content[0] & 0x80)
        content.insert(content.begin(), 0);
    if (extraZero)
        content.insert(content.begin(), 0);
    // Sized once and filled (gcc 12 at -O3 takes an insert after the two
    // header bytes for a read past them).
    Bytes out(2 + content.size());
    out[0] = 0x02;
    out[1] = uint8_t(content.size());
    memcpy(out.data() + 2, content.data(), content.size());
    return out;
}

Bytes DerSignature(const uint8_t r[32], const uint8_t s[32], bool padR, bool longLength) {
    Bytes body = DerInteger(r, padR);
    Bytes second = DerInteger(s, false);
    body.insert(body.end(), second.begin(), second.end());
    Bytes out = {0x30};
    if (longLength)
        out.push_back(0x81);
    out.push_back(uint8_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

} // namespace

// Signatures are taken in DER only: the encodings below carry the right r
// and s, so a lenient reader would let them verify.
TEST(TlcpSignatureEncoding, OnlyDerIsTaken) {
    EVP_PKEY* key = NewSm2Key();
    uint8_t point[65];
    ASSERT_TRUE(Sm2PublicPoint(key, point));
    const Bytes message = {'h', 'e', 'l', 'l', 'o'};
    Bytes sig;
    ASSERT_TRUE(Sm2Sign(key, point, message.data(), message.size(), &sig));
    const unsigned char* p = sig.data();
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, long(sig.size()));
    ASSERT_NE(parsed, nullptr);
    uint8_t r[32], s[32];
    ASSERT_EQ(BN_bn2binpad(ECDSA_SIG_get0_r(parsed), r, 32), 32);
    ASSERT_EQ(BN_bn2binpad(ECDSA_SIG_get0_s(parsed), s, 32), 32);
    ECDSA_SIG_free(parsed);

    Bytes trailing = sig;
    trailing.push_back(0);
    Bytes coveredTrailing = trailing;
    coveredTrailing[1] += 1;
    Bytes truncated(sig.begin(), sig.end() - 1);
    uint8_t wide[32];
    std::memset(wide, 0xff, 32);
    struct Case {
        const char* name;
        Bytes encoding;
        bool taken;
    } cases[] = {
        {"as signed", sig, true},
        {"rebuilt minimal", DerSignature(r, s, false, false), true},
        {"byte after the sequence", trailing, false},
        {"byte after s inside the sequence", coveredTrailing, false},
        {"r with a needless leading zero", DerSignature(r, s, true, false), false},
        {"sequence length in long form", DerSignature(r, s, false, true), false},
        {"last byte missing", truncated, false},
        {"r of 2^256 - 1 is not below n", DerSignature(wide, s, false, false), false},
        {"empty", Bytes(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Sm2Verify(point, message.data(), message.size(), c.encoding.data(), c.encoding.size()), c.taken);
    }
    EVP_PKEY_free(key);
}
