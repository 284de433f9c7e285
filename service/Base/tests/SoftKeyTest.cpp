// The software key pair, checked against OpenSSL as the independent
// verifier, and the key record conversions.
#include "EngineManagement.h"
#include "SoftKey.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <qg_testing/LogCapture.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

void SelectEngine(const char* asym)
{
    // The record is zeroed as a whole first, so the algorithm string is the one field that differs
    // between the selections made here.
    auto e = std::make_shared<_st_qg_engne_info>();
    memset(e.get(), 0, sizeof(*e));
    snprintf(e->szAsym, sizeof(e->szAsym), "%s", asym);
    // A null asym passes on a null record, which is the no-engine row at the end of
    // AlgorithmFollowsTheSelectedEngine.
    CEngineManagement::Instance()->SetEngineInfo(asym ? e : nullptr);
}

// Goes through the exported PEM text, so later checks use what an outside reader of the key would
// see. Returns null when the export reports anything but 0 or the text does not parse. The caller
// owns the result and frees it with EVP_PKEY_free.
EVP_PKEY* PublicKeyOf(CSoftKey* key)
{
    char pem[2048] = {0};
    if (key->GetPubKey(pem, sizeof(pem)) != 0) return nullptr;
    BIO* bio = BIO_new_mem_buf(pem, -1);
    EVP_PKEY* pub = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return pub;
}

// OpenSSL's own SM2 verification with the default user id.
bool Sm2Verifies(EVP_PKEY* pub, const std::string& msg, const unsigned char* rs)
{
    // The signature arrives as r and s, 32 big-endian bytes each, while OpenSSL verifies the DER
    // form. ECDSA_SIG_set0 takes over both numbers, so freeing s frees them too.
    ECDSA_SIG* s = ECDSA_SIG_new();
    ECDSA_SIG_set0(s, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // With der still null, i2d_ECDSA_SIG allocates the buffer itself, which is why OPENSSL_free
    // has to release it at the end.
    int derLen = i2d_ECDSA_SIG(s, &der);
    ECDSA_SIG_free(s);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pub, nullptr);
    // The id has to be in place before EVP_DigestVerifyInit, because SM2 hashes a value made from
    // the id and the public key ahead of the message. A different id would make a good signature
    // fail.
    EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
    // The digest context does not take ownership of a key context attached this way, so both are
    // freed separately below.
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, pub) == 1 &&
              EVP_DigestVerify(md, der, derLen, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    OPENSSL_free(der);
    return ok;
}

TEST(SoftKey, AlgorithmFollowsTheSelectedEngine)
{
    // Both SM2 identifiers select SM2. An identifier the key does not know and a missing engine
    // both end at RSA 1024, and only those two rows expect the warning.
    struct Case {
        const char* asym;
        int type;
        bool warned;
    } cases[] = {{"1.2.840.113549.1.1.1", SOFTKEY_RSA1024, false},
                 {"1.2.156.10197.1.501", SOFTKEY_SM2, false},
                 {"1.2.156.10197.1.502", SOFTKEY_SM2, false},
                 {"1.2.840.10045.2.1", SOFTKEY_RSA1024, true},
                 {nullptr, SOFTKEY_RSA1024, true}};
    for (const auto& c : cases) {
        // The capture lives for one row, so a warning is matched with the row that caused it.
        qg_testing::CLogCapture log;
        SelectEngine(c.asym);
        EXPECT_EQ(c.type, CSoftKey::Instance()->CheckArithType()) << (c.asym ? c.asym : "none");
        EXPECT_EQ(c.warned, log.Contains("CheckArithType unknown type! Set default rsa1024"));
    }
}

