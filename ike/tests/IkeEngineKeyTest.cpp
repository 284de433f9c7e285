// Keys on the software SKF device through the project's SM2 engine, handed to
// the library by the host's key callback: signatures OpenSSL verifies and
// ciphertexts the device decrypts. The keys never leave the engine.
#include "app_ike/config/global_config.h"
#include "app_ike/crypto/cert/certificate.h"
#include "app_ike/crypto/cert/credentials.h"
#include "app_ike/crypto/crypto.h"
#include "app_ike/crypto/cert/key.h"

#include "SkfEngineFixture.h"

#include <qg_testing/Sandbox.h>

#include <openssl/err.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
// The usual default SM2 identity. It is 16 characters long, and that length is passed explicitly
// so the terminating NUL stays out of the hash.
const char kId[] = "1234567812345678";

// The host's callback: the engine's signing key for signing, its encryption
// key for decryption.
EVP_PKEY* LoadFromEngine(void* engine, vkr_i32_t usage, void* calls)
{
    // Counts before the usage is looked at, so requests that end in null are counted too.
    ++*static_cast<int*>(calls);
    const char* id = usage == PKEY_SIGN ? "user verify" : usage == PKEY_DECRYPT ? "1" : nullptr;
    return id ? ENGINE_load_private_key(static_cast<ENGINE*>(engine), id, nullptr, nullptr) : nullptr;
}

class IkeEngineKey : public skftest::CEngineTest {
protected:
    void SetUp() override
    {
        CEngineTest::SetUp();
        AddBareContainer("KEY-1", "APP", "CONT");
        // The index is also the sign flag given to the container: 0 stores the encryption pair, 1
        // the signing pair.
        for (int sign = 0; sign < 2; ++sign) {
            m_kc[sign] = skftest::MakeKeyCert("Alpha CA", sign ? "sign" : "enc");
            SetContainerKey("KEY-1", "APP", "CONT", sign, *m_kc[sign]);
        }
        StartEngine();
        ASSERT_EQ(1, Login("12345678"));
        // Registered last, once the engine runs and the login has succeeded. The library now holds
        // pointers to m_engine and m_calls.
        ASSERT_EQ(0, crypto_pubkey_set_callback(m_engine, nullptr, LoadFromEngine, &m_calls));
    }

    void TearDown() override
    {
        // Cleared while the engine and this object still exist, so the library is not left with
        // dangling pointers.
        crypto_pubkey_set_callback(nullptr, nullptr, nullptr, nullptr);
        CEngineTest::TearDown();
    }

    std::unique_ptr<skftest::CKeyCert> m_kc[2];  // [1] sign, [0] encryption
    int m_calls = 0;
};

}  // namespace

TEST_F(IkeEngineKey, SignsThroughTheHostCallback)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    EVP_PKEY* key = crypto_load_private_key_from_external(PKEY_SIGN);
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(1, m_calls);
    // the engine's key: no private part OpenSSL could export
    EXPECT_EQ(nullptr, EVP_PKEY_get0_provider(key));
    std::string msg = "identity-bound data of the main mode";
    // A view of msg without a copy, so msg must outlive it.
    vchar_t data = {msg.data(), static_cast<vkr_u32_t>(msg.size())};
    for (vkr_bool_t with_id : {VKR_TRUE, VKR_FALSE}) {
        unsigned char sig[128];
        // len carries the buffer's capacity in and the signature's length out, so it is set afresh
        // for each round.
        vchar_t s = {sig, sizeof(sig)};
        ASSERT_EQ(0, crypto_prikey_sign(key, data, &s, HASH_SM3, with_id)) << with_id;
        // OpenSSL verifies with the certificate's key
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        int rc = -100;
        if (with_id) {
            // The identity must be set after the init and before the message is hashed, because
            // SM2 hashes a value derived from it ahead of the data. The -100 marks a failed setup,
            // distinct from a rejected signature.
            rc = EVP_DigestVerifyInit(md, &pctx, EVP_sm3(), nullptr, m_kc[1]->m_key) == 1 &&
                         EVP_PKEY_CTX_set1_id(pctx, kId, 16) == 1
                     ? EVP_DigestVerify(md, sig, s.len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size())
                     : -100;
        } else {
            // Without the identity the signature covers the plain 32-byte SM3 digest of the
            // message. Verifying the digest directly keeps OpenSSL from mixing an identity in.
            unsigned char e[32];
            unsigned n = 0;
            EVP_Digest(msg.data(), msg.size(), e, &n, EVP_sm3(), nullptr);
            EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(m_kc[1]->m_key, nullptr);
            rc = vctx && EVP_PKEY_verify_init(vctx) == 1 ? EVP_PKEY_verify(vctx, sig, s.len, e, n) : -100;
            // This context belongs to the test, while pctx above belongs to md and goes with it.
            EVP_PKEY_CTX_free(vctx);
        }
        EVP_MD_CTX_free(md);
        EXPECT_EQ(1, rc) << "with identity " << with_id;
        EXPECT_EQ(0, crypto_pubkey_verify(m_kc[1]->m_key, data, s, HASH_SM3, with_id)) << with_id;
    }
    EVP_PKEY_free(key);
}

