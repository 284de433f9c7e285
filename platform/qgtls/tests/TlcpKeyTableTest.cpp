// Keys met again get precomputed multiples: the first use has none, later
// uses share one, and signature checks and pre-master encryption say the
// same with and without it.
#include <gtest/gtest.h>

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