TEST(SoftKey, RsaPairSignsWithSha1)
{
    // Engine selection and CSoftKey are shared by the whole process, so each key pair test picks
    // its own engine before GenKeyPair rather than rely on what an earlier test left behind.
    SelectEngine("1.2.840.113549.1.1.1");
    CSoftKey* key = CSoftKey::Instance();
    ASSERT_EQ(0, key->GenKeyPair());
    EVP_PKEY* pub = PublicKeyOf(key);
    ASSERT_NE(nullptr, pub);
    EXPECT_EQ(1024, EVP_PKEY_get_bits(pub));
    std::string msg = "random number from the gateway";
    unsigned char sig[512];
    int sigLen = 0;
    ASSERT_EQ(0, key->Sign(reinterpret_cast<unsigned char*>(&msg[0]), static_cast<int>(msg.size()), sig, &sigLen));
    // An RSA signature is as long as the modulus: 1024 / 8 = 128 bytes.
    EXPECT_EQ(128, sigLen);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // No padding is set, so OpenSSL applies its RSA default, PKCS #1 v1.5. A signature with PSS
    // padding or another digest would fail the verification.
    EXPECT_EQ(1, EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, pub));
    EXPECT_EQ(1, EVP_DigestVerify(md, sig, static_cast<size_t>(sigLen), reinterpret_cast<const unsigned char*>(msg.data()),
                                  msg.size()));
    EVP_MD_CTX_free(md);

    // The record is a 4-byte bit count, a 128-byte modulus and a 128-byte exponent, 260 bytes
    // together.
    unsigned char ref[260];
    unsigned len = 0;
    EXPECT_EQ(1, PubKey_eay2ref(pub, ref, &len));
    EXPECT_EQ(260u, len);
    int bits = 0;
    // The bit count is stored in the host's byte order, unlike the big-endian numbers behind it,
    // so it is copied straight into an int.
    memcpy(&bits, ref, 4);
    EXPECT_EQ(1024, bits);
    // The exponent field starts at 4 + 128 = 132, so its last three bytes are 257 to 259 and must
    // read 01 00 01.
    EXPECT_EQ(0x01, ref[4 + 128 + 125]);  // 65537, big-endian and left-padded
    EXPECT_EQ(0x00, ref[4 + 128 + 126]);
    EXPECT_EQ(0x01, ref[4 + 128 + 127]);
    EVP_PKEY_free(pub);
}

TEST(SoftKey, Sm2PairSignsOverZAndSm3)
{
    SelectEngine("1.2.156.10197.1.502");
    CSoftKey* key = CSoftKey::Instance();
    ASSERT_EQ(0, key->GenKeyPair());
    EVP_PKEY* pub = PublicKeyOf(key);
    ASSERT_NE(nullptr, pub);
    std::string msg = "challenge";
    unsigned char sig[128];
    int sigLen = 0;
    ASSERT_EQ(0, key->Sign(reinterpret_cast<unsigned char*>(&msg[0]), static_cast<int>(msg.size()), sig, &sigLen));
    // The signature is the bare r and s, 32 + 32 bytes, not DER. Sm2Verifies depends on that
    // layout when it splits the buffer.
    EXPECT_EQ(64, sigLen);
    EXPECT_TRUE(Sm2Verifies(pub, msg, sig));
    // The same signature over a longer message has to fail, which shows that the helper does not
    // simply accept everything.
    EXPECT_FALSE(Sm2Verifies(pub, msg + "x", sig));
    unsigned char ref[64];
    unsigned len = 0;
    ASSERT_EQ(1, SM2_PubKey_eay2ref(pub, ref, &len));
    // The exported record and the start of m_ecPubKey must agree byte for byte, so both keep the
    // 64-byte key in the same layout.
    EXPECT_EQ(0, memcmp(ref, &key->m_ecPubKey, 64));
    EVP_PKEY_free(pub);

    // A buffer too small for the PEM text gives a positive result above the 16 bytes offered, and
    // the first byte must stay as it was. PublicKeyOf therefore tests for exactly 0 and not for a
    // negative value.
    char small[16];
    memset(small, 'x', sizeof(small));
    int need = key->GetPubKey(small, sizeof(small));
    EXPECT_GT(need, 16);
    EXPECT_EQ('x', small[0]);
}

TEST(SoftKey, RandomBytes)
{
    unsigned char buf[32] = {0};
    EXPECT_EQ(-1, CSoftKey::Instance()->GenRandom(buf, 0));
    EXPECT_EQ(-1, CSoftKey::Instance()->GenRandom(nullptr, 8));
    ASSERT_EQ(0, CSoftKey::Instance()->GenRandom(buf, sizeof(buf)));
    unsigned char zero[32] = {0};
    // 32 random bytes that are all zero have a chance of 1 in 2^256, so equality here means the
    // buffer was not filled.
    EXPECT_NE(0, memcmp(buf, zero, sizeof(buf)));
}

