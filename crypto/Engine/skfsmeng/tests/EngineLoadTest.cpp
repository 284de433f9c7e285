// Binding through OpenSSL's dynamic loader, identifiers, the error library,
// repeated load and unload, and other EC keys left alone.
#include "SkfEngineFixture.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <dlfcn.h>
#include "qg_testing/TestPaths.h"

namespace skftest {
namespace {

TEST(SkfEngineBind, VersionCheckAcceptsTheLoadersVersionOnly)
{
    void* h = dlopen(QG_SKF_ENGINE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, h) << dlerror();
    auto check = reinterpret_cast<unsigned long (*)(unsigned long)>(dlsym(h, "v_check"));
    ASSERT_NE(nullptr, check);
    EXPECT_EQ(0u, check(0x1FFFF));
    EXPECT_EQ(0u, check(0x20000));  // older loaders cannot host it
    EXPECT_EQ(OSSL_DYNAMIC_VERSION, check(OSSL_DYNAMIC_VERSION));
    ASSERT_NE(nullptr, dlsym(h, "bind_engine"));
    dlclose(h);
}

TEST(SkfEngineBind, ForeignIdIsRefused)
{
    ENGINE* e = ENGINE_by_id("dynamic");
    ASSERT_NE(nullptr, e);
    ASSERT_EQ(1, ENGINE_ctrl_cmd_string(e, "SO_PATH", QG_SKF_ENGINE_PATH, 0));
    ASSERT_EQ(1, ENGINE_ctrl_cmd_string(e, "ID", "tvn_softengine", 0));
    EXPECT_EQ(0, ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0));
    ENGINE_free(e);
    ERR_clear_error();
}

TEST(SkfEngineBind, IdentifiersAndErrorStrings)
{
    ENGINE* e = LoadEngine();
    ASSERT_NE(nullptr, e);
    EXPECT_STREQ("Tvn234SKFEngine", ENGINE_get_id(e));
    EXPECT_STREQ("Tvn234SKFEngine", ENGINE_get_name(e));
    // Objects OpenSSL lacks are created; those it knows keep their NIDs.
    EXPECT_NE(NID_undef, OBJ_txt2nid("1.2.156.10197.1.102"));
    EXPECT_EQ(OBJ_txt2nid("1.2.156.10197.1.102"), OBJ_sn2nid("SM1"));
    EXPECT_NE(NID_undef, OBJ_txt2nid("1.2.156.10197.1.104"));
    EXPECT_NE(NID_undef, OBJ_sn2nid("SM2_with_SHA1"));
    EXPECT_EQ(NID_sm3, OBJ_txt2nid("1.2.156.10197.1.401"));
    EXPECT_EQ(NID_sm4_ecb, OBJ_txt2nid("1.2.156.10197.1.104.1"));
    int sig = NID_undef;
    EXPECT_EQ(1, OBJ_find_sigid_by_algs(&sig, NID_sm3, NID_sm2));
    // The engine took the library code just before this one.
    int lib = ERR_get_next_error_library() - 1;
    EXPECT_STREQ("tvn_varnoltbengine", ERR_lib_error_string(ERR_PACK(lib, 0, 0)));
    EXPECT_STREQ("TSE_R_LOGIN_PWD_INCORRECT", ERR_reason_error_string(ERR_PACK(lib, 0, 100)));
    EXPECT_STREQ("TSE_R_ECDSA_VERIFY_EAY_2_REF_FAILED", ERR_reason_error_string(ERR_PACK(lib, 0, 754)));
    UnloadEngine(e);
}

// OpenSSL asks the engine by NID: each callback answers for the NIDs it
// serves and refuses every other one, so that no other algorithm or key
// type is ever run by an engine method.
TEST(SkfEngineBind, SelectionCallbacksServeTheirOwnNidsOnly)
{
    ENGINE* e = LoadEngine();
    ASSERT_NE(nullptr, e);
    const int sm4 = OBJ_sn2nid("SM4"), sm1 = OBJ_sn2nid("SM1");
    struct Case {
        const char* kind;
        int nid;
        bool served;
    } cases[] = {
        {"digest", NID_sm3, true},
        {"digest", NID_sha256, false},
        {"digest", 999, false},
        {"cipher", sm4, true},
        {"cipher", sm1, true},
        {"cipher", NID_sm4_ecb, true},
        {"cipher", NID_aes_128_cbc, false},
        {"cipher", 999, false},
        {"key", NID_sm2, true},
        {"key", EVP_PKEY_EC, false},
        {"key", 999, false},
        {"asn1", NID_sm2, true},
        {"asn1", EVP_PKEY_EC, false},
        {"asn1", 999, false},
    };
    for (const auto& c : cases) {
        const std::string kind = c.kind;
        const void* method = nullptr;
        if (kind == "digest") method = ENGINE_get_digest(e, c.nid);
        if (kind == "cipher") method = ENGINE_get_cipher(e, c.nid);
        if (kind == "key") method = ENGINE_get_pkey_meth(e, c.nid);
        if (kind == "asn1") method = ENGINE_get_pkey_asn1_meth(e, c.nid);
        EXPECT_EQ(c.served, method != nullptr) << c.kind << " " << c.nid;
    }
    // The digest list names SM3 alone.
    const int* nids = nullptr;
    ASSERT_NE(nullptr, ENGINE_get_digests(e));
    EXPECT_EQ(1, ENGINE_get_digests(e)(e, nullptr, &nids, 0));
    ASSERT_NE(nullptr, nids);
    EXPECT_EQ(NID_sm3, nids[0]);
    ERR_clear_error();
    UnloadEngine(e);
}

TEST(SkfEngineBind, LoadsAndUnloadsRepeatedly)
{
    SetLibraryDirPath(kLibDir);
    SetSkfSettings("libsoftskf.so");
    for (int i = 0; i < 5; ++i) {
        ENGINE* e = LoadEngine();
        ASSERT_NE(nullptr, e) << i;
        EXPECT_EQ(1, ENGINE_init(e));
        EXPECT_EQ(1, ENGINE_ctrl(e, TSE_QUERY_IF_LOGINED, 0, nullptr, nullptr) == 0);
        EXPECT_EQ(1, ENGINE_finish(e));
        // After finish the context is gone and every command answers 0.
        EXPECT_EQ(0, ENGINE_ctrl(e, TSE_LOGOUT, 0, nullptr, nullptr));
        UnloadEngine(e);
    }
}

// An ECDSA P-256 signature made and checked by OpenSSL's own methods.
bool P256SignVerify()
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key) return false;
    unsigned char sig[128];
    size_t sigLen = sizeof(sig);
    const unsigned char msg[] = "message";
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(md, sig, &sigLen, msg, sizeof(msg)) == 1;
    EVP_MD_CTX_free(md);
    md = EVP_MD_CTX_new();
    ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(md, sig, sigLen, msg, sizeof(msg)) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return ok;
}

TEST(SkfEngineBind, OtherEcKeysKeepOpenSslsMethods)
{
    SetLibraryDirPath(kLibDir);
    SetSkfSettings("libsoftskf.so");
    ENGINE* e = LoadEngine();
    ASSERT_NE(nullptr, e);
    ASSERT_EQ(1, ENGINE_init(e));
    EXPECT_EQ(nullptr, ENGINE_get_pkey_meth_engine(EVP_PKEY_EC));
    EXPECT_EQ(nullptr, ENGINE_get_pkey_asn1_meth_engine(EVP_PKEY_EC));
    EXPECT_EQ(nullptr, ENGINE_get_default_EC());
    EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    ASSERT_NE(nullptr, ec);
    EXPECT_EQ(EC_KEY_OpenSSL(), EC_KEY_get_method(ec));
    EC_KEY_free(ec);
    EXPECT_TRUE(P256SignVerify());
    ENGINE_finish(e);
    UnloadEngine(e);
}

}  // namespace
}  // namespace skftest
