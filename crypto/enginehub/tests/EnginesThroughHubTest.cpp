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
#include "qg_testing/TestPaths.h"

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
    if (a.loggedIn == 1) {
        EXPECT_EQ(0, TSE_IsLogined(e)) << id;
    }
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

void* NoHandler(void*)
{
    return nullptr;
}

// The work-key commands reach the RSA device engine through the hub: a key
// exported under an RSA key (or in plain) imports back to the same bytes,
// and the records are freed by the destroy functions. The commands it
// answers with a fixed refusal come back by the hub's conventions.
TEST_F(HubRsaDevice, WorkKeysAndFixedAnswers)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    AddRsaContainer(1024, 4);
    skftest::SetSkfSettings("libsoftskf.so");
    CEngineTcUtility* u = CEngineTcUtility::Instance();
    ASSERT_EQ(0, u->LoadEngine(QG_RSA_ENGINE_PATH, "TvnRsaSKFEngine", true));
    ENGINE* e = u->GetEngine();
    ASSERT_NE(nullptr, e);
    auto* cipher = const_cast<EVP_CIPHER*>(EVP_aes_128_cbc());
    unsigned char work[16], iv[16];
    for (int i = 0; i < 16; ++i) {
        work[i] = static_cast<unsigned char>(3 * i + 1);
        iv[i] = static_cast<unsigned char>(0xF0 - i);
    }
    for (unsigned mode : {TSE_SYM_KEK_PK, TSE_SYM_KEK_NULL}) {
        EVP_PKEY* rsa = mode == TSE_SYM_KEK_PK ? m_enc->m_key : nullptr;
        unsigned char* kek = nullptr;
        unsigned char* keiv = nullptr;
        int kekLen = 0, ivLen = 0;
        ASSERT_EQ(1, TSE_ExportKeyWithIV(e, cipher, mode, rsa, work, iv, &kek, &kekLen, &keiv, &ivLen)) << mode;
        ASSERT_TRUE(kek && keiv) << mode;
        EXPECT_EQ(mode == TSE_SYM_KEK_PK ? 128 : 16, kekLen) << mode;
        EXPECT_EQ(16, ivLen);
        void* wk = nullptr;
        unsigned char* wiv = nullptr;
        ASSERT_EQ(1, TSE_ImportKeyWithIV(e, cipher, mode, rsa, kek, kekLen, keiv, ivLen, &wk, &wiv)) << mode;
        ASSERT_TRUE(wk && wiv) << mode;
        EXPECT_EQ(0, memcmp(work, wk, 16)) << mode;
        EXPECT_EQ(0, memcmp(iv, wiv, 16)) << mode;
        EXPECT_EQ(1, TSE_DestroyKeyByImportKeyWithIV(e, cipher, wk, wiv)) << mode;
        EXPECT_EQ(1, TSE_DestroyKEKWithIV(e, kek, keiv)) << mode;
    }
    // Under the master key (not offered) nothing comes back.
    void* wk = nullptr;
    unsigned char* wiv = nullptr;
    EXPECT_EQ(-2, TSE_ImportKeyWithIV(e, cipher, TSE_SYM_KEK_MK, nullptr, work, 16, iv, 16, &wk, &wiv));
    EXPECT_EQ(nullptr, wk);

    char cert[] = "certificate";
    EVP_PKEY* basic = nullptr;
    const struct {
        const char* what;
        int result;
        int expected;
    } cases[] = {
        {"syn cert key", TSE_SynCertKey(e, m_enc->m_key, cert, static_cast<int>(sizeof(cert)), false), -2},
        {"check pub key", TSE_CheckPubKey(e, cert, static_cast<int>(sizeof(cert))), -2},
        {"gen key pair", TSE_GenKeyPair(e), -2},
        {"destroy basic key", TSE_DestroyBasicKey(e, m_enc->m_key), -2},
        {"remove handler", TSE_SetupRemoveHander(e, NoHandler, nullptr), 0},
        {"basic key", TSE_GetBasicKey(e, TSE_BASIC_PUBLIC_KEY, 0, &basic), 1},
        {"root certificate file", TSE_SetRootcerFile(e, "/opt/velmar/etc/root.pem", 24), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.result) << c.what;
    EXPECT_EQ(nullptr, basic);  // answered without a key
    u->Release();
}

// The fixtures load their engine themselves; here the hub must load the
// process's only instance of it, as in the product: OpenSSL binds an engine
// library to one live engine at a time (and the utility keeps the engine it
// loaded for the rest of the process).
class HubSoftRsa : public softtest::CSoftEngineTest {
protected:
    void SetUp() override { PrepareFiles(); }
};

TEST_F(HubSoftRsa, SharedCommands)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    Drive(QG_SOFT_ENGINE_PATH, "tvn_softengine", softtest::kDefaultPw, "wrong", m_user->m_cert, {false, -2, 0, -1});
}

class HubPkcs11 : public p11test::CP11EngineTest {
protected:
    static void SetUpTestSuite() { MakePairs(); }
    // The token only: the engine is the one the hub loads in the case.
    void SetUp() override
    {
        SoftP11_Reset();
        SoftP11_AddSlot(1);
    }
    void TearDown() override {}
};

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

// The utility's location and container setters reach an engine that
// answers them: the container name reads back, and the root certificate
// file is named by the whole path (the utility sends the path's own
// length, whatever length the caller gives).
TEST_F(HubPkcs11, LocationAndContainerSettersReachTheEngine)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    CEngineTcUtility* u = CEngineTcUtility::Instance();
    ASSERT_EQ(0, u->LoadEngine(QG_P11_ENGINE_PATH, "tvn_234sdengine", true));
    ENGINE* e = u->GetEngine();
    ASSERT_NE(nullptr, e);
    const std::string root = "/opt/velmar/etc/p11root.pem";
    const std::string rootText = "root certificate bytes";
    ASSERT_EQ(0, system("mkdir -p /opt/velmar/etc"));
    qgtest::WriteFile(root, rootText, 0644);

    EXPECT_EQ(1, u->SetContainerName(1, "SignBox", 7));
    char name[64] = {0};
    int len = sizeof(name);
    EXPECT_EQ(1, u->GetContainerName(1, name, &len));
    EXPECT_EQ(7, len);
    EXPECT_STREQ("SignBox", name);
    EXPECT_EQ(1, u->SetCertIssue("Alpha CA", 8));
    EXPECT_EQ(1, u->SetRootcertLocation(root.c_str(), 1));
    EXPECT_EQ(-1, u->SetP12Location("/opt/velmar/etc/a.p12", 21));  // not a token command

    ASSERT_EQ(1, TSE_Login(e, "12345678", 8));
    std::string cert(256, '\0');
    int certLen = static_cast<int>(cert.size());
    ASSERT_EQ(1, TSE_GetCert(e, 2, &cert[0], &certLen));
    EXPECT_EQ(rootText, cert.substr(0, static_cast<size_t>(certLen)));
    EXPECT_EQ(1, TSE_Logout(e));
    EXPECT_EQ(1, u->SetContainerName(1, "ExchContainer", 13));
    u->Release();
}

}  // namespace