TEST(KeyRecords, Sm2PrivateAndPublicRoundTrips)
{
    // The conversions fill a key object that the caller has already allocated. The calls with none
    // further down show that a pointer to a null key is refused.
    EVP_PKEY* key = EVP_PKEY_new();
    unsigned char d[32];
    // A fixed private key keeps the test repeatable. The bytes run 1, 8, 15 up to 31 * 7 + 1 =
    // 218, and the leading 1 keeps the number below the order of the SM2 curve.
    for (int i = 0; i < 32; ++i) d[i] = static_cast<unsigned char>(i * 7 + 1);
    EXPECT_EQ(-30, SM2_PriKey_ref2eay(d, 31, &key));
    ASSERT_EQ(1, SM2_PriKey_ref2eay(d, 32, &key));
    unsigned char back[32];
    unsigned len = 0;
    ASSERT_EQ(1, SM2_PriKey_eay2ref(key, back, &len));
    EXPECT_EQ(32u, len);
    EXPECT_EQ(0, memcmp(d, back, 32));
    // The public point that belongs to d is on the SM2 curve of OpenSSL.
    const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key);
    EXPECT_EQ(NID_sm2, EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)));
    unsigned char pub[64];
    ASSERT_EQ(1, SM2_PubKey_eay2ref(key, pub, &len));
    EVP_PKEY* other = EVP_PKEY_new();
    EXPECT_EQ(-30, SM2_PubKey_ref2eay(pub, 63, &other));
    ASSERT_EQ(1, SM2_PubKey_ref2eay(pub, 64, &other));
    // EVP_PKEY_eq compares the parameters and the public part, so the keys match although other
    // was built from the public record and has no private half.
    EXPECT_EQ(1, EVP_PKEY_eq(key, other));
    unsigned char off[64];
    memcpy(off, pub, 64);
    off[63] ^= 1;  // no longer a point of the curve
    // Only the sign of the result is checked here. The key in other is written out as PEM below,
    // so the refused record must leave it usable.
    EXPECT_GT(0, SM2_PubKey_ref2eay(off, 64, &other));
    EVP_PKEY* none = nullptr;
    EXPECT_EQ(-2, SM2_PubKey_ref2eay(pub, 64, &none));
    EXPECT_EQ(-11, SM2_PriKey_ref2eay(d, 32, &none));

    // PEM text back into an EC key.
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, other);
    char* text = nullptr;
    // The pointer leads into the BIO's own memory and the text has no terminating zero, so it is
    // copied by length into a vector that can also be altered.
    long n = BIO_get_mem_data(bio, &text);
    std::vector<unsigned char> pem(text, text + n);
    EC_KEY* parsed = nullptr;
    EXPECT_EQ(0, SM2_PublicKey_pem2eay(pem.data(), static_cast<unsigned>(pem.size()), &parsed));
    EXPECT_NE(nullptr, parsed);
    EC_KEY_free(parsed);
    // The BEGIN line takes 26 characters and a newline, so index 30 is the fourth character of the
    // Base64 body, and '!' is not in that alphabet.
    pem[30] = '!';
    EXPECT_EQ(-2, SM2_PublicKey_pem2eay(pem.data(), static_cast<unsigned>(pem.size()), &parsed));
    EXPECT_EQ(-1, SM2_PublicKey_pem2eay(nullptr, 10, &parsed));
    BIO_free(bio);
    EVP_PKEY_free(key);
    EVP_PKEY_free(other);
}

TEST(KeyRecords, WrongKeyKinds)
{
    EVP_PKEY* rsa2048 = EVP_RSA_gen(2048);
    EVP_PKEY* ec = EVP_EC_gen("prime256v1");
    unsigned char buf[300];
    unsigned len = 0;
    // An RSA key of the wrong size and a key of the wrong kind have different codes: 2048 bits
    // gives -3, an EC key in the same call gives -13.
    EXPECT_EQ(-3, PubKey_eay2ref(rsa2048, buf, &len));
    EXPECT_EQ(-13, PubKey_eay2ref(ec, buf, &len));
    EXPECT_EQ(-13, SM2_PubKey_eay2ref(rsa2048, buf, &len));
    EXPECT_EQ(-14, SM2_PriKey_eay2ref(rsa2048, buf, &len));
    EXPECT_EQ(-1, SM2_PubKey_eay2ref(nullptr, buf, &len));
    EVP_PKEY_free(rsa2048);
    EVP_PKEY_free(ec);
}

}  // namespace
