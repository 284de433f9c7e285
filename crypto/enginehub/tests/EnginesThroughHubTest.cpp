// The three other engines (RSA device, soft RSA, PKCS#11 SM2) loaded by id
// through the engine utility and the hub, each driven by the same hub
// functions (the same control numbers) against its own fixture: the
// software SKF device with an RSA container, the PKCS#12 file of the soft
// engine, the software PKCS#11 token.
#include <P11EngineFixture.h>
#include <RsaEngineFixture.h>
#include <SoftEngineFixture.h>

#include <engutil/EngineTcUtility.h>
#include <enginehub/TseEngine.h>
#include <qg_testing/Sandbox.h>

#include <openssl/pem.h>

#include <cstring>
#include <string>

namespace {

// What an engine answers to the shared sequence where the engines differ.
struct SAnswers {
    bool skfApi;         // the utility tries the SKF modules for it
    int wrongLogin;      // a wrong PIN or password
    int loggedIn;        // 334 after a login (0: the engine does not answer it)
    int setContainer;    // 325 through the hub (-1: the engine does not answer it)
};

bool SameCertificate(const char* pem, int len, X509* expected)
{
    BIO* b = BIO_new_mem_buf(pem, len);
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    bool same = x && X509_cmp(x, expected) == 0;
    X509_free(x);
    return same;
}

// Loads the engine through the utility (which loads it through the hub by
// id and file) and runs the shared hub functions on it.
void Drive(const char* path, const char* id, const char* pin, const char* wrong, X509* signCert, const SAnswers& a)
{
    CEngineTcUtility* u = CEngineTcUtility::Instance();
    ASSERT_EQ(0, u->LoadEngine(path, id, true)) << id;
    ENGINE* e = u->GetEngine();
    ASSERT_NE(nullptr, e);
    EXPECT_STREQ(id, ENGINE_get_id(e));
    EXPECT_EQ(a.skfApi, u->IsSKFApiEngine()) << id;

    char pwd[64] = {0};
    int pwdLen = sizeof(pwd);
    // No engine hands its password out: the hub reports the refusal as -2.
    EXPECT_EQ(-2, TSE_GetPassword(e, pwd, &pwdLen)) << id;
    EXPECT_EQ(a.wrongLogin, TSE_Login(e, wrong, static_cast<int>(strlen(wrong)))) << id;
    ASSERT_EQ(1, TSE_Login(e, pin, static_cast<int>(strlen(pin)))) << id;
    EXPECT_EQ(a.loggedIn, TSE_IsLogined(e)) << id;

    std::string cert(10240, '\0');
    int certLen = static_cast<int>(cert.size());
    ASSERT_EQ(1, TSE_GetCert(e, UIS_CERT_USER_VERIFY, &cert[0], &certLen)) << id;
    EXPECT_TRUE(SameCertificate(cert.data(), certLen, signCert)) << id;

    void* key = nullptr;
    unsigned char* iv = nullptr;
    auto* aes = const_cast<EVP_CIPHER*>(EVP_aes_128_cbc());
    ASSERT_EQ(1, TSE_GenerateKeyWithIV(e, aes, &key, &iv)) << id;
    EXPECT_TRUE(key && iv) << id;
    EXPECT_EQ(1, TSE_DestroyKeyWithIV(e, aes, key, iv)) << id;

    EXPECT_EQ(a.setContainer, TSE_SetContainerName(e, 1, "ExchContainer", 13)) << id;
    EXPECT_EQ(1, TSE_KeyIsExist(e)) << id;
    EXPECT_EQ(1, TSE_Logout(e)) << id;
    if (a.loggedIn == 1) EXPECT_EQ(0, TSE_IsLogined(e)) << id;
    u->Release();
}

class HubRsaDevice : public rsatest::CRsaEngineTest {};

TEST_F(HubRsaDevice, SharedCommands)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    AddRsaContainer(1024, 4);
    skftest::SetSkfSettings("libsoftskf.so");
    Drive(QG_RSA_ENGINE_PATH, "TvnRsaSKFEngine", "12345678", "00000000", m_sign->m_cert,
          {true, TSE_RESULT_PIN_TRIES_BASE + 3, 1, -1});
}

class HubSoftRsa : public softtest::CSoftEngineTest {};

TEST_F(HubSoftRsa, SharedCommands)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    Drive(QG_SOFT_ENGINE_PATH, "tvn_softengine", softtest::kDefaultPw, "wrong", m_user->m_cert, {false, -2, 0, -1});
}

class HubPkcs11 : public p11test::CP11EngineTest {};

TEST_F(HubPkcs11, SharedCommands)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    Add(*s_sign, CALG_ECC_SIGN, "ExchContainer");
    Add(*s_enc, CALG_ECC_KEYX, "ExchContainer");
    Drive(QG_P11_ENGINE_PATH, "tvn_234sdengine", "12345678", "00000000", s_sign->m_cert,
          {false, TSE_RESULT_PIN_TRIES_BASE + 9, 0, 1});
    // The utility keeps the engine in OpenSSL's list; its SM2 key methods
    // leave the tables for the rest of the program.
    ENGINE* e = ENGINE_by_id("tvn_234sdengine");
    ASSERT_NE(nullptr, e);
    ENGINE_unregister_pkey_meths(e);
    ENGINE_free(e);
}

}  // namespace