TEST_F(IkeEngineKey, DecryptsThroughTheHostCallback)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    EVP_PKEY* key = crypto_load_private_key_from_external(PKEY_DECRYPT);
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(nullptr, crypto_load_private_key_from_external(PKEY_VERIFY));
    // The refused PKEY_VERIFY request reached the callback as well, hence 2 and not 1.
    EXPECT_EQ(2, m_calls);
    const std::string secret = "session key 16b!";
    vchar_t in = {const_cast<char*>(secret.data()), static_cast<vkr_u32_t>(secret.size())};
    // Both ciphertext encodings, ASN.1 and raw; encryption and decryption must be given the same
    // flag.
    for (vkr_bool_t asn1 : {VKR_TRUE, VKR_FALSE}) {
        // encrypted with OpenSSL's own SM2 under the certificate's key
        unsigned char ct[1025];
        vchar_t c = {ct, sizeof(ct)};
        ASSERT_EQ(0, crypto_pubkey_encrypt_asn1(m_kc[0]->m_key, in, &c, asn1)) << asn1;
        unsigned char pt[64];
        vchar_t p = {pt, sizeof(pt)};
        ASSERT_EQ(0, crypto_prikey_decrypt_asn1(key, c, &p, asn1)) << asn1;
        EXPECT_EQ(secret, std::string(reinterpret_cast<char*>(pt), p.len)) << asn1;
    }
    // and the engine's public-key encryption (raw form) decrypts with OpenSSL's key
    unsigned char raw[1025];
    vchar_t r = {raw, sizeof(raw)};
    ASSERT_EQ(0, crypto_pubkey_encrypt_asn1(key, in, &r, VKR_FALSE));
    // The raw form adds a fixed 101 bytes here, so the 16-byte secret gives 117.
    EXPECT_EQ(secret.size() + 101, r.len);
    unsigned char pt[64];
    vchar_t p = {pt, sizeof(pt)};
    // The other direction: encrypted through the engine's key, decrypted with the matching
    // software key.
    ASSERT_EQ(0, crypto_prikey_decrypt_asn1(m_kc[0]->m_key, r, &p, VKR_FALSE));
    EXPECT_EQ(secret, std::string(reinterpret_cast<char*>(pt), p.len));
    EVP_PKEY_free(key);
}

TEST_F(IkeEngineKey, CredentialsTakeMissingKeyFilesFromTheHost)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/ike_engine_cred_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl;
    // The temporary stream closes at the end of the statement, so the file is complete before
    // ike_cred_init reads it.
    std::ofstream(dir + "/enc.pem") << m_kc[0]->m_pem;
    std::ofstream(dir + "/sign.pem") << m_kc[1]->m_pem;
    global_config_reset();
    resolve_globalcfg("rootcert", (dir + "/sign.pem").c_str());
    resolve_globalcfg("enccert", (dir + "/enc.pem").c_str());
    resolve_globalcfg("sigcert", (dir + "/sign.pem").c_str());
    // Neither key file is ever created, which makes ike_cred_init turn to the host callback for
    // both keys.
    resolve_globalcfg("enckey", (dir + "/missing-enc.key").c_str());
    resolve_globalcfg("sigkey", (dir + "/missing-sign.key").c_str());
    // the device's certificates have no root here: only the key path is under test
    crypto_cert_enable_verify(VKR_FALSE);
    ASSERT_EQ(0, ike_cred_init());
    EXPECT_EQ(2, m_calls) << "one request per missing key file";
    EXPECT_EQ(2, crt_cfg.asym_alg);
    // EVP_PKEY_eq compares public parts, so it can identify an engine key whose private part stays
    // in the device. Swapped usages would fail both checks.
    EXPECT_EQ(1, EVP_PKEY_eq(crt_cfg.p_sign_priv_key, m_kc[1]->m_key)) << "usage 3 gives the signing key";
    EXPECT_EQ(1, EVP_PKEY_eq(crt_cfg.p_encr_priv_key, m_kc[0]->m_key)) << "usage 2 gives the encryption key";
    ike_cred_final();
    // Certificate checking and the configuration are shared by the whole process, so both are put
    // back for the tests that follow.
    crypto_cert_enable_verify(VKR_TRUE);
    global_config_reset();
    EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
}
