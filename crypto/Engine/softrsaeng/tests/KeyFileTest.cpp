// The key records and their conversions, and the key-pair file.
#include "SoftEngineFixture.h"

#include <EngineFiles.h>
#include <RsaKeyRecords.h>

#include <openssl/rsa.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace softtest {
namespace {

// Converts a key to both record forms and back, then compares the results with the original key
// through EVP_PKEY_eq.
TEST(RsaRecords, PrivateRecordRoundTripSignsAlike)
{
    auto kc = MakeRsaCert(1024, "Rec");
    RSArefPrivateKey1024_st pri;
    RSArefPublicKey1024_st pub;
    unsigned int len = 0;
    ASSERT_EQ(1, PriKey_eay2ref(kc->m_key, &pri, &len));
    EXPECT_EQ(708u, len);
    ASSERT_EQ(1, PubKey_eay2ref(kc->m_key, &pub, &len));
    // 260 bytes are the 4-byte bit count plus 128 bytes each for modulus and exponent.
    EXPECT_EQ(260u, len);
    EXPECT_EQ(1024u, pub.bits);
    EXPECT_EQ(0, memcmp(pri.m, pub.m, sizeof(pub.m)));
    // e = 65537, right-aligned.
    EXPECT_EQ(0x01, pub.e[125]);
    EXPECT_EQ(0x00, pub.e[126]);
    EXPECT_EQ(0x01, pub.e[127]);

    EVP_PKEY* back = EVP_PKEY_new();
    ASSERT_EQ(1, PriKey_ref2eay(&pri, sizeof(pri), &back));
    EXPECT_EQ(1, EVP_PKEY_eq(back, kc->m_key));
    EVP_PKEY* pubBack = EVP_PKEY_new();
    ASSERT_EQ(1, PubKey_ref2eay(&pub, sizeof(pub), &pubBack));
    EXPECT_EQ(1, EVP_PKEY_eq(pubBack, kc->m_key));
    EVP_PKEY_free(back);
    EVP_PKEY_free(pubBack);
}

TEST(RsaRecords, RefusedInputs)
{
    auto big = MakeRsaCert(2048, "Big");
    RSArefPrivateKey1024_st pri{};
    RSArefPublicKey1024_st pub{};
    unsigned int len = 0;
    EXPECT_EQ(-20, PriKey_eay2ref(big->m_key, &pri, &len));
    EXPECT_EQ(-3, PubKey_eay2ref(big->m_key, &pub, &len));
    EXPECT_EQ(-1, PriKey_eay2ref(nullptr, &pri, &len));
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    EXPECT_EQ(-14, PriKey_eay2ref(ec, &pri, &len));
    EXPECT_EQ(-13, PubKey_eay2ref(ec, &pub, &len));
    EVP_PKEY_free(ec);

    // The conversion fills a key object that the caller has allocated, so a null one gives -2.
    EVP_PKEY* none = nullptr;
    EXPECT_EQ(-2, PriKey_ref2eay(&pri, sizeof(pri), &none));
    // The key object is still null, yet the answer is -12: the length, 700 instead of 708, is
    // checked before it.
    EXPECT_EQ(-12, PriKey_ref2eay(&pri, 700, &none));
    EVP_PKEY* key = EVP_PKEY_new();
    pri.bits = 2048;
    EXPECT_EQ(-4, PriKey_ref2eay(&pri, sizeof(pri), &key));
    // With a valid bit count, the refusal has to come from the numbers themselves.
    pub.bits = 1024;
    EXPECT_EQ(-3, PubKey_ref2eay(&pub, sizeof(pub), &key));  // all-zero numbers
    EVP_PKEY_free(key);

    BIGNUM* zero = BN_new();
    unsigned char field[4];
    EXPECT_FALSE(ref_bn2bin(zero, field, 4));
    // This value needs five bytes, one more than the field has; it must be refused, not cut.
    BN_set_word(zero, 0x1020304050ULL);
    EXPECT_FALSE(ref_bn2bin(zero, field, 4));
    BN_free(zero);
}

TEST(RsaKeyPairFile, ReadsOnlyWholeTrustedFiles)
{
    ASSERT_EQ(0, system("mkdir -p /opt/velmar/authclient"));
    CRsaKeyPairFile file("/opt/velmar/authclient/test.tvn");
    // Removes what an earlier run may have left, so that the first read meets a missing file.
    unlink(file.Path().c_str());
    RSArefPrivateKey1024_st pri;
    RSArefPublicKey1024_st pub;
    // Different fill bytes make swapped or overlapping halves show in the comparisons below.
    memset(&pri, 0x11, sizeof(pri));
    memset(&pub, 0x22, sizeof(pub));
    EXPECT_EQ(-1, file.ReadPubKey(&pub));
    ASSERT_EQ(1, file.WritePriKey(&pri));
    // Only the private half has been written, so the file exists but is incomplete: -2, not the -1
    // of a missing file.
    EXPECT_EQ(-2, file.ReadPubKey(&pub));
    ASSERT_EQ(1, file.WritePubKey(&pub));
    RSArefPublicKey1024_st readPub;
    RSArefPrivateKey1024_st readPri;
    ASSERT_EQ(1, file.ReadPubKey(&readPub));
    ASSERT_EQ(1, file.ReadPriKey(&readPri));
    EXPECT_EQ(0, memcmp(&pub, &readPub, sizeof(pub)));
    EXPECT_EQ(0, memcmp(&pri, &readPri, sizeof(pri)));
    struct stat st;
    ASSERT_EQ(0, stat(file.Path().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    chmod(file.Path().c_str(), 0666);
    // The content is still good; the 0666 mode alone makes the read fail.
    EXPECT_EQ(-1, file.ReadPriKey(&readPri));
    // A rewrite replaces the file, mode included.
    ASSERT_EQ(1, file.WriteKeyPair(&pri, &pub));
    EXPECT_EQ(1, file.ReadPriKey(&readPri));
}

}  // namespace
}  // namespace softtest
